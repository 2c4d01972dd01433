/*
 * Expands, measures and edits a symmetric matrix held as one value per pair of clusters.
 * compute_Theta writes out the full matrix, and the sums over blocks go the other way, using the
 * membership to reduce a full matrix to cluster level. A change to one cluster goes through
 * update_RA_inplace. Removing a cluster goes through the drop_variable functions, which have to be
 * applied with the same k to R and A so that their indices stay matched.
 */
#include "state/clustered_matrix.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelivar {

// The first pass fills the diagonal from R as well, so the pass that writes A must come second.
// For a cluster of one variable, R[k, k] never reaches the result.
MatrixXd compute_Theta(const MatrixXd& R, const VectorXd& A, const VectorXi& u) {
    const int P = static_cast<int>(u.size());
    if (P == 0) return MatrixXd(0, 0);
    MatrixXd Theta(P, P);
    for (int j = 0; j < P; ++j) {
        const int uj = u[j];
        for (int i = 0; i < P; ++i) Theta(i, j) = R(u[i], uj);
    }
    for (int j = 0; j < P; ++j) Theta(j, j) = A[u[j]];
    return Theta;
}

MatrixXd drop_variable(const MatrixXd& X, int k) {
    const int n = static_cast<int>(X.rows());
    if (n == 1) return MatrixXd(0, 0);
    const int after = n - 1 - k;
    MatrixXd result(n - 1, n - 1);
    // At k = 0 or k = n - 1 some of these blocks have no rows or columns, and Eigen treats their
    // assignments as empty.
    result.topLeftCorner(k, k) = X.topLeftCorner(k, k);
    result.topRightCorner(k, after) = X.topRightCorner(k, after);
    result.bottomLeftCorner(after, k) = X.bottomLeftCorner(after, k);
    result.bottomRightCorner(after, after) = X.bottomRightCorner(after, after);
    return result;
}

VectorXd drop_variable(const VectorXd& v, int k) {
    const int n = static_cast<int>(v.size());
    if (n == 1) return VectorXd(0);
    VectorXd result(n - 1);
    result.head(k) = v.head(k);
    result.tail(n - 1 - k) = v.tail(n - 1 - k);
    return result;
}

void drop_variable_inplace(MatrixXd& X, int k) {
    const int n = static_cast<int>(X.rows());
    if (n == 1) {
        X.resize(0, 0);
        return;
    }
    // Columns after k move one place left, then within every kept column the
    // rows after k move one place up; the leading (n-1) x (n-1) block is then
    // the result.
    for (int j = k; j < n - 1; ++j) X.col(j) = X.col(j + 1);
    if (k < n - 1) {
        for (int j = 0; j < n - 1; ++j) {
            double* column = X.col(j).data();
            // The ranges overlap, which std::copy allows because the destination starts before the
            // source. With n = 4 and k = 1, rows 2 and 3 land in rows 1 and 2.
            std::copy(column + k + 1, column + n, column + k);
        }
    }
    // A plain resize would not keep the values just moved into the leading block.
    X.conservativeResize(n - 1, n - 1);
}

void drop_variable_inplace(VectorXd& v, int k) {
    const int n = static_cast<int>(v.size());
    if (n == 1) {
        v.resize(0);
        return;
    }
    std::copy(v.data() + k + 1, v.data() + n, v.data() + k);
    v.conservativeResize(n - 1);
}

double partial_trace(const MatrixXd& X, const VectorXi& u, int k) {
    const int n = static_cast<int>(X.cols());
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        if (u[i] == k) sum += X(i, i);
    }
    return sum;
}

double sum_selected_elements(const MatrixXd& X, const VectorXi& u, const VectorXi& p, int k) {
    const int m = p[k];
    if (m <= 0) return 0.0;
    const int n = static_cast<int>(X.cols());
    std::vector<int> members;
    members.reserve(m);
    // The scan stops once p[k] members are found, so a p[k] that is too small would leave members
    // out of the sum.
    for (int i = 0; i < n && static_cast<int>(members.size()) < m; ++i) {
        if (u[i] == k) members.push_back(i);
    }
    double sum = 0.0;
    for (int j : members) {
        for (int i : members) sum += X(i, j);
    }
    return sum;
}

