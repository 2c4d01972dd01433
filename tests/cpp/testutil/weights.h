#ifndef PELIVAR_TESTUTIL_WEIGHTS_H
#define PELIVAR_TESTUTIL_WEIGHTS_H

// Weight matrices for tests, built without the library's own conversion:
// every listed link is stored in both directions with the same value.

#include <utility>
#include <vector>

#include "state/types.h"

namespace pelivar {
namespace testutil {

struct Link {
    int a;
    int b;
    double weight;
};

inline SparseMatrixXd symmetric_weights(int K, const std::vector<Link>& links) {
    std::vector<Eigen::Triplet<double, int>> triplets;
    for (const Link& link : links) {
        triplets.emplace_back(link.a, link.b, link.weight);
        triplets.emplace_back(link.b, link.a, link.weight);
    }
    SparseMatrixXd W(K, K);
    W.setFromTriplets(triplets.begin(), triplets.end());
    W.makeCompressed();
    return W;
}

// Every pair of distinct clusters linked, weight 1.
inline SparseMatrixXd all_links(int K) {
    std::vector<Link> links;
    for (int b = 0; b < K; ++b)
        for (int a = 0; a < b; ++a) links.push_back({a, b, 1.0});
    return symmetric_weights(K, links);
}

// The stored positions of a sparse matrix, in storage order.
inline std::vector<std::pair<int, int>> pattern(const SparseMatrixXd& X) {
    std::vector<std::pair<int, int>> positions;
    for (int n = 0; n < X.outerSize(); ++n)
        for (SparseMatrixXd::InnerIterator it(X, n); it; ++it)
            positions.emplace_back(static_cast<int>(it.row()), n);
    return positions;
}

}  // namespace testutil
}  // namespace pelivar

#endif
