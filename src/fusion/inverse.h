#ifndef PELIVAR_FUSION_INVERSE_H
#define PELIVAR_FUSION_INVERSE_H

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// Inverse of R_star with row and column k removed, (K-1) x (K-1).
MatrixXd compute_R_star0_inv(const Variables& vars, int k);

// Turns M, the inverse for cluster j (j = k - 1, or K - 1 when k = 0), into
// the inverse for cluster k by a rank-two update; falls back to a fresh
// inverse when the result fails an accuracy check. Between the two only row
// and column j of R_star may have changed.
// Preconditions: R_star is K x K with K >= 2; M is (K-1) x (K-1); 0 <= k < K.
void update_inverse_inplace(MatrixXd& M, const MatrixXd& R_star, int k);
MatrixXd update_inverse(const MatrixXd& M, const MatrixXd& R_star, int k);

}  // namespace pelivar

#endif
