# The path fitted in pieces (one call of the native fit per penalty value,
# warm-started from the previous piece) against the whole path in one call.

# The whole path in one native call, from the fit's own inputs, in the units
# the fit works in (S divided by `scale`), converted back to those of the data.
one_call <- function(fit, lambdas) {
  P <- nrow(fit$clusters)
  s <- fit$settings
  scale <- s$scale
  Theta0 <- solve(fit$S) * scale
  R0 <- unname(Theta0)
  diag(R0) <- 0
  W <- unname(fit$weights)
  linked <- which(W != 0 & row(W) != col(W), arr.ind = TRUE)
  whole <- .pelfit(t(linked - 1) * 1, W[linked], unname(fit$lasso_weights), R0, diag(Theta0),
                   rep(1L, P), 0:(P - 1L), unname(fit$S) / scale, lambdas, s$lasso,
                   s$lasso_eps * scale, s$fusion_threshold * scale, 1 / scale, 1 / scale,
                   s$gss_tol, s$conv_tol, s$max_iter, TRUE, FALSE, matrix(1L, P, P), 0L)
  whole$R <- whole$R / scale
  whole$A <- whole$A / scale
  whole$losses <- whole$losses + P * log(scale)
  whole$loss_progression <- lapply(whole$loss_progression, function(l) l + P * log(scale))
  whole
}

expect_same_path <- function(pieces, whole) {
  expect_identical(pieces$n_clusters, whole$cluster_counts)
  expect_identical(unname(pieces$clusters), whole$clusters)
  expect_equal(pieces$lambda, whole$lambdas)
  # Pieces rebuild the cluster distances from scratch where one call updates
  # them incrementally, and sum merged weights in another order. The rounding
  # differences can tip a comparison of two nearly equal trial losses in the
  # golden-section search, which moves a step by a fraction of `gss_tol` of
  # its length: final losses agree closely, parameters to about 1e-7.
  expect_identical(unname(lengths(pieces$loss_progression)), unname(lengths(whole$loss_progression)))
  expect_equal(pieces$loss, whole$losses, tolerance = 1e-9)
  first_column <- cumsum(c(0L, whole$cluster_counts))
  for (j in seq_along(pieces$lambda)) {
    K <- whole$cluster_counts[j]
    expect_equal(pieces$R[[j]], whole$R[seq_len(K), first_column[j] + seq_len(K), drop = FALSE],
                 tolerance = 1e-5)
    expect_equal(pieces$A[[j]], whole$A[seq_len(K), j], tolerance = 1e-5)
  }
  # the first loss of each value is taken at the warm start, away from the
  # minimum, and so differs in first order with the parameters
  expect_equal(unname(pieces$loss_progression), unname(whole$loss_progression),
               tolerance = 1e-6)
}

test_that("pieces give the solutions of one call, fusions and lasso included", {
  blocks <- three_blocks(n = 400, seed = 3)
  for (lasso in c(0, 0.02)) {
    fit <- pelivar(blocks$x, lasso = lasso)
    expect_gt(length(unique(fit$n_clusters)), 3)
    expect_same_path(fit, one_call(fit, fit$lambda))
  }
})

test_that("a user-given path is fitted as one call would fit it", {
  blocks <- three_blocks(n = 400, seed = 4)
  lambdas <- c(0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 1)
  fit <- pelivar(blocks$x, lambda = lambdas, phi = 0.5, k = 3)
  expect_same_path(fit, one_call(fit, lambdas))
})

test_that("the progress bar changes nothing but the output", {
  blocks <- three_blocks(n = 200, seed = 5)
  quiet <- pelivar(blocks$x)
  output <- capture.output(shown <- pelivar(blocks$x, progress = TRUE))
  expect_match(paste(output, collapse = ""), "100%")
  shown$call <- quiet$call
  expect_identical(shown, quiet)
})
