#ifndef PELIVAR_FUSION_FUSION_H
#define PELIVAR_FUSION_FUSION_H

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// The nearest cluster that W links to k, if its distance is at most
// fusion_threshold; -1 otherwise. Ties go to the lower index.
int fusion_check(const Variables& vars, double fusion_threshold, int k);

// W relabelled by new_index (old cluster i becomes new_index[i]); entries
// whose two clusters share a new index are dropped, the rest summed.
SparseMatrixXd fuse_W(const SparseMatrixXd& W, const VectorXi& new_index);

// Merges cluster l into cluster k (k != l) in the weights, the lasso weights
// and the state; all three shrink by one cluster.
void fuse_clusters(Variables& vars, SparseMatrixXd& W, MatrixXd& lasso_weights, int k, int l);

// A fusion gives the merged cluster size-weighted means of the two clusters'
// values, which need not keep Theta positive definite (for instance when the
// two were merged from far apart, or when the data's units make the entries of
// Theta differ by orders of magnitude). With every other cluster fixed, Theta
// is positive definite exactly when the Schur complement c of cluster k and
// its contrast A[k] - R[k, k] are positive, and both grow one for one with
// A[k]. When the smaller of the two is at most 1e-8 * A[k], A[k] is raised to
// the value that minimises the likelihood part of the loss over A[k] alone,
// which lies inside the positive definite cone; a merged state that is
// positive definite is left as it is. Returns the amount added to A[k] (0
// when nothing changed).
// Preconditions: R_star0_inv is the inverse of R_star without row and column
// k; the state without cluster k is positive definite; S is P x P;
// 0 <= k < K.
double restore_positive_definite(Variables& vars, const MatrixXd& R_star0_inv, const MatrixXd& S,
                                 int k);

}  // namespace pelivar

#endif
