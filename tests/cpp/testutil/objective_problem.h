#ifndef PELIVAR_TESTUTIL_OBJECTIVE_PROBLEM_H
#define PELIVAR_TESTUTIL_OBJECTIVE_PROBLEM_H

// Inputs of the objective for tests: banded clusterpath weights, lasso
// weights, the held inverse for one cluster, and a complete random problem
// (state, S, W, L) built on random_clustered.

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include "state/types.h"
#include "state/variables.h"
#include "testutil/random_state.h"
#include "testutil/weights.h"

namespace pelivar {
namespace testutil {

// The penalty weights the objective tests run with: each term off and on.
struct Penalties {
    double lambda;
    double lasso_lambda;
};

inline constexpr Penalties penalty_settings[] = {{0.0, 0.0}, {0.7, 0.0}, {0.0, 0.3}, {0.7, 0.3}};

// Links every pair of clusters at most two indices apart, weights uniform in
// [0.2, 1]. For K >= 4 the last cluster is left without a neighbour, so that
// one cluster is reached only through the pairs of others.
inline SparseMatrixXd banded_weights(int K, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> weight(0.2, 1.0);
    const int linked = K >= 4 ? K - 1 : K;
    std::vector<Link> links;
    for (int b = 0; b < linked; ++b)
        for (int a = std::max(0, b - 2); a < b; ++a) links.push_back({a, b, weight(rng)});
    return symmetric_weights(K, links);
}

// Symmetric lasso weights, entries uniform in [0.5, 1.5].
inline MatrixXd random_lasso_weights(int K, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> weight(0.5, 1.5);
    MatrixXd L(K, K);
    for (int j = 0; j < K; ++j)
        for (int i = 0; i <= j; ++i) L(i, j) = L(j, i) = weight(rng);
    return L;
}

// Inverse of R_star without row and column k, by a dense LU of the reduced
// matrix; (K-1) x (K-1), empty for K = 1.
inline MatrixXd dropped_inverse(const MatrixXd& R_star, int k) {
    const int K = static_cast<int>(R_star.rows());
    std::vector<int> keep;
    for (int i = 0; i < K; ++i)
        if (i != k) keep.push_back(i);
    MatrixXd reduced(K - 1, K - 1);
    for (int j = 0; j < K - 1; ++j)
        for (int i = 0; i < K - 1; ++i) reduced(i, j) = R_star(keep[i], keep[j]);
    if (K == 1) return reduced;
    return reduced.partialPivLu().inverse();
}

// A random problem over clusters of the given sizes: the state of
// random_clustered with banded weights, S from random_spd, random lasso
// weights.
struct ObjectiveProblem {
    Variables state;
    MatrixXd S;
    SparseMatrixXd W;
    MatrixXd L;
};

inline ObjectiveProblem random_problem(const std::vector<int>& sizes, unsigned seed) {
    const ClusteredEstimate e = random_clustered(sizes, seed);
    const int K = static_cast<int>(sizes.size());
    const SparseMatrixXd W = banded_weights(K, seed + 1);
    return ObjectiveProblem{Variables(e.R, e.A, W, e.p, e.u),
                            random_spd(static_cast<int>(e.u.size()), seed + 2), W,
                            random_lasso_weights(K, seed + 3)};
}

// Cluster sizes and seed of a random problem, for tables of cases.
struct ProblemCase {
    std::vector<int> sizes;
    unsigned seed;
};

inline std::ostream& operator<<(std::ostream& os, const ProblemCase& c) {
    os << "sizes {";
    for (std::size_t i = 0; i < c.sizes.size(); ++i) os << (i ? ", " : "") << c.sizes[i];
    return os << "}, seed " << c.seed;
}

// Mixed cluster sizes with singletons (one of them without a neighbour), all
// singletons, equal sizes, and K = 1 with one and with several variables.
inline std::vector<ProblemCase> varied_problem_cases() {
    return {{{3, 1, 2, 4, 1}, 11}, {{2, 1, 3, 1, 2, 2}, 23}, {{2, 2, 2}, 37},
            {{1, 1}, 41},          {{1, 4}, 43},             {{5}, 53},
            {{1}, 59}};
}

// A lasso half-width whose kinks |x| = eps lie in the middle of the widest gap
// between neighbouring sorted |R| values in the middle half, so that entries
// sit on both branches and finite differences do not straddle a kink. With a
// single entry (K = 1) that entry is put on the quadratic branch.
inline double kink_free_eps(const MatrixXd& R) {
    std::vector<double> a;
    for (int j = 0; j < R.cols(); ++j)
        for (int i = 0; i <= j; ++i) a.push_back(std::abs(R(i, j)));
    std::sort(a.begin(), a.end());
    const int n = static_cast<int>(a.size());
    if (n == 1) return 2.0 * a[0] + 0.1;
    int best = n / 4;
    for (int i = n / 4; i + 1 < n && i <= (3 * n) / 4; ++i)
        if (a[i + 1] - a[i] > a[best + 1] - a[best]) best = i;
    return 0.5 * (a[best] + a[best + 1]);
}

// Distance from the kinks of the smoothed absolute value to the nearest |R|.
inline double kink_margin(const MatrixXd& R, double eps) {
    return (R.array().abs() - eps).abs().minCoeff();
}

}  // namespace testutil
}  // namespace pelivar

#endif
