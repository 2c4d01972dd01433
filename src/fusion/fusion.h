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

}  // namespace pelivar

#endif
