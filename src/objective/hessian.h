#ifndef PELIVAR_OBJECTIVE_HESSIAN_H
#define PELIVAR_OBJECTIVE_HESSIAN_H

#include <vector>

#include "state/types.h"
#include "state/variables.h"

namespace pelivar {

// The Hessian of cluster k's update in two parts, H = M + N.
//
// M is the Hessian of -log det Theta. In the layout of gradient (A[k] first,
// then R[l, k] at 1 + l) it couples the between values R[l, k], l != k,
// through alpha B + beta v v^T (B the held inverse, v = B r, r row k of R
// without entry k), and the two values A[k] and R[k, k] to them through
// h0 v and h1 v and to each other through the 2 x 2 block
// [a00 a01; a01 a11]. A product with M costs one product with B.
//
// N is the penalties' part: a diagonal, a few off-diagonal entries (the
// clusterpath's terms of cluster k with its neighbours and between the
// neighbours of other clusters), a low-rank term -E E^T with one column per
// neighbour of k, and the lasso's diagonal. A product with N costs
// O(K x neighbours + links).
//
// The buffers are kept between calls, so that the cluster updates of a sweep
// allocate nothing once they are sized.
struct HessianWorkspace {
    struct Entry {
        int row;  // row > column
        int column;
        double value;
    };

    VectorXd r;  // row k of R without entry k
    VectorXd v;  // R_star0_inv * r
    // M's scalars: c the Schur complement of cluster k, delta = A[k] - R[k, k].
    double c = 0.0, delta = 0.0, q = 0.0;
    double alpha = 0.0, beta = 0.0, h0 = 0.0, h1 = 0.0, a00 = 0.0, a01 = 0.0, a11 = 0.0;
    // N: its diagonal without the lasso's, its off-diagonal entries, and E
    // (per neighbour: the gradient e of D[k, l]^2 / 2, times sqrt(lambda w i3)).
    VectorXd penalty_diagonal;
    std::vector<Entry> penalty_entries;
    MatrixXd E;
    VectorXd lasso_diagonal;  // the lasso's part of the diagonal of H
    VectorXd between, B_x, E_x;  // buffers of the products
};

// The parts of the Hessian (arguments as for gradient; S is not read).
void hessian_parts(HessianWorkspace& work, const Variables& state, const MatrixXd& R_star0_inv,
                   const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                   double lasso_lambda, double lasso_eps, int k);

// H = M + N from the parts, resized to (K + 1) x (K + 1). With lower_only the
// strict upper triangle is left as it was: for solvers that read the lower
// triangle alone.
void form_hessian(MatrixXd& H, const HessianWorkspace& work, const Variables& state,
                  const MatrixXd& R_star0_inv, int k, bool lower_only);

// y = M x and y = N x (lasso diagonal included), from the parts.
void log_det_product(VectorXd& y, const VectorXd& x, HessianWorkspace& work,
                     const MatrixXd& R_star0_inv, int k);
void penalty_product(VectorXd& y, const VectorXd& x, HessianWorkspace& work);

// hessian_parts and form_hessian in one.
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
