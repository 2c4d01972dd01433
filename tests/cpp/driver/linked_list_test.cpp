/*
 * Builds small solution lists by hand and checks ownership and bookkeeping as nodes are appended,
 * moved and released. Nodes own their successors through next, while tail is a plain pointer
 * beside the owning head, so the tests compare head, tail and count after a change. Order is read
 * back through each node's lambda, which serves as its identity.
 */
#include "driver/linked_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace pelivar {
namespace {

// u has four zeros whatever cluster_count is, so a node is a recognisable payload, not a
// consistent clustering.
std::unique_ptr<SolutionNode> node_with(int cluster_count, double lambda) {
    auto node = std::make_unique<SolutionNode>();
    node->R = MatrixXd::Constant(cluster_count, cluster_count, lambda);
    node->A = VectorXd::Constant(cluster_count, lambda);
    node->u = VectorXi::Zero(4);
    node->lambda = lambda;
    node->cluster_count = cluster_count;
    return node;
}

// Follows only head and next, so a wrong tail or count cannot hide a broken chain.
std::vector<double> lambdas_in_order(const LinkedList& list) {
    std::vector<double> seen;
    for (const SolutionNode* node = list.head.get(); node; node = node->next.get())
        seen.push_back(node->lambda);
    return seen;
}

TEST(LinkedList, AppendKeepsPathOrderAndTail) {
    LinkedList list;
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);

    list.append(node_with(5, 0.1));
    EXPECT_EQ(list.head.get(), list.tail);
    list.append(node_with(3, 0.2));
    list.append(node_with(2, 0.3));

    EXPECT_EQ(list.count, 3);
    // Exact comparison of doubles works because each lambda is stored from the same literal,
    // without arithmetic.
    EXPECT_EQ(lambdas_in_order(list), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(list.tail->cluster_count, 2);
    EXPECT_EQ(list.tail->next, nullptr);
    EXPECT_EQ(list.head->R.rows(), 5);
}

TEST(LinkedList, AppendDetachesAnyChainOfTheNewNode) {
    LinkedList list;
    auto node = node_with(2, 1.0);
    node->next = node_with(1, 2.0);
    list.append(std::move(node));
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.tail->next, nullptr);
}

TEST(LinkedList, MoveLeavesTheSourceEmpty) {
    LinkedList list;
    list.append(node_with(3, 0.5));
    list.append(node_with(2, 0.7));

    LinkedList moved(std::move(list));
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(moved.count, 2);
    EXPECT_EQ(moved.tail->lambda, 0.7);

    // Both stay usable: the source as an empty list, the target at its tail.
    list.append(node_with(1, 0.9));
    EXPECT_EQ(list.head.get(), list.tail);
    moved.append(node_with(1, 0.8));
    EXPECT_EQ(lambdas_in_order(moved), (std::vector<double>{0.5, 0.7, 0.8}));

    LinkedList assigned;
    assigned.append(node_with(4, 0.0));
    // The target already holds a node with lambda 0.0; a count of 3 rather than 4 shows it was
    // replaced, not extended.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.count, 3);
    EXPECT_EQ(moved.count, 0);
    EXPECT_EQ(moved.tail, nullptr);
    EXPECT_EQ(lambdas_in_order(assigned), (std::vector<double>{0.5, 0.7, 0.8}));
}

// Nested destruction of this many nodes would overflow the stack.
TEST(LinkedList, ALongListIsReleasedWithoutRecursion) {
    LinkedList list;
    for (int i = 0; i < 1000000; ++i) list.append(std::make_unique<SolutionNode>());
    EXPECT_EQ(list.count, 1000000);
    // Assigning an empty list releases the million nodes here, before the final check, not at
    // scope exit.
    list = LinkedList();
    EXPECT_EQ(list.head, nullptr);
}

}  // namespace
}  // namespace pelivar
