#include "update/wide_cholesky.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include <Eigen/Cholesky>

#include "state/types.h"

namespace pelivar {
namespace {

// A symmetric positive definite n x n matrix, stored with leading dimension
// n + 3; its strict upper triangle and the rows past n hold NaN, which the
// solve must never read.
struct StoredMatrix {
    int n, ld;
    std::vector<double> values;
    MatrixXd dense;  // the same matrix, both triangles
};

StoredMatrix positive_definite(int n, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(n, n + 2);
    for (int j = 0; j < X.cols(); ++j)
        for (int i = 0; i < n; ++i) X(i, j) = normal(generator);
    StoredMatrix m{n, n + 3, {}, X * X.transpose() / n};
    m.dense.diagonal().array() += 0.1;
    m.values.assign(static_cast<std::size_t>(m.ld) * n, std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) m.values[static_cast<std::size_t>(j) * m.ld + i] = m.dense(i, j);
    return m;
}

// Sizes on either side of the factorisation's block sizes.
TEST(WideCholesky, SolvesAsTheBaselineFactorisationDoes) {
    if (!wide_cholesky_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    for (const int n : {1, 2, 7, 16, 33, 64, 101, 150, 257}) {
        SCOPED_TRACE(n);
        const StoredMatrix m = positive_definite(n, 17u + static_cast<unsigned>(n));
        VectorXd b(n);
        for (int i = 0; i < n; ++i) b[i] = 1.0 + 0.5 * i - 0.01 * i * i;
        const VectorXd expected = Eigen::LLT<MatrixXd>(m.dense).solve(b);
        // The same solve from scratch space at every offset from a 32-byte
        // boundary: bit for bit the same answer wherever the memory lies.
        std::vector<double> scratch(wide_cholesky_scratch(n) + 3);
        VectorXd first;
        for (int offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(offset);
            VectorXd x = b;
            ASSERT_TRUE(wide_cholesky_solve(n, m.values.data(), m.ld, scratch.data() + offset,
                                            x.data()));
            EXPECT_LE((x - expected).norm(), 1e-12 * expected.norm());
            EXPECT_LE((m.dense * x - b).norm(), 1e-12 * b.norm());
            if (offset == 0) first = x;
            EXPECT_TRUE(x == first);
        }
    }
}

TEST(WideCholesky, RefusesMatricesThatAreNotPositiveDefinite) {
    if (!wide_cholesky_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    for (const int n : {3, 40, 200}) {
        SCOPED_TRACE(n);
        StoredMatrix m = positive_definite(n, 5u);
        // A negative diagonal entry makes its pivot negative: first, in the
        // middle, and last (where the blocked factorisation meets it only in
        // its final block).
        for (const int at : {0, n / 2, n - 1}) {
            SCOPED_TRACE(at);
            StoredMatrix m = positive_definite(n, 5u);
            m.values[static_cast<std::size_t>(at) * m.ld + at] = -1.0;
            VectorXd x = VectorXd::Ones(n);
            std::vector<double> scratch(wide_cholesky_scratch(n));
            EXPECT_FALSE(wide_cholesky_solve(n, m.values.data(), m.ld, scratch.data(), x.data()));
        }
    }
}

}  // namespace
}  // namespace pelivar
