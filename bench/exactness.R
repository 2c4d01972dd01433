# Benchmark: is every solution of the default path the minimiser of its own
# objective? Not a test; run by hand with the package installed:
#   R_LIBS=.rlib Rscript bench/exactness.R [data set ...]
# For R's data sets and two simulated designs (P <= 24), fits the default path
# and minimises the variable-level objective at each of its penalty values
# with the independent minimiser of the test suite (no clusters, no native
# code: tests/testthat/helper-oracle.R). Prints, per data set, the counts on
# the path, the largest relative gap (loss - minimum) / |minimum| over its
# solutions, the number of solutions whose clusters differ from the
# minimiser's, the solutions at which the oracle failed, and, where the path
# skips counts, the minimiser's count a
# relative 0.5% below each skip (the path's count before it when the skip is
# the minimiser's own). Runs against whichever version of pelivar R_LIBS
# holds (older versions have no certificate: its column is then NA).
suppressPackageStartupMessages(library(pelivar))
bench_dir <- normalizePath(dirname(sub("^--file=", "",
                                       grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
tests <- file.path(dirname(bench_dir), "tests", "testthat")
source(file.path(tests, "helper-pelivar.R"))
source(file.path(tests, "helper-oracle.R"))

linked_distances <- function(Theta, W) {
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  apply(pairs, 1, function(ab) sqrt(row_distance2(Theta, ab[1], ab[2])))
}
oracle_clusters <- function(Theta, W, tol = 1e-7) {
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  adjacency <- matrix(0, ncol(W), ncol(W))
  adjacency[pairs[linked_distances(Theta, W) < tol, , drop = FALSE]] <- 1
  as.integer(component_count(adjacency + t(adjacency)))
}

simulated <- local({
  set.seed(1)
  P <- 20
  block <- rep(1:4, each = 5)
  Theta <- outer(block, block, function(a, b) ifelse(a == b, 0.3, 0.05))
  diag(Theta) <- 2
  blocks <- matrix(rnorm(100 * P), 100, P) %*% chol(solve(Theta))
  # five factors with unequal loadings, four variables each
  factor <- rep(1:5, each = 4)
  loadings <- runif(P, 0.4, 0.9)
  f <- matrix(rnorm(200 * 5), 200, 5)
  factors <- f[, factor] * rep(loadings, each = 200) +
    matrix(rnorm(200 * P), 200, P) * rep(sqrt(1 - loadings^2), each = 200)
  list(`blocks (P = 20, n = 5P)` = blocks, `five factors (P = 20, n = 10P)` = factors)
})

data_sets <- c(list(swiss = swiss, mtcars = mtcars, LifeCycleSavings = LifeCycleSavings,
                    state.x77 = state.x77, attitude = attitude, USJudgeRatings = USJudgeRatings,
                    longley = longley, ability.cov = ability.cov, Harman74.cor = Harman74.cor),
               simulated)

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen)) data_sets <- data_sets[chosen]

# The oracle's Newton steps can fail where the penalty is extreme (a link of
# weight 1e-5 beside links near 1, at a penalty of 1e4 or more): tried from
# the inverse of S, then from the path's own estimate; NULL when both fail,
# counted in the table rather than stopping the run.
oracle_or_null <- function(S, W, lambda, estimate) {
  for (start in list(solve(S), estimate)) {
    oracle <- tryCatch(oracle_minimum(S, W, lambda, start = start), error = function(e) NULL)
    if (!is.null(oracle)) return(oracle)
  }
  NULL
}

rows <- list()
for (name in names(data_sets)) {
  fit <- suppressWarnings(pelivar(data_sets[[name]]))
  worst <- 0
  mismatched <- 0L
  failed <- 0L
  for (j in seq_along(fit$lambda)) {
    oracle <- oracle_or_null(fit$S, fit$weights, fit$lambda[j], coef(fit, index = j))
    if (is.null(oracle)) {
      failed <- failed + 1L
      next
    }
    value <- oracle_objective(coef(fit, index = j), fit$S, fit$weights, fit$lambda[j])
    worst <- max(worst, (value - oracle$value) / abs(oracle$value))
    if (oracle_clusters(oracle$Theta, fit$weights) != fit$n_clusters[j]) {
      mismatched <- mismatched + 1L
    }
  }
  skips <- which(-diff(fit$n_clusters) > 1) + 1L
  below <- vapply(skips, function(j) {
    oracle <- oracle_or_null(fit$S, fit$weights, fit$lambda[j] / 1.005, coef(fit, index = j - 1L))
    sprintf("%d->%d: %s", fit$n_clusters[j - 1L], fit$n_clusters[j],
            if (is.null(oracle)) "oracle failed" else oracle_clusters(oracle$Theta, fit$weights))
  }, "")
  rows[[name]] <- data.frame(
    data = name, P = ncol(fit$S), counts = paste(fit$n_clusters, collapse = ","),
    largest_relative_gap = signif(max(worst, 0), 2),
    certificate = if (is.null(fit$relative_gap)) NA else signif(max(fit$relative_gap), 2),
    wrong_clusters = mismatched, oracle_failed = failed,
    minimiser_below_skips = paste(below, collapse = "; "))
  print(rows[[name]], row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