VectorXd sum_multiple_selected_elements(const MatrixXd& X, const VectorXi& u, const VectorXi& p,
                                        int k) {
    const int K = static_cast<int>(p.size());
    const int P = static_cast<int>(u.size());
    VectorXd result = VectorXd::Zero(K - 1);
    if (K == 1) return result;

    // Variables grouped by cluster, ascending within each cluster.
    std::vector<int> start(K + 1, 0);
    // A counting sort: start holds running totals of the sizes, and next is the write position of
    // each cluster. With p = (2, 1, 2) and u = (0, 2, 0, 1, 2), start is (0, 2, 3, 5) and grouped
    // becomes (0, 2, 3, 1, 4).
    for (int c = 0; c < K; ++c) start[c + 1] = start[c] + p[c];
    std::vector<int> next(start.begin(), start.end() - 1);
    std::vector<int> grouped(start[K]);
    for (int i = 0; i < P; ++i) grouped[next[u[i]]++] = i;

    const int* members_k = grouped.data() + start[k];
    const int size_k = p[k];
    for (int l = 0; l < K; ++l) {
        if (l == k || p[l] <= 0) continue;
        double block = 0.0;
        for (int position = start[l]; position < start[l + 1]; ++position) {
            const int j = grouped[position];
            double column_sum = 0.0;
            for (int m = 0; m < size_k; ++m) column_sum += X(members_k[m], j);
            block += column_sum;
        }
        // Clusters above k move down one slot: with K = 3 and k = 1, cluster 2 is written to slot
        // 1.
        result[l < k ? l : l - 1] = block;
    }
    return result;
}

void update_RA_inplace(MatrixXd& R, VectorXd& A, const VectorXd& values, int k) {
    const int K = static_cast<int>(R.cols());
    A[k] += values[0];
    R.col(k) += values.tail(K);
    R.row(k) += values.tail(K).transpose();
    // The column and the row each added the change to R[k, k], so one of the two is taken back.
    // From 1 with a change of 0.5 it goes to 2 and then to 1.5.
    R(k, k) -= values[k + 1];
}

std::pair<MatrixXd, VectorXd> update_RA(const MatrixXd& R, const VectorXd& A,
                                        const VectorXd& values, int k) {
    std::pair<MatrixXd, VectorXd> result(R, A);
    update_RA_inplace(result.first, result.second, values, k);
    return result;
}

double norm_RA(const MatrixXd& R, const VectorXd& A, const VectorXi& p, int a, int b) {
    const int K = static_cast<int>(R.rows());
    double s = square(A[a] - A[b]);
    for (int i = 0; i < K; ++i) {
        if (i == a || i == b) continue;
        // Every variable of cluster i contributes the same difference, so one term stands for p[i]
        // of them.
        s += static_cast<double>(p[i]) * square(R(i, a) - R(i, b));
    }
    // A variable of a has p[a] - 1 partners in its own cluster, since its diagonal entry was
    // compared above. For a cluster of one variable the weight is zero and R[a, a] does not count.
    s += static_cast<double>(p[a] - 1) * square(R(a, a) - R(b, a));
    s = static_cast<double>(p[b] - 1) * square(R(b, b) - R(b, a)) + s;
    return std::sqrt(s);
}

// On the matrix from compute_Theta, with a and b variables of two different clusters, this is the
// square of norm_RA for those clusters, up to rounding.
double squared_norm_Theta(const MatrixXd& X, int a, int b) {
    const int n = static_cast<int>(X.cols());
    double s = square(X(a, a) - X(b, b));
    for (int i = 0; i < n; ++i) {
        if (i == a || i == b) continue;
        s += square(X(i, a) - X(i, b));
    }
    return s;
}

}  // namespace pelivar
