#ifndef PELIVAR_UTILITIES_DISTANCES_H
#define PELIVAR_UTILITIES_DISTANCES_H

#include "state/types.h"

namespace pelivar {

// Pairwise squared distances between the columns of a square matrix M (see
// squared_norm_Theta). Precondition for all: M has at least as many rows as
// columns.
MatrixXd squared_norms(const MatrixXd& M);
MatrixXd scaled_squared_norms(const MatrixXd& M);
MatrixXd weights_Theta(const MatrixXd& M, double phi);

// Median of x; NaN when x is empty or holds a NaN (as R's median without
// na.rm).
double median(const VectorXd& x);
// Median of the P(P-1)/2 distances sqrt(d2); NaN for fewer than two columns.
double median_distance(const MatrixXd& M);

// 1-based positions of the k largest entries of x, by decreasing value.
// Precondition: 0 <= k <= x.size().
VectorXi k_largest(const VectorXd& x, int k);

}  // namespace pelivar

#endif
