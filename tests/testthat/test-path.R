# The path as R fits it over calls of the native fit: every solution
# converged at its own lambda, whatever the data bring.

# The native fit's view of solution j of a fit: its state in the units of the
# native fit, and the settings the fit used.
native_view <- function(fit, j) {
  s <- fit$settings
  scale <- s$scale
  setup <- list(S = unname(fit$S) / scale, scale = scale, weights = fit$weights,
                lasso_weights = fit$lasso_weights, lasso = s$lasso,
                lasso_eps = s$lasso_eps * scale, fusion_threshold = s$fusion_threshold * scale,
                gss_tol = s$gss_tol, conv_tol = s$conv_tol, max_iter = s$max_iter)
  state <- list(R = fit$R[[j]] * scale, A = fit$A[[j]] * scale, u = fit$clusters[, j],
                K = fit$n_clusters[j])
  list(setup = setup, state = state, lambda = fit$lambda[j])
}

# One more native call at the lambda of solution j, from that solution, with
# the fit's own settings: the sweep test of a converged solution.
further_call <- function(fit, j, max_iter = 1L, conv_tol = fit$settings$conv_tol) {
  view <- native_view(fit, j)
  view$setup$conv_tol <- conv_tol
  .fit_piece(view$setup, view$state, view$lambda, max_iter)[[1]]
}

# The minimum over a one-cluster Theta = a (I - J/P) + b J/P of
# tr(S Theta) - log det Theta: a = (P - 1) / (tr S - s), b = 1 / s with
# s = sum(S) / P.
one_cluster_loss <- function(S) {
  P <- ncol(S)
  s <- sum(S) / P
  a <- (P - 1) / (sum(diag(S)) - s)
  b <- 1 / s
  Theta <- a * (diag(P) - 1 / P) + b / P
  sum(S * Theta) - as.numeric(determinant(Theta)$modulus)
}

set.seed(2)
duplicated_column <- local({
  m <- matrix(rnorm(200), 50, 4)
  cbind(m, m[, 1])
})
two_blocks <- local({
  set.seed(1)
  Sigma <- kronecker(diag(2), matrix(0.6, 4, 4)) + diag(0.4, 8)
  matrix(rnorm(200 * 8), 200, 8) %*% chol(Sigma)
})

# Data as users bring it: mixed units, variances 1e10 apart (state.x77 in its
# own units), a duplicated column, penalties far beyond the last fusion.
# Variances that far apart make the estimate badly conditioned in the data's
# units and the sweeps slow, hence the larger budget for state.x77.
cases <- list(
  list(name = "mtcars", x = mtcars, standardize = TRUE),
  list(name = "mtcars, data units", x = mtcars, standardize = FALSE),
  list(name = "LifeCycleSavings", x = LifeCycleSavings, standardize = TRUE),
  list(name = "LifeCycleSavings, data units", x = LifeCycleSavings, standardize = FALSE),
  list(name = "state.x77", x = state.x77, standardize = TRUE),
  list(name = "state.x77, data units", x = state.x77, standardize = FALSE, max_iter = 5000,
       slow = TRUE),
  list(name = "duplicated column", x = duplicated_column, standardize = TRUE),
  list(name = "duplicated column, data units", x = duplicated_column, standardize = FALSE),
  list(name = "two blocks, lambda up to 1e8", x = two_blocks, standardize = TRUE,
       lambda = c(0, 100, 1e4, 1e6, 1e8)),
  list(name = "two blocks at 1e6, data units", x = two_blocks, standardize = FALSE,
       lambda = c(0, 1e6))
)

# Thousands of sweeps: under memcheck the other cases cover the same code.
if (under_memcheck()) cases <- Filter(function(case) !isTRUE(case$slow), cases)
fits <- lapply(cases, function(case) {
  suppressWarnings(pelivar(case$x, lambda = case$lambda, standardize = case$standardize,
                           max_iter = if (is.null(case$max_iter)) 1000 else case$max_iter))
})

test_that("every solution is finite, positive definite and converged at its own lambda", {
  for (i in seq_along(cases)) {
    fit <- fits[[i]]
    info <- cases[[i]]$name
    expect_true(all(is.finite(fit$loss)), info = info)
    expect_true(all(fit$converged), info = info)
    for (j in seq_along(fit$lambda)) {
      values <- eigen(coef(fit, index = j), symmetric = TRUE, only.values = TRUE)$values
      expect_gt(min(values), 0)
      further <- further_call(fit, j)
      record <- further$loss_progression
      expect_identical(further$K, fit$n_clusters[j], info = info)
      # The fit's last sweep lowered the loss by at most conv_tol; the next one
      # need not lower it by less (where sweeps crawl their decreases are not
      # monotone: state.x77 in its units has one 2.6% above the last), but a
      # solution short of convergence would show decreases far larger.
      expect_lte((record[1] - record[2]) / abs(record[1]), 2 * fit$settings$conv_tol)
    }
  }
})

test_that("the path ends in one cluster at the closed-form minimum of the one-cluster loss", {
  for (i in seq_along(cases)) {
    fit <- fits[[i]]
    N <- length(fit$lambda)
    expect_identical(fit$n_clusters[N], 1L, info = cases[[i]]$name)
    expect_equal(fit$loss[N], one_cluster_loss(fit$S), tolerance = 1e-6,
                 info = cases[[i]]$name)
  }
})

test_that("a converged solution agrees with a far tighter fit at the same lambda", {
  # The same clusters fitted on with a tolerance of 1e-13. A sweep that lowers
  # the loss by conv_tol leaves about conv_tol / (1 - rate) to go, rate the
  # sweeps' linear rate of convergence: about 1 - 2.5e-4 in the badly
  # conditioned data units of state.x77 (up to 5e-4 relative to go; the exact
  # figure moves with the rounding of the iterates), far from 1 on the
  # correlation scale.
  skip_under_memcheck()
  for (i in c(1, 3, 6, 7)) {
    fit <- fits[[i]]
    tolerance <- if (cases[[i]]$standardize) 1e-6 else 1e-3
    for (j in unique(round(seq(1, length(fit$lambda), length.out = 4)))) {
      tight <- further_call(fit, j, max_iter = 20000L, conv_tol = 1e-13)
      reported <- fit$loss[j] - length(tight$u) * log(fit$settings$scale)
      expect_identical(tight$K, fit$n_clusters[j])
      expect_equal(reported, tight$loss, tolerance = tolerance, info = cases[[i]]$name)
    }
  }
})

test_that("a fit that runs out of sweeps says so, by lambda, and keeps its estimate", {
  expect_warning(
    short <- pelivar(LifeCycleSavings, standardize = FALSE, max_iter = 2),
    "did not converge within `max_iter` = 2 sweeps at [0-9]+ of [0-9]+ penalty values \\(lambda = ")
  expect_false(all(short$converged))
  expect_true(all(is.finite(short$loss)))
  expect_true(all(short$sweeps <= 2))
  printed <- paste(capture.output(print(short)), collapse = "\n")
  expect_match(printed, "converged")
  expect_match(printed, "solutions did not converge")
  expect_identical(summary(short)$path$converged, short$converged)
})

test_that("the progress bar changes nothing but the output", {
  blocks <- three_blocks(n = 200, seed = 5)
  quiet <- pelivar(blocks$x)
  output <- capture.output(shown <- pelivar(blocks$x, progress = TRUE))
  expect_match(paste(output, collapse = ""), "100%")
  shown$call <- quiet$call
  expect_identical(shown, quiet)
})
