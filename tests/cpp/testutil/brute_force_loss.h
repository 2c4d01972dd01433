#ifndef PELIVAR_TESTUTIL_BRUTE_FORCE_LOSS_H
#define PELIVAR_TESTUTIL_BRUTE_FORCE_LOSS_H

// The penalised loss evaluated on the expanded P x P matrix Theta, without any
// of the clustered shortcuts, as an oracle for the objective:
//   tr(S Theta) - log det Theta
//   + lambda * sum over linked pairs {a, b} of W[a, b] * (Euclidean distance
//     between the Theta columns of a variable of a and a variable of b, the
//     diagonal entries compared with each other, the cross entries left out)
//   + lasso_lambda * sum over all k, l of L[k, l] * h(R[k, l]).
// log det comes from a Cholesky factorisation (NaN if Theta is not positive
// definite); h is the smoothed absolute value, written out again here. A term
// whose weight is not > 0 is left out.

#include <cmath>
#include <limits>

#include "state/types.h"

namespace pelivar {
namespace testutil {

inline MatrixXd expand_theta(const MatrixXd& R, const VectorXd& A, const VectorXi& u) {
    const int P = static_cast<int>(u.size());
    MatrixXd Theta(P, P);
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P; ++i) Theta(i, j) = i == j ? A[u[i]] : R(u[i], u[j]);
    return Theta;
}

inline double brute_force_loss(const MatrixXd& R, const VectorXd& A, const VectorXi& u,
                               const MatrixXd& S, const SparseMatrixXd& W, const MatrixXd& L,
                               double lambda, double lasso_lambda, double eps) {
    const int P = static_cast<int>(u.size());
    const int K = static_cast<int>(R.cols());
    const MatrixXd Theta = expand_theta(R, A, u);

    double loss = (S.transpose() * Theta).trace();

    Eigen::LLT<MatrixXd> cholesky(Theta);
    if (cholesky.info() != Eigen::Success) return std::numeric_limits<double>::quiet_NaN();
    const MatrixXd factor = cholesky.matrixL();
    loss -= 2.0 * factor.diagonal().array().log().sum();

    if (lambda > 0) {
        // A representative variable of every cluster.
        VectorXi first = VectorXi::Constant(K, -1);
        for (int i = P - 1; i >= 0; --i) first[u[i]] = i;
        double clusterpath = 0.0;
        for (int b = 0; b < W.outerSize(); ++b) {
            for (SparseMatrixXd::InnerIterator it(W, b); it; ++it) {
                const int a = it.row();
                if (a >= b) continue;
                const int x = first[a];
                const int y = first[b];
                double s = std::pow(Theta(x, x) - Theta(y, y), 2);
                for (int z = 0; z < P; ++z)
                    if (z != x && z != y) s += std::pow(Theta(z, x) - Theta(z, y), 2);
                clusterpath += it.value() * std::sqrt(s);
            }
        }
        loss += lambda * clusterpath;
    }

    if (lasso_lambda > 0) {
        double lasso = 0.0;
        for (int l = 0; l < K; ++l) {
            for (int k = 0; k < K; ++k) {
                const double x = R(k, l);
                const double h = std::abs(x) <= eps ? x * x / (2.0 * eps) + eps / 2.0 : std::abs(x);
                lasso += L(k, l) * h;
            }
        }
        loss += lasso_lambda * lasso;
    }
    return loss;
}

}  // namespace testutil
}  // namespace pelivar

#endif
