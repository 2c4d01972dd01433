#ifndef PELIVAR_OBJECTIVE_LOSS_H
#define PELIVAR_OBJECTIVE_LOSS_H

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// The terms of the loss that stay fixed while only A[k] and row/column k of R
// move; built once per cluster update from the state before the step.
struct PartialLossConstants {
    // D's pattern and order. At (j, i) with j, i != k: D[j, i]^2 -
    // p[k] * (R[j, k] - R[i, k])^2; in row or column k: the plain distance.
    SparseMatrixXd D2_without_k;
    // K - 1 block sums of S between cluster k and every other cluster, in
    // k-dropped order.
    VectorXd S_between;
    // Sum of S over the block of cluster k, diagonal included.
    double S_block;
    // Sum of the diagonal of S over cluster k.
    double S_trace;
};

// Full penalised loss of the state:
//   tr(S Theta) - log det Theta + lambda * sum_{j<i} W[j, i] D[j, i]
//   + lasso_lambda * sum_{k,l} L[k, l] h(R[k, l]).
// A weight that is not > 0 (NaN included) switches its term off.
// Preconditions: S is P x P; W and D share one pattern; lasso_weights is K x K.
double loss_complete(const Variables& state, const MatrixXd& S, const SparseMatrixXd& W,
                     const MatrixXd& lasso_weights, double lambda, double lasso_lambda,
                     double lasso_eps);

// Loss as a function of cluster k's parameters (R_new, A_new differ from the
// state only in row/column k and A[k]), up to a constant independent of them.
// Of the state only p is read; S is not read (its sums are in constants).
// Preconditions: R_star0_inv is the (K-1) x (K-1) inverse of R_star without
// row and column k; 0 <= k < K.
double loss_partial(const Variables& state, const PartialLossConstants& constants,
                    const MatrixXd& R_new, const VectorXd& A_new, const MatrixXd& R_star0_inv,
                    const MatrixXd& S, const SparseMatrixXd& W, const MatrixXd& lasso_weights,
                    double lambda, double lasso_lambda, double lasso_eps, int k);

}  // namespace pelivar

#endif
