# The path as users get it: every solution the minimiser of its own objective
# (checked against an independent minimiser, helper-oracle.R), certified,
# and finite, positive definite and converged whatever the data bring.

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

# Distances between the rows of Theta of linked variables (diagonals compared,
# the entries between the two left out), for the oracle's clusters.
linked_distances <- function(Theta, W) {
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  apply(pairs, 1, function(ab) sqrt(row_distance2(Theta, ab[1], ab[2])))
}

# The oracle's clusters: variables joined by links at distance below `tol`.
oracle_clusters <- function(Theta, W, tol = 1e-7) {
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  d <- linked_distances(Theta, W)
  adjacency <- matrix(0, ncol(W), ncol(W))
  adjacency[pairs[d < tol, , drop = FALSE]] <- 1
  as.integer(component_count(adjacency + t(adjacency)))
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
# own units), a duplicated column, penalties far beyond the last fusion, a
# variable linked to the others only by weights near 1e-5 (CONT in
# USJudgeRatings, nearly uncorrelated with the rest: its cluster forms at a
# penalty near 5e4, held by multipliers spanning five orders of magnitude),
# and longley, where a solution converged to the tolerance among its
# clusters can have a certificate just above it (its fit is then converged
# tighter and certified again).
cases <- list(
  list(name = "longley", x = longley, standardize = TRUE),
  list(name = "USJudgeRatings", x = USJudgeRatings, standardize = TRUE),
  list(name = "mtcars", x = mtcars, standardize = TRUE),
  list(name = "mtcars, data units", x = mtcars, standardize = FALSE),
  list(name = "LifeCycleSavings, data units", x = LifeCycleSavings, standardize = FALSE),
  list(name = "state.x77", x = state.x77, standardize = TRUE),
  list(name = "state.x77, data units", x = state.x77, standardize = FALSE, slow = TRUE),
  list(name = "duplicated column", x = duplicated_column, standardize = TRUE),
  list(name = "duplicated column, data units", x = duplicated_column, standardize = FALSE),
  list(name = "two blocks, lambda up to 1e8", x = two_blocks, standardize = TRUE,
       lambda = c(0, 100, 1e4, 1e6, 1e8)),
  list(name = "two blocks at 1e6, data units", x = two_blocks, standardize = FALSE,
       lambda = c(0, 1e6))
)
if (under_memcheck()) cases <- Filter(function(case) !isTRUE(case$slow), cases)
fits <- lapply(cases, function(case) {
  suppressWarnings(pelivar(case$x, lambda = case$lambda, standardize = case$standardize))
})

test_that("every solution is finite, positive definite, converged and certified", {
  for (i in seq_along(cases)) {
    fit <- fits[[i]]
    info <- cases[[i]]$name
    expect_true(all(is.finite(fit$loss)), info = info)
    expect_true(all(fit$converged), info = info)
    expect_true(all(fit$relative_gap <= fit$settings$gap_tol), info = info)
    for (j in seq_along(fit$lambda)) {
      values <- eigen(coef(fit, index = j), symmetric = TRUE, only.values = TRUE)$values
      expect_gt(min(values), 0)
    }
    N <- length(fit$lambda)
    expect_identical(fit$n_clusters[N], 1L, info = info)
    expect_equal(fit$loss[N], one_cluster_loss(fit$S), tolerance = 1e-6, info = info)
  }
})

# R's data sets with a handful of variables, where the oracle is quick: at
# every solution of the default path the loss is within 1e-6 (relative) of the
# oracle's minimum at its lambda, the certificate bounds the distance, and the
# clusters are the oracle's (its linked rows coincide exactly where the
# solution's clusters join them). Cascades (counts the path skips) are those
# of the minimiser: a relative 5 * fusion_precision below a solution the
# oracle still has the clusters before.
oracle_sets <- list(swiss = swiss, LifeCycleSavings = LifeCycleSavings,
                    ability = ability.cov, state = state.x77, attitude = attitude)

test_that("every solution is the oracle's minimiser, with its clusters, and certified so", {
  skip_under_memcheck()
  for (name in names(oracle_sets)) {
    fit <- pelivar(oracle_sets[[name]])
    s <- fit$settings
    for (j in seq_along(fit$lambda)) {
      lambda <- fit$lambda[j]
      Theta <- coef(fit, index = j)
      oracle <- oracle_minimum(fit$S, fit$weights, lambda)
      value <- oracle_objective(Theta, fit$S, fit$weights, lambda)
      info <- sprintf("%s, solution %d (lambda %.4g, %d clusters)", name, j, lambda,
                      fit$n_clusters[j])
      expect_equal(value, fit$loss[j], tolerance = 1e-10, info = info)
      expect_lt((value - oracle$value) / abs(oracle$value), 1e-6)
      # The certificate bounds the distance to the minimum.
      expect_lte(value - oracle$value, fit$gap[j] + oracle$bound + 1e-9)
      expect_identical(oracle_clusters(oracle$Theta, fit$weights), fit$n_clusters[j],
                       info = info)
      if (j > 1 && fit$n_clusters[j - 1] - fit$n_clusters[j] > 1) {
        below <- oracle_minimum(fit$S, fit$weights, lambda / (1 + 5 * s$fusion_precision))
        expect_identical(oracle_clusters(below$Theta, fit$weights), fit$n_clusters[j - 1],
                         info = paste(info, "(below the cascade)"))
      }
    }
  }
})

test_that("given penalties find the solutions of the automatic path", {
  fit <- pelivar(swiss)
  given <- pelivar(swiss, lambda = fit$lambda)
  expect_identical(given$n_clusters, fit$n_clusters)
  expect_equal(given$loss, fit$loss, tolerance = 1e-6)
  # One value far beyond the first fusions, straight from lambda = 0.
  far <- pelivar(swiss, lambda = c(0, fit$lambda[3] * 1.01))
  expect_identical(far$n_clusters[2], fit$n_clusters[3])
  expect_lte(far$relative_gap[2], far$settings$gap_tol)
})

test_that("a fit that runs out of sweeps says so, by lambda, and keeps its estimate", {
  warnings <- character()
  short <- withCallingHandlers(pelivar(mtcars, standardize = FALSE, max_iter = 3),
                               warning = function(w) {
                                 warnings <<- c(warnings, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
  expect_match(warnings, paste0("did not converge within `max_iter` = 3 sweeps at [0-9]+ of [0-9]+",
                                " penalty values \\(lambda = |whose fits did not converge"),
               all = TRUE)
  expect_length(warnings, 2)
  expect_false(all(short$converged))
  expect_true(all(is.finite(short$loss)))
  printed <- paste(capture.output(print(short)), collapse = "\n")
  expect_match(printed, "solutions did not converge")
  expect_identical(summary(short)$path$converged, short$converged)
})

test_that("the certificate is shown, and a tolerance it cannot meet draws a warning", {
  fit <- pelivar(swiss)
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "Certified: every solution's loss is within")
  expect_match(paste(capture.output(print(summary(fit))), collapse = "\n"), "relative_gap")
  expect_warning(strict <- pelivar(swiss, control = pelivar_control(gap_tol = 1e-30)),
                 "the certificate of [0-9]+ of [0-9]+ solutions")
  expect_match(paste(capture.output(print(strict)), collapse = "\n"), "Not certified")
  # a bound that could not be computed certifies nothing, and is named so
  unknown <- list(solutions = list(
    list(lambda = 0, K = 3, converged = TRUE, breakdown = FALSE, relative_gap = 1e-9),
    list(lambda = 2, K = 2, converged = TRUE, breakdown = FALSE, relative_gap = NaN)))
  expect_warning(pelivar:::.warn_path(unknown, 1000, 1e-7),
                 "certificate of 1 of 2 solutions \\(lambda = 2\\).*largest bound none computed")
  expect_error(pelivar(swiss, control = list(gap_tol = 1)), "pelivar_control")
  expect_error(pelivar_control(gap_tol = "a"), "`gap_tol` must be a single finite number")
  expect_error(pelivar(swiss, control = pelivar_control(fusion_precision = 2)),
               "fusion_precision")
})

test_that("one thread or two give the same path, to the last bit", {
  blocks <- three_blocks(n = 200, seed = 5)
  two <- pelivar(blocks$x)
  one <- pelivar(blocks$x, control = pelivar_control(threads = 1))
  expect_identical(one$settings$threads, 1L)
  expect_identical(two$settings$threads, 2L)
  one$call <- two$call
  one$settings$threads <- two$settings$threads
  expect_identical(one, two)
  expect_error(pelivar(swiss, control = pelivar_control(threads = 0)), "`threads`")
})

test_that("the progress bar changes nothing but the output", {
  blocks <- three_blocks(n = 200, seed = 5)
  quiet <- pelivar(blocks$x)
  output <- capture.output(shown <- pelivar(blocks$x, progress = TRUE))
  expect_match(paste(output, collapse = ""), "100%")
  shown$call <- quiet$call
  expect_identical(shown, quiet)
})
