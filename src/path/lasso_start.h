#ifndef PELIVAR_PATH_LASSO_START_H
#define PELIVAR_PATH_LASSO_START_H

// A start for the lasso among singletons: the minimiser of
//   tr(S Theta) - log det Theta + sum over i != j of rho[i, j] |Theta[i, j]|
// (the lasso without its smoothing), by block coordinate descent on the
// covariance W = Theta^-1: each column of W in turn is the solution of a
// weighted lasso regression on the others, solved by cyclic coordinate
// descent. A sweep over the columns costs O(P^2) per non-zero coefficient
// where the estimate is sparse, far less than a sweep of Newton steps of
// the clusters; started from it, the sweeps of the smoothed lasso have only
// the smoothing's small change left to make.

#include "state/types.h"

namespace pelivar {

struct LassoStartSettings {
    // The sweeps stop when the mean absolute change of W falls to tolerance
    // times the mean absolute off-diagonal entry of S.
    double tolerance = 1e-7;
    int max_sweeps = 1000;
    // A lasso regression stops when no coefficient moves by more than this
    // (relative to the mean absolute off-diagonal entry of S).
    double coefficient_tolerance = 1e-8;
    int max_passes = 1000;
};

// Theta (P x P, symmetric) from S (P x P, positive definite) and the
// penalties rho (P x P, symmetric, non-negative; the diagonal is not read
// and is not penalised), after max_sweeps sweeps at most: `converged`, when
// given, says whether they met the tolerance. False, and Theta untouched,
// when the estimate is not finite and positive definite.
bool lasso_estimate(const MatrixXd& S, const MatrixXd& rho, MatrixXd& Theta,
                    const LassoStartSettings& settings = LassoStartSettings(),
                    bool* converged = nullptr);

}  // namespace pelivar

#endif
