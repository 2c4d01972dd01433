#include "update/newton_descent.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "objective/gradient.h"
#include "objective/hessian.h"
#include "objective/loss.h"
#include "state/clustered_matrix.h"
#include "update/step_size.h"

namespace pelivar {

namespace {

// Systems up to this size are solved by column-pivoting QR, larger ones by
// the cheaper LDLT.
constexpr int largest_qr_system = 20;

// A step is never longer than this.
constexpr double longest_step = 2.0;

// The terms of the loss that do not move with cluster k, from the state before
// the step.
PartialLossConstants partial_loss_constants(const Variables& state, const MatrixXd& S, int k) {
    PartialLossConstants constants;
    constants.D2_without_k = squared_distances_without(state, k);
    constants.S_between = sum_multiple_selected_elements(S, state.u, state.p, k);
    constants.S_block = sum_selected_elements(S, state.u, state.p, k);
    constants.S_trace = partial_trace(S, state.u, k);
    return constants;
}

}  // namespace

void Newton_descent(Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                    const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                    double lasso_lambda, double lasso_eps, int k, double gss_tol, bool use_mask,
                    const MatrixXi& mask, int /* passthrough_int */) {
    const VectorXd g =
        gradient(state, R_star0_inv, S, W, lasso_weights, lambda, lasso_lambda, lasso_eps, k);
    const MatrixXd H =
        hessian(state, R_star0_inv, S, W, lasso_weights, lambda, lasso_lambda, lasso_eps, k);

    // No regularisation and no second attempt: a singular H gets whatever the
    // factorisation's standard solve returns.
    const int n = static_cast<int>(H.cols());
    VectorXd d;
    if (n <= largest_qr_system) {
        d = -Eigen::ColPivHouseholderQR<MatrixXd>(H).solve(g);
    } else {
        d = -Eigen::LDLT<MatrixXd>(H).solve(g);
    }

    // Only the K current clusters are visited: the path keeps handing in the
    // mask it started with, which outgrows K once clusters fuse. A[k] is never
    // frozen.
    if (use_mask) {
        const int K = n - 1;
        for (int j = 0; j < K; ++j) {
            if (mask(j, k) == 0) d[1 + j] = 0.0;
        }
    }

    const double max_upper = max_step_size(state, R_star0_inv, d, k).second;
    const double upper = std::isnan(max_upper) ? longest_step : std::min(max_upper, longest_step);

    const PartialLossConstants constants = partial_loss_constants(state, S, k);

    const double t = step_size_search(state, constants, R_star0_inv, S, W, lasso_weights, d,
                                      lambda, lasso_lambda, lasso_eps, k, upper, gss_tol);

    // A refused step applies a zero change, not 0 * d, which is NaN wherever d
    // is not finite. The distances are rebuilt from D2_without_k either way.
    VectorXd change;
    if (t == 0.0) {
        change = VectorXd::Zero(n);
    } else {
        change = t * d;
    }
    state.update_cluster(change, constants.D2_without_k, k);
}

}  // namespace pelivar
