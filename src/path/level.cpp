#include "path/level.h"

#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

#include "fusion/fusion.h"

namespace pelivar {

MatrixXd block_sums(const MatrixXd& X, const VectorXi& u, int K) {
    const int P = static_cast<int>(u.size());
    MatrixXd rows = MatrixXd::Zero(K, P);
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P; ++i) rows(u[i], j) += X(i, j);
    MatrixXd sums = MatrixXd::Zero(K, K);
    for (int j = 0; j < P; ++j) sums.col(u[j]) += rows.col(j);
    return sums;
}

Level make_level(const Problem& problem, const VectorXi& u) {
    const int P = static_cast<int>(u.size());
    const int K = P > 0 ? u.maxCoeff() + 1 : 0;
    Level level;
    level.u = u;
    level.p = VectorXi::Zero(K);
    level.S_trace = VectorXd::Zero(K);
    for (int i = 0; i < P; ++i) {
        ++level.p[u[i]];
        level.S_trace[u[i]] += problem.S(i, i);
    }
    level.S_blocks = block_sums(problem.S, u, K);
    // The weights between clusters are those a fusion of the variables into
    // these clusters leaves: links inside a cluster dropped, the rest summed.
    level.W = fuse_W(problem.weights, u);
    if (problem.lasso > 0) {
        MatrixXd L = problem.lasso_weights;
        L.diagonal().setZero();
        level.L = block_sums(L, u, K);
    } else {
        level.L = MatrixXd::Zero(K, K);
    }
    return level;
}

double clustered_log_det(const MatrixXd& R, const VectorXd& A, const VectorXi& p,
                         MatrixXd* R_inverse, VectorXd* A_inverse) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int K = static_cast<int>(p.size());
    // X has the eigenvalue A[k] - R[k, k] (p[k] - 1 times) on the contrasts
    // inside cluster k; the others are those of
    // M = diag(sqrt p) (R + diag((A - diag R) / p)) diag(sqrt p).
    VectorXd contrast(K);
    double log_det = 0.0;
    for (int k = 0; k < K; ++k) {
        contrast[k] = p[k] > 1 ? A[k] - R(k, k) : 0.0;
        if (p[k] > 1) {
            if (!(contrast[k] > 0.0)) return nan;
            log_det += static_cast<double>(p[k] - 1) * std::log(contrast[k]);
        }
    }
    const VectorXd sqrt_p = p.cast<double>().array().sqrt();
    MatrixXd M(K, K);
    for (int l = 0; l < K; ++l) {
        for (int k = 0; k < K; ++k) M(k, l) = sqrt_p[k] * R(k, l) * sqrt_p[l];
        // The mean of X over the block of cluster l, times p[l].
        M(l, l) = p[l] > 1 ? static_cast<double>(p[l]) * R(l, l) + contrast[l] : A[l];
    }
    const Eigen::LLT<MatrixXd> factor(M);
    if (factor.info() != Eigen::Success) return nan;
    const VectorXd pivots = factor.matrixLLT().diagonal();
    for (int k = 0; k < K; ++k) {
        if (!(pivots[k] > 0.0)) return nan;
        log_det += 2.0 * std::log(pivots[k]);
    }
    if (!std::isfinite(log_det)) return nan;
    if (R_inverse && A_inverse) {
        // X^-1 = Z Q Z^T + diag(e[u]) with e = 1 / contrast (0 for a cluster of
        // one variable, whose contrast does not exist) and
        // Q = diag(1 / sqrt p) M^-1 diag(1 / sqrt p) - diag(e / p).
        const MatrixXd M_inverse = factor.solve(MatrixXd::Identity(K, K));
        MatrixXd& Q = *R_inverse;
        Q.resize(K, K);
        A_inverse->resize(K);
        for (int l = 0; l < K; ++l)
            for (int k = 0; k < K; ++k) Q(k, l) = M_inverse(k, l) / (sqrt_p[k] * sqrt_p[l]);
        for (int k = 0; k < K; ++k) {
            const double e = p[k] > 1 ? 1.0 / contrast[k] : 0.0;
            Q(k, k) -= e / static_cast<double>(p[k]);
            (*A_inverse)[k] = Q(k, k) + e;
        }
    }
    return log_det;
}

VectorXi nested_groups(const VectorXi& level_u, int level_clusters, const VectorXi& u_estimate) {
    VectorXi group(level_clusters);
    for (Eigen::Index i = 0; i < level_u.size(); ++i) group[level_u[i]] = u_estimate[i];
    return group;
}

void expand_to_level(const MatrixXd& R, const VectorXd& A, const VectorXi& group, MatrixXd& R_level,
                     VectorXd& A_level) {
    const int K = static_cast<int>(group.size());
    R_level.resize(K, K);
    A_level.resize(K);
    for (int l = 0; l < K; ++l) {
        A_level[l] = A[group[l]];
        for (int k = 0; k < K; ++k) R_level(k, l) = R(group[k], group[l]);
    }
}

}  // namespace pelivar
