#include "state/variables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "state/clustered_matrix.h"
#include "testutil/random_state.h"
#include "testutil/weights.h"

namespace pelivar {
namespace {

using testutil::all_links;
using testutil::pattern;
using testutil::random_clustered;
using testutil::symmetric_weights;

// A ring with two chords: some pairs linked, some not.
SparseMatrixXd ring_with_chords() {
    return symmetric_weights(6, {{0, 1, 1.0}, {1, 2, 0.5}, {2, 3, 2.0}, {3, 4, 1.0},
                                 {4, 5, 0.3}, {0, 5, 1.0}, {0, 3, 0.7}, {2, 5, 1.5}});
}

const std::vector<int> mixed_sizes = {1, 3, 1, 2, 4, 1};

int first_member(const VectorXi& u, int cluster) {
    for (int i = 0; i < u.size(); ++i)
        if (u[i] == cluster) return i;
    return -1;
}

// Invariants every operation keeps: R_star is R with the diagonal rule, D has
// W's pattern and holds fresh distances, p counts u.
void expect_consistent(const Variables& vars, const SparseMatrixXd& W) {
    const int K = static_cast<int>(vars.R.cols());
    ASSERT_EQ(vars.R_star.rows(), K);
    ASSERT_EQ(vars.A.size(), K);
    ASSERT_EQ(vars.p.size(), K);
    for (int j = 0; j < K; ++j) {
        for (int i = 0; i < K; ++i) {
            if (i == j) {
                EXPECT_DOUBLE_EQ(vars.R_star(i, i),
                                 vars.R(i, i) + (vars.A[i] - vars.R(i, i)) / vars.p[i]);
            } else {
                EXPECT_EQ(vars.R_star(i, j), vars.R(i, j));
                EXPECT_EQ(vars.R(i, j), vars.R(j, i));
            }
        }
    }
    VectorXi counts = VectorXi::Zero(K);
    for (int i = 0; i < vars.u.size(); ++i) {
        ASSERT_GE(vars.u[i], 0);
        ASSERT_LT(vars.u[i], K);
        ++counts[vars.u[i]];
    }
    EXPECT_EQ(counts, vars.p);
    ASSERT_EQ(pattern(vars.D), pattern(W));
    for (int n = 0; n < vars.D.outerSize(); ++n)
        for (SparseMatrixXd::InnerIterator it(vars.D, n); it; ++it)
            EXPECT_NEAR(it.value(), vars.distance(static_cast<int>(it.row()), n), 1e-12);
}

TEST(Variables, WorkedExample) {
    MatrixXd R(2, 2);
    R << 1.0, 0.5, 0.5, 3.0;
    VectorXd A(2);
    A << 4.0, 5.0;
    VectorXi p(2);
    p << 2, 1;
    VectorXi u(3);
    u << 0, 1, 0;
    Variables vars(R, A, all_links(2), p, u);
    EXPECT_DOUBLE_EQ(vars.distance(0, 1), std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(vars.D.coeff(1, 0), std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(vars.D.coeff(0, 1), std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(vars.R_star(0, 0), 1.0 + 3.0 / 2.0);
    EXPECT_DOUBLE_EQ(vars.R_star(1, 1), 5.0);  // a singleton's R_star is its A

    vars.fuse_clusters(0, 1, SparseMatrixXd(1, 1));
    ASSERT_EQ(vars.R.rows(), 1);
    ASSERT_EQ(vars.R_star.rows(), 1);
    EXPECT_DOUBLE_EQ(vars.A[0], 13.0 / 3.0);
    EXPECT_DOUBLE_EQ(vars.R(0, 0), 5.0 / 6.0);
    EXPECT_DOUBLE_EQ(vars.R_star(0, 0), 2.0);
    EXPECT_EQ(vars.p, VectorXi::Constant(1, 3));
    EXPECT_EQ(vars.u, VectorXi::Zero(3));
    EXPECT_EQ(vars.D.nonZeros(), 0);
}

// The distance is the row distance of the expanded matrix, for every linked
// pair and either variable of each cluster.
TEST(Variables, DistanceIsRowDistanceOfExpandedMatrix) {
    const std::vector<std::vector<int>> layouts = {{2, 1}, {1, 1}, mixed_sizes, {3, 3, 1, 5}};
    unsigned seed = 40;
    for (const auto& sizes : layouts) {
        auto e = random_clustered(sizes, seed++);
        const int K = static_cast<int>(sizes.size());
        const SparseMatrixXd W = all_links(K);
        Variables vars(e.R, e.A, W, e.p, e.u);
        expect_consistent(vars, W);
        const MatrixXd Theta = compute_Theta(e.R, e.A, e.u);
        for (int n = 0; n < K; ++n) {
            for (SparseMatrixXd::InnerIterator it(vars.D, n); it; ++it) {
                const int m = static_cast<int>(it.row());
                const double expected =
                    std::sqrt(squared_norm_Theta(Theta, first_member(e.u, m), first_member(e.u, n)));
                EXPECT_NEAR(it.value(), expected, 1e-12) << "pair " << m << ", " << n;
            }
        }
    }
}

TEST(Variables, EmptyWeightsStoreNoDistance) {
    auto e = random_clustered({2, 1, 3}, 7);
    Variables vars(e.R, e.A, SparseMatrixXd(3, 3), e.p, e.u);
    EXPECT_EQ(vars.D.nonZeros(), 0);
    vars.fuse_clusters(2, 0, SparseMatrixXd(2, 2));
    EXPECT_EQ(vars.D.nonZeros(), 0);
    EXPECT_EQ(vars.D.rows(), 2);
}

class UpdateCluster : public ::testing::TestWithParam<int> {};

TEST_P(UpdateCluster, RefreshesDistancesAndTouchesOnlyCluster) {
    const int k = GetParam();
    const int K = static_cast<int>(mixed_sizes.size());
    auto e = random_clustered(mixed_sizes, 100 + k);
    const SparseMatrixXd W = ring_with_chords();
    Variables vars(e.R, e.A, W, e.p, e.u);
    const Variables before = vars;

    // Squared distances without the term of cluster k; row and column k are
    // not to be read, so they hold NaN.
    SparseMatrixXd D2 = vars.D;
    for (int n = 0; n < K; ++n) {
        for (SparseMatrixXd::InnerIterator it(D2, n); it; ++it) {
            const int m = static_cast<int>(it.row());
            it.valueRef() = (m == k || n == k)
                                ? std::numeric_limits<double>::quiet_NaN()
                                : square(it.value()) - vars.p[k] * square(vars.R(m, k) - vars.R(n, k));
        }
    }
    std::mt19937 rng(k);
    std::uniform_real_distribution<double> unit(-0.2, 0.2);
    VectorXd values(K + 1);
    for (int i = 0; i <= K; ++i) values[i] = unit(rng);

    vars.update_cluster(values, D2, k);
    expect_consistent(vars, W);
    const auto [R_expected, A_expected] = update_RA(before.R, before.A, values, k);
    EXPECT_EQ(vars.R, R_expected);
    EXPECT_EQ(vars.A, A_expected);
    for (int j = 0; j < K; ++j) {
        for (int i = 0; i < K; ++i) {
            if (i == k || j == k) continue;
            EXPECT_EQ(vars.R_star(i, j), before.R_star(i, j));
        }
    }
    EXPECT_EQ(vars.p, before.p);
    EXPECT_EQ(vars.u, before.u);
}

INSTANTIATE_TEST_SUITE_P(EveryCluster, UpdateCluster, ::testing::Range(0, 6));

TEST(Variables, ZeroChangeKeepsState) {
    auto e = random_clustered(mixed_sizes, 5);
    const SparseMatrixXd W = ring_with_chords();
    Variables vars(e.R, e.A, W, e.p, e.u);
    const Variables before = vars;
    SparseMatrixXd D2 = vars.D;
    for (int n = 0; n < 6; ++n)
        for (SparseMatrixXd::InnerIterator it(D2, n); it; ++it)
            it.valueRef() = square(it.value()) -
                            vars.p[3] * square(vars.R(it.row(), 3) - vars.R(n, 3));
    vars.update_cluster(VectorXd::Zero(7), D2, 3);
    EXPECT_EQ(vars.R, before.R);
    EXPECT_EQ(vars.A, before.A);
    EXPECT_EQ(vars.R_star, before.R_star);
    expect_consistent(vars, W);
}

// Fusion against the expanded matrix of the state before: the merged A is the
// mean of the merged diagonal, and every value towards a third cluster is the
// mean of Theta over the block between the two.
class FuseClusters : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FuseClusters, MergesByBlockMeansAndRelabels) {
    const auto [k, l] = GetParam();
    const std::vector<int> sizes = {1, 3, 1, 2, 4};
    const int K = static_cast<int>(sizes.size());
    auto e = random_clustered(sizes, 200 + 10 * k + l);
    Variables vars(e.R, e.A, all_links(K), e.p, e.u);
    const MatrixXd Theta = compute_Theta(e.R, e.A, e.u);
    const int P = static_cast<int>(e.u.size());

    // New W: a path over the remaining clusters, so that D must move to it.
    std::vector<testutil::Link> path;
    for (int a = 0; a + 1 < K - 1; ++a) path.push_back({a, a + 1, 1.0});
    const SparseMatrixXd W = symmetric_weights(K - 1, path);
    vars.fuse_clusters(k, l, W);
    expect_consistent(vars, W);

    const int merged = k < l ? k : k - 1;
    auto relabel = [&](int c) { return c == l ? merged : (c > l ? c - 1 : c); };
    for (int i = 0; i < P; ++i) EXPECT_EQ(vars.u[i], relabel(e.u[i])) << "variable " << i;
    EXPECT_EQ(vars.p[merged], sizes[k] + sizes[l]);

    // Block means of the old Theta under the new membership.
    const int K1 = K - 1;
    MatrixXd block_sum = MatrixXd::Zero(K1, K1);
    MatrixXi block_count = MatrixXi::Zero(K1, K1);
    VectorXd diagonal_sum = VectorXd::Zero(K1);
    for (int y = 0; y < P; ++y) {
        diagonal_sum[vars.u[y]] += Theta(y, y);
        for (int x = 0; x < P; ++x) {
            if (x == y) continue;
            block_sum(vars.u[x], vars.u[y]) += Theta(x, y);
            ++block_count(vars.u[x], vars.u[y]);
        }
    }
    for (int c = 0; c < K1; ++c) {
        EXPECT_NEAR(vars.A[c], diagonal_sum[c] / vars.p[c], 1e-12);
        for (int i = 0; i < K1; ++i) {
            if (i == c || (i != merged && c != merged)) continue;
            EXPECT_NEAR(vars.R(i, c), block_sum(i, c) / block_count(i, c), 1e-12);
        }
    }
    // Clusters untouched by the fusion keep their values exactly.
    for (int c = 0; c < K; ++c) {
        if (c == k || c == l) continue;
        EXPECT_EQ(vars.A[relabel(c)], e.A[c]);
        for (int i = 0; i < K; ++i) {
            if (i == k || i == l) continue;
            EXPECT_EQ(vars.R(relabel(i), relabel(c)), e.R(i, c));
        }
    }
    // Within value: size-weighted, a singleton's value towards its partner
    // standing in for its own.
    const double rk = sizes[k] == 1 ? e.R(l, k) : e.R(k, k);
    const double rl = sizes[l] == 1 ? e.R(k, l) : e.R(l, l);
    EXPECT_NEAR(vars.R(merged, merged), (sizes[k] * rk + sizes[l] * rl) / (sizes[k] + sizes[l]),
                1e-15);
}

// (0, 2) joins two singletons; (1, 4) and (4, 1) two larger clusters in both
// roles; (3, 0) and (0, 3) a singleton with a pair; (4, 2) absorbs a lower index.
INSTANTIATE_TEST_SUITE_P(Pairs, FuseClusters,
                         ::testing::Values(std::make_tuple(0, 2), std::make_tuple(2, 0),
                                           std::make_tuple(1, 4), std::make_tuple(4, 1),
                                           std::make_tuple(3, 0), std::make_tuple(0, 3),
                                           std::make_tuple(4, 2)));

TEST(Variables, FusingTwoSingletonsTakesTheirBetweenValue) {
    auto e = random_clustered({1, 2, 1}, 11);
    Variables vars(e.R, e.A, all_links(3), e.p, e.u);
    vars.fuse_clusters(2, 0, all_links(2));
    EXPECT_EQ(vars.R(1, 1), e.R(0, 2));
    EXPECT_EQ(vars.A[1], e.A[0] * 0.5 + e.A[2] * 0.5);
}

}  // namespace
}  // namespace pelivar
