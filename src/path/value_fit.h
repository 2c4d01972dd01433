#ifndef PELIVAR_PATH_VALUE_FIT_H
#define PELIVAR_PATH_VALUE_FIT_H

// The fit of one penalty value: the minimiser of the loss over the clustered
// estimates whose clusters contain those of the start, with the fusions that
// minimiser makes.
//
// Within one clustering the fit sweeps (one damped Newton step per cluster),
// accelerated by Anderson mixing of the last sweeps and by searches along
// repeated moves; it is converged when its duality gap among estimates with
// its clusters is at most gap_tol times its loss. Fusions are decided by the
// objective: linked clusters that come within the fusion threshold (or, when
// the sweeps stall short of convergence, the nearest linked clusters) are
// merged in a trial fit, and the merge stands only when the trial's minimiser
// is also the minimiser among estimates with the clusters before the merge:
// when multipliers of norm at most 1 on the merged links cancel its gradient
// there (see duality_gap.h). A merge that fails the test is not tried again
// at this penalty value.

#include <functional>
#include <utility>
#include <vector>

#include "driver/sweep.h"
#include "path/level.h"
#include "path/settings.h"

namespace pelivar {

// Called after every sweep; may throw to abandon the fit (an interrupt from
// the user, say): everything the fit holds is released on the way out.
using PathHook = std::function<void()>;

// What stays fixed while a path is fitted. fit_value reads the fusion
// threshold as it stands (a negative one proposes no merge within a
// threshold); the paths resolve it first (path.h).
struct PathContext {
    const Problem& problem;
    const PathSettings& settings;
    PathHook after_sweep;
};

// A clustered estimate with its weights between clusters and lasso weights
// summed over its blocks. Preconditions: R is K x K, A has K entries, u has P
// entries taking every value 0..K-1.
WarmState make_estimate(const Problem& problem, const MatrixXd& R, const VectorXd& A,
                        const VectorXi& u);

// The free values of an estimate (R's upper triangle with its diagonal, column
// by column, then A) as one vector, and back with the clusters of `like`.
VectorXd to_vector(const Variables& vars);
WarmState from_vector(const VectorXd& x, const WarmState& like);

struct ValueFit {
    WarmState estimate;
    double loss;                // penalised loss of the estimate
    double gap;                 // duality gap among estimates with its clusters (Inf: unknown)
    int sweeps;                 // sweeps spent, those of fusion trials included
    int fusion_trials;          // merged fits tried
    bool converged;             // gap <= gap_tol * loss
    bool breakdown;             // a sweep left the positive definite matrices
    std::vector<double> losses; // loss at the start and after every kept sweep or move
};

// Fits `lambda` (> 0 for fusions to happen) from `start`; a `guess` with the
// clusters of the start, when given, is taken whole or in part where that
// lowers the loss (`partial_guess` false: whole or not at all). The fit
// spends at most `max_sweeps` sweeps, fusion trials included (max_iter when
// not positive).
ValueFit fit_value(const PathContext& context, const WarmState& start, double lambda,
                   const WarmState* guess = nullptr, bool partial_guess = true,
                   int max_sweeps = 0);

// Whether the merges that `after` (a converged fit at lambda) makes of the
// clusters of `before` are exact: multipliers of norm at most 1 +
// multiplier_tol on the merged links meet the optimality conditions among
// estimates with the clusters of `before` (near the boundary `after` is
// converged tighter to decide). The fits themselves also let a merge stand
// whose cost is within the tolerance of the loss, a little before its
// fusion; the automatic path reports a fusion where this test confirms it.
// `violation`, when given, receives the test's last value
// (Certificate::violation: at most multiplier_tol where the merges are
// exact, and falling about as the relative distance to the fusion above it;
// NaN when `after` is not converged); the sweeps spent go to after.sweeps.
bool merges_exact(const PathContext& context, const WarmState& before, ValueFit& after,
                  double lambda, double* violation = nullptr);

// Fits `lambda` within the clusters of `start`, merging none; a `guess` is
// taken as by fit_value.
ValueFit fit_clusters(const PathContext& context, const WarmState& start, double lambda,
                      const WarmState* guess = nullptr, int max_sweeps = 0);

// Where the merges that `after` (a converged fit at lambda) makes of the
// clusters of `before` are not exact all together, the minimiser there may
// have made some of them. They are sought in the fit of the clusters of
// `before` at lambda, merging none (converged or not), started nearly at
// `after`: the linked pairs that `after` merges and that the minimiser has
// fused sit at the kink of their distance (within 1e-11). Where those
// pairs give nothing exact, the clusters of `after` with one merge fewer are
// tried (split_candidates). True, with their fit in `between`, when the
// clusters tried lie strictly between the two and the minimiser among the
// estimates with those clusters is exact (merges_exact, whose last value
// goes to `violation` when given) with none of its own at the kink: the
// minimiser at lambda has exactly those clusters. Each fit spends at most
// `max_sweeps` sweeps (max_iter when not positive); the sweeps spent are
// added to `sweeps`.
bool partial_fusion(const PathContext& context, const WarmState& before, const ValueFit& after,
                    double lambda, int max_sweeps, ValueFit& between, int& sweeps,
                    double* violation = nullptr);

// One merged cluster of a merged fit parted in two: the pairs of variables
// whose clusters to merge in the fit of the clusters before, and the linked
// distance between the two parts there.
struct SplitCandidate {
    double distance;
    std::vector<std::pair<int, int>> merge;
};

// Where the kink shows nothing, partial_fusion tries the clusters of the
// merged fit (memberships u_after) with one merge fewer: just below the
// penalty at which all its merges are exact, the minimiser most likely lacks
// only the last. In `apart` (an estimate with the clusters of `before`) the
// clusters before inside each merged cluster are joined along their shortest
// linked distances (a minimum spanning tree), and the candidate leaves out
// the tree's longest edge, so that its two parts lie as far apart as any
// split allows. At most max_candidates, the farthest apart first.
std::vector<SplitCandidate> split_candidates(const WarmState& before, const VectorXi& u_after,
                                             const WarmState& apart, int max_candidates);

}  // namespace pelivar

#endif
