#ifndef PELIVAR_OBJECTIVE_HESSIAN_H
#define PELIVAR_OBJECTIVE_HESSIAN_H

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// Buffers of hessian_into, kept between calls so that the cluster updates of
// a sweep allocate nothing once they are sized.
struct HessianWorkspace {
    VectorXd r;  // row k of R without entry k
    VectorXd v;  // R_star0_inv * r
    MatrixXd E;  // per neighbour: the gradient e of D[k, l]^2 / 2, times sqrt(lambda w i3)
    VectorXd lasso_diagonal;  // the lasso's part of the diagonal of H
};

// hessian into H (resized to (K + 1) x (K + 1)), with the buffers of `work`.
// With lower_only the strict upper triangle is left as it was: for solvers
// that read the lower triangle alone.
void hessian_into(MatrixXd& H, HessianWorkspace& work, const Variables& state,
                  const MatrixXd& R_star0_inv, const SparseMatrixXd& W,
                  const MatrixXd& lasso_weights, double lambda, double lasso_lambda,
                  double lasso_eps, int k, bool lower_only);

// (K + 1) x (K + 1) Hessian of loss_partial with respect to cluster k's
// parameters (layout of gradient) at the current state. For a singleton
// cluster the row and column of R[k, k] are zero but for a unit diagonal.
// Arguments as for gradient; S is not read.
MatrixXd hessian(const Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                 const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                 double lasso_lambda, double lasso_eps, int k);

}  // namespace pelivar

#endif
