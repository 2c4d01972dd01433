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

test_that("the group moves' gradient and Hessian are those of the native loss", {
  # Clusters of several sizes (mtcars after its first fusions): the loss at
  # moved states, evaluated by the native fit, against the model by central
  # differences, along every coordinate for the gradient and along random
  # directions (and pairs of them) for the Hessian. The directions are scaled
  # to unit curvature: the loss's third derivative is large next to the
  # boundary of the positive definite matrices.
  fit <- pelivar(mtcars)
  j <- which(fit$n_clusters == 8)[1]
  view <- native_view(fit, j)
  state <- view$state
  expect_gt(max(tabulate(state$u)), 1)
  view$setup$cache <- new.env(parent = emptyenv())
  loss <- function(s) .fit_piece(view$setup, s, view$lambda, 0L)[[1]]$loss
  g <- .cluster_groups(view$setup, state, 3L)
  expect_identical(sort(unique(g)), 1:3)
  # A state gone wrong (an overflowing mixed start, say) gets no groups.
  broken <- state
  broken$R[1, 2] <- broken$R[2, 1] <- Inf
  expect_null(.cluster_groups(view$setup, broken, 3L))
  model <- .group_model(view$setup, state, view$lambda, g)
  m <- length(model$gradient)
  at <- function(delta) loss(.moved_by_groups(state, g, delta, model$upper))
  h <- 1e-6
  numeric_gradient <- vapply(seq_len(m), function(i) {
    e <- replace(numeric(m), i, h)
    (at(e) - at(-e)) / (2 * h)
  }, 0)
  expect_equal(model$gradient, numeric_gradient, tolerance = 1e-4)
  # The within value of a group of one variable moves nothing.
  expect_true(any(!model$free))
  expect_equal(numeric_gradient[!model$free], rep(0, sum(!model$free)), tolerance = 1e-9)
  set.seed(3)
  h <- 1e-3
  center <- loss(state)
  unit <- function(v) v / sqrt(sum(v * (model$H %*% v)))
  for (r in 1:4) {
    v <- unit(rnorm(m) * model$free)
    w <- unit(rnorm(m) * model$free)
    curvature <- (at(h * v) - 2 * center + at(-h * v)) / h^2
    expect_equal(curvature, 1, tolerance = 1e-4)
    mixed <- (at(h * (v + w)) - at(h * (v - w)) - at(h * (w - v)) + at(-h * (v + w))) / (4 * h^2)
    expect_equal(sum(v * (model$H %*% w)), mixed, tolerance = 1e-3)
  }
})

test_that("group moves take a block of near-identical variables to its solution in fewer sweeps", {
  # Sixty variables in five blocks whose rows are nearly identical: below
  # their fusions the sweeps move each block only slowly as a whole, and a
  # sweep can lower the loss by less than conv_tol far from the solution.
  # The path with group moves against the same path without them: fewer
  # sweeps, and solutions that agree with a far tighter fit (plain native
  # sweeps from the solution, to 1e-13). Without the moves the same solutions
  # are up to 7e-7 (relative) above the tighter fit's loss, and their
  # estimates up to 2.6e-3 away from it.
  skip_under_memcheck()
  set.seed(60)
  block <- rep(1:5, length.out = 60)
  Theta <- ifelse(outer(block, block, "=="), 0.3, 0.05)
  diag(Theta) <- 2
  x <- matrix(rnorm(300 * 60), 300) %*% chol(solve(Theta))
  with_moves <- pelivar(x)
  # The fit with one of the package's functions replaced.
  replacing <- function(name, replacement) {
    namespace <- asNamespace("pelivar")
    original <- get(name, namespace)
    unlockBinding(name, namespace)
    on.exit({
      assign(name, original, namespace)
      lockBinding(name, namespace)
    })
    assign(name, replacement, namespace)
    pelivar(x)
  }
  without <- replacing(".group_moves_pay", function(...) FALSE)
  # States that get no groups (see above) are fitted by the sweeps alone.
  no_groups <- replacing(".cluster_groups", function(...) NULL)
  expect_true(all(no_groups$converged))
  expect_identical(no_groups$sweeps, without$sweeps)
  expect_true(all(with_moves$converged))
  # Group moves are taken from 60 clusters on: the fits before the first
  # fusion.
  before_fusions <- function(fit) sum(fit$sweeps[fit$n_clusters == 60])
  expect_lt(before_fusions(with_moves), 0.75 * before_fusions(without))
  for (j in which(with_moves$n_clusters == 60 & with_moves$lambda > 0)) {
    tight <- further_call(with_moves, j, max_iter = 5000L, conv_tol = 1e-13)
    expect_identical(tight$K, 60L)
    reported <- with_moves$loss[j] - 60 * log(with_moves$settings$scale)
    expect_equal(reported, tight$loss, tolerance = 1e-7)
    scale <- with_moves$settings$scale
    Theta_tight <- .compute_Theta(tight$R, tight$A, tight$u - 1L) / scale
    expect_lt(max(abs(coef(with_moves, index = j) - Theta_tight)), 5e-4)
  }
})
