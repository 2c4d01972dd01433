#include "driver/linked_list.h"

#include <utility>

namespace pelivar {

SolutionNode::~SolutionNode() {
    std::unique_ptr<SolutionNode> rest = std::move(next);
    // Each step detaches the following node before the current one is freed,
    // so every node is destroyed with an empty `next`.
    while (rest) rest = std::move(rest->next);
}

LinkedList::LinkedList(LinkedList&& other) noexcept
    : count(other.count), head(std::move(other.head)), tail(other.tail) {
    other.count = 0;
    other.tail = nullptr;
}

LinkedList& LinkedList::operator=(LinkedList&& other) noexcept {
    if (this != &other) {
        head = std::move(other.head);
        tail = other.tail;
        count = other.count;
        other.count = 0;
        other.tail = nullptr;
    }
    return *this;
}

void LinkedList::append(std::unique_ptr<SolutionNode> node) {
    node->next.reset();
    SolutionNode* added = node.get();
    if (tail) {
        tail->next = std::move(node);
    } else {
        head = std::move(node);
    }
    tail = added;
    ++count;
}

}  // namespace pelivar
