#ifndef PELIVAR_DRIVER_LINKED_LIST_H
#define PELIVAR_DRIVER_LINKED_LIST_H

#include <memory>

#include "state/types.h"

namespace pelivar {

// One stored solution of the penalty path: copies of the clustered estimate
// when it was stored, with the penalty value it was fitted at.
struct SolutionNode {
    MatrixXd R;         // K x K cluster matrix
    VectorXd A;         // K diagonal values
    VectorXi u;         // P 0-based cluster indices
    double lambda = 0;  // penalty value as given, before lambda_scale
    double loss = 0;    // final loss at that penalty value
    int cluster_count = 0;
    // Owns the rest of the chain; null for the last node.
    std::unique_ptr<SolutionNode> next;

    SolutionNode() = default;
    SolutionNode(const SolutionNode&) = delete;
    SolutionNode& operator=(const SolutionNode&) = delete;
    // Unlinks the chain behind this node one node at a time, so that a long
    // chain cannot exhaust the stack through nested destructor calls.
    ~SolutionNode();
};

// The stored solutions in path order. The list owns its nodes through `head`
// and the `next` links; `tail` only observes the last node. Whatever happens
// (an exception included), destroying the list releases every node.
struct LinkedList {
    int count = 0;
    std::unique_ptr<SolutionNode> head;
    SolutionNode* tail = nullptr;

    LinkedList() = default;
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;
    // A moved-from list is empty.
    LinkedList(LinkedList&& other) noexcept;
    LinkedList& operator=(LinkedList&& other) noexcept;
    ~LinkedList() = default;

    // Links `node` after the tail (or makes it the head of an empty list).
    // Precondition: node is not null and owns no chain of its own; its `next`
    // is reset.
    void append(std::unique_ptr<SolutionNode> node);
};

}  // namespace pelivar

#endif
