#ifndef PELIVAR_UPDATE_NEWTON_DESCENT_H
#define PELIVAR_UPDATE_NEWTON_DESCENT_H

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// One damped Newton step for the parameters of cluster k, applied to the state
// through Variables::update_cluster. With use_mask, mask[j, k] == 0 freezes
// R[k, j]; mask is then at least K x K. passthrough_int is not read.
void Newton_descent(Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                    const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                    double lasso_lambda, double lasso_eps, int k, double gss_tol, bool use_mask,
                    const MatrixXi& mask, int passthrough_int);

}  // namespace pelivar

#endif
