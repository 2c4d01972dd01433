#include "objective/hessian.h"

#include <algorithm>
#include <cmath>

#include "objective/lasso_penalty.h"
#include "state/clustered_matrix.h"
#include "state/dense_kernels.h"

namespace pelivar {

namespace {

// 1 / d, 1 / d^2, 1 / d^3, with distances below 1e-12 floored so that two
// coinciding neighbours contribute large finite factors.
struct InversePowers {
    double i1, i2, i3;
};

inline InversePowers floored_inverse_powers(double d) {
    if (d < 1e-12) return {1e12, 1e24, 1e36};
    const double i1 = 1.0 / d;
    return {i1, i1 * i1, i1 * i1 * i1};
}

// The between entries of a vector in the layout of gradient (positions 1 + l,
// l != k) in k-dropped order.
void gather_between(VectorXd& between, const VectorXd& x, int k) {
    const int K = static_cast<int>(x.size()) - 1;
    between.resize(K - 1);
    between.head(k) = x.segment(1, k);
    between.tail(K - 1 - k) = x.tail(K - 1 - k);
}

}  // namespace

void hessian_parts(HessianWorkspace& work, const Variables& state, const MatrixXd& R_star0_inv,
                   const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                   double lasso_lambda, double lasso_eps, int k) {
    const MatrixXd& R = state.R;
    const VectorXd& A = state.A;
    const VectorXi& p = state.p;
    const MatrixXd& B = R_star0_inv;
    const int K = static_cast<int>(R.cols());
    const double pk = static_cast<double>(p[k]);

    // -log det Theta. Row k of R without entry k (k-dropped order), v = B r,
    // and the scalars of M.
    VectorXd& r = work.r;
    r.resize(K - 1);
    r.head(k) = R.row(k).head(k).transpose();
    r.tail(K - 1 - k) = R.row(k).tail(K - 1 - k).transpose();
    VectorXd& v = work.v;
    symmetric_product(v, B, r);
    work.q = r.dot(v);
    const double c = (pk - 1.0) * R(k, k) + A[k] - pk * work.q;
    const double delta = A[k] - R(k, k);
    work.c = c;
    work.delta = delta;
    const double c2 = c * c;
    const double delta2 = delta * delta;
    work.a00 = 1.0 / c2 + (pk - 1.0) / delta2;
    work.a01 = (pk - 1.0) / c2 - (pk - 1.0) / delta2;
    // R[k, k] of a singleton does not enter Theta; a unit diagonal keeps the
    // Newton system solvable and leaves that direction at zero.
    work.a11 = p[k] == 1 ? 1.0 : square(pk - 1.0) / c2 + (pk - 1.0) / delta2;
    work.h0 = -2.0 / c2 * pk;
    work.h1 = work.h0 * (pk - 1.0);
    work.alpha = 2.0 * pk / c;
    work.beta = 4.0 * pk * pk / c2;

    VectorXd& diagonal = work.penalty_diagonal;
    diagonal.setZero(K + 1);
    std::vector<HessianWorkspace::Entry>& entries = work.penalty_entries;
    entries.clear();
    MatrixXd& E = work.E;

    // Clusterpath: switched off by any lambda that is not > 0, NaN included;
    // D is then not read. D shares W's pattern and order.
    if (lambda > 0) {
        // D[k, l] for a neighbour l adds w (i1 G - i3 e e^T), with e the
        // gradient and G the Hessian of D[k, l]^2 / 2. The rank-one terms of
        // all neighbours are kept together as E, a column of
        // e sqrt(lambda w i3) per neighbour. G is diagonal but for its (k, l)
        // entries, and its diagonal is p[m] at 1 + m for every m but k and l:
        // those terms are summed over the neighbours first and corrected at l.
        const int neighbours = static_cast<int>(W.outerIndexPtr()[k + 1] - W.outerIndexPtr()[k]);
        E.resize(K + 1, neighbours);
        double sum_w_i1 = 0.0;
        int column = 0;
        SparseMatrixXd::InnerIterator d_k(state.D, k);
        for (SparseMatrixXd::InnerIterator w_k(W, k); w_k; ++w_k, ++d_k, ++column) {
            const int l = w_k.row();
            const double w = w_k.value();
            const InversePowers inv = floored_inverse_powers(d_k.value());
            const double w_i1 = w * inv.i1;
            sum_w_i1 += w_i1;
            diagonal[0] += lambda * w_i1;
            diagonal[1 + l] += lambda * w_i1 * (pk - 2.0);
            // exactly 0 for a singleton
            if (p[k] > 1) {
                entries.push_back({1 + std::max(k, l), 1 + std::min(k, l),
                                   -lambda * w_i1 * (pk - 1.0)});
            }

            auto e = E.col(column);
            for (int m = 0; m < K; ++m) {
                e[1 + m] = static_cast<double>(p[m]) * (R(k, m) - R(l, m));
            }
            e[0] = A[k] - A[l];
            e[1 + k] = (pk - 1.0) * (R(k, k) - R(k, l));
            e[1 + l] = static_cast<double>(p[l] - 1) * (R(k, l) - R(l, l)) +
                       (pk - 1.0) * (R(l, k) - R(k, k));
            e *= std::sqrt(lambda * w * inv.i3);
        }
        // G[1 + k, 1 + k] is p[k] - 1 for every neighbour: exactly 0 for a
        // singleton.
        for (int m = 0; m < K; ++m) {
            if (m == k) continue;
            diagonal[1 + m] += lambda * static_cast<double>(p[m]) * sum_w_i1;
        }
        diagonal[1 + k] += lambda * (pk - 1.0) * sum_w_i1;

        // D[i, j] between two other clusters, through its term
        // p[k] * (R[i, k] - R[j, k])^2. Every pair is met from both columns;
        // its off-diagonal entry is kept from the column of the smaller index.
        for (int j = 0; j < K; ++j) {
            if (j == k) continue;
            SparseMatrixXd::InnerIterator d(state.D, j);
            for (SparseMatrixXd::InnerIterator w_it(W, j); w_it; ++w_it, ++d) {
                const int i = w_it.row();
                if (i == k) continue;
                const double w = w_it.value();
                const InversePowers inv = floored_inverse_powers(d.value());
                const double t = square(R(j, k) - R(i, k));
                diagonal[1 + j] += lambda * (w * pk * inv.i1 * (1.0 - t * pk * inv.i2));
                if (i > j) {
                    entries.push_back(
                        {1 + i, 1 + j, -lambda * (pk * w * inv.i1 * (1.0 - pk * t * inv.i2))});
                }
            }
        }
    } else {
        E.resize(K + 1, 0);
    }

    // Lasso curvature; none for R[k, k] of a singleton.
    VectorXd& lasso_diagonal = work.lasso_diagonal;
    lasso_diagonal.setZero(K + 1);
    if (lasso_lambda > 0) {
        if (pk > 1) {
            lasso_diagonal[1 + k] =
                lasso_weights(k, k) * lasso_lambda * dd_lasso_penalty(R(k, k), lasso_eps);
        }
        for (int j = 0; j < K; ++j) {
            if (j == k) continue;
            lasso_diagonal[1 + j] =
                (2.0 * lasso_lambda) * lasso_weights(j, k) * dd_lasso_penalty(R(j, k), lasso_eps);
        }
    }
}

void form_hessian(MatrixXd& H, const HessianWorkspace& work, const Variables& state,
                  const MatrixXd& R_star0_inv, int k, bool lower_only) {
    const MatrixXd& B = R_star0_inv;
    const VectorXd& v = work.v;
    const int K = static_cast<int>(state.R.cols());

    // M; writes every entry of the lower triangle.
    H.resize(K + 1, K + 1);
    H(0, 0) = work.a00;
    H(1 + k, 0) = work.a01;
    H(1 + k, 1 + k) = work.a11;
    for (int l = 0; l < K; ++l) {
        if (l == k) continue;
        const double v_l = v[l < k ? l : l - 1];
        H(1 + l, 0) = work.h0 * v_l;
        if (l > k) {
            H(1 + l, 1 + k) = work.h1 * v_l;
        } else {
            H(1 + k, 1 + l) = work.h1 * v_l;
        }
    }
    // The block of the between values, alpha B + beta v v^T, at the positions
    // 1 + l of the clusters l != k; column j of B (k-dropped order) goes to
    // column 1 + j of H for j < k, 2 + j after.
    const double on_B = work.alpha;
    const double on_vv = work.beta;
    for (int j = 0; j < K - 1; ++j) {
        const int column = j < k ? 1 + j : 2 + j;
        const double on_v = on_vv * v[j];
        if (j < k) {
            // rows j..k-1 of B lie above row k, the rest below it
            H.col(column).segment(column, k - j) =
                on_B * B.col(j).segment(j, k - j) + on_v * v.segment(j, k - j);
            H.col(column).tail(K - 1 - k) =
                on_B * B.col(j).tail(K - 1 - k) + on_v * v.tail(K - 1 - k);
        } else {
            H.col(column).tail(K - 1 - j) =
                on_B * B.col(j).tail(K - 1 - j) + on_v * v.tail(K - 1 - j);
        }
    }

    // N.
    H.diagonal() += work.penalty_diagonal + work.lasso_diagonal;
    for (const HessianWorkspace::Entry& entry : work.penalty_entries) {
        H(entry.row, entry.column) += entry.value;
    }
    if (work.E.cols() > 0) H.selfadjointView<Eigen::Lower>().rankUpdate(work.E, -1.0);

    if (!lower_only) H.triangularView<Eigen::StrictlyUpper>() = H.transpose();
}

void log_det_product(VectorXd& y, const VectorXd& x, HessianWorkspace& work,
                     const MatrixXd& R_star0_inv, int k) {
    const int K = static_cast<int>(x.size()) - 1;
    const VectorXd& v = work.v;
    VectorXd& between = work.between;
    gather_between(between, x, k);
    const double x0 = x[0];
    const double xk = x[1 + k];
    const double v_x = v.dot(between);
    VectorXd& B_x = work.B_x;
    symmetric_product(B_x, R_star0_inv, between);
    const double on_v = work.beta * v_x + work.h0 * x0 + work.h1 * xk;
    y.resize(K + 1);
    y[0] = work.a00 * x0 + work.a01 * xk + work.h0 * v_x;
    y[1 + k] = work.a01 * x0 + work.a11 * xk + work.h1 * v_x;
    for (int l = 0; l < K; ++l) {
        if (l == k) continue;
        const int i = l < k ? l : l - 1;
        y[1 + l] = work.alpha * B_x[i] + on_v * v[i];
    }
}

void penalty_product(VectorXd& y, const VectorXd& x, HessianWorkspace& work) {
    y = (work.penalty_diagonal + work.lasso_diagonal).cwiseProduct(x);
    for (const HessianWorkspace::Entry& entry : work.penalty_entries) {
        y[entry.row] += entry.value * x[entry.column];
        y[entry.column] += entry.value * x[entry.row];
    }
    if (work.E.cols() > 0) {
        VectorXd& E_x = work.E_x;
        E_x.noalias() = work.E.transpose() * x;
        y.noalias() -= work.E * E_x;
    }
}

void hessian_into(MatrixXd& H, HessianWorkspace& work, const Variables& state,
                  const MatrixXd& R_star0_inv, const SparseMatrixXd& W,
                  const MatrixXd& lasso_weights, double lambda, double lasso_lambda,
                  double lasso_eps, int k, bool lower_only) {
    hessian_parts(work, state, R_star0_inv, W, lasso_weights, lambda, lasso_lambda, lasso_eps,
                  k);
    form_hessian(H, work, state, R_star0_inv, k, lower_only);
}

MatrixXd hessian(const Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& /* S */,
                 const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                 double lasso_lambda, double lasso_eps, int k) {
    MatrixXd H;
    HessianWorkspace work;
    hessian_into(H, work, state, R_star0_inv, W, lasso_weights, lambda, lasso_lambda, lasso_eps,
                 k, false);
    return H;
}

}  // namespace pelivar
