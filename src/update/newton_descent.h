#ifndef PELIVAR_UPDATE_NEWTON_DESCENT_H
#define PELIVAR_UPDATE_NEWTON_DESCENT_H

#include <vector>

#include <Eigen/Cholesky>

#include "objective/hessian.h"
#include "objective/loss.h"
#include "state/types.h"
#include "state/variables.h"
#include "update/line_loss.h"

namespace pelivar {

// Which solver gave the last Newton direction.
enum class Solver { qr, direct, sparse_lasso_cg, log_det_cg, jacobi_cg };

// Buffers of the cluster update, kept by the caller for a whole penalty value
// so that the updates of a sweep allocate (almost) nothing once sized.
struct NewtonWorkspace {
    MatrixXd H;
    HessianWorkspace hessian;
    Eigen::LLT<MatrixXd> llt;
    VectorXd scratch;  // of the wide solve (wide_cholesky.h)
    VectorXd d;
    VectorXd change;
    PartialLossConstants constants;
    LineLoss line;
    // The preconditioned conjugate gradients of a lasso fit: the coordinates
    // the lasso holds near 0 and the others, the factor of the free block,
    // and the iteration's vectors.
    std::vector<int> free, held;
    MatrixXd H_free;
    Eigen::LLT<MatrixXd> llt_free;
    VectorXd x, residual, z, p, Hp, Mp, Np, part, embedded, product;
    VectorXd inverse_diagonal;  // of H, for the Jacobi preconditioner
    int skip_cg = 0;  // cluster updates left before conjugate gradients are tried again
    Solver solver = Solver::direct;
};

// One damped Newton step for the parameters of cluster k, applied to the state
// through Variables::update_cluster. With use_mask, mask[j, k] == 0 freezes
// R[k, j]; mask is then at least K x K. passthrough_int is not read.
void Newton_descent(Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                    const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                    double lasso_lambda, double lasso_eps, int k, double gss_tol, bool use_mask,
                    const MatrixXi& mask, int passthrough_int);

// The same with the caller's buffers.
void Newton_descent(Variables& state, const MatrixXd& R_star0_inv, const MatrixXd& S,
                    const SparseMatrixXd& W, const MatrixXd& lasso_weights, double lambda,
                    double lasso_lambda, double lasso_eps, int k, double gss_tol, bool use_mask,
                    const MatrixXi& mask, int passthrough_int, NewtonWorkspace& work);

}  // namespace pelivar

#endif
