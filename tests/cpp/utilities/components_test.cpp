/*
 * Checks find_subgraphs and count_clusters on graphs given as two-row edge matrices, first against
 * labels worked out by hand, then against a breadth-first search. Edge lists written as pairs pass
 * through edge_matrix to become input, and as_vector turns the returned labels into a type that
 * compares directly with the expected ones. The expected count is derived from the expected
 * labels, so both functions are held to the same answer. The last test feeds in the output of
 * find_mst, transposed because it holds one edge per row.
 */
#include "utilities/components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "utilities/spanning_tree.h"

namespace pelivar {
namespace {

// One edge per column; rows beyond the second carry junk that must be
// ignored.
MatrixXi edge_matrix(const std::vector<std::pair<int, int>>& edges, int rows = 2) {
    // -99 is no valid node, so a third row taken for endpoints could not pass as part of the
    // graph. An empty edge list gives a matrix with zero columns.
    MatrixXi E = MatrixXi::Constant(rows, static_cast<Eigen::Index>(edges.size()), -99);
    for (std::size_t j = 0; j < edges.size(); ++j) {
        E(0, j) = edges[j].first;
        E(1, j) = edges[j].second;
    }
    return E;
}

std::vector<int> as_vector(const VectorXi& v) {
    return std::vector<int>(v.data(), v.data() + v.size());
}

struct GraphCase {
    std::vector<std::pair<int, int>> edges;
    int n;
    std::vector<int> labels;
};

// Also names the cases in ctest, hence no spaces.
void PrintTo(const GraphCase& c, std::ostream* os) {
    *os << "n=" << c.n << ",edges=";
    for (const auto& e : c.edges) *os << "(" << e.first << "," << e.second << ")";
}

class Components : public ::testing::TestWithParam<GraphCase> {};

TEST_P(Components, LabelsInOrderOfFirstAppearance) {
    const GraphCase& c = GetParam();
    for (int rows : {2, 3}) {
        const MatrixXi E = edge_matrix(c.edges, rows);
        EXPECT_EQ(as_vector(find_subgraphs(E, c.n)), c.labels);
        int components = 0;
        // Labels run from 0 without gaps, so the largest plus one is the count: {0, 1, 2, 1, 1}
        // gives 3, and an empty list gives 0.
        for (int label : c.labels) components = std::max(components, label + 1);
        EXPECT_EQ(count_clusters(E, c.n), components);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, Components,
    ::testing::Values(GraphCase{{}, 0, {}},
                      GraphCase{{}, 4, {0, 1, 2, 3}},
                      GraphCase{{{3, 4}, {1, 3}}, 5, {0, 1, 2, 1, 1}},
                      // Edge order and endpoint order do not matter.
                      GraphCase{{{3, 1}, {4, 3}}, 5, {0, 1, 2, 1, 1}},
                      // Self-loops and repeated edges change nothing.
                      GraphCase{{{2, 2}, {0, 4}, {4, 0}, {0, 4}}, 5, {0, 1, 2, 3, 0}},
                      GraphCase{{{5, 1}, {2, 0}}, 6, {0, 1, 0, 2, 3, 1}}));

// Component labels by breadth-first search from every unlabelled node in
// increasing order.
std::vector<int> bfs_labels(const std::vector<std::pair<int, int>>& edges, int n) {
    std::vector<std::vector<int>> neighbours(n);
    for (const auto& e : edges) {
        neighbours[e.first].push_back(e.second);
        neighbours[e.second].push_back(e.first);
    }
    std::vector<int> label(n, -1);
    int next = 0;
    for (int start = 0; start < n; ++start) {
        if (label[start] >= 0) continue;
        std::queue<int> queue;
        queue.push(start);
        // Nodes are labelled when queued, not when taken out, so each enters the queue once even
        // with self-loops and repeated edges.
        label[start] = next;
        while (!queue.empty()) {
            const int v = queue.front();
            queue.pop();
            for (int w : neighbours[v]) {
                if (label[w] < 0) {
                    label[w] = next;
                    queue.push(w);
                }
            }
        }
        ++next;
    }
    return label;
}

TEST(Components, AgreeWithBreadthFirstSearchOnRandomGraphs) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 60; ++trial) {
        // Sizes run from 1 to 25 and edge counts from 0 to n + 2. Endpoints are drawn
        // independently, so self-loops and duplicates can occur.
        const int n = 1 + trial % 25;
        std::uniform_int_distribution<int> node(0, n - 1);
        const int m = static_cast<int>(rng() % (n + 3));
        std::vector<std::pair<int, int>> edges;
        for (int e = 0; e < m; ++e) edges.emplace_back(node(rng), node(rng));
        const std::vector<int> expected = bfs_labels(edges, n);
        const MatrixXi E = edge_matrix(edges);
        EXPECT_EQ(as_vector(find_subgraphs(E, n)), expected);
        int components = 0;
        for (int label : expected) components = std::max(components, label + 1);
        EXPECT_EQ(count_clusters(E, n), components);
    }
}

TEST(Components, TheTransposedSpanningTreeIsOneComponent) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int n : {1, 2, 9}) {
        MatrixXd X(n, n);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) X(i, j) = uniform(rng);
        // For n = 1 the tree has no edges, so a matrix without columns must still count as one
        // component.
        const MatrixXi E = find_mst(X).transpose();
        EXPECT_EQ(count_clusters(E, n), 1);
        EXPECT_EQ(find_subgraphs(E, n), VectorXi::Zero(n));
    }
}

}  // namespace
}  // namespace pelivar
