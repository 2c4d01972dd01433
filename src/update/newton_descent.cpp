#include "update/newton_descent.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "objective/gradient.h"
#include "state/clustered_matrix.h"
#include "update/step_size.h"

namespace pelivar {

namespace {

// Systems up to this size are solved by column-pivoting QR, larger ones by a
// Cholesky factorisation (LDLT where that fails).
constexpr int largest_qr_system = 20;

// A step is never longer than this.
constexpr double longest_step = 2.0;

// The terms of the loss that do not move with cluster k, from the state before
// the step.
void fill_partial_loss_constants(PartialLossConstants& constants, const Variables& state,
                                 const MatrixXd& S, int k) {
    constants.D2_without_k = squared_distances_without(state, k);
    constants.S_between = sum_multiple_selected_elements(S, state.u, state.p, k);
    constants.S_block = sum_selected_elements(S, state.u, state.p, k);
    constants.S_trace = partial_trace(S, state.u, k);
}

// Relative residual at which the conjugate gradients stop, and the number of
// iterations after which they give up for the direct solve.
constexpr double cg_tolerance = 1e-12;
constexpr int cg_iterations = 50;

// A coordinate whose lasso curvature exceeds the rest of its diagonal this
// many times over is held near 0 by the penalty (inside the smoothing
// interval).
constexpr double stiff_ratio = 100.0;

// The direct solve: H is symmetric positive definite away from a fusion and
// its Cholesky factor gives the direction; where the factorisation fails (H
// singular, or indefinite through rounding) the pivoted LDLT solves instead.
// No regularisation and no further attempt.
void direct_direction(VectorXd& d, const MatrixXd& H, const VectorXd& g, NewtonWorkspace& work) {
    work.llt.compute(H);
    if (work.llt.info() == Eigen::Success) {
        d = -work.llt.solve(g);
    } else {
        d = -Eigen::LDLT<MatrixXd>(H).solve(g);
    }
}

// The Newton direction d = -H^-1 g. With the lasso on, most entries of a
// sparse estimate sit inside the smoothing interval, where the penalty's
// curvature (1 / lasso_eps) dwarfs everything else on their diagonal: H is
// then close to block diagonal, a dense block over the free coordinates and a
// diagonal over the held ones. Conjugate gradients preconditioned by exactly
// that (a Cholesky factor of the small free block) reach the direct solve's
// accuracy in a few iterations, at O(n^2) each instead of the O(n^3) of
// factorising all of H. They are used when at least a quarter of the
// coordinates are held, and give way to the direct solve whenever they do
// not converge.
void newton_direction(VectorXd& d, const MatrixXd& H, const VectorXd& g,
                      const VectorXd& lasso_diagonal, NewtonWorkspace& work) {
    const int n = static_cast<int>(H.cols());
    std::vector<int>& free = work.free;
    std::vector<int>& held = work.held;
    free.clear();
    held.clear();
    for (int j = 0; j < n; ++j) {
        const double rest = H(j, j) - lasso_diagonal[j];
        if (lasso_diagonal[j] > stiff_ratio * std::abs(rest)) {
            held.push_back(j);
        } else {
            free.push_back(j);
        }
    }
    if (4 * static_cast<int>(held.size()) < n) {
        direct_direction(d, H, g, work);
        return;
    }

    const int m = static_cast<int>(free.size());
    MatrixXd& H_free = work.H_free;
    H_free.resize(m, m);
    for (int b = 0; b < m; ++b)
        for (int a = 0; a < m; ++a) H_free(a, b) = H(free[a], free[b]);
    work.llt_free.compute(H_free);
    if (work.llt_free.info() != Eigen::Success) {
        direct_direction(d, H, g, work);
        return;
    }

    VectorXd& x = work.x;
    VectorXd& r = work.residual;
    VectorXd& z = work.z;
    VectorXd& p = work.p;
    VectorXd& Hp = work.Hp;
    VectorXd& part = work.part;
    auto precondition = [&](const VectorXd& from, VectorXd& to) {
        to.resize(n);
        part.resize(m);
        for (int a = 0; a < m; ++a) part[a] = from[free[a]];
        work.llt_free.solveInPlace(part);
        for (int a = 0; a < m; ++a) to[free[a]] = part[a];
        for (int j : held) to[j] = from[j] / H(j, j);
    };

    x.setZero(n);
    r = g;
    precondition(r, z);
    p = z;
    double rz = r.dot(z);
    const double target = cg_tolerance * g.norm();
    bool converged = !(g.norm() > 0.0);
    for (int iteration = 0; iteration < cg_iterations && !converged; ++iteration) {
        Hp.noalias() = H.selfadjointView<Eigen::Lower>() * p;
        const double curvature = p.dot(Hp);
        if (!(curvature > 0.0)) break;
        const double alpha = rz / curvature;
        x += alpha * p;
        r -= alpha * Hp;
        if (r.norm() <= target) {
            converged = true;
            break;
        }
        precondition(r, z);
        const double rz_next = r.dot(z);
        p = z + (rz_next / rz) * p;
        rz = rz_next;
    }
    if (!converged) {
        direct_direction(d, H, g, work);
        return;
    }
    d = -x;
}

}  // namespace

void Newton_descent(Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                    const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                    double lasso_lambda, double lasso_eps, int k, double gss_tol, bool use_mask,
                    const MatrixXi& mask, int passthrough_int) {
    NewtonWorkspace work;
    Newton_descent(state, R_star0_inv, S, W, lasso_weights, lambda, lasso_lambda, lasso_eps, k,
                   gss_tol, use_mask, mask, passthrough_int, work);
}

void Newton_descent(Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                    const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                    double lasso_lambda, double lasso_eps, int k, double gss_tol, bool use_mask,
                    const MatrixXi& mask, int /* passthrough_int */, NewtonWorkspace& work) {
    const VectorXd g =
        gradient(state, R_star0_inv, S, W, lasso_weights, lambda, lasso_lambda, lasso_eps, k);
    MatrixXd& H = work.H;
    hessian_into(H, work.hessian, state, R_star0_inv, W, lasso_weights, lambda, lasso_lambda,
                 lasso_eps, k);

    const int n = static_cast<int>(H.cols());
    VectorXd& d = work.d;
    if (n <= largest_qr_system) {
        d = -Eigen::ColPivHouseholderQR<MatrixXd>(H).solve(g);
    } else {
        newton_direction(d, H, g, work.hessian.lasso_diagonal, work);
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

    PartialLossConstants& constants = work.constants;
    fill_partial_loss_constants(constants, state, S, k);
    work.line.prepare(state, constants, R_star0_inv, W, lasso_weights, d, lambda, lasso_lambda,
                      lasso_eps, k);
    const double t = step_size_search(work.line, upper, gss_tol);

    // A refused step applies a zero change, not 0 * d, which is NaN wherever d
    // is not finite. The distances are rebuilt from D2_without_k either way.
    VectorXd& change = work.change;
    if (t == 0.0) {
        change.setZero(n);
    } else {
        change = t * d;
    }
    state.update_cluster(change, constants.D2_without_k, k);
}

}  // namespace pelivar
