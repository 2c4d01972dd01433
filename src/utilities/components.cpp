#include "utilities/components.h"

#include <vector>

#include "utilities/spanning_tree.h"

namespace pelivar {

namespace {

// Union of the endpoints of every edge, in column order.
DisjointSet join_edges(const MatrixXi& E, int n) {
    DisjointSet sets(n);
    const int m = static_cast<int>(E.cols());
    for (int j = 0; j < m; ++j) sets.unite(E(0, j), E(1, j));
    return sets;
}

}  // namespace

int count_clusters(const MatrixXi& E, int n) { return join_edges(E, n).count_sets(); }

VectorXi find_subgraphs(const MatrixXi& E, int n) {
    DisjointSet sets = join_edges(E, n);
    // Components are labelled in the order their smallest node is met.
    std::vector<int> label_of_root(n, -1);
    VectorXi labels(n);
    int next_label = 0;
    for (int i = 0; i < n; ++i) {
        const int root = sets.find(i);
        if (label_of_root[root] < 0) label_of_root[root] = next_label++;
        labels[i] = label_of_root[root];
    }
    return labels;
}

}  // namespace pelivar
