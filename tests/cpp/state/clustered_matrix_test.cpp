/*
 * Checks arithmetic on the clustered form of a symmetric matrix: A[k] is the diagonal entry of the
 * variables in cluster k, R[k, l] the entry between two different variables of clusters k and l, u
 * maps a variable to its cluster and p holds the cluster sizes. The expansion to the full matrix
 * is pinned by hand-written values first, and the row-distance test then takes it as its
 * reference. Index removal is likewise tested before the block sums, whose expected vector is
 * built with drop_variable. Accumulated sums over random data are compared to 1e-12, since the
 * order of addition may differ.
 */
#include "state/clustered_matrix.h"

#include <gtest/gtest.h>

#include <vector>

#include "testutil/random_state.h"

namespace pelivar {
namespace {

using testutil::random_clustered;

TEST(ComputeTheta, ExpandsClusteredForm) {
    MatrixXd R(2, 2);
    R << 1.0, 0.5, 0.5, 3.0;
    VectorXd A(2);
    A << 4.0, 5.0;
    VectorXi u(3);
    u << 1, 0, 0;
    MatrixXd expected(3, 3);
    // Variable 0 is alone in cluster 1, so its diagonal is A[1] = 5 and R[1, 1] = 3 appears
    // nowhere. Variables 1 and 2 share cluster 0: diagonal A[0] = 4, and R[0, 0] = 1 between them.
    expected << 5.0, 0.5, 0.5,
                0.5, 4.0, 1.0,
                0.5, 1.0, 4.0;
    EXPECT_EQ(compute_Theta(R, A, u), expected);
}

TEST(ComputeTheta, OneClusterAndEmpty) {
    MatrixXd R = MatrixXd::Constant(1, 1, -0.25);
    VectorXd A = VectorXd::Constant(1, 2.0);
    VectorXi u = VectorXi::Zero(4);
    MatrixXd Theta = compute_Theta(R, A, u);
    MatrixXd expected = MatrixXd::Constant(4, 4, -0.25);
    expected.diagonal().setConstant(2.0);
    EXPECT_EQ(Theta, expected);
    // The size follows u, not R and A, which still describe one cluster here.
    EXPECT_EQ(compute_Theta(R, A, VectorXi(0)).size(), 0);
}

class DropVariable : public ::testing::TestWithParam<int> {};

TEST_P(DropVariable, AllFourFormsAgreeWithBruteForce) {
    const int n = 5;
    const int k = GetParam();
    MatrixXd X(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = 10 * i + j + (i == j ? 0.5 : 0.0);
    // Gives 11 * (i + j), plus 1 on the diagonal: whole numbers, so exact comparison holds.
    // Without eval() the transpose would read entries already overwritten.
    X = (X + X.transpose()).eval();
    VectorXd v = VectorXd::LinSpaced(n, 1.0, 5.0);

    MatrixXd expected(n - 1, n - 1);
    VectorXd expected_v(n - 1);
    for (int j = 0, jj = 0; j < n; ++j) {
        if (j == k) continue;
        expected_v[jj] = v[j];
        // ii restarts in each column and, like jj, advances only past kept indices: for k = 2,
        // indices 0, 1, 3, 4 land at 0, 1, 2, 3.
        for (int i = 0, ii = 0; i < n; ++i) {
            if (i == k) continue;
            expected(ii++, jj) = X(i, j);
        }
        ++jj;
    }
    EXPECT_EQ(drop_variable(X, k), expected);
    EXPECT_EQ(drop_variable(v, k), expected_v);
    MatrixXd Xc = X;
    drop_variable_inplace(Xc, k);
    EXPECT_EQ(Xc, expected);
    VectorXd vc = v;
    drop_variable_inplace(vc, k);
    EXPECT_EQ(vc, expected_v);
}

// Range leaves out its end, so k runs over 0 to 4, the valid indices for n = 5, first and last
// included.
INSTANTIATE_TEST_SUITE_P(EveryIndex, DropVariable, ::testing::Range(0, 5));

TEST(DropVariable, SizeOneGivesEmpty) {
    MatrixXd X = MatrixXd::Constant(1, 1, 3.0);
    VectorXd v = VectorXd::Constant(1, 3.0);
    EXPECT_EQ(drop_variable(X, 0).size(), 0);
    EXPECT_EQ(drop_variable(v, 0).size(), 0);
    drop_variable_inplace(X, 0);
    drop_variable_inplace(v, 0);
    // Both dimensions must shrink; a size of 0 alone would also accept a 0 x 1 matrix.
    EXPECT_EQ(X.rows(), 0);
    EXPECT_EQ(X.cols(), 0);
    EXPECT_EQ(v.size(), 0);
}

// Block sums against brute force over every pair of variables.
TEST(ClusterSums, MatchBruteForceOnRandomClusterings) {
    const std::vector<std::vector<int>> layouts = {{1}, {3}, {2, 1}, {1, 1, 1}, {3, 1, 4, 2}, {1, 5, 1}};
    unsigned seed = 1;
    for (const auto& sizes : layouts) {
        auto e = random_clustered(sizes, seed++);
        const int K = static_cast<int>(sizes.size());
        const int P = static_cast<int>(e.u.size());
        MatrixXd X = testutil::random_spd(P, seed++);
        X(0, P - 1) += 0.7;  // not symmetric: row and column roles must not be mixed up
        for (int k = 0; k < K; ++k) {
            double trace = 0.0, block = 0.0;
            VectorXd between = VectorXd::Zero(K);
            for (int j = 0; j < P; ++j) {
                for (int i = 0; i < P; ++i) {
                    // The row lies in cluster k and the column picks the entry of between;
                    // swapping them would change the sums, as X is not symmetric.
                    if (e.u[i] != k) continue;
                    if (e.u[j] == k) block += X(i, j);
                    else between[e.u[j]] += X(i, j);
                }
                if (e.u[j] == k) trace += X(j, j);
            }
            EXPECT_NEAR(partial_trace(X, e.u, k), trace, 1e-12);
            EXPECT_NEAR(sum_selected_elements(X, e.u, e.p, k), block, 1e-12);
            VectorXd result = sum_multiple_selected_elements(X, e.u, e.p, k);
            ASSERT_EQ(result.size(), K - 1);
            // isApprox is relative to the norms, so the absolute test covers vectors near zero.
            // between[k] stays 0 and is dropped, leaving K - 1 entries.
            EXPECT_TRUE(result.isApprox(drop_variable(between, k), 1e-12) ||
                        (result - drop_variable(between, k)).norm() < 1e-12);
        }
    }
}

TEST(ClusterSums, SingletonEqualsItsDiagonalEntry) {
    MatrixXd X = testutil::random_spd(3, 9);
    VectorXi u(3);
    u << 1, 0, 1;
    VectorXi p(2);
    p << 1, 2;
    EXPECT_EQ(partial_trace(X, u, 0), X(1, 1));
    EXPECT_EQ(sum_selected_elements(X, u, p, 0), X(1, 1));
}

TEST(UpdateRA, DiagonalReceivesItsChangeOnce) {
    MatrixXd R = MatrixXd::Zero(3, 3);
    VectorXd A = VectorXd::Zero(3);
    VectorXd values(4);
    // The first value is the change of A[1], the rest are the changes of row and column 1 of R.
    // Adding row and column in turn would give R[1, 1] 0.4 instead of 0.2.
    values << 1.0, 0.1, 0.2, 0.3;
    auto [R2, A2] = update_RA(R, A, values, 1);
    MatrixXd expected(3, 3);
    expected << 0.0, 0.1, 0.0,
                0.1, 0.2, 0.3,
                0.0, 0.3, 0.0;
    EXPECT_EQ(R2, expected);
    EXPECT_EQ(A2, (VectorXd(3) << 0.0, 1.0, 0.0).finished());
    EXPECT_EQ(R, MatrixXd::Zero(3, 3));  // arguments untouched
}

// norm_RA is the distance between rows of the expanded matrix.
TEST(NormRA, EqualsRowDistanceOfExpandedMatrix) {
    const std::vector<std::vector<int>> layouts = {{2, 1}, {1, 1}, {3, 1, 2, 1}, {2, 2, 2}};
    unsigned seed = 20;
    for (const auto& sizes : layouts) {
        auto e = random_clustered(sizes, seed++);
        MatrixXd Theta = compute_Theta(e.R, e.A, e.u);
        const int K = static_cast<int>(sizes.size());
        const int P = static_cast<int>(e.u.size());
        for (int x = 0; x < P; ++x) {
            for (int y = 0; y < P; ++y) {
                const int a = e.u[x], b = e.u[y];
                if (a == b) continue;
                EXPECT_NEAR(square(norm_RA(e.R, e.A, e.p, a, b)), squared_norm_Theta(Theta, x, y), 1e-12);
            }
        }
        (void)K;
    }
}

TEST(NormRA, WorkedExample) {
    MatrixXd R(2, 2);
    R << 1.0, 0.5, 0.5, 3.0;
    VectorXd A(2);
    A << 4.0, 5.0;
    VectorXi p(2);
    p << 2, 1;
    // The diagonals give (4 - 5)^2 = 1 and the other variable of cluster 0 gives (1 - 0.5)^2 =
    // 0.25. R[1, 1] has no weight, as cluster 1 has no second variable.
    EXPECT_DOUBLE_EQ(norm_RA(R, A, p, 0, 1), std::sqrt(1.25));
}

TEST(SquaredNormTheta, CrossEntriesLeftOut) {
    MatrixXd X(2, 2);
    X << 2.0, 1.0, 1.0, 3.0;
    // Just the diagonals count: (2 - 3)^2 = 1. The plain distance between the rows would give 1 +
    // 4 = 5.
    EXPECT_EQ(squared_norm_Theta(X, 0, 1), 1.0);
}

}  // namespace
}  // namespace pelivar
