#ifndef PELIVAR_PATH_DUALITY_GAP_H
#define PELIVAR_PATH_DUALITY_GAP_H

// How far a clustered estimate is from the minimum of the loss, bounded from
// its optimality conditions.
//
// At a level (a clustering of the variables, see level.h), the loss of an
// estimate in the level's clustered form is convex, with kinks where linked
// clusters coincide. Every penalty term is the largest of a family of affine
// functions of Theta: w d(Theta) >= w z . (the difference of the two rows) for
// every multiplier z with |z| <= 1, and h(x) >= v x + eps (1 - v^2) / 2 for
// |v| <= 1. With the penalty replaced by such an affine function <U, Theta> +
// c, the least loss over the level's clustered matrices is
// P + log det(N) + c, N the level's block mean of S plus U, so that every
// choice of multipliers gives a lower bound of the minimum. The bound taken
// here uses the slopes of the estimate itself (exact for links whose clusters
// differ, and for the lasso) and, for the links whose two clusters the
// estimate has merged ("inside" links), the multipliers that best cancel the
// rest of the gradient: the least-norm least-squares solution or, where that
// is longer than 1, the constrained least squares within norm 1. At the
// minimum the bound equals the loss; the gap, loss minus bound, bounds the
// distance of the loss from the minimum over the level.
//
// The multipliers also decide a fusion: merged clusters are right at the
// minimum exactly when multipliers of norm at most 1 cancel the gradient (see
// Certificate::violation).

#include <utility>
#include <vector>

#include "path/level.h"
#include "state/types.h"

namespace pelivar {

// What the multipliers of one estimate's certificate found, for a later
// certificate of the same estimate (same level, links and penalties) to go
// on from: the least-squares solution, and the constrained multipliers
// where the constrained least squares ran.
struct GapCache {
    MatrixXd least_squares;
    MatrixXd constrained;
};

struct GapSettings {
    int cg_iterations = 2000;        // least squares of the multipliers
    double cg_tolerance = 1e-14;     // relative residual of its normal equations
    int projection_iterations = 1000;  // constrained least squares, when longer than 1
    // When at least 0, the constrained least squares may stop as soon as the
    // violation (Certificate::violation) is known to be at most this, or to
    // within 5% of its distance above it: enough to decide a fusion against
    // this target. Below 0 it runs all its iterations (the best bound).
    double violation_target = -1.0;
    // When given, the multipliers are taken from and left in it: a second
    // certificate of the same estimate with more projection iterations goes
    // on from where the first stopped.
    GapCache* cache = nullptr;
    // Links whose clusters lie this close are taken as inside links (at the
    // kink of their distance, where its gradient means nothing).
    double kink_distance = 0.0;
    // Keep the subgradient of the multipliers found (Certificate::residual).
    bool keep_residual = false;
    // Solve for the forces lambda w_j z_j of the inside links (each within a
    // ball of radius lambda w_j) instead of the multipliers z_j (within unit
    // balls). Where the links' weights span orders of magnitude, the least
    // squares of the multipliers is ill conditioned (its columns scale with
    // the weights) and that of the forces is not. The multipliers found, and
    // so the least-squares one reported, differ from those of the default
    // where several cancel the gradient; the bound is as valid.
    bool forces = false;
};

struct Certificate {
    double loss;                // the penalised loss of the estimate (NaN when not positive definite)
    double bound;               // a lower bound of the minimum at the level (-Inf when none)
    double gap;                 // loss - bound (+Inf when no bound was found)
    double largest_multiplier;  // longest least-squares multiplier of an inside link (0 if none)
    // How far multipliers of norm at most 1 are from cancelling the
    // gradient: largest_multiplier - 1 when that is at most 0; beyond, the
    // relative excess of the least residual multipliers within norm 1 leave
    // (about e for one link whose multiplier has norm 1 + e; NaN without
    // projection iterations). At most 0 exactly when the merged clusters are
    // right at the minimum; -1 without inside links.
    double violation;
    int inside_links;
    // Every inside link (its two clusters at the level, k < l) with the norm
    // of its least-squares multiplier.
    std::vector<std::pair<int, int>> inside;
    std::vector<double> inside_multipliers;
    // With keep_residual, the gradient of the loss with the penalty's slopes
    // (the multipliers found on inside links): a subgradient at the estimate,
    // of least norm among those the multipliers give, in the coordinates
    // R[k, l] (k <= l; symmetric storage) and A[k]. Its negative is a descent
    // direction wherever the gap is not 0.
    MatrixXd residual_R;
    VectorXd residual_A;
};

// The estimate is given at the level: R (K x K, symmetric) and A (K), K the
// level's clusters, where clusters with the same `group` label hold equal
// values (an estimate with merged clusters, see expand_to_level). A link
// whose two clusters share a group is an inside link; every other link must
// have a positive distance (one at distance 0 is treated as inside).
// `lambda` and `lasso` are the penalties in the units of the fit.
Certificate duality_gap(const Level& level, const MatrixXd& R, const VectorXd& A,
                        const VectorXi& group, double lambda, double lasso, double lasso_eps,
                        const GapSettings& settings = GapSettings());

}  // namespace pelivar

#endif
