#include "update/newton_descent.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "objective/gradient.h"
#include "state/clustered_matrix.h"
#include "state/dense_kernels.h"
#include "update/step_size.h"
#include "update/wide_cholesky.h"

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
constexpr double cg_tolerance = 2e-11;
constexpr int cg_iterations = 80;

// The residual of a solution found by recurrences, recomputed, must be this
// small relative to g.
constexpr double cg_check_tolerance = 1e-10;

// After conjugate gradients that did not converge, the direct solve is used
// for this many cluster updates before they are tried again.
constexpr int cg_pause = 16;

// A coordinate whose lasso curvature exceeds the rest of its diagonal this
// many times over is held near 0 by the penalty (inside the smoothing
// interval).
constexpr double stiff_ratio = 100.0;

// The direct solve: H is symmetric positive definite away from a fusion and
// its Cholesky factor gives the direction; where the factorisation fails (H
// singular, or indefinite through rounding) the pivoted LDLT solves instead.
// No regularisation and no further attempt.
// Where the processor has them, the factorisation uses wider vector
// instructions (wide_cholesky.h).
void direct_direction(VectorXd& d, const MatrixXd& H, const VectorXd& g, NewtonWorkspace& work) {
    if (wide_cholesky_available()) {
        const int n = static_cast<int>(H.cols());
        work.scratch.resize(static_cast<Eigen::Index>(wide_cholesky_scratch(n)));
        d = -g;
        if (wide_cholesky_solve(n, H.data(), static_cast<int>(H.outerStride()), work.scratch.data(),
                                d.data())) {
            return;
        }
    } else {
        work.llt.compute(H);
        if (work.llt.info() == Eigen::Success) {
            d = -work.llt.solve(g);
            return;
        }
    }
    d = -Eigen::LDLT<MatrixXd>(H).solve(g);
}

// Conjugate gradients for H x = g, preconditioned by `precondition(from, to)`
// (to = P^-1 from), with the products with H from `op`:
//   op.start(r)         before the first iteration (r = g, p = P^-1 g);
//   op.product(p, Hp)   Hp = H p for the current search direction p;
//   op.next(r, ratio)   after the search direction has become z + ratio p;
//   op.accept(x)        whether the solution found may be used.
// The solution goes to work.x. Returns whether the residual fell to
// cg_tolerance relative to g within max_iterations and op accepted it; false
// also when a search direction meets non-positive curvature.
template <typename Precondition, typename Operator>
bool conjugate_gradients(const VectorXd& g, Precondition&& precondition, Operator& op,
                         int max_iterations, NewtonWorkspace& work) {
    const int n = static_cast<int>(g.size());
    VectorXd& x = work.x;
    VectorXd& r = work.residual;
    VectorXd& z = work.z;
    VectorXd& p = work.p;
    VectorXd& Hp = work.Hp;
    x.setZero(n);
    const double g_norm = g.norm();
    if (!(g_norm > 0.0)) return true;
    const double target = cg_tolerance * g_norm;
    r = g;
    precondition(r, z);
    p = z;
    op.start(r);
    double rz = r.dot(z);
    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        op.product(p, Hp);
        const double curvature = p.dot(Hp);
        if (!(curvature > 0.0)) return false;
        const double alpha = rz / curvature;
        x += alpha * p;
        r -= alpha * Hp;
        if (r.norm() <= target) return op.accept(x);
        precondition(r, z);
        const double rz_next = r.dot(z);
        const double ratio = rz_next / rz;
        p = z + ratio * p;
        op.next(r, ratio);
        rz = rz_next;
    }
    return false;
}

// Products with a formed H (its lower triangle).
struct FormedProduct {
    const MatrixXd& H;
    void start(const VectorXd& /* r */) {}
    void product(const VectorXd& p, VectorXd& Hp) const {
        Hp.noalias() = H.selfadjointView<Eigen::Lower>() * p;
    }
    void next(const VectorXd& /* r */, double /* ratio */) {}
    bool accept(const VectorXd& /* x */) const { return true; }
};

