#ifndef PELIVAR_OBJECTIVE_HESSIAN_H
#define PELIVAR_OBJECTIVE_HESSIAN_H

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// (K + 1) x (K + 1) Hessian of loss_partial with respect to cluster k's
// parameters (layout of gradient) at the current state. For a singleton
// cluster the row and column of R[k, k] are zero but for a unit diagonal.
// Arguments as for gradient; S is not read.
MatrixXd hessian(const Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                 const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                 double lasso_lambda, double lasso_eps, int k);

}  // namespace pelivar

#endif
