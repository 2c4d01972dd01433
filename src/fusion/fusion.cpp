#include "fusion/fusion.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "state/clustered_matrix.h"

namespace pelivar {

int fusion_check(const Variables& vars, double fusion_threshold, int k) {
    const double t = fusion_threshold;
    double best = t + t + 1.0;
    int candidate = -1;
    // Ascending rows with a strict comparison: among equal smallest distances
    // the lowest cluster index wins, and NaN distances are never chosen.
    for (SparseMatrixXd::InnerIterator it(vars.D, k); it; ++it) {
        if (it.value() < best) {
            best = it.value();
            candidate = static_cast<int>(it.row());
        }
    }
    // Only a distance actually found may answer. The starting bound 2t + 1
    // lies above t only for t > -1; for t <= -1 (or t = +-Inf) an empty scan
    // would otherwise pass the test and name a cluster that is not a
    // neighbour of k, possibly k itself.
    if (candidate >= 0 && t >= best) return candidate;
    return -1;
}

SparseMatrixXd fuse_W(const SparseMatrixXd& W, const VectorXi& new_index) {
    std::vector<Eigen::Triplet<double, int>> triplets;
    triplets.reserve(W.nonZeros());
    for (int n = 0; n < W.outerSize(); ++n) {
        const int new_n = new_index[n];
        for (SparseMatrixXd::InnerIterator it(W, n); it; ++it) {
            const int new_m = new_index[it.row()];
            if (new_m != new_n) triplets.emplace_back(new_m, new_n, it.value());
        }
    }
    const int N = new_index.maxCoeff() + 1;
    SparseMatrixXd fused(N, N);
    fused.setFromTriplets(triplets.begin(), triplets.end());
    fused.makeCompressed();
    return fused;
}

void fuse_clusters(Variables& vars, SparseMatrixXd& W, MatrixXd& lasso_weights, int k, int l) {
    const int K = static_cast<int>(W.outerSize());
    VectorXi new_index(K);
    for (int i = 0; i < K; ++i) {
        if (i < l) {
            new_index[i] = i;
        } else if (i == l) {
            // Where cluster k lands once index l is gone.
            new_index[i] = l < k ? k - 1 : k;
        } else {
            new_index[i] = i - 1;
        }
    }
    W = fuse_W(W, new_index);

    // Lasso weights add up over the variable pairs of the merged cluster: the
    // merged diagonal is the sum of the four entries of k and l.
    lasso_weights.col(k) += lasso_weights.col(l);
    lasso_weights.row(k) += lasso_weights.row(l);
    drop_variable_inplace(lasso_weights, l);

    vars.fuse_clusters(k, l, W);
}

double restore_positive_definite(Variables& vars, const MatrixXd& R_star0_inv, const MatrixXd& S,
                                 int k) {
    const MatrixXd& R = vars.R;
    const int K = static_cast<int>(R.cols());
    const double pk = static_cast<double>(vars.p[k]);
    const double A_k = vars.A[k];
    double schur = (pk - 1.0) * R(k, k) + A_k;
    if (K > 1) {
        const VectorXd r = drop_variable(VectorXd(R.row(k).transpose()), k);
        schur -= pk * r.dot(R_star0_inv * r);
    }
    const double contrast = A_k - R(k, k);
    if (!(A_k > 0.0) || !std::isfinite(schur) || !std::isfinite(contrast)) return 0.0;
    // Only a merged state that is not positive definite, or so nearly
    // singular that its loss is dominated by rounding, is changed.
    const double smallest = std::min(schur, contrast);
    if (smallest > 1e-8 * A_k) return 0.0;

    // Raising A[k] by a moves the loss by a * T - (p - 1) log(contrast + a)
    // - log(schur + a), T the trace of S over cluster k: convex in a, with
    // its minimum where (p - 1) / (contrast + a) + 1 / (schur + a) = T. That
    // root is found by bisection on (-smallest, hi], hi doubled until the
    // slope there is positive.
    const double T = partial_trace(S, vars.u, k);
    if (!(T > 0.0) || !std::isfinite(T)) return 0.0;
    auto excess = [&](double a) { return (pk - 1.0) / (contrast + a) + 1.0 / (schur + a) - T; };
    double lo = -smallest;
    double hi = lo + pk / T;
    while (excess(hi) > 0.0) hi = lo + 2.0 * (hi - lo);
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::abs(hi); ++i) {
        const double mid = 0.5 * (lo + hi);
        if (excess(mid) > 0.0) lo = mid; else hi = mid;
    }
    const double raise = hi;
    VectorXd change = VectorXd::Zero(K + 1);
    change[0] = raise;
    vars.update_cluster(change, squared_distances_without(vars, k), k);
    return raise;
}

}  // namespace pelivar
