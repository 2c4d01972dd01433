#ifndef PELIVAR_DRIVER_PELFIT_H
#define PELIVAR_DRIVER_PELFIT_H

#include <functional>
#include <vector>

#include "driver/linked_list.h"
#include "state/types.h"

namespace pelivar {

// What a fit of the whole penalty path leaves behind: the stored solutions
// and, for every path point in path order, its loss record (entry 0 the loss
// before the first sweep, entry s the loss after sweep s).
struct PathFit {
    LinkedList solutions;
    std::vector<VectorXd> loss_records;
};

// Called after every sweep. It may throw to abandon the fit (an interrupt
// from the user, say): everything the fit holds is released on the way out.
using SweepHook = std::function<void()>;

// Fits the clustered model at every value of `lambdas`, in the given order,
// each fit warm-started from the state the previous one left: sweeps of one
// damped Newton step per cluster, with fusion of linked clusters whose
// distance falls to `fusion_threshold` while the scaled penalty is positive.
// A solution is stored for the first path point, for every point when
// `store_all`, and otherwise whenever the cluster count has fallen below that
// of the last stored solution. `after_sweep`, when set, is called after every
// sweep.
//
// Two safeguards keep every estimate positive definite: a fusion that leaves
// the merged state outside the cone is repaired (restore_positive_definite),
// and a sweep after which the loss is not a number is undone, ending the fit
// of that penalty value; its loss record then ends with the NaN, and the
// stored loss is that of the state kept.
//
// Preconditions (established by the call frame, not checked here):
//  - K = R.cols() >= 1; R is K x K; A and p have K entries; lasso_weights is
//    K x K; mask is K x K when use_mask.
//  - every p[k] >= 1 and equals the number of entries of u equal to k; u has
//    P entries in 0..K-1 and S is P x P.
//  - W_keys has at least 2 rows; every key of its first two rows is finite
//    and truncates into 0..K-1; the two keys of a column are either equal or
//    truncate to different clusters; W_values has at least W_keys.cols()
//    entries.
//  - lambdas is not empty; 0 <= max_iter < 2147483647.
PathFit fit_path(const MatrixXd& W_keys, const VectorXd& W_values, const MatrixXd& lasso_weights,
                 const MatrixXd& R, const VectorXd& A, const VectorXi& p, const VectorXi& u,
                 const MatrixXd& S, const VectorXd& lambdas, double lasso_lambda,
                 double lasso_eps, double fusion_threshold, double lambda_scale,
                 double lasso_scale, double gss_tol, double conv_tol, int max_iter,
                 bool store_all, bool use_mask, const MatrixXi& mask, int passthrough_int,
                 const SweepHook& after_sweep = SweepHook());

}  // namespace pelivar

#endif
