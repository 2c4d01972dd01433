#ifndef PELIVAR_OBJECTIVE_GRADIENT_H
#define PELIVAR_OBJECTIVE_GRADIENT_H

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// Gradient of loss_partial with respect to cluster k's parameters at the
// current state, K + 1 entries: [0] for A[k], [1 + j] for R[k, j] = R[j, k].
// Distances below 1e-12 are floored (1 / d replaced by 1e12).
// Preconditions as for loss_partial; S is P x P.
VectorXd gradient(const Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                  const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                  double lasso_lambda, double lasso_eps, int k);

// The same from r, row k of R without entry k, and v = R_star0_inv * r, for a
// caller that has already formed them (the Newton update, from the parts of
// the Hessian).
VectorXd gradient(const Variables& state, const VectorXd& r, const VectorXd& v,
                  const MatrixXd& S, const SparseMatrixXd& W, const MatrixXd& lasso_weights,
                  double lambda, double lasso_lambda, double lasso_eps, int k);

}  // namespace pelivar

#endif
