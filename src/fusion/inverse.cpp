#include "fusion/inverse.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>

#include "state/clustered_matrix.h"
#include "state/dense_kernels.h"

namespace pelivar {

namespace {

// No singularity test: a singular matrix gives an inverse with infinite or
// undefined entries, and no exception.
MatrixXd invert(const MatrixXd& X) {
    if (X.size() == 0) return MatrixXd(0, 0);
    return Eigen::PartialPivLU<MatrixXd>(X).inverse();
}

// M'[i, i2] = M[(i + 1) mod n, (i2 + 1) mod n], in M's own storage. In
// column-major storage the columns are contiguous blocks, so moving every
// column one place left is one rotation of the whole array, and moving every
// row one place up is one rotation inside each column. Pure moves: nothing is
// rounded, nothing is allocated.
void rotate_rows_and_columns_inplace(MatrixXd& M) {
    const Eigen::Index n = M.rows();
    double* first = M.data();
    std::rotate(first, first + n, first + n * n);
    for (Eigen::Index j = 0; j < n; ++j) {
        double* column = first + j * n;
        std::rotate(column, column + 1, column + n);
    }
}

}  // namespace

MatrixXd compute_R_star0_inv(const Variables& vars, int k) {
    return invert(drop_variable(vars.R_star, k));
}

void update_inverse_inplace(MatrixXd& M, const MatrixXd& R_star, int k) {
    const int n = static_cast<int>(M.rows());
    const int K = n + 1;

    // M is the inverse of B_old, whose position c holds cluster k; B_new holds
    // cluster j there instead and agrees with B_old everywhere else.
    int j;
    int c;
    if (k >= 1) {
        j = k - 1;
        c = k - 1;
    } else {
        // The inverse for K - 1 lists the clusters 0 .. K-2; rotating it lists
        // them as 1, .., K-2, 0, which puts cluster 0 last, at c = n - 1.
        j = K - 1;
        c = n - 1;
        rotate_rows_and_columns_inplace(M);
    }

    // B_new = B_old + e_c d^T + d e_c^T. The diagonal entry of d is halved so
    // that the two rank-one terms change it by the full difference once.
    VectorXd d = R_star.col(j) - R_star.col(k);
    d[j] = (R_star(j, j) - R_star(k, k)) * 0.5;
    drop_variable_inplace(d, k);

    // Sherman-Morrison twice, for B_old + e_c d^T and then for
    // (B_old + e_c d^T) + d e_c^T, applied to M in one pass. M is symmetric,
    // so its row c is its column c (u1) and d^T M is (M d)^T (w1); the second
    // update's vectors follow from the first's without forming the
    // intermediate inverse M1 = M - f1 u1 w1^T: M1 d = w1 - f1 u1 (w1 . d) and
    // row c of M1 is u1 - f1 u1[c] w1.
    VectorXd u1 = M.col(c);
    VectorXd w1;
    symmetric_product(w1, M, d);
    const double f1 = 1.0 / (w1[c] + 1.0);
    const VectorXd u2 = w1 - (f1 * w1.dot(d)) * u1;
    const VectorXd w2 = u1 - (f1 * u1[c]) * w1;
    const double f2 = 1.0 / (u2[c] + 1.0);
    subtract_rank_two(M, u1, f1 * w1, u2, f2 * w2);

    // Rounding drifts over repeated updates, and M may not have been the
    // inverse for j at all: test the first column of M against the first
    // column of the new R_star0 (u1 is reused to hold it).
    const int first = k == 0 ? 1 : 0;
    u1.head(k) = R_star.col(first).head(k);
    u1.tail(n - k) = R_star.col(first).tail(n - k);
    const double s = M.col(0).dot(u1);
    // Written so that a NaN s also recomputes.
    if (!(std::abs(s - 1.0) <= 1e-7)) M = invert(drop_variable(R_star, k));
}

MatrixXd update_inverse(const MatrixXd& M, const MatrixXd& R_star, int k) {
    MatrixXd updated = M;
    update_inverse_inplace(updated, R_star, k);
    return updated;
}

}  // namespace pelivar
