#include "driver/pelfit.h"

#include <cmath>
#include <memory>
#include <utility>

#include "driver/sweep.h"
#include "fusion/inverse.h"
#include "fusion/sparse_weights.h"
#include "state/variables.h"
#include "update/newton_descent.h"

namespace pelivar {

namespace {

// The outcome of one penalty value: its loss record, cut to the entries
// written (1 to max_iter + 1), and the loss of the state it leaves.
struct PenaltyValueFit {
    VectorXd record;
    double loss;
};

// Fits one penalty value from the current state.
//
// A sweep after which the loss is not a number (the estimate left the
// positive definite cone, which rounding can make happen when Theta is
// conditioned near the limits of double precision) is undone: the state goes
// back to where it was before that sweep, the record ends with the NaN, and
// the fit of this penalty value ends there with the loss of the restored
// state.
PenaltyValueFit fit_penalty_value(WarmState& state, const SweepSettings& settings, double conv_tol,
                                  int max_iter, double lambda, const SweepHook& after_sweep) {
    const double L0 = full_loss(state, settings, lambda);
    // Allocated once at its largest size, so that sweeps allocate nothing for it.
    VectorXd record(static_cast<Eigen::Index>(max_iter) + 1);
    record[0] = L0;
    double loss = L0;

    int s = 0;

    // The sweep test below, applied to a previous loss of 2 * L0 + 1. A NaN
    // quotient fails it, as it ends the sweeps later on.
    const double entry_prev = 2.0 * L0 + 1.0;
    if (max_iter > 0 && (entry_prev - L0) / entry_prev > conv_tol) {
        // The held inverse for cluster 0; formed only when a sweep runs (a
        // call that only evaluates the loss needs none).
        MatrixXd R_star0_inv = compute_R_star0_inv(state.vars, 0);
        NewtonWorkspace work;
        bool updated = false;
        double prev = L0;
        // The state before the current sweep; assignment reuses its storage
        // while the cluster count stays the same.
        WarmState before = state;
        for (;;) {
            before = state;
            sweep(state, settings, lambda, R_star0_inv, updated, work);
            ++s;
            if (after_sweep) after_sweep();
            const double L_new = full_loss(state, settings, lambda);
            record[s] = L_new;
            if (std::isnan(L_new) && !std::isnan(prev)) {
                state = std::move(before);
                break;
            }
            loss = L_new;
            // The divisor is prev itself, not its absolute value.
            if (!((prev - L_new) / prev > conv_tol && s < max_iter)) break;
            prev = L_new;
        }
    }
    return {record.head(s + 1), loss};
}

}  // namespace

PathFit fit_path(const MatrixXd& W_keys, const VectorXd& W_values, const MatrixXd& lasso_weights,
                 const MatrixXd& R, const VectorXd& A, const VectorXi& p, const VectorXi& u,
                 const MatrixXd& S, const VectorXd& lambdas, double lasso_lambda,
                 double lasso_eps, double fusion_threshold, double lambda_scale,
                 double lasso_scale, double gss_tol, double conv_tol, int max_iter,
                 bool store_all, bool use_mask, const MatrixXi& mask, int passthrough_int,
                 const SweepHook& after_sweep) {
    const int K = static_cast<int>(R.cols());
    SparseMatrixXd W = convert_to_sparse(W_keys, W_values, K);
    WarmState state{W, lasso_weights, Variables(R, A, W, p, u)};
    const SweepSettings settings{S,       lasso_lambda * lasso_scale, lasso_eps, fusion_threshold,
                                 gss_tol, use_mask,                   mask,      passthrough_int};

    PathFit fit;
    const int n = static_cast<int>(lambdas.size());
    fit.loss_records.reserve(n);
    for (int i = 0; i < n; ++i) {
        PenaltyValueFit value =
            fit_penalty_value(state, settings, conv_tol, max_iter, lambdas[i] * lambda_scale, after_sweep);
        const int K_now = state.cluster_count();
        if (fit.solutions.count == 0 || store_all || K_now < fit.solutions.tail->cluster_count) {
            auto node = std::make_unique<SolutionNode>();
            node->R = state.vars.R;
            node->A = state.vars.A;
            node->u = state.vars.u;
            node->lambda = lambdas[i];
            node->loss = value.loss;
            node->cluster_count = K_now;
            fit.solutions.append(std::move(node));
        }
        fit.loss_records.push_back(std::move(value.record));
    }
    return fit;
}

}  // namespace pelivar
