#ifndef PELIVAR_TESTUTIL_RANDOM_STATE_H
#define PELIVAR_TESTUTIL_RANDOM_STATE_H

// Small random clustered estimates for tests: a membership with clusters of
// the given sizes (variables shuffled), a symmetric R and an A that make Theta
// comfortably positive definite.

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "state/types.h"

namespace pelivar {
namespace testutil {

struct ClusteredEstimate {
    MatrixXd R;
    VectorXd A;
    VectorXi p;
    VectorXi u;
};

inline ClusteredEstimate random_clustered(const std::vector<int>& sizes, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const int K = static_cast<int>(sizes.size());
    ClusteredEstimate e;
    e.p = VectorXi(K);
    int P = 0;
    for (int k = 0; k < K; ++k) {
        e.p[k] = sizes[k];
        P += sizes[k];
    }
    std::vector<int> labels;
    for (int k = 0; k < K; ++k) labels.insert(labels.end(), sizes[k], k);
    std::shuffle(labels.begin(), labels.end(), rng);
    e.u = Eigen::Map<VectorXi>(labels.data(), P);

    e.R = MatrixXd(K, K);
    for (int j = 0; j < K; ++j) {
        for (int i = 0; i <= j; ++i) {
            const double v = 0.3 * unit(rng) / std::max(1, P);
            e.R(i, j) = v;
            e.R(j, i) = v;
        }
    }
    e.A = VectorXd(K);
    for (int k = 0; k < K; ++k) e.A[k] = 1.5 + 0.5 * unit(rng);
    return e;
}

// A symmetric positive definite P x P matrix with entries of order one.
inline MatrixXd random_spd(int P, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(P + 3, P);
    for (int j = 0; j < P; ++j)
        for (int i = 0; i < P + 3; ++i) X(i, j) = normal(rng);
    return X.transpose() * X / static_cast<double>(P + 3) + 0.1 * MatrixXd::Identity(P, P);
}

}  // namespace testutil
}  // namespace pelivar

#endif
