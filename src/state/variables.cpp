/*
 * Keeps a clustered estimate and the quantities derived from it in step: R_star, and the distances
 * D stored on the sparsity pattern of the weights. For a change to one cluster,
 * squared_distances_without is called first and its result is handed to update_cluster, which then
 * refreshes most distances without a full sum. fuse_clusters changes the number of clusters and
 * rebuilds D from new weights.
 */
#include "state/variables.h"

#include <algorithm>
#include <cmath>

#include "state/clustered_matrix.h"

namespace pelivar {

Variables::Variables(const MatrixXd& R_in, const VectorXd& A_in, const SparseMatrixXd& W,
                     const VectorXi& p_in, const VectorXi& u_in)
    : D(W), R(R_in), R_star(R_in), A(A_in), p(p_in), u(u_in) {
    const int K = static_cast<int>(R.cols());
    for (int k = 0; k < K; ++k) {
        // This is the mean over the whole block of cluster k, diagonal included. With A = 3, R = 1
        // and p = 2 it is (3 - 1) / 2 + 1 = 2, the mean of 3, 3, 1 and 1. For p = 1 it equals A.
        R_star(k, k) = (A[k] - R(k, k)) / static_cast<double>(p[k]) + R(k, k);
    }
    recompute_distances();
}

double Variables::distance(int a, int b) const {
    const int K = static_cast<int>(R.rows());
    double s = square(A[a] - A[b]);
    for (int i = 0; i < K; ++i) {
        if (i == a || i == b) continue;
        s += static_cast<double>(p[i]) * square(R(i, a) - R(i, b));
    }
    s += static_cast<double>(p[a] - 1) * square(R(a, a) - R(b, a));
    s = static_cast<double>(p[b] - 1) * square(R(b, b) - R(b, a)) + s;
    return std::sqrt(s);
}

void Variables::recompute_distances() {
    // update_cluster walks the raw index arrays and takes start[n + 1] as the end of column n,
    // which holds only in compressed form.
    D.makeCompressed();
    for (int n = 0; n < D.outerSize(); ++n) {
        for (SparseMatrixXd::InnerIterator it(D, n); it; ++it) {
            it.valueRef() = distance(it.row(), n);
        }
    }
}

// D2_without_k does not depend on row or column k of R, so it stays valid over repeated updates of
// the same k, but not once another cluster changes.
void Variables::update_cluster(const VectorXd& values, const SparseMatrixXd& D2_without_k, int k) {
    update_RA_inplace(R, A, values, k);

    const double pk = static_cast<double>(p[k]);
    const int* rows = D.innerIndexPtr();
    const int* start = D.outerIndexPtr();
    const int* d2_start = D2_without_k.outerIndexPtr();
    const double* d2 = D2_without_k.valuePtr();
    double* values_D = D.valuePtr();
    for (int n = 0; n < D.outerSize(); ++n) {
        // D2_without_k shares D's pattern: the same offset within a column is
        // the same entry.
        for (int position = start[n]; position < start[n + 1]; ++position) {
            const int m = rows[position];
            if (m == k || n == k) {
                // A change of k alters many terms of a distance to k, so that distance is summed
                // afresh.
                values_D[position] = distance(m, n);
            } else {
                const double e = d2[d2_start[n] + (position - start[n])];
                // Only the term of cluster k has changed. With p[k] = 2, an old distance of 5 and
                // an old difference of 2, the remainder is 25 - 8 = 17; a new difference of 4
                // gives sqrt(32 + 17) = 7.
                values_D[position] = std::sqrt(pk * square(R(m, k) - R(n, k)) + e);
            }
        }
    }

    R_star.row(k) = R.row(k);
    R_star.col(k) = R.col(k);
    R_star(k, k) = (A[k] - R(k, k)) / pk + R(k, k);
}

// Merges l into k, which must differ. Either may be the larger index; if k > l, the merged cluster
// ends up at k - 1.
void Variables::fuse_clusters(int k, int l, const SparseMatrixXd& W) {
    const int P = static_cast<int>(u.size());
    const int K = static_cast<int>(R.cols());

    for (int i = 0; i < P; ++i) {
        if (u[i] == l) u[i] = k;
    }
    // Renumbering must follow the relabelling, or the old cluster l + 1 would be taken for l. With
    // k = 0 and l = 1, u = (0, 1, 2, 1) becomes (0, 0, 2, 0) and then (0, 0, 1, 0).
    for (int i = 0; i < P; ++i) {
        if (u[i] > l) --u[i];
    }

    const double merged_size = static_cast<double>(p[k] + p[l]);
    const double w_k = static_cast<double>(p[k]) / merged_size;
    const double w_l = static_cast<double>(p[l]) / merged_size;

    // Weighting by size keeps the trace of the expanded matrix unchanged.
    A[k] = A[l] * w_l + A[k] * w_k;

    // A cluster of one variable has no within-cluster pair; its value towards
    // the partner stands in for it.
    if (p[k] == 1) R(k, k) = R(l, k);
    // If both clusters have one variable, both diagonals now hold their cross value, and so does
    // the merged one.
    if (p[l] == 1) R(l, l) = R(k, l);
    R(k, k) = R(k, k) * w_k + R(l, l) * w_l;

    for (int i = 0; i < K; ++i) {
        if (i == k || i == l) continue;
        const double v = R(i, k) * w_k + R(i, l) * w_l;
        R(i, k) = v;
        R(k, i) = v;
    }

    R_star.row(k) = R.row(k);
    R_star.col(k) = R.col(k);
    R_star(k, k) = (A[k] - R(k, k)) / static_cast<double>(p[l] + p[k]) + R(k, k);

    // Row l goes only after its last read, and p keeps the old sizes until the block mean above is
    // computed.
    drop_variable_inplace(R, l);
    drop_variable_inplace(R_star, l);
    drop_variable_inplace(A, l);

    p[k] += p[l];
    std::copy(p.data() + l + 1, p.data() + K, p.data() + l);
    p.conservativeResize(K - 1);

    // W must already be the weights of the merged clusters. The distances come last because they
    // read the shrunken R, A and p.
    D = W;
    recompute_distances();
}

SparseMatrixXd squared_distances_without(const Variables& state, int k) {
    SparseMatrixXd D2 = state.D;
    const double pk = static_cast<double>(state.p[k]);
    for (int i = 0; i < D2.outerSize(); ++i) {
        for (SparseMatrixXd::InnerIterator it(D2, i); it; ++it) {
            const int j = it.row();
            // Entries touching k keep their plain, unsquared distance; update_cluster does not
            // read them.
            if (j == k || i == k) continue;
            it.valueRef() = square(it.value()) - pk * square(state.R(j, k) - state.R(i, k));
        }
    }
    return D2;
}

}  // namespace pelivar
