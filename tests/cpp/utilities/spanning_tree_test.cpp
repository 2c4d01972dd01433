/*
 * Tests the parts of a minimum spanning tree search: the DisjointSet that tracks which nodes are
 * connected, the sorting of Edges by weight, and find_mst itself. The first two are checked on
 * small states written out by hand. Trees from find_mst are compared with an exhaustive search,
 * which uses DisjointSet too, so failures there are best read after those of the DisjointSet
 * tests.
 */
#include "utilities/spanning_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace pelivar {
namespace {

TEST(DisjointSet, CountsSetsAndKeepsTheFirstRootOnEqualSizes) {
    EXPECT_EQ(DisjointSet(0).count_sets(), 0);
    EXPECT_EQ(DisjointSet(5).count_sets(), 5);

    DisjointSet four(4);
    four.unite(0, 1);
    four.unite(1, 2);
    EXPECT_EQ(four.count_sets(), 2);

    DisjointSet sets(5);
    // Both sets have one element, so the first argument's root, 3, is kept.
    sets.unite(3, 1);
    EXPECT_EQ(sets.find(1), 3);
    sets.unite(3, 4);
    EXPECT_EQ(sets.find(4), 3);
    EXPECT_EQ(sets.size[3], 3);
    // The larger set's root wins whichever argument it comes from.
    sets.unite(0, 4);
    EXPECT_EQ(sets.find(0), 3);
    EXPECT_EQ(sets.size[3], 4);
    // Uniting an element with itself must change nothing. The sets left are {0, 1, 3, 4} and {2}.
    sets.unite(1, 1);
    EXPECT_EQ(sets.count_sets(), 2);
}

TEST(DisjointSet, FindHalvesThePath) {
    DisjointSet chain(5);
    chain.parent = {0, 0, 1, 2, 3};  // 4 -> 3 -> 2 -> 1 -> 0
    // The walk visits 4, 2 and 0: 4 is hung under 2, then 2 under 0. The skipped 3 and 1 keep
    // their parents; full compression would give a different array.
    EXPECT_EQ(chain.find(4), 0);
    // Every other element on the path is hung under its grandparent.
    EXPECT_EQ(chain.parent, (std::vector<int>{0, 0, 0, 2, 2}));
}

TEST(Edges, SortMovesTheThreeArraysTogether) {
    Edges edges;
    edges.from = {0, 1, 2, 3};
    edges.to = {10, 11, 12, 13};
    edges.weights = {2.5, -1.0, 7.0, 0.0};
    edges.sort();
    EXPECT_EQ(edges.weights, (std::vector<double>{-1.0, 0.0, 2.5, 7.0}));
    EXPECT_EQ(edges.from, (std::vector<int>{1, 3, 0, 2}));
    EXPECT_EQ(edges.to, (std::vector<int>{11, 13, 10, 12}));
}

std::vector<std::pair<int, int>> rows_of(const MatrixXi& tree) {
    std::vector<std::pair<int, int>> rows;
    for (Eigen::Index r = 0; r < tree.rows(); ++r) rows.emplace_back(tree(r, 0), tree(r, 1));
    return rows;
}

TEST(FindMst, SmallCases) {
    // A single node has no edges, yet the result keeps its two columns.
    const MatrixXi none = find_mst(MatrixXd::Constant(1, 1, 4.0));
    EXPECT_EQ(none.rows(), 0);
    EXPECT_EQ(none.cols(), 2);

    MatrixXd two(2, 2);
    two << 0, -3, 8, 0;
    EXPECT_EQ(rows_of(find_mst(two)), (std::vector<std::pair<int, int>>{{0, 1}}));

    MatrixXd three(3, 3);
    // Weights are read above the diagonal: 0-2 costs 1, 1-2 costs 2, and 0-1 with 3 would close a
    // cycle.
    three << 0, 3, 1,
             9, 0, 2,
             9, 9, 0;
    EXPECT_EQ(rows_of(find_mst(three)), (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}));
}

// Minimum total weight over all spanning trees, by trying every set of n - 1
// edges of the complete graph.
double brute_force_minimum(const MatrixXd& X) {
    const int n = static_cast<int>(X.cols());
    std::vector<std::pair<int, int>> all;
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < i; ++j) all.emplace_back(j, i);
    const int m = static_cast<int>(all.size());
    double best = std::numeric_limits<double>::infinity();
    // The mask has one bit per edge, so m must stay below the width of unsigned. The largest n
    // used here, 6, gives 15 edges and 32768 masks.
    for (unsigned mask = 0; mask < (1u << m); ++mask) {
        if (__builtin_popcount(mask) != n - 1) continue;
        DisjointSet sets(n);
        double total = 0.0;
        for (int e = 0; e < m; ++e) {
            if (mask & (1u << e)) {
                sets.unite(all[e].first, all[e].second);
                total += X(all[e].first, all[e].second);
            }
        }
        // With n - 1 edges, being connected also rules out cycles, so what passes is a spanning
        // tree.
        if (sets.count_sets() == 1) best = std::min(best, total);
    }
    return best;
}

TEST(FindMst, MinimalSpanningTreeAgainstBruteForce) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-1.0, 5.0);
    std::uniform_int_distribution<int> few(1, 3);
    for (int trial = 0; trial < 30; ++trial) {
        const int n = 2 + trial % 5;
        // Odd trials draw weights from 1, 2 and 3, where several trees can share the minimum. That
        // is why totals are compared, not edges.
        const bool ties = trial % 2 == 1;
        MatrixXd X(n + 1, n);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i <= n; ++i) X(i, j) = ties ? few(rng) : uniform(rng);

        const MatrixXi tree = find_mst(X);
        ASSERT_EQ(tree.rows(), n - 1);
        ASSERT_EQ(tree.cols(), 2);
        DisjointSet sets(n);
        double total = 0.0;
        double previous = -std::numeric_limits<double>::infinity();
        for (int r = 0; r < n - 1; ++r) {
            const int a = tree(r, 0);
            const int b = tree(r, 1);
            ASSERT_LE(0, a);
            // a < b keeps the lookups of X in the upper triangle.
            ASSERT_LT(a, b);
            ASSERT_LT(b, n);
            EXPECT_LE(previous, X(a, b)) << "rows ascend by weight";
            previous = X(a, b);
            sets.unite(a, b);
            total += X(a, b);
        }
        EXPECT_EQ(sets.count_sets(), 1);
        // Sums of at most five terms in different orders.
        EXPECT_NEAR(total, brute_force_minimum(X), 1e-12);

        // Neither the lower triangle nor the diagonal is read.
        MatrixXd changed = X;
        for (int j = 0; j < n; ++j)
            for (int i = j; i <= n; ++i) changed(i, j) = -100.0 * (i + 1);
        EXPECT_EQ(find_mst(changed), tree);
    }
}

}  // namespace
}  // namespace pelivar
