#ifndef PELIVAR_TESTUTIL_PATH_PROBLEM_H
#define PELIVAR_TESTUTIL_PATH_PROBLEM_H

// Problems for the path engine: a sample covariance of variables whose
// precision matrix has blocks (2 on the diagonal, `within` inside a block,
// 0.05 between blocks), drawn from n normal observations, with every pair
// inside a block and every pair of neighbouring variables linked; and the
// unpenalised start (every variable its own cluster).

#include <random>
#include <vector>

#include <Eigen/Cholesky>

#include "path/level.h"
#include "path/value_fit.h"
#include "state/types.h"
#include "testutil/weights.h"

namespace pelivar {
namespace testutil {

inline Problem block_problem(const std::vector<int>& sizes, int n, unsigned seed,
                             double within = 0.3) {
    std::vector<int> block;
    for (std::size_t b = 0; b < sizes.size(); ++b) block.insert(block.end(), sizes[b], b);
    const int P = static_cast<int>(block.size());
    MatrixXd Theta(P, P);
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P; ++i) Theta(i, j) = i == j ? 2.0 : block[i] == block[j] ? within : 0.05;
    const MatrixXd factor = Eigen::LLT<MatrixXd>(Theta.inverse()).matrixL();
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(n, P);
    for (int i = 0; i < n; ++i) {
        VectorXd z(P);
        for (int j = 0; j < P; ++j) z[j] = normal(rng);
        X.row(i) = (factor * z).transpose();
    }
    const MatrixXd centred = X.rowwise() - X.colwise().mean();
    Problem problem;
    problem.S = centred.transpose() * centred / static_cast<double>(n - 1);
    std::vector<Link> links;
    for (int b = 0; b < P; ++b)
        for (int a = 0; a < b; ++a)
            if (block[a] == block[b] || b == a + 1) links.push_back({a, b, block[a] == block[b] ? 1.0 : 0.3});
    problem.weights = symmetric_weights(P, links);
    problem.lasso_weights = MatrixXd::Ones(P, P);
    return problem;
}

// Every variable its own cluster at the inverse of S.
inline WarmState unpenalised_start(const Problem& problem) {
    const int P = problem.variables();
    const MatrixXd inverse = problem.S.inverse();
    MatrixXd R = inverse;
    R.diagonal().setZero();
    VectorXi u(P);
    for (int i = 0; i < P; ++i) u[i] = i;
    return make_estimate(problem, R, inverse.diagonal(), u);
}

}  // namespace testutil
}  // namespace pelivar

#endif
