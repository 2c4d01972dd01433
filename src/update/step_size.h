#ifndef PELIVAR_UPDATE_STEP_SIZE_H
#define PELIVAR_UPDATE_STEP_SIZE_H

#include <utility>

#include "objective/loss.h"
#include "state/types.h"
#include "state/variables.h"
#include "update/line_loss.h"

namespace pelivar {

// Interval (lower, upper) of step lengths t for which cluster k moved by t * d
// keeps its Schur complement and A[k] - R[k, k] positive, with margins of
// 1e-12 taken off both ends (times the end's magnitude when that is below 1).
// d has K + 1 entries (layout of gradient).
std::pair<double, double> max_step_size(const Variables& state, const MatrixXd& R_star0_inv,
                                        const VectorXd& d, int k);

// The same interval from the coefficients a prepared line already holds (the
// same up to rounding, without its two products with R_star0_inv).
std::pair<double, double> max_step_size(const LineLoss& line);

// Golden-section search of loss_partial along d over [lower, upper]. Returns
// the step length, or 0 when the interval is empty or the chosen step does not
// lower the partial loss below its value at t = 0.
double step_size_gss(const Variables& state, const PartialLossConstants& constants,
                     const MatrixXd& R_star0_inv, const MatrixXd& S, const SparseMatrixXd& W,
                     const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                     double lasso_lambda, double lasso_eps, int k, double lower, double upper,
                     double gss_tol);

// The step length of a cluster update: the golden-section search of
// step_size_gss over [0, upper], and, when that refuses its step while its
// final bracket still starts at 0, the same search again inside that bracket
// (to gss_tol relative to its length), until a step lowers the partial loss
// or the bracket is shorter than 1e-14 * upper. Where step_size_gss accepts
// its step the trial points are the same; the partial loss is evaluated along
// the line by LineLoss, which agrees with loss_partial up to rounding.
double step_size_search(const Variables& state, const PartialLossConstants& constants,
                        const MatrixXd& R_star0_inv, const MatrixXd& S, const SparseMatrixXd& W,
                        const MatrixXd& lasso_weights, const VectorXd& d, double lambda,
                        double lasso_lambda, double lasso_eps, int k, double upper,
                        double gss_tol);

// The same with the partial loss along the line already prepared.
double step_size_search(const LineLoss& f, double upper, double gss_tol);

}  // namespace pelivar

#endif
