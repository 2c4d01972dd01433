#include "fusion/sparse_weights.h"

#include <vector>

namespace pelivar {

SparseMatrixXd convert_to_sparse(const MatrixXd& keys, const VectorXd& values, int size) {
    const int m = static_cast<int>(keys.cols());
    std::vector<Eigen::Triplet<double, int>> triplets;
    triplets.reserve(m);
    for (int i = 0; i < m; ++i) {
        const double a = keys(0, i);
        const double b = keys(1, i);
        // The test is on the keys as given, before truncation: a pair of equal
        // keys is a diagonal weight, which the clusterpath penalty never uses.
        if (a == b) continue;
        triplets.emplace_back(static_cast<int>(a), static_cast<int>(b), values[i]);
    }
    // setFromTriplets sums duplicates in the order given, sorts every column by
    // row and keeps explicit zeros, so a pair weighted 0 is still a link.
    SparseMatrixXd W(size, size);
    W.setFromTriplets(triplets.begin(), triplets.end());
    W.makeCompressed();
    return W;
}

}  // namespace pelivar
