# refit(): the maximum-likelihood estimate under a solution's clusters,
# against an independent optimiser.

# The minimum of tr(S Theta) - log det Theta (+ the smoothed lasso, when
# `lasso` > 0) over the precision matrices with clusters `u`, by BFGS over
# their free values: the value between every two clusters and within every
# cluster of more than one variable, and the diagonal value of every cluster.
optim_clustered <- function(S, u, lasso = 0, lasso_weights = NULL, eps = 1) {
  u <- unname(u)
  S <- unname(S)
  K <- max(u)
  sizes <- tabulate(u, K)
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[pairs[, 1] != pairs[, 2] | sizes[pairs[, 1]] > 1, , drop = FALSE]
  m <- nrow(pairs)
  # Which entries of Theta each free value fills.
  fills <- c(lapply(seq_len(m), function(r) {
    a <- pairs[r, 1]
    b <- pairs[r, 2]
    M <- outer(u == a, u == b) | outer(u == b, u == a)
    diag(M) <- FALSE
    M
  }), lapply(seq_len(K), function(k) diag(u == k)))
  build <- function(v) Reduce(`+`, Map(`*`, v, fills))
  h <- function(x) ifelse(abs(x) <= eps, x^2 / (2 * eps) + eps / 2, abs(x))
  dh <- function(x) ifelse(abs(x) <= eps, x / eps, sign(x))
  L <- if (lasso > 0) lasso * lasso_weights else matrix(0, length(u), length(u))
  diag(L) <- 0
  loss <- function(v) {
    Theta <- build(v)
    C <- tryCatch(chol(Theta), error = function(e) NULL)
    if (is.null(C)) return(1e10)
    sum(S * Theta) - 2 * sum(log(diag(C))) + sum(L * h(Theta))
  }
  gradient <- function(v) {
    Theta <- build(v)
    G <- S - solve(Theta) + L * dh(Theta)
    vapply(fills, function(M) sum(G[M]), 0)
  }
  start <- c(rep(0, m), rep(1 / mean(diag(S)), K))
  result <- optim(start, loss, gradient, method = "BFGS",
                  control = list(reltol = 1e-16, maxit = 20000))
  build(result$par)
}

set.seed(3)
five <- matrix(rnorm(60 * 6), 60, 6) %*% chol(0.5 * diag(6) + 0.5)
colnames(five) <- paste0("x", 1:6)

test_that("refit is the maximum-likelihood estimate under the clusters of each solution", {
  cases <- list(
    list(name = "standardised", fit = pelivar(five)),
    list(name = "data units", fit = pelivar(five, standardize = FALSE)),
    list(name = "with a lasso", fit = pelivar(five, lasso = 0.05), lasso = TRUE))
  for (case in cases) {
    fit <- case$fit
    lasso <- isTRUE(case$lasso)
    for (K in unique(fit$n_clusters)) {
      u <- fit$clusters[, match(K, fit$n_clusters)]
      expected <- optim_clustered(fit$S, u, if (lasso) fit$settings$lasso else 0,
                                  fit$lasso_weights, fit$settings$lasso_eps)
      refitted <- refit(fit, n_clusters = K, lasso = lasso)
      info <- sprintf("%s, %d clusters", case$name, K)
      if (lasso) {
        # the values the lasso holds at zero are exact zeros, as in coef()
        zero <- abs(expected) <= fit$settings$lasso_eps
        expect_identical(unname(refitted == 0), zero, info = info)
        expected[zero] <- 0
      }
      expect_equal(unname(refitted), expected, tolerance = 1e-6, info = info)
      expect_identical(dimnames(refitted), list(colnames(five), colnames(five)))
    }
  }
})

test_that("without the lasso a refit of a lasso fit is the unpenalised estimate", {
  fit <- pelivar(five, lasso = 0.05)
  unpenalised <- pelivar(five)
  K <- fit$n_clusters[length(fit$lambda) %/% 2]
  u <- fit$clusters[, match(K, fit$n_clusters)]
  expect_equal(unname(refit(fit, n_clusters = K)), optim_clustered(fit$S, u), tolerance = 1e-6)
  # at lambda = 0 with every variable alone: the inverse of S
  expect_equal(unname(refit(unpenalised, index = 1)), unname(solve(unpenalised$S)),
               tolerance = 1e-8)
})

test_that("a refit that cannot be chosen or asked for is an error naming the argument", {
  fit <- pelivar(five, lambda = c(0, 0.1))
  expect_error(refit(fit), "choose a solution with `index` (1 to 2) or `n_clusters`", fixed = TRUE)
  expect_error(refit(fit, index = 1, lasso = NA), "`lasso` must be TRUE or FALSE", fixed = TRUE)
  expect_error(refit(fit, index = 1, units = "raw"), "should be one of")
})

test_that("a grouping of the user's own is refitted and scored like a solution of the path", {
  fit <- pelivar(five)
  lasso_fit <- pelivar(five, lasso = 0.05)
  # A grouping that is not on the path, against the independent optimiser,
  # in labels of any kind: numbers, strings, a factor, named in another order.
  u <- c(1, 1, 2, 2, 2, 3)
  labels <- list(numbers = c(7, 7, 3, 3, 3, 9), strings = c("a", "a", "b", "b", "b", "c"),
                 factor = factor(c("p", "p", "q", "q", "q", "r")),
                 named = setNames(u, colnames(five))[c(6, 2, 4, 1, 3, 5)])
  for (name in names(labels)) {
    expect_equal(unname(refit(fit, membership = labels[[name]])), optim_clustered(fit$S, u),
                 tolerance = 1e-6, info = name)
  }
  expected <- optim_clustered(lasso_fit$S, u, lasso_fit$settings$lasso, lasso_fit$lasso_weights,
                              lasso_fit$settings$lasso_eps)
  expected[abs(expected) <= lasso_fit$settings$lasso_eps] <- 0
  expect_equal(unname(refit(lasso_fit, membership = u, lasso = TRUE)), expected, tolerance = 1e-6)
  # A solution's own clusters give that solution's refit and likelihood.
  j <- 3
  mine <- fit$clusters[, j]
  expect_equal(refit(fit, membership = mine), refit(fit, index = j), tolerance = 1e-12)
  expect_equal(logLik(fit, membership = letters[mine]), logLik(fit, index = j), tolerance = 1e-12)
  expect_equal(logLik(lasso_fit, membership = lasso_fit$clusters[, 2]),
               logLik(lasso_fit, index = 2), tolerance = 1e-8)
  # df counts the grouping's free values: 3 diagonal, 3 between, 2 within
  expect_identical(attr(logLik(fit, membership = u), "df"), 8L)
})

test_that("a grouping that does not fit the variables is an error that says why", {
  fit <- pelivar(five, lambda = c(0, 0.1))
  cases <- list(
    list(quote(refit(fit, membership = 1:5)), "`membership` has 5 labels; expected 6"),
    list(quote(refit(fit, membership = c(1, 1, 2, NA, 2, 3))), "missing label (variable x4)"),
    list(quote(refit(fit, membership = setNames(1:6, paste0("y", 1:6)))),
         "must be the variables' names, each once; missing: x1"),
    list(quote(refit(fit, membership = list(1, 2, 3, 4, 5, 6))), "must be a vector of cluster labels"),
    list(quote(refit(fit, index = 1, membership = 1:6)), "give either `membership` or a solution"),
    list(quote(logLik(fit, membership = 1:6, estimate = "penalized")),
         "has no penalised estimate"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
