#include "fusion/fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "fusion/inverse.h"
#include "testutil/brute_force_loss.h"
#include "testutil/merge_fixture.h"
#include "testutil/random_state.h"
#include "testutil/weights.h"

namespace pelivar {
namespace {

using testutil::all_links;
using testutil::pattern;
using testutil::random_clustered;
using testutil::symmetric_weights;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A state over K = 5 clusters in which cluster 0 is linked to clusters 1..4,
// with the distances in column 0 set by hand.
Variables state_with_distances(const std::vector<double>& column0) {
    auto e = random_clustered({1, 2, 1, 3, 2}, 3);
    Variables vars(e.R, e.A, all_links(5), e.p, e.u);
    int m = 1;
    for (SparseMatrixXd::InnerIterator it(vars.D, 0); it; ++it) it.valueRef() = column0[m++ - 1];
    return vars;
}

struct CheckCase {
    std::string name;
    std::vector<double> column0;  // distances of clusters 1..4 to cluster 0
    double threshold;
    int expected;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class FusionCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FusionCheck, FindsNearestNeighbourWithinThreshold) {
    const CheckCase& c = GetParam();
    const Variables vars = state_with_distances(c.column0);
    EXPECT_EQ(fusion_check(vars, c.threshold, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FusionCheck,
    ::testing::Values(
        CheckCase{"NearestWins", {0.3, 0.1, 0.2, 0.4}, 0.5, 2},
        CheckCase{"TieGoesToLowerIndex", {0.5, 0.3, 0.9, 0.3}, 0.4, 2},
        CheckCase{"EqualToThresholdFuses", {0.9, 0.4, 0.9, 0.9}, 0.4, 2},
        CheckCase{"JustAboveThresholdDoesNot",
                  {0.9, std::nextafter(0.4, 1.0), 0.9, 0.9}, 0.4, -1},
        CheckCase{"ZeroThresholdZeroDistance", {0.9, 0.0, 0.9, 0.0}, 0.0, 2},
        CheckCase{"NaNDistanceNeverChosen", {nan, 0.2, nan, 0.1}, 0.5, 4},
        CheckCase{"AllNaN", {nan, nan, nan, nan}, 0.5, -1},
        CheckCase{"NaNThreshold", {0.0, 0.0, 0.0, 0.0}, nan, -1},
        CheckCase{"InfiniteThresholdTakesNearest", {inf, 3.0, 2.0, inf}, inf, 3},
        // No distance is negative, so a negative threshold never fuses, also
        // at and below -1 where the starting bound 2t + 1 falls below t.
        CheckCase{"NegativeThreshold", {0.0, 0.0, 0.0, 0.0}, -0.5, -1},
        CheckCase{"ThresholdMinusOne", {0.0, 0.0, 0.0, 0.0}, -1.0, -1},
        CheckCase{"ThresholdBelowMinusOne", {0.0, 0.0, 0.0, 0.0}, -3.0, -1},
        CheckCase{"MinusInfiniteThreshold", {0.0, 0.0, 0.0, 0.0}, -inf, -1}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// A cluster without links never fuses, whatever the threshold; in particular
// no threshold may name cluster 0 (here: the cluster itself) from an empty
// scan.
TEST(FusionCheck, UnlinkedClusterNeverFuses) {
    auto e = random_clustered({2, 1, 1}, 8);
    Variables vars(e.R, e.A, symmetric_weights(3, {{1, 2, 1.0}}), e.p, e.u);
    for (double t : {0.0, 1e300, inf, -0.5, -1.0, -2.0, -inf, nan}) {
        EXPECT_EQ(fusion_check(vars, t, 0), -1) << "threshold " << t;
    }
}

TEST(FusionCheck, ReadsDistancesOfTheState) {
    // Clusters 0 and 2 share every entry of Theta: their distance is exactly 0.
    MatrixXd R(3, 3);
    R << 0.2, 0.1, 0.2,
         0.1, 0.3, 0.1,
         0.2, 0.1, 0.2;
    VectorXd A = VectorXd::Constant(3, 2.0);
    VectorXi p(3);
    p << 2, 1, 3;
    VectorXi u(6);
    u << 2, 0, 1, 2, 0, 2;
    Variables vars(R, A, all_links(3), p, u);
    EXPECT_EQ(fusion_check(vars, 0.0, 0), 2);
    EXPECT_EQ(fusion_check(vars, 0.0, 2), 0);
    EXPECT_EQ(fusion_check(vars, 0.0, 1), -1);
}

TEST(FuseClusters, WorkedExample) {
    const double a = 1.0, b = 2.0, c = 4.0;
    SparseMatrixXd W = symmetric_weights(3, {{0, 1, a}, {0, 2, b}, {1, 2, c}});
    MatrixXd L(3, 3);
    L << 1, 2, 3,
         2, 5, 7,
         3, 7, 11;
    auto e = random_clustered({2, 1, 3}, 12);
    Variables vars(e.R, e.A, W, e.p, e.u);

    fuse_clusters(vars, W, L, 1, 2);
    ASSERT_EQ(W.rows(), 2);
    ASSERT_EQ(W.cols(), 2);
    EXPECT_EQ(pattern(W), (std::vector<std::pair<int, int>>{{1, 0}, {0, 1}}));
    EXPECT_EQ(W.coeff(1, 0), a + b);
    EXPECT_EQ(W.coeff(0, 1), a + b);
    MatrixXd L_expected(2, 2);
    L_expected << 1, 2 + 3,
                  2 + 3, 5 + 7 + 7 + 11;
    EXPECT_EQ(L, L_expected);
    EXPECT_EQ(vars.R.rows(), 2);
    EXPECT_EQ(pattern(vars.D), pattern(W));

    // The last link goes: nothing is left to fuse.
    fuse_clusters(vars, W, L, 0, 1);
    EXPECT_EQ(W.rows(), 1);
    EXPECT_EQ(W.nonZeros(), 0);
    EXPECT_EQ(vars.D.nonZeros(), 0);
    EXPECT_EQ(L, MatrixXd::Constant(1, 1, 1 + 5 + 5 + 30));
    EXPECT_EQ(vars.p, VectorXi::Constant(1, 6));
    EXPECT_EQ(fusion_check(vars, inf, 0), -1);
}

// Every ordered pair, against dense sums through the assignment matrix Q of
// old clusters to new ones: W' = Q^T W Q without its diagonal, L' = Q^T L Q.
class FuseClustersPairs : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FuseClustersPairs, AgreesWithDenseSums) {
    const auto [k, l] = GetParam();
    const int K = 5;
    // Links with distinct weights, one of them 0; 3-4 and 0-4 missing.
    SparseMatrixXd W = symmetric_weights(
        K, {{0, 1, 1.0}, {0, 2, 2.0}, {1, 2, 4.0}, {1, 3, 8.0}, {2, 3, 0.0}, {1, 4, 16.0},
            {0, 3, 32.0}});
    MatrixXd L(K, K);
    for (int j = 0; j < K; ++j)
        for (int i = 0; i < K; ++i) L(i, j) = 1.0 + i + j + 10.0 * (i == j);
    auto e = random_clustered({2, 1, 1, 3, 2}, 50 + 5 * k + l);
    Variables vars(e.R, e.A, W, e.p, e.u);

    const int merged = k < l ? k : k - 1;
    auto relabel = [&](int c) { return c == l ? merged : (c > l ? c - 1 : c); };
    MatrixXd Q = MatrixXd::Zero(K, K - 1);
    for (int i = 0; i < K; ++i) Q(i, relabel(i)) = 1.0;
    MatrixXd W_expected = Q.transpose() * MatrixXd(W) * Q;
    W_expected.diagonal().setZero();
    const MatrixXd L_expected = Q.transpose() * L * Q;
    std::set<std::pair<int, int>> expected_positions;
    for (auto [m, n] : pattern(W))
        if (relabel(m) != relabel(n)) expected_positions.emplace(relabel(m), relabel(n));

    fuse_clusters(vars, W, L, k, l);
    ASSERT_EQ(W.rows(), K - 1);
    ASSERT_EQ(W.cols(), K - 1);
    EXPECT_TRUE(W.isCompressed());
    const auto positions = pattern(W);
    // Storage order is ascending rows within ascending columns, so the
    // column-major sorted set is the expected sequence.
    std::vector<std::pair<int, int>> expected_order(expected_positions.begin(),
                                                    expected_positions.end());
    std::sort(expected_order.begin(), expected_order.end(),
              [](auto x, auto y) { return std::tie(x.second, x.first) < std::tie(y.second, y.first); });
    EXPECT_EQ(positions, expected_order);
    EXPECT_EQ(MatrixXd(W), W_expected);
    EXPECT_EQ(L, L_expected);
    EXPECT_EQ(vars.R.rows(), K - 1);
    EXPECT_EQ(vars.p[merged], e.p[k] + e.p[l]);
    EXPECT_EQ(pattern(vars.D), positions);
    for (int n = 0; n < K - 1; ++n)
        for (SparseMatrixXd::InnerIterator it(vars.D, n); it; ++it)
            EXPECT_EQ(it.value(), vars.distance(static_cast<int>(it.row()), n));
}

std::vector<std::tuple<int, int>> distinct_pairs(int K) {
    std::vector<std::tuple<int, int>> pairs;
    for (int k = 0; k < K; ++k)
        for (int l = 0; l < K; ++l)
            if (k != l) pairs.emplace_back(k, l);
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(AllPairs, FuseClustersPairs, ::testing::ValuesIn(distinct_pairs(5)));

}  // namespace
}  // namespace pelivar

namespace pelivar {
namespace {

double smallest_eigenvalue(const Variables& vars) {
    const MatrixXd Theta = testutil::expand_theta(vars.R, vars.A, vars.u);
    return Eigen::SelfAdjointEigenSolver<MatrixXd>(Theta, Eigen::EigenvaluesOnly)
        .eigenvalues()
        .minCoeff();
}

// The fixture fused as a fusion fuses it: clusters 0 and 1 merged.
Variables merged_fixture() {
    const testutil::MergeFixture f = testutil::unsafe_merge();
    SparseMatrixXd W = all_links(3);
    MatrixXd L = MatrixXd::Zero(3, 3);
    Variables vars(f.R, f.A, W, f.p, f.u);
    EXPECT_GT(smallest_eigenvalue(vars), 0.0);
    fuse_clusters(vars, W, L, 0, 1);
    return vars;
}

TEST(RestorePositiveDefinite, RaisesTheMergedDiagonalToItsLikelihoodOptimum) {
    Variables vars = merged_fixture();
    ASSERT_LT(smallest_eigenvalue(vars), -1.0);
    const MatrixXd S = MatrixXd::Identity(5, 5);
    const MatrixXd B = compute_R_star0_inv(vars, 0);
    const double A_before = vars.A[0];
    const double raise = restore_positive_definite(vars, B, S, 0);

    EXPECT_GT(raise, 0.0);
    EXPECT_DOUBLE_EQ(vars.A[0], A_before + raise);
    EXPECT_GT(smallest_eigenvalue(vars), 0.0);
    // Only A[0] moved, and to where the likelihood's slope in A[0] vanishes:
    // tr_0(S) = (p - 1) / (A - R[0, 0]) + 1 / c, the trace over the 4
    // variables of the merged cluster being 4.
    const double p = 4.0;
    const VectorXd r = vars.R.row(0).tail(1).transpose();
    const double c = (p - 1.0) * vars.R(0, 0) + vars.A[0] - p * r.dot(B * r);
    EXPECT_NEAR((p - 1.0) / (vars.A[0] - vars.R(0, 0)) + 1.0 / c, 4.0, 1e-9);
    // The distances follow the new A[0].
    for (SparseMatrixXd::InnerIterator it(vars.D, 0); it; ++it) {
        EXPECT_NEAR(it.value(), vars.distance(static_cast<int>(it.row()), 0), 1e-12);
    }
}

TEST(RestorePositiveDefinite, LeavesAPositiveDefiniteStateAlone) {
    const testutil::MergeFixture f = testutil::unsafe_merge();
    Variables vars(f.R, f.A, all_links(3), f.p, f.u);
    const Variables before = vars;
    const MatrixXd S = MatrixXd::Identity(5, 5);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(restore_positive_definite(vars, compute_R_star0_inv(vars, k), S, k), 0.0);
    }
    EXPECT_EQ(vars.A, before.A);
    EXPECT_EQ(vars.R, before.R);
}

}  // namespace
}  // namespace pelivar
