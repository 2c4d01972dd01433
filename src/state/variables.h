#ifndef PELIVAR_STATE_VARIABLES_H
#define PELIVAR_STATE_VARIABLES_H

#include "state/types.h"

namespace pelivar {

// The clustered estimate during a fit, with the two quantities derived from it
// that every step needs.
//
// Invariants (assumed by the constructor, kept by every operation):
//  - R and R_star are K x K and symmetric; A and p have K entries; u has P.
//  - every p[k] >= 1 and equals the number of i with u[i] == k.
//  - R_star equals R off the diagonal and
//    R_star[k, k] = R[k, k] + (A[k] - R[k, k]) / p[k],
//    the mean of Theta over the block of cluster k.
//  - D has exactly the pattern (and storage order) of the weight matrix last
//    handed in, and D[m, n] = distance(m, n) at every stored entry. The weight
//    matrix stores no diagonal entry, so neither does D.
class Variables {
public:
    SparseMatrixXd D;
    MatrixXd R;
    MatrixXd R_star;
    VectorXd A;
    VectorXi p;
    VectorXi u;

    Variables(const MatrixXd& R, const VectorXd& A, const SparseMatrixXd& W, const VectorXi& p,
              const VectorXi& u);

    // Distance between clusters a != b (both in 0..K-1).
    double distance(int a, int b) const;

    // Adds values (K + 1 entries: A[k] first, then R[i, k] for every i) to
    // cluster k and refreshes D and row/column k of R_star. D2_without_k has
    // D's pattern and holds, at every stored (m, n) with m, n != k, the
    // squared distance before the update without the term of cluster k:
    // D[m, n]^2 - p[k] * (R[m, k] - R[n, k])^2.
    void update_cluster(const VectorXd& values, const SparseMatrixXd& D2_without_k, int k);

    // Merges cluster l into cluster k (k != l). W is the weight matrix already
    // rebuilt for the fused clustering, (K-1) x (K-1). The merged cluster ends
    // at index k if k < l, else k - 1; indices above l move down by one.
    void fuse_clusters(int k, int l, const SparseMatrixXd& W);

private:
    void recompute_distances();
};

// D's pattern and storage order (update_cluster and loss_partial read it in
// step with W and D), holding at every stored (m, n) with m, n != k the
// squared distance without the term of cluster k,
// D[m, n]^2 - p[k] * (R[m, k] - R[n, k])^2, and in row or column k the plain
// distance.
SparseMatrixXd squared_distances_without(const Variables& state, int k);

}  // namespace pelivar

#endif
