#ifndef PELIVAR_STATE_CLUSTERED_MATRIX_H
#define PELIVAR_STATE_CLUSTERED_MATRIX_H

// Helpers on matrices in clustered form. A clustered estimate of a P x P
// precision matrix over K clusters is held as R (K x K, symmetric), A (K) and
// the membership u (P, 0-based cluster of every variable), with p[k] the size
// of cluster k:
//   Theta[i, j] = R[u[i], u[j]] for i != j,  Theta[i, i] = A[u[i]].
//
// Preconditions, common to every function here and not checked: indices k, a,
// b lie in range, u holds cluster indices in 0..K-1, and p agrees with u.

#include <utility>

#include "state/types.h"

namespace pelivar {

inline double square(double x) { return x * x; }

// Expands (R, A, u) into the full P x P matrix Theta.
MatrixXd compute_Theta(const MatrixXd& R, const VectorXd& A, const VectorXi& u);

// Row and column (or entry) k removed, order of the rest kept.
MatrixXd drop_variable(const MatrixXd& X, int k);
VectorXd drop_variable(const VectorXd& v, int k);
// In the object's own storage; X must be square (it is used on symmetric
// matrices only).
void drop_variable_inplace(MatrixXd& X, int k);
void drop_variable_inplace(VectorXd& v, int k);

// Sum of X[i, i] over the variables i of cluster k.
double partial_trace(const MatrixXd& X, const VectorXi& u, int k);

// Sum of X over the block (cluster k) x (cluster k), diagonal included.
double sum_selected_elements(const MatrixXd& X, const VectorXi& u, const VectorXi& p, int k);

// For every cluster l != k (k-dropped order), the sum of X over rows in
// cluster k and columns in cluster l. Requires K = p.size() >= 1.
VectorXd sum_multiple_selected_elements(const MatrixXd& X, const VectorXi& u, const VectorXi& p,
                                        int k);

// Applies a change of cluster k: values[0] to A[k], values[1 + i] to the
// symmetric pair R[i, k], R[k, i] (R[k, k] once). values has K + 1 entries.
void update_RA_inplace(MatrixXd& R, VectorXd& A, const VectorXd& values, int k);
std::pair<MatrixXd, VectorXd> update_RA(const MatrixXd& R, const VectorXd& A,
                                        const VectorXd& values, int k);

// Distance between clusters a != b of the clustered estimate (R, A, p): the
// Euclidean distance between the rows of Theta of a variable of a and a
// variable of b, diagonals compared with each other, cross entries left out.
double norm_RA(const MatrixXd& R, const VectorXd& A, const VectorXi& p, int a, int b);

// Squared distance between columns a != b of a square matrix: the diagonal
// entries compared with each other, the cross entries X[a, b], X[b, a] left
// out.
double squared_norm_Theta(const MatrixXd& X, int a, int b);

}  // namespace pelivar

#endif
