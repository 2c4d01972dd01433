#ifndef PELIVAR_FUSION_SPARSE_WEIGHTS_H
#define PELIVAR_FUSION_SPARSE_WEIGHTS_H

#include "state/types.h"

namespace pelivar {

// Builds the size x size sparse weight matrix from its key/value form: column
// i of keys holds a cluster pair (row 0, row 1) written as doubles, values[i]
// its weight. Pairs whose two keys are equal are skipped; the others are
// truncated toward zero, duplicates summed. No symmetrising.
// Preconditions: keys has >= 2 rows; values has >= keys.cols() entries; every
// truncated key lies in 0..size-1; two keys that differ truncate to different
// clusters (1.2 and 1.7 would store a diagonal entry, which W must not hold).
SparseMatrixXd convert_to_sparse(const MatrixXd& keys, const VectorXd& values, int size);

}  // namespace pelivar

#endif
