# Thin wrappers of the registered native routines, one per routine, with the
# routine's own argument order. Indices are 0-based as the native library reads
# them (k_largest answers with 1-based positions); the user-facing functions
# translate.

.pelfit <- function(W_keys, W_values, lasso_weights, R, A, p, u, S, lambdas, lasso_lambda,
                    lasso_eps, fusion_threshold, lambda_scale, lasso_scale, gss_tol,
                    conv_tol, max_iter, store_all, use_mask, mask, passthrough_int) {
  .Call("_pelivar_pelfit", W_keys, W_values, lasso_weights, R, A, p, u, S, lambdas,
        lasso_lambda, lasso_eps, fusion_threshold, lambda_scale, lasso_scale, gss_tol,
        conv_tol, max_iter, store_all, use_mask, mask, passthrough_int, PACKAGE = "pelivar")
}

.count_clusters <- function(E, n) {
  .Call("_pelivar_count_clusters", E, n, PACKAGE = "pelivar")
}

.find_subgraphs <- function(E, n) {
  .Call("_pelivar_find_subgraphs", E, n, PACKAGE = "pelivar")
}

.find_mst <- function(X) {
  .Call("_pelivar_find_mst", X, PACKAGE = "pelivar")
}

.median_distance <- function(M) {
  .Call("_pelivar_median_distance", M, PACKAGE = "pelivar")
}

.k_largest <- function(x, k) {
  .Call("_pelivar_k_largest", x, k, PACKAGE = "pelivar")
}

.compute_Theta <- function(R, A, u) {
  .Call("_pelivar_compute_Theta", R, A, u, PACKAGE = "pelivar")
}

.update_inverse <- function(M, R_star, k) {
  .Call("_pelivar_update_inverse", M, R_star, k, PACKAGE = "pelivar")
}

.scaled_squared_norms <- function(M) {
  .Call("_pelivar_scaled_squared_norms", M, PACKAGE = "pelivar")
}

.squared_norms <- function(M) {
  .Call("_pelivar_squared_norms", M, PACKAGE = "pelivar")
}

.fit_path <- function(S, weight_keys, weight_values, lasso_weights, lasso, lasso_eps, R, A, u,
                      lambdas, settings, progress) {
  .Call("_pelivar_fit_path", S, weight_keys, weight_values, lasso_weights, lasso, lasso_eps, R,
        A, u, lambdas, settings, progress, PACKAGE = "pelivar")
}
