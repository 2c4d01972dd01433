/*
 * Makes one pass of cluster updates and evaluates the loss of a state. At each cluster, fusions
 * come first, then the held inverse is brought to that cluster, and only then does the Newton step
 * use it. The inverse and its flag belong to the caller and carry over between sweeps.
 */
#include "driver/sweep.h"

#include "fusion/fusion.h"
#include "fusion/inverse.h"
#include "objective/loss.h"

namespace pelivar {

double full_loss(const WarmState& state, const SweepSettings& settings, double lambda) {
    return loss_complete(state.vars, settings.S, state.W, state.lasso_weights, lambda,
                         settings.lasso_lambda, settings.lasso_eps);
}

void sweep(WarmState& state, const SweepSettings& settings, double lambda, MatrixXd& R_star0_inv,
           bool& updated, NewtonWorkspace& work) {
    int k = 0;
    while (k < state.cluster_count()) {
        bool fused = false;
        if (lambda > 0) {
            int partner = fusion_check(state.vars, settings.fusion_threshold, k);
            while (partner >= 0) {
                fused = true;
                fuse_clusters(state.vars, state.W, state.lasso_weights, k, partner);
                // Indices above the partner moved down by one, the merged
                // cluster with them when it lay above.
                if (partner < k) --k;
                if (k >= state.cluster_count()) return;
                // The merged cluster has new distances, so it may now be close enough to another
                // neighbour.
                partner = fusion_check(state.vars, settings.fusion_threshold, k);
            }
        }

        const int K = state.cluster_count();
        // The inverse has one column fewer than there were clusters: after a fusion from 5 to 4 it
        // still has 4 columns where 3 are needed.
        if (R_star0_inv.cols() != K - 1) {
            // A fusion changed K since the inverse was formed.
            R_star0_inv = compute_R_star0_inv(state.vars, k);
        } else if (K - 1 > 0 && updated) {
            update_inverse_inplace(R_star0_inv, state.vars.R_star, k);
        }
        // Must follow the refresh above, because the repair reads the inverse for cluster k.
        if (fused) restore_positive_definite(state.vars, R_star0_inv, settings.S, k);

        Newton_descent(state.vars, R_star0_inv, settings.S, state.W, state.lasso_weights, lambda,
                       settings.lasso_lambda, settings.lasso_eps, k, settings.gss_tol,
                       settings.use_mask, settings.mask, settings.passthrough_int, work);
        updated = true;
        ++k;
    }
}

}  // namespace pelivar
