#ifndef PELIVAR_UTILITIES_SPANNING_TREE_H
#define PELIVAR_UTILITIES_SPANNING_TREE_H

#include <vector>

#include "state/types.h"

namespace pelivar {

// Union-find over 0..n-1 with path halving and union by size.
struct DisjointSet {
    std::vector<int> parent;
    std::vector<int> size;

    explicit DisjointSet(int n);
    int find(int x);
    void unite(int a, int b);
    int count_sets();
};

// Weighted edge list, three parallel arrays.
struct Edges {
    std::vector<int> from;
    std::vector<int> to;
    std::vector<double> weights;

    void sort();
};

// Minimum spanning tree of the complete graph weighted by the strict upper
// triangle of X: an (n-1) x 2 matrix, one edge per row (smaller endpoint
// first), rows in ascending order of weight. Precondition: X has n >= 1
// columns and at least n rows.
MatrixXi find_mst(const MatrixXd& X);

}  // namespace pelivar

#endif
