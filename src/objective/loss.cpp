#include "objective/loss.h"

#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "objective/lasso_penalty.h"
#include "state/clustered_matrix.h"

namespace pelivar {

namespace {

// Whether the factorisation exchanged no rows and every pivot (diagonal entry
// of U) is positive.
bool unpivoted_with_positive_pivots(const Eigen::PartialPivLU<MatrixXd>& lu) {
    const auto& rows = lu.permutationP().indices();
    const MatrixXd& LU = lu.matrixLU();
    for (Eigen::Index i = 0; i < rows.size(); ++i) {
        if (rows[i] != i || !(LU(i, i) > 0.0)) return false;
    }
    return true;
}

}  // namespace

double loss_complete(const Variables& state, const MatrixXd& S, const SparseMatrixXd& W,
                     const MatrixXd& lasso_weights, double lambda, double lasso_lambda,
                     double lasso_eps) {
    const MatrixXd& R = state.R;
    const VectorXd& A = state.A;
    const VectorXi& p = state.p;
    const VectorXi& u = state.u;
    const int P = static_cast<int>(u.size());
    const int K = static_cast<int>(R.cols());

    // tr(S Theta), column by column; the diagonal entry of Theta is A, so the
    // off-diagonal value R[u, u] that every entry first receives is corrected
    // there.
    double trace = 0.0;
    for (int b = 0; b < P; ++b) {
        const int ub = u[b];
        for (int a = 0; a < b; ++a) trace += S(a, b) * R(u[a], ub);
        trace += S(b, b) * R(ub, ub);
        trace += S(b, b) * (A[ub] - R(ub, ub));
        for (int a = b + 1; a < P; ++a) trace += S(a, b) * R(u[a], ub);
    }

    // log det Theta: every cluster has p[k] - 1 eigenvalues A[k] - R[k, k]
    // (contrasts inside the cluster); the remaining K are those of
    // M = diag(sqrt(p)) R_star diag(sqrt(p)). A singleton's factor is 0 but its
    // logarithm is still evaluated.
    double det = 1.0;
    if (K > 0) {
        const VectorXd sqrt_p = p.cast<double>().array().sqrt();
        MatrixXd M(K, K);
        for (int l = 0; l < K; ++l)
            for (int j = 0; j < K; ++j) M(j, l) = sqrt_p[j] * state.R_star(j, l) * sqrt_p[l];
        const Eigen::PartialPivLU<MatrixXd> lu(M);
        det = lu.determinant();
        // An even number of negative eigenvalues leaves det M positive; the
        // loss is then not defined either, and says so. M is symmetric: when
        // the factorisation exchanged no rows it is M = L D L^T with D the
        // pivots, and positive pivots show M positive definite; otherwise a
        // Cholesky factorisation decides.
        if (!unpivoted_with_positive_pivots(lu) &&
            Eigen::LLT<MatrixXd>(M).info() != Eigen::Success) {
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    double log_det = std::log(det);
    for (int k = 0; k < K; ++k) log_det += static_cast<double>(p[k] - 1) * std::log(A[k] - R(k, k));

    double result = trace - log_det;

    // Switched off by any lambda that is not > 0, NaN included; D is then not
    // read. W is symmetric, so its strict upper triangle counts every linked
    // pair once. D shares W's pattern and order.
    if (lambda > 0 && W.cols() > 0) {
        double clusterpath = 0.0;
        for (int i = 0; i < W.outerSize(); ++i) {
            SparseMatrixXd::InnerIterator d(state.D, i);
            for (SparseMatrixXd::InnerIterator w(W, i); w; ++w, ++d) {
                if (w.row() < i) clusterpath += w.value() * d.value();
            }
        }
        result += lambda * clusterpath;
    }

    // Diagonal and strict upper triangle of the symmetric L, the latter
    // counted twice: the diagonal entry of column j, then the strict upper part
    // of column j + 1.
    if (lasso_lambda > 0 && lasso_weights.cols() > 0) {
        const MatrixXd& L = lasso_weights;
        const int n = static_cast<int>(L.cols());
        double lasso = 0.0;
        for (int j = 0; j < n; ++j) {
            lasso += L(j, j) * lasso_penalty(R(j, j), lasso_eps);
            if (j + 1 < n) {
                for (int i = 0; i <= j; ++i)
                    lasso += 2.0 * L(i, j + 1) * lasso_penalty(R(i, j + 1), lasso_eps);
            }
        }
        result += lasso_lambda * lasso;
    }
    return result;
}

double loss_partial(const Variables& state, const PartialLossConstants& constants,
                    const MatrixXd& R_new, const VectorXd& A_new, const MatrixXd& R_star0_inv,
                    const MatrixXd& /* S */, const SparseMatrixXd& W,
                    const MatrixXd& lasso_weights, double lambda, double lasso_lambda,
                    double lasso_eps, int k) {
    const VectorXi& p = state.p;
    const double pk = static_cast<double>(p[k]);
    const double h0 = R_new(k, k);
    const double a0 = A_new[k];
    // Row k of the candidate without its entry k, in k-dropped order.
    const VectorXd r = drop_variable(VectorXd(R_new.row(k).transpose()), k);

    const double trace_part = (a0 - h0) * constants.S_trace +
                              (h0 * constants.S_block + 2.0 * constants.S_between.dot(r));

    // Schur complement of M's entry (k, k); the determinant of the rest of M
    // does not depend on cluster k.
    const double schur = (pk - 1.0) * h0 - pk * r.dot(R_star0_inv * r) + a0;
    const double log_part = (pk - 1.0) * std::log(a0 - h0) + std::log(schur);

    double result = trace_part - log_part;

    // Every distance carries a term of cluster k, so every linked pair is
    // summed, once, from the strict lower triangle. Distances to k are
    // recomputed in full; the others take their k-free part from D2_without_k.
    if (lambda > 0 && W.cols() > 0) {
        double clusterpath = 0.0;
        for (int i = 0; i < W.outerSize(); ++i) {
            SparseMatrixXd::InnerIterator e(constants.D2_without_k, i);
            for (SparseMatrixXd::InnerIterator w(W, i); w; ++w, ++e) {
                const int j = w.row();
                if (j <= i) continue;
                double distance;
                if (j == k || i == k) {
                    distance = norm_RA(R_new, A_new, p, j, i);
                } else {
                    distance = std::sqrt(e.value() + pk * square(R_new(j, k) - R_new(i, k)));
                }
                clusterpath += w.value() * distance;
            }
        }
        result += lambda * clusterpath;
    }

    if (lasso_lambda > 0) {
        const int n = static_cast<int>(lasso_weights.rows());
        double lasso = 0.0;
        for (int i = 0; i < n; ++i) {
            const double term = lasso_weights(i, k) * lasso_penalty(R_new(i, k), lasso_eps);
            lasso += i == k ? term : 2.0 * term;
        }
        result += lasso_lambda * lasso;
    }
    return result;
}

}  // namespace pelivar
