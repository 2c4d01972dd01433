#ifndef PELIVAR_OBJECTIVE_LASSO_PENALTY_H
#define PELIVAR_OBJECTIVE_LASSO_PENALTY_H

namespace pelivar {

// Smoothed absolute value with half-width eps: quadratic on [-eps, eps]
// (both ends inclusive), |x| outside. The branches meet at |x| = eps with
// value eps and slope +-1. A NaN x takes the outer branch.
double lasso_penalty(double x, double eps);
double d_lasso_penalty(double x, double eps);
double dd_lasso_penalty(double x, double eps);

}  // namespace pelivar

#endif