// The Hessian's parts and the buffers of the products with H = M + N. The
// recurrences of conjugate gradients gather rounding, so a solution is
// accepted only when its residual H x - g, recomputed from the parts, is
// small against g.
struct PartsOperands {
    HessianWorkspace& parts;
    const MatrixXd& R_star0_inv;
    int k;
    const VectorXd& g;
    VectorXd& Mp;
    VectorXd& Np;
    void exact_product(const VectorXd& x, VectorXd& Hx) {
        log_det_product(Hx, x, parts, R_star0_inv, k);
        penalty_product(Np, x, parts);
        Hx += Np;
    }
    bool accept(const VectorXd& x) {
        exact_product(x, Mp);
        Mp -= g;
        return Mp.norm() <= cg_check_tolerance * g.norm();
    }
};

// Products for conjugate gradients preconditioned by M: M p = M z + ratio
// M p_old = r + ratio M p_old (the preconditioner gives M z = r), so an
// iteration needs only N p.
struct PartsProduct : PartsOperands {
    void start(const VectorXd& r) { Mp = r; }
    void product(const VectorXd& p, VectorXd& Hp) {
        penalty_product(Np, p, parts);
        Hp = Mp + Np;
    }
    void next(const VectorXd& r, double ratio) { Mp = r + ratio * Mp; }
};

// Products for any other preconditioner: both parts at every iteration.
struct ExactPartsProduct : PartsOperands {
    void start(const VectorXd& /* r */) {}
    void product(const VectorXd& p, VectorXd& Hp) { exact_product(p, Hp); }
    void next(const VectorXd& /* r */, double /* ratio */) {}
};

// With the lasso on, most entries of a sparse estimate sit inside the
// smoothing interval, where the penalty's curvature (1 / lasso_eps) dwarfs
// everything else on their diagonal: H is then close to block diagonal, a
// dense block over the free coordinates and a diagonal over the held ones.
// Preconditioned by exactly that (a Cholesky factor of the small free block),
// conjugate gradients reach the direct solve's accuracy in a few O(n^2)
// iterations instead of the O(n^3) of factorising all of H. Returns false
// when fewer than a quarter of the coordinates are held, or the iterations
// did not converge.
bool sparse_lasso_direction(const MatrixXd& H, const VectorXd& g, const VectorXd& lasso_diagonal,
                            NewtonWorkspace& work) {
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
    if (4 * static_cast<int>(held.size()) < n) return false;

    const int m = static_cast<int>(free.size());
    MatrixXd& H_free = work.H_free;
    H_free.resize(m, m);
    for (int b = 0; b < m; ++b)
        for (int a = b; a < m; ++a) H_free(a, b) = H(free[a], free[b]);
    work.llt_free.compute(H_free);
    if (work.llt_free.info() != Eigen::Success) return false;

    VectorXd& part = work.part;
    auto precondition = [&](const VectorXd& from, VectorXd& to) {
        to.resize(n);
        part.resize(m);
        for (int a = 0; a < m; ++a) part[a] = from[free[a]];
        work.llt_free.solveInPlace(part);
        for (int a = 0; a < m; ++a) to[free[a]] = part[a];
        for (int j : held) to[j] = from[j] / H(j, j);
    };
    FormedProduct op{H};
    return conjugate_gradients(g, precondition, op, cg_iterations, work);
}

