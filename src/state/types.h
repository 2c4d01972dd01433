#ifndef PELIVAR_STATE_TYPES_H
#define PELIVAR_STATE_TYPES_H

// Matrix types shared by the whole core: column-major doubles, 32-bit signed
// integers, and compressed-column sparse matrices with 32-bit signed indices.

#include <Eigen/Dense>
#include <Eigen/Sparse>

namespace pelivar {

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;
using SparseMatrixXd = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

}  // namespace pelivar

#endif
