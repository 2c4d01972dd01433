#include "utilities/spanning_tree.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace pelivar {

// A negative n is refused by std::vector (std::length_error).
DisjointSet::DisjointSet(int n) : parent(n), size(n, 1) {
    std::iota(parent.begin(), parent.end(), 0);
}

int DisjointSet::find(int x) {
    // Path halving: every visited element is hung under its grandparent.
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

void DisjointSet::unite(int a, int b) {
    const int ra = find(a);
    const int rb = find(b);
    if (ra == rb) return;
    // On equal sizes the root of a stays the root.
    if (size[ra] < size[rb]) {
        parent[ra] = rb;
        size[rb] += size[ra];
    } else {
        parent[rb] = ra;
        size[ra] += size[rb];
    }
}

// Every root is found from itself, so the distinct roots met are exactly the
// elements that are their own root; counting those needs no set of roots.
int DisjointSet::count_sets() {
    const int n = static_cast<int>(parent.size());
    int roots = 0;
    for (int i = 0; i < n; ++i) {
        if (find(i) == i) ++roots;
    }
    return roots;
}

// Precondition: no weight is NaN (the comparison must be a strict weak
// ordering). Ties come out in whatever order the unstable sort leaves them.
void Edges::sort() {
    const std::size_t m = weights.size();
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [this](std::size_t a, std::size_t b) { return weights[a] < weights[b]; });
    std::vector<int> sorted_from(m);
    std::vector<int> sorted_to(m);
    std::vector<double> sorted_weights(m);
    for (std::size_t i = 0; i < m; ++i) {
        sorted_from[i] = from[order[i]];
        sorted_to[i] = to[order[i]];
        sorted_weights[i] = weights[order[i]];
    }
    from.swap(sorted_from);
    to.swap(sorted_to);
    weights.swap(sorted_weights);
}

// Kruskal's method on the complete graph. Precondition besides the header's:
// no entry of the strict upper triangle of X is NaN.
MatrixXi find_mst(const MatrixXd& X) {
    const int n = static_cast<int>(X.cols());
    DisjointSet sets(n);

    Edges edges;
    const std::size_t m = static_cast<std::size_t>(n) * (n - 1) / 2;
    edges.from.reserve(m);
    edges.to.reserve(m);
    edges.weights.reserve(m);
    for (int i = 1; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            edges.from.push_back(j);
            edges.to.push_back(i);
            edges.weights.push_back(X(j, i));
        }
    }
    edges.sort();

    // Every pair of vertices is an edge, so exactly n - 1 edges are accepted;
    // the scan still visits all of them.
    MatrixXi tree(n - 1, 2);
    int accepted = 0;
    for (std::size_t e = 0; e < m; ++e) {
        const int a = edges.from[e];
        const int b = edges.to[e];
        if (sets.find(a) != sets.find(b)) {
            tree(accepted, 0) = a;
            tree(accepted, 1) = b;
            ++accepted;
            sets.unite(a, b);
        }
    }
    return tree;
}

}  // namespace pelivar
