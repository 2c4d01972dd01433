/*
 * Checks the dense kernels for the symmetric matrix-vector product and the rank-two subtraction
 * against oracles computed entry by entry in long double. Each test draws its inputs from a
 * generator with a fixed seed, runs the dispatching function and the named kernels on the same
 * data, and bounds the largest absolute error. The vectorised kernels run only where the processor
 * supports them.
 */
#include "state/dense_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace pelivar {
namespace {

namespace kernels = dense_kernels;

// Each pair (i, j) takes one draw written to both triangles, so the symmetry is exact, not merely
// up to rounding.
MatrixXd random_symmetric(int n, std::mt19937& rng) {
    std::normal_distribution<double> normal;
    MatrixXd A(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) A(i, j) = A(j, i) = normal(rng);
    return A;
}

// Row by row in long double: the oracle.
VectorXd reference_product(const MatrixXd& A, const VectorXd& x) {
    const int n = static_cast<int>(A.rows());
    VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        long double s = 0.0L;
        // The cast comes before the multiplication, so the product as well as the sum is formed in
        // long double.
        for (int j = 0; j < n; ++j) s += static_cast<long double>(A(i, j)) * x[j];
        y[i] = static_cast<double>(s);
    }
    return y;
}

// Sizes around the kernel's blocks (pairs of columns, four rows at a time)
// and the sizes of real fits.
TEST(SymmetricProduct, EveryKernelAgreesWithTheReference) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 16, 33, 64, 149, 200}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        const MatrixXd A = random_symmetric(n, rng);
        VectorXd x(n);
        for (int i = 0; i < n; ++i) x[i] = normal(rng);
        const VectorXd expected = reference_product(A, x);
        VectorXd y = VectorXd::Constant(3, 99.0);  // resized by the product
        symmetric_product(y, A, x);
        ASSERT_EQ(y.size(), n);
        // Eigen's maxCoeff needs at least one entry, so for n = 0 only the size of the result is
        // checked.
        if (n == 0) continue;
        // The largest absolute row sum times the largest |x| bounds every |y[i]|, so the tolerance
        // grows with the size of the data.
        const double scale = A.cwiseAbs().rowwise().sum().maxCoeff() * x.cwiseAbs().maxCoeff();
        EXPECT_LE((y - expected).cwiseAbs().maxCoeff(), 1e-14 * scale);
        // y still holds the previous product here, so a kernel that added to it instead of
        // overwriting would fail.
        kernels::portable(y, A, x);
        EXPECT_LE((y - expected).cwiseAbs().maxCoeff(), 1e-14 * scale);
        if (kernels::vectorised_available()) {
            kernels::vectorised(y, A, x);
            ASSERT_EQ(y.size(), n);
            EXPECT_LE((y - expected).cwiseAbs().maxCoeff(), 1e-14 * scale);
        }
    }
}

TEST(SymmetricProduct, TheVectorisedKernelReadsTheLowerTriangleAlone) {
    if (!kernels::vectorised_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
    std::mt19937 rng(11);
    const int n = 23;
    const MatrixXd A = random_symmetric(n, rng);
    MatrixXd lower_only = A;
    // NaN survives multiplication and addition, so a single read above the diagonal would show up
    // in y.
    lower_only.triangularView<Eigen::StrictlyUpper>().setConstant(
        std::numeric_limits<double>::quiet_NaN());
    const VectorXd x = VectorXd::LinSpaced(n, -1.0, 2.0);
    VectorXd y;
    kernels::vectorised(y, lower_only, x);
    EXPECT_TRUE(y.allFinite());
    EXPECT_LE((y - reference_product(A, x)).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(SubtractRankTwo, EveryKernelAgreesWithTheReference) {
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    auto random_vector = [&](int n) {
        VectorXd x(n);
        for (int i = 0; i < n; ++i) x[i] = normal(rng);
        return x;
    };
    for (int n : {0, 1, 3, 4, 5, 8, 9, 149}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        const MatrixXd M = random_symmetric(n, rng);
        const VectorXd u = random_vector(n), a = random_vector(n), v = random_vector(n),
                       b = random_vector(n);
        MatrixXd expected(n, n);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                expected(i, j) = static_cast<double>(static_cast<long double>(M(i, j)) -
                                                     static_cast<long double>(u[i]) * a[j] -
                                                     static_cast<long double>(v[i]) * b[j]);
        // The kernels update their matrix in place, so each gets its own copy of M.
        std::vector<MatrixXd> results(3, M);
        subtract_rank_two(results[0], u, a, v, b);
        kernels::portable_rank_two(results[1], u, a, v, b);
        if (kernels::vectorised_available()) {
            kernels::vectorised_rank_two(results[2], u, a, v, b);
        } else {
            // Without the vectorised kernel, this slot compares equal in the loop below.
            results[2] = expected;
        }
        if (n == 0) continue;
        for (const MatrixXd& result : results) {
            EXPECT_LE((result - expected).cwiseAbs().maxCoeff(), 1e-14);
        }
    }
}

}  // namespace
}  // namespace pelivar