// Without the lasso holding entries, H = M + N (see HessianWorkspace): M the
// Hessian of -log det Theta, which is inverted in O(K^2): its block of
// between values alpha B + beta v v^T (B the held inverse, v = B r, r row k of
// R) has the inverse R0 / alpha - gamma r r^T with R0 = B^-1 the matrix R_star
// without row and column k; the two values of A[k] and R[k, k] couple to it
// through v alone and are eliminated by a 2 x 2 Schur complement.
// Preconditioned by M, conjugate gradients converge in few iterations while
// the penalties' curvature N is small against the likelihood's. Where N
// dominates (penalties near a fusion, values in the lasso's smoothing
// interval) they are preconditioned by the diagonal of H instead. When they
// do not converge they give up for the direct solve, and are not tried again
// for a while.
//
// H is never formed here: the products come from its parts (PartsProduct,
// ExactPartsProduct), and an iteration costs one product with a K x K
// matrix, in the preconditioner or in M.
bool log_det_preconditioned_direction(const VectorXd& g, const Variables& state,
                                      const MatrixXd& R_star0_inv, int k, NewtonWorkspace& work) {
    const int n = static_cast<int>(g.size());
    const int K = n - 1;
    if (work.skip_cg > 0) {
        --work.skip_cg;
        return false;
    }
    HessianWorkspace& parts = work.hessian;
    const VectorXd& r = parts.r;
    const double q = parts.q;
    if (!(parts.c > 0.0) || !(parts.delta > 0.0)) return false;
    const double alpha = parts.alpha;
    const double beta = parts.beta;
    const double gamma = (beta / (alpha * alpha)) / (1.0 + (beta / alpha) * q);
    const double u_scale = 1.0 / alpha - gamma * q;  // u = H_bb^-1 v = u_scale * r
    const double vu = q * u_scale;
    const double h0 = parts.h0;
    const double h1 = parts.h1;
    // the 2 x 2 Schur complement of the between block, and its inverse
    const double s00 = parts.a00 - vu * h0 * h0;
    const double s01 = parts.a01 - vu * h0 * h1;
    const double s11 = parts.a11 - vu * h1 * h1;
    const double det = s00 * s11 - s01 * s01;
    if (!(det > 0.0) || !(s00 > 0.0)) return false;

    VectorXd& embedded = work.embedded;
    VectorXd& product = work.product;
    VectorXd& between = work.part;
    auto precondition = [&](const VectorXd& from, VectorXd& to) {
        // H_bb^-1 y_b = R0 y_b / alpha - gamma r (r . y_b), R0 y_b from R_star
        // with a 0 at position k.
        between.resize(K - 1);
        between.head(k) = from.segment(1, k);
        between.tail(K - 1 - k) = from.tail(K - 1 - k);
        embedded.resize(K);
        embedded.head(k) = between.head(k);
        embedded[k] = 0.0;
        embedded.tail(K - 1 - k) = between.tail(K - 1 - k);
        symmetric_product(product, state.R_star, embedded);
        const double r_y = r.dot(between);
        const double u_y = u_scale * r_y;
        const double y0 = from[0] - h0 * u_y;
        const double y1 = from[1 + k] - h1 * u_y;
        const double z0 = (s11 * y0 - s01 * y1) / det;
        const double z1 = (s00 * y1 - s01 * y0) / det;
        const double h_z = h0 * z0 + h1 * z1;
        to.resize(n);
        to[0] = z0;
        to[1 + k] = z1;
        const double on_r = -gamma * r_y - u_scale * h_z;
        for (int l = 0; l < K; ++l) {
            if (l == k) continue;
            const int i = l < k ? l : l - 1;
            to[1 + l] = product[l] / alpha + on_r * r[i];
        }
    };

    // An iteration costs about one product with a K x K matrix, the direct
    // solve (forming H and its Cholesky factor) about K / 3 of them: beyond
    // that many iterations the direct solve is cheaper.
    const int iterations = std::max(5, std::min(cg_iterations, n / 3));

    // Where the clusterpath's curvature outweighs the likelihood's on the
    // between values (twice over, summed along the diagonal), M is the
    // smaller part of H and the shape of its spectrum no guide: the diagonal
    // of H preconditions better there (on fits of 150 variables next to
    // their first fusions, a fifth fewer iterations at the same cost each).
    // The lasso's curvature does not count: its large values sit on a few
    // coordinates held near 0, which conjugate gradients preconditioned by M
    // settle in an iteration each.
    //
    // Next to a fusion the diagonal misses the directions in which the
    // penalties are flat (along the difference of two clusters about to
    // meet), and these conjugate gradients converge in only about a third
    // of their tries. A preconditioner that keeps those directions (the
    // rank-one terms of k's neighbours by the Woodbury identity, and blocks
    // of the values that stiff links tie together) converged in 99% of
    // them, in 8.5 iterations on average, but took no less time: on the
    // benchmark's block data 17.3 s against 16.7 s at P = 100 (interleaved
    // runs), and 16.2 against 15.8 ms a sweep at P = 200. The factorisation of the direct
    // solve runs several times faster per operation than products with a
    // K x K matrix, which run at the speed of the memory: at these sizes the
    // direct solve costs about as much as ten of them.
    VectorXd& inverse_diagonal = work.inverse_diagonal;
    inverse_diagonal = parts.penalty_diagonal;
    if (parts.E.cols() > 0) inverse_diagonal -= parts.E.rowwise().squaredNorm();
    double likelihood_part = 0.0;
    double penalty_part = 0.0;
    for (int l = 0; l < K; ++l) {
        if (l == k) continue;
        const int i = l < k ? l : l - 1;
        const double m = alpha * R_star0_inv(i, i) + beta * parts.v[i] * parts.v[i];
        likelihood_part += m;
        penalty_part += inverse_diagonal[1 + l];
        inverse_diagonal[1 + l] += m;
    }
    if (penalty_part > 2.0 * likelihood_part) {
        inverse_diagonal += parts.lasso_diagonal;
        inverse_diagonal[0] += parts.a00;
        inverse_diagonal[1 + k] += parts.a11;
        // H is positive definite away from a fusion, and so is its diagonal.
        if (!(inverse_diagonal.minCoeff() > 0.0)) return false;
        inverse_diagonal = inverse_diagonal.cwiseInverse();
        auto jacobi = [&](const VectorXd& from, VectorXd& to) {
            to = from.cwiseProduct(inverse_diagonal);
        };
        ExactPartsProduct exact{{parts, R_star0_inv, k, g, work.Mp, work.Np}};
        if (conjugate_gradients(g, jacobi, exact, iterations, work)) {
            work.solver = Solver::jacobi_cg;
            return true;
        }
        work.skip_cg = cg_pause;
        return false;
    }

    PartsProduct op{{parts, R_star0_inv, k, g, work.Mp, work.Np}};
    if (conjugate_gradients(g, precondition, op, iterations, work)) {
        work.solver = Solver::log_det_cg;
        return true;
    }
    work.skip_cg = cg_pause;
    return false;
}

