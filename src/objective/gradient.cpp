#include "objective/gradient.h"

#include "objective/lasso_penalty.h"
#include "state/clustered_matrix.h"

namespace pelivar {

namespace {

// 1 / d, with distances below 1e-12 floored so that two coinciding
// neighbours contribute a large finite factor instead of dividing by zero.
inline double floored_inverse(double d) { return d < 1e-12 ? 1e12 : 1.0 / d; }

}  // namespace

VectorXd gradient(const Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                  const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                  double lasso_lambda, double lasso_eps, int k) {
    const VectorXd r = drop_variable(VectorXd(state.R.row(k).transpose()), k);
    VectorXd v(r.size());
    v.noalias() = R_star0_inv * r;
    return gradient(state, r, v, S, W, lasso_weights, lambda, lasso_lambda, lasso_eps, k);
}

VectorXd gradient(const Variables& state, const VectorXd& r, const VectorXd& v,
                  const MatrixXd& S, const SparseMatrixXd& W, const MatrixXd& lasso_weights,
                  double lambda, double lasso_lambda, double lasso_eps, int k) {
    const MatrixXd& R = state.R;
    const VectorXd& A = state.A;
    const VectorXi& p = state.p;
    const VectorXi& u = state.u;
    const int K = static_cast<int>(R.cols());
    const double pk = static_cast<double>(p[k]);

    const double q = r.dot(v);
    // Schur complement of M's entry (k, k) and the within-cluster contrast.
    const double c = (pk - 1.0) * R(k, k) + A[k] - pk * q;
    const double delta = A[k] - R(k, k);

    VectorXd g(K + 1);

    // -log det Theta. For a singleton the contrast terms carry the factor 0.
    g[0] = -1.0 / c - (pk - 1.0) / delta;
    g[1 + k] = (1.0 - pk) / c + (pk - 1.0) / delta;
    const double two_pk_over_c = static_cast<double>(2 * p[k]) / c;
    for (int l = 0; l < K; ++l) {
        if (l == k) continue;
        g[1 + l] = two_pk_over_c * v[l < k ? l : l - 1];
    }

    // tr(S Theta) is linear in the parameters.
    const double trace_k = partial_trace(S, u, k);
    g[0] += trace_k;
    g[1 + k] += sum_selected_elements(S, u, p, k) - trace_k;
    const VectorXd between = sum_multiple_selected_elements(S, u, p, k);
    for (int l = 0; l < K; ++l) {
        if (l == k) continue;
        g[1 + l] += 2.0 * between[l < k ? l : l - 1];
    }

    // Clusterpath: switched off by any lambda that is not > 0, NaN included;
    // D is then not read. D shares W's pattern and order.
    if (lambda > 0) {
        double s_A = 0.0;
        double s_K = 0.0;
        VectorXd hv = VectorXd::Zero(K);

        // Distances between k and a neighbour l.
        SparseMatrixXd::InnerIterator d_k(state.D, k);
        for (SparseMatrixXd::InnerIterator w_k(W, k); w_k; ++w_k, ++d_k) {
            const int l = w_k.row();
            const double w = w_k.value();
            const double i1 = floored_inverse(d_k.value());
            s_A += (A[k] - A[l]) * w * i1;
            s_K += (R(k, k) - R(k, l)) * (pk - 1.0) * w * i1;
            hv[l] += ((R(k, l) - R(k, k)) * (pk - 1.0) +
                      static_cast<double>(p[l] - 1) * (R(k, l) - R(l, l))) *
                     i1 * w;
            const double w_i1 = w * i1;
            for (int m = 0; m < K; ++m) {
                if (m == k || m == l) continue;
                hv[m] += (R(k, m) - R(l, m)) * w_i1 * static_cast<double>(p[m]);
            }
        }

        // Distances between two other clusters i and j depend on cluster k
        // through p[k] * (R[i, k] - R[j, k])^2. Every pair is met from both of
        // its columns, once for R[k, j] and once for R[k, i].
        for (int j = 0; j < K; ++j) {
            if (j == k) continue;
            SparseMatrixXd::InnerIterator d(state.D, j);
            for (SparseMatrixXd::InnerIterator w(W, j); w; ++w, ++d) {
                const int i = w.row();
                if (i == k) continue;
                const double i1 = floored_inverse(d.value());
                hv[j] += (R(k, j) - R(k, i)) * (i1 * w.value()) * pk;
            }
        }

        g[0] += lambda * s_A;
        g[1 + k] += lambda * s_K;
        for (int m = 0; m < K; ++m) {
            if (m == k) continue;
            g[1 + m] += lambda * hv[m];
        }
    }

    // Lasso: R[k, k] of a singleton does not enter Theta, so it gets no
    // lasso slope; its gradient entry stays 0.
    if (lasso_lambda > 0) {
        if (pk > 1) {
            g[1 + k] += lasso_weights(k, k) * lasso_lambda * d_lasso_penalty(R(k, k), lasso_eps);
        }
        for (int j = 0; j < K; ++j) {
            if (j == k) continue;
            g[1 + j] +=
                (2.0 * lasso_lambda) * lasso_weights(j, k) * d_lasso_penalty(R(j, k), lasso_eps);
        }
    }
    return g;
}

}  // namespace pelivar
