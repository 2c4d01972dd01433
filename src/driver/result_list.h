#ifndef PELIVAR_DRIVER_RESULT_LIST_H
#define PELIVAR_DRIVER_RESULT_LIST_H

// The R side of the path driver: the result list built from the stored
// solutions, and the worker behind _pelivar_pelfit. Compiled only in the R
// build.

#include <RcppEigen.h>

#include "driver/linked_list.h"
#include "driver/pelfit.h"
#include "state/types.h"

namespace pelivar {

// The six-element named list "clusters", "R", "A", "lambdas", "losses",
// "cluster_counts" of the stored solutions; "clusters" is 1-based, and "R"
// and "A" pad every solution with zero rows to the cluster count of the first.
// Preconditions: list.count >= 1; cluster counts do not grow along the list;
// every node has the same number of variables.
Rcpp::List convert_to_RcppList(const LinkedList& list);

// Fits the penalty path (fit_path) and returns the result list with
// "loss_progression" appended: one loss record per path point, named "1",
// "2", ... in path order; `after_sweep` is handed to fit_path. Preconditions
// as for fit_path.
Rcpp::List pelfit(const MatrixXd& W_keys, const VectorXd& W_values, const MatrixXd& lasso_weights,
                  const MatrixXd& R, const VectorXd& A, const VectorXi& p, const VectorXi& u,
                  const MatrixXd& S, const VectorXd& lambdas, double lasso_lambda,
                  double lasso_eps, double fusion_threshold, double lambda_scale,
                  double lasso_scale, double gss_tol, double conv_tol, int max_iter,
                  bool store_all, bool use_mask, const MatrixXi& mask, int passthrough_int,
                  const SweepHook& after_sweep = SweepHook());

}  // namespace pelivar

#endif