// The Newton direction d = -H^-1 g, by preconditioned conjugate gradients
// where they converge, otherwise by the direct solve. H is formed (lower
// triangle) only where a solver reads it.
void newton_direction(VectorXd& d, const VectorXd& g, const Variables& state,
                      const MatrixXd& R_star0_inv, double lasso_lambda, int k,
                      NewtonWorkspace& work) {
    MatrixXd& H = work.H;
    bool formed = false;
    if (lasso_lambda > 0) {
        form_hessian(H, work.hessian, state, R_star0_inv, k, true);
        formed = true;
        if (sparse_lasso_direction(H, g, work.hessian.lasso_diagonal, work)) {
            d = -work.x;
            work.solver = Solver::sparse_lasso_cg;
            return;
        }
    }
    if (log_det_preconditioned_direction(g, state, R_star0_inv, k, work)) {
        d = -work.x;
        return;
    }
    if (!formed) form_hessian(H, work.hessian, state, R_star0_inv, k, true);
    direct_direction(d, H, g, work);
    work.solver = Solver::direct;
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
    // The parts of the Hessian first: they form row k of R (r) and
    // v = R_star0_inv r, which the gradient and the line search share.
    hessian_parts(work.hessian, state, R_star0_inv, W, lasso_weights, lambda, lasso_lambda,
                  lasso_eps, k);
    const VectorXd g = gradient(state, work.hessian.r, work.hessian.v, S, W, lasso_weights,
                                lambda, lasso_lambda, lasso_eps, k);
    const int n = static_cast<int>(g.size());
    VectorXd& d = work.d;
    if (n <= largest_qr_system) {
        form_hessian(work.H, work.hessian, state, R_star0_inv, k, false);
        d = -Eigen::ColPivHouseholderQR<MatrixXd>(work.H).solve(g);
        work.solver = Solver::qr;
    } else {
        newton_direction(d, g, state, R_star0_inv, lasso_lambda, k, work);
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

    PartialLossConstants& constants = work.constants;
    fill_partial_loss_constants(constants, state, S, k);
    work.line.prepare(state, constants, R_star0_inv, work.hessian.v, W, lasso_weights, d, lambda,
                      lasso_lambda, lasso_eps, k);
    const double max_upper = max_step_size(work.line).second;
    const double upper = std::isnan(max_upper) ? longest_step : std::min(max_upper, longest_step);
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
