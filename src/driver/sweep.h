#ifndef PELIVAR_DRIVER_SWEEP_H
#define PELIVAR_DRIVER_SWEEP_H

#include "state/types.h"
#include "state/variables.h"
#include "update/newton_descent.h"

namespace pelivar {

// The inputs of the sweeps that stay fixed along a path.
struct SweepSettings {
    const MatrixXd& S;
    double lasso_lambda;  // already multiplied by lasso_scale
    double lasso_eps;
    // Linked clusters this close fuse during a sweep at a positive penalty; a
    // negative threshold switches fusion off.
    double fusion_threshold;
    double gss_tol;
    bool use_mask;
    const MatrixXi& mask;
    int passthrough_int;
};

// A clustered estimate with the structures that follow its clusters: the
// weights and the lasso weights between clusters follow every fusion of the
// state.
struct WarmState {
    SparseMatrixXd W;
    MatrixXd lasso_weights;
    Variables vars;

    int cluster_count() const { return static_cast<int>(vars.R.cols()); }
};

// The penalised loss of the state at the scaled penalty `lambda`.
double full_loss(const WarmState& state, const SweepSettings& settings, double lambda);

// One sweep over the clusters in index order at the scaled penalty `lambda`:
// at each cluster k, fusions with linked clusters within the fusion threshold
// (when lambda > 0; a fusion whose merged estimate is not positive definite
// is repaired), then one damped Newton step.
//
// R_star0_inv is the held inverse: on entry the inverse for cluster 0 if no
// Newton step has run since it was formed (`updated` false), otherwise the
// inverse for the cluster updated last, K - 1. On return it is the inverse for
// the cluster updated last, and `updated` is set.
void sweep(WarmState& state, const SweepSettings& settings, double lambda, MatrixXd& R_star0_inv,
           bool& updated, NewtonWorkspace& work);

}  // namespace pelivar

#endif
