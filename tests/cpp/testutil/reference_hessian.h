#ifndef PELIVAR_TESTUTIL_REFERENCE_HESSIAN_H
#define PELIVAR_TESTUTIL_REFERENCE_HESSIAN_H

// The Hessian of the partial loss built entry by entry, the neighbour terms
// w (i1 G - i3 e e^T) added one entry at a time: the oracle that the library's
// Hessian, which gathers those terms into one matrix product, is held to.

#include "objective/lasso_penalty.h"
#include "state/clustered_matrix.h"
#include "state/types.h"
#include "state/variables.h"

namespace pelivar {
namespace testutil {


// 1 / d, 1 / d^2, 1 / d^3, with distances below 1e-12 floored so that two
// coinciding neighbours contribute large finite factors.
struct ReferencePowers {
    double i1, i2, i3;
};

inline ReferencePowers reference_inverse_powers(double d) {
    if (d < 1e-12) return {1e12, 1e24, 1e36};
    const double i1 = 1.0 / d;
    return {i1, i1 * i1, i1 * i1 * i1};
}


inline MatrixXd reference_hessian(const Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& /* S */,
                 const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                 double lasso_lambda, double lasso_eps, int k) {
    const MatrixXd& R = state.R;
    const VectorXd& A = state.A;
    const VectorXi& p = state.p;
    const MatrixXd& B = R_star0_inv;
    const int K = static_cast<int>(R.cols());
    const double pk = static_cast<double>(p[k]);

    const VectorXd r = drop_variable(VectorXd(R.row(k).transpose()), k);
    const VectorXd v = B * r;
    const double q = r.dot(v);
    const double c = (pk - 1.0) * R(k, k) + A[k] - pk * q;
    const double delta = A[k] - R(k, k);

    // -log det Theta; writes every entry of H.
    MatrixXd H(K + 1, K + 1);
    const double c2 = c * c;
    const double delta2 = delta * delta;
    H(0, 0) = 1.0 / c2 + (pk - 1.0) / delta2;
    H(0, 1 + k) = (pk - 1.0) / c2 - (pk - 1.0) / delta2;
    H(1 + k, 0) = H(0, 1 + k);
    H(1 + k, 1 + k) = square(pk - 1.0) / c2 + (pk - 1.0) / delta2;
    const double minus_two_over_c2 = -2.0 / c2;
    for (int l = 0; l < K; ++l) {
        if (l == k) continue;
        const double a_l = minus_two_over_c2 * pk * v[l < k ? l : l - 1];
        H(0, 1 + l) = a_l;
        H(1 + l, 0) = a_l;
        const double k_l = a_l * (pk - 1.0);
        H(1 + k, 1 + l) = k_l;
        H(1 + l, 1 + k) = k_l;
    }
    // The block of the between values: (2 pk B + (4 pk^2 / c) v v^T) / c,
    // placed at the positions 1 + l of the clusters l != k.
    const MatrixXd block = ((2.0 * pk) * B + ((4.0 * pk * pk / c) * v) * v.transpose()) / c;
    const int before = k;
    const int after = K - 1 - k;
    H.block(1, 1, before, before) = block.topLeftCorner(before, before);
    H.block(1, k + 2, before, after) = block.topRightCorner(before, after);
    H.block(k + 2, 1, after, before) = block.bottomLeftCorner(after, before);
    H.block(k + 2, k + 2, after, after) = block.bottomRightCorner(after, after);
    // R[k, k] of a singleton does not enter Theta; a unit diagonal keeps the
    // Newton system solvable and leaves that direction at zero.
    if (p[k] == 1) H(1 + k, 1 + k) = 1.0;

    // Clusterpath: switched off by any lambda that is not > 0, NaN included;
    // D is then not read and Q not formed. D shares W's pattern and order.
    if (lambda > 0) {
        MatrixXd Q = MatrixXd::Zero(K + 1, K + 1);
        VectorXd e_M(K);

        // D[k, l] for a neighbour l: w (i1 G - i3 e e^T), with e the gradient
        // and G the Hessian of D[k, l]^2 / 2.
        SparseMatrixXd::InnerIterator d_k(state.D, k);
        for (SparseMatrixXd::InnerIterator w_k(W, k); w_k; ++w_k, ++d_k) {
            const int l = w_k.row();
            const double w = w_k.value();
            const ReferencePowers inv = reference_inverse_powers(d_k.value());
            const double i1 = inv.i1;
            const double i3 = inv.i3;
            const double e_A = A[k] - A[l];
            const double e_K = (pk - 1.0) * (R(k, k) - R(k, l));
            const double e_L = static_cast<double>(p[l] - 1) * (R(k, l) - R(l, l)) +
                               (pk - 1.0) * (R(l, k) - R(k, k));
            for (int m = 0; m < K; ++m) {
                e_M[m] = static_cast<double>(p[m]) * (R(k, m) - R(l, m));
            }

            Q(0, 0) += (i1 - square(e_A) * i3) * w;
            const double a_k = -w * i3 * e_A * e_K;
            Q(0, 1 + k) += a_k;
            Q(1 + k, 0) += a_k;
            Q(1 + k, 1 + k) += w * ((pk - 1.0) * i1 - square(e_K) * i3);
            const double a_l = -w * i3 * e_A * e_L;
            Q(0, 1 + l) += a_l;
            Q(1 + l, 0) += a_l;
            const double k_l = -w * ((pk - 1.0) * i1 + e_K * e_L * i3);
            Q(1 + k, 1 + l) += k_l;
            Q(1 + l, 1 + k) += k_l;
            Q(1 + l, 1 + l) += w * ((pk + static_cast<double>(p[l]) - 2.0) * i1 - square(e_L) * i3);

            for (int m = 0; m < K; ++m) {
                if (m == k || m == l) continue;
                const double e_m = e_M[m];
                const double a_m = -w * i3 * e_A * e_m;
                Q(0, 1 + m) += a_m;
                Q(1 + m, 0) += a_m;
                const double k_m = -w * i3 * e_K * e_m;
                Q(1 + k, 1 + m) += k_m;
                Q(1 + m, 1 + k) += k_m;
                Q(1 + m, 1 + m) += w * (static_cast<double>(p[m]) * i1 - square(e_m) * i3);
                const double l_m = -w * i3 * e_L * e_m;
                Q(1 + l, 1 + m) += l_m;
                Q(1 + m, 1 + l) += l_m;
                // Q[1 + n, 1 + m] receives its term when the loop reaches n.
                for (int n = 0; n < K; ++n) {
                    if (n == k || n == l || n == m) continue;
                    Q(1 + m, 1 + n) += -w * i3 * e_m * e_M[n];
                }
            }
        }

        // D[i, j] between two other clusters, through its term
        // p[k] * (R[i, k] - R[j, k])^2. Every pair is met from both columns.
        for (int j = 0; j < K; ++j) {
            if (j == k) continue;
            SparseMatrixXd::InnerIterator d(state.D, j);
            for (SparseMatrixXd::InnerIterator w_it(W, j); w_it; ++w_it, ++d) {
                const int i = w_it.row();
                if (i == k) continue;
                const double w = w_it.value();
                const ReferencePowers inv = reference_inverse_powers(d.value());
                const double t = square(R(j, k) - R(i, k));
                Q(1 + j, 1 + j) += w * pk * inv.i1 * (1.0 - t * pk * inv.i2);
                Q(1 + i, 1 + j) -= pk * w * inv.i1 * (1.0 - pk * t * inv.i2);
            }
        }

        H += lambda * Q;
    }

    // Lasso curvature; none for R[k, k] of a singleton.
    if (lasso_lambda > 0) {
        if (pk > 1) {
            H(1 + k, 1 + k) +=
                lasso_weights(k, k) * lasso_lambda * dd_lasso_penalty(R(k, k), lasso_eps);
        }
        for (int j = 0; j < K; ++j) {
            if (j == k) continue;
            H(1 + j, 1 + j) +=
                (2.0 * lasso_lambda) * lasso_weights(j, k) * dd_lasso_penalty(R(j, k), lasso_eps);
        }
    }
    return H;
}

}  // namespace testutil
}  // namespace pelivar

#endif
