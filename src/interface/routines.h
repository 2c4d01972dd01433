#ifndef PELIVAR_INTERFACE_ROUTINES_H
#define PELIVAR_INTERFACE_ROUTINES_H

// The .Call entry points of the package, registered by R_init_pelivar. Each
// converts its arguments with Rcpp, validates what the worker's memory safety
// depends on, calls the worker and wraps the result; any exception becomes an
// R error condition.

#include <Rinternals.h>

extern "C" {
SEXP _pelivar_pelfit(SEXP W_keys, SEXP W_values, SEXP lasso_weights, SEXP R, SEXP A, SEXP p,
                     SEXP u, SEXP S, SEXP lambdas, SEXP lasso_lambda, SEXP lasso_eps,
                     SEXP fusion_threshold, SEXP lambda_scale, SEXP lasso_scale, SEXP gss_tol,
                     SEXP conv_tol, SEXP max_iter, SEXP store_all, SEXP use_mask, SEXP mask,
                     SEXP passthrough_int);
SEXP _pelivar_count_clusters(SEXP E, SEXP n);
SEXP _pelivar_find_subgraphs(SEXP E, SEXP n);
SEXP _pelivar_find_mst(SEXP X);
SEXP _pelivar_median_distance(SEXP M);
SEXP _pelivar_k_largest(SEXP x, SEXP k);
SEXP _pelivar_compute_Theta(SEXP R, SEXP A, SEXP u);
SEXP _pelivar_update_inverse(SEXP M, SEXP R_star, SEXP k);
SEXP _pelivar_scaled_squared_norms(SEXP M);
SEXP _pelivar_squared_norms(SEXP M);
SEXP _pelivar_fit_path(SEXP S, SEXP weight_keys, SEXP weight_values, SEXP lasso_weights,
                       SEXP lasso, SEXP lasso_eps, SEXP R, SEXP A, SEXP u, SEXP lambdas,
                       SEXP settings, SEXP progress);
}

#endif
