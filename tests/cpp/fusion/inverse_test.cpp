#include "fusion/inverse.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "state/clustered_matrix.h"
#include "testutil/random_state.h"

namespace pelivar {
namespace {

using testutil::random_clustered;

Variables random_state(const std::vector<int>& sizes, unsigned seed) {
    auto e = random_clustered(sizes, seed);
    const int K = static_cast<int>(sizes.size());
    return Variables(e.R, e.A, SparseMatrixXd(K, K), e.p, e.u);
}

// Inverse of R_star without row and column k, by a route independent of the
// code under test (Householder QR instead of LU).
MatrixXd direct_inverse(const MatrixXd& R_star, int k) {
    const MatrixXd X = drop_variable(R_star, k);
    return X.colPivHouseholderQr().solve(MatrixXd::Identity(X.rows(), X.cols()));
}

TEST(ComputeRStar0Inv, InvertsReducedMatrixForEveryCluster) {
    const Variables vars = random_state({1, 3, 1, 2, 4, 1}, 1);
    for (int k = 0; k < 6; ++k) {
        const MatrixXd M = compute_R_star0_inv(vars, k);
        ASSERT_EQ(M.rows(), 5);
        EXPECT_TRUE(M.isApprox(direct_inverse(vars.R_star, k), 1e-12)) << "k = " << k;
    }
    EXPECT_EQ(compute_R_star0_inv(random_state({4}, 2), 0).size(), 0);
}

// The driver's use: the held inverse carried through two full sweeps
// (1 .. K-1, then 0, twice), each cluster changed by a Newton-like step
// before the inverse moves on to the next one.
TEST(UpdateInverse, CarriedThroughTwoSweeps) {
    const std::vector<int> sizes = {1, 3, 1, 2, 4, 1};
    const int K = static_cast<int>(sizes.size());
    Variables vars = random_state(sizes, 3);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> unit(-0.05, 0.05);
    MatrixXd M = compute_R_star0_inv(vars, 0);
    int j = 0;
    for (int step = 0; step < 2 * K; ++step) {
        VectorXd change(K + 1);
        for (int i = 0; i <= K; ++i) change[i] = unit(rng);
        vars.update_cluster(change, vars.D, j);

        const int k = (j + 1) % K;
        update_inverse_inplace(M, vars.R_star, k);
        const MatrixXd recomputed = compute_R_star0_inv(vars, k);
        EXPECT_TRUE(M.isApprox(direct_inverse(vars.R_star, k), 1e-10)) << "k = " << k;
        // The fallback would reproduce the recomputation bit for bit; a
        // difference in rounding shows that the rank-two update itself did it.
        EXPECT_NE(M, recomputed) << "k = " << k;
        j = k;
    }
}

// K = 2: the single entry moves from one cluster to the other.
TEST(UpdateInverse, TwoClusters) {
    MatrixXd R_star(2, 2);
    R_star << 2.0, 0.3, 0.3, 5.0;
    for (int k = 0; k < 2; ++k) {
        const int j = k == 0 ? 1 : 0;
        const MatrixXd held = MatrixXd::Constant(1, 1, 1.0 / R_star(k, k));  // inverse for j
        const MatrixXd M = update_inverse(held, R_star, k);
        ASSERT_EQ(M.rows(), 1);
        EXPECT_DOUBLE_EQ(M(0, 0), 1.0 / R_star(j, j));
        EXPECT_EQ(held(0, 0), 1.0 / R_star(k, k));  // the copying form leaves its argument
    }
}

// A held matrix that is not the inverse for the previous cluster fails the
// accuracy check and is replaced by the recomputed inverse, exactly.
TEST(UpdateInverse, WrongHeldMatrixIsRecomputed) {
    const Variables vars = random_state({2, 1, 3, 1, 2}, 9);
    const int n = 4;
    for (int k : {0, 1, 3, 4}) {
        const int j = k == 0 ? 4 : k - 1;
        const MatrixXd right = compute_R_star0_inv(vars, j);
        const std::vector<MatrixXd> wrong = {
            MatrixXd::Identity(n, n),
            MatrixXd::Zero(n, n),
            MatrixXd::Constant(n, n, std::numeric_limits<double>::quiet_NaN()),
            compute_R_star0_inv(vars, k),                        // inverse for the wrong cluster
            right + MatrixXd::Constant(n, n, 1e-4),              // drifted
        };
        for (const MatrixXd& held : wrong) {
            EXPECT_EQ(update_inverse(held, vars.R_star, k), compute_R_star0_inv(vars, k))
                << "k = " << k << ", held =\n" << held;
        }
    }
}

}  // namespace
}  // namespace pelivar
