#ifndef PELIVAR_STATE_DENSE_KERNELS_H
#define PELIVAR_STATE_DENSE_KERNELS_H

#include "state/types.h"

namespace pelivar {

// y = A x for a symmetric n x n matrix A (y is resized to n; it must not be x).
//
// The cluster updates spend most of their time in products of this kind with
// the held inverse and with R_star, one per conjugate-gradient iteration. On
// x86-64 processors with AVX2 and FMA (checked when the program runs, so the
// package asks the compiler for no special flags) a kernel that reads the
// lower triangle alone does the product: half the memory traffic of a full
// product, four multiply-adds per instruction. Elsewhere Eigen's product with
// the whole matrix does it. For a matrix that is symmetric up to rounding the
// two agree up to rounding.
void symmetric_product(VectorXd& y, const MatrixXd& A, const VectorXd& x);

// M -= u a^T + v b^T for a square M (the update of the held inverse after
// each cluster update). Vectorised as symmetric_product where the processor
// allows, with fused multiply-adds.
void subtract_rank_two(MatrixXd& M, const VectorXd& u, const VectorXd& a, const VectorXd& v,
                       const VectorXd& b);

namespace dense_kernels {

// Whether the vectorised kernels can run on this processor.
bool vectorised_available();

// The kernels of each kind, for tests; `vectorised` only where
// vectorised_available().
void vectorised(VectorXd& y, const MatrixXd& A, const VectorXd& x);
void portable(VectorXd& y, const MatrixXd& A, const VectorXd& x);
void vectorised_rank_two(MatrixXd& M, const VectorXd& u, const VectorXd& a, const VectorXd& v,
                         const VectorXd& b);
void portable_rank_two(MatrixXd& M, const VectorXd& u, const VectorXd& a, const VectorXd& v,
                       const VectorXd& b);

}  // namespace dense_kernels

}  // namespace pelivar

#endif
