# _pelivar_pelfit: the penalty-path fit, its result list and the checks of its
# call frame.

# A call with every argument named; `...` overrides any of them.
fit_path <- function(S, R, A, p, u, keys = matrix(numeric(0), 2, 0),
                     values = rep(1, ncol(keys)), lasso_weights = matrix(0, ncol(R), ncol(R)),
                     lambdas = 0, lasso_lambda = 0, lasso_eps = 0.01, fusion_threshold = 1e-3,
                     lambda_scale = 1, lasso_scale = 1, gss_tol = 1e-8, conv_tol = 1e-10,
                     max_iter = 200L, store_all = FALSE, use_mask = FALSE,
                     mask = matrix(1L, ncol(R), ncol(R)), passthrough_int = 0L) {
  .pelfit(keys, values, lasso_weights, R, A, p, u, S, lambdas, lasso_lambda, lasso_eps,
          fusion_threshold, lambda_scale, lasso_scale, gss_tol, conv_tol, max_iter, store_all,
          use_mask, mask, passthrough_int)
}

# Both orders of every listed pair (0-based), as the weights expect.
symmetric_keys <- function(pairs) cbind(pairs, pairs[2:1, , drop = FALSE])

random_covariance <- function(P, seed) {
  set.seed(seed)
  X <- matrix(rnorm(4 * P * P), 4 * P, P)
  crossprod(X) / nrow(X) + diag(0.1, P)
}

# Solution j of a result list, unpadded, with 0-based clusters.
solution <- function(result, j) {
  K <- result$cluster_counts[j]
  first <- sum(result$cluster_counts[seq_len(j - 1)])
  list(R = result$R[seq_len(K), first + seq_len(K), drop = FALSE],
       A = result$A[seq_len(K), j], u = result$clusters[, j] - 1L, K = K)
}

expand <- function(R, A, u) {
  Theta <- R[u + 1, u + 1, drop = FALSE]
  diag(Theta) <- A[u + 1]
  Theta
}

smoothed_abs <- function(x, eps) ifelse(abs(x) <= eps, x^2 / (2 * eps) + eps / 2, abs(x))

# The penalised loss of a solution evaluated on the full P x P matrix. After
# fusions, the weights and lasso weights of a cluster pair are the sums over the
# starting clusters that merged into them.
direct_loss <- function(sol, S, u0, keys, values, lasso_weights, lambda, lasso_lambda,
                        lasso_eps) {
  Theta <- expand(sol$R, sol$A, sol$u)
  log_det <- determinant(Theta, logarithm = TRUE)
  stopifnot(log_det$sign > 0)
  loss <- sum(S * Theta) - as.numeric(log_det$modulus)
  merged <- integer(length(unique(u0)))
  merged[u0 + 1] <- sol$u
  member <- match(seq_len(sol$K) - 1L, sol$u)
  if (lambda > 0) {
    for (i in seq_len(ncol(keys))) {
      k <- merged[keys[1, i] + 1]
      l <- merged[keys[2, i] + 1]
      if (k >= l) next  # each unordered pair once, the merged pairs not at all
      x <- member[k + 1]
      y <- member[l + 1]
      d2 <- (Theta[x, x] - Theta[y, y])^2 + sum((Theta[-c(x, y), x] - Theta[-c(x, y), y])^2)
      loss <- loss + lambda * values[i] * sqrt(d2)
    }
  }
  if (lasso_lambda > 0) {
    loss <- loss + lasso_lambda * sum(lasso_weights * smoothed_abs(sol$R[merged + 1, merged + 1], lasso_eps))
  }
  loss
}

# A sweep only takes steps that lower the loss.
expect_records_non_increasing <- function(result) {
  for (record in result$loss_progression) {
    rises <- diff(record) - 1e-12 * abs(record[-length(record)])
    expect_true(all(rises <= 0), info = paste(format(record, digits = 17), collapse = " "))
  }
}

# Five clusters over seven variables, and data from a precision matrix in
# which clusters 0 and 1, and clusters 2 and 3, are one cluster each. The lasso
# weights count the variable pairs of every cluster pair, so the penalised loss
# depends on Theta alone and its minimum keeps that structure: at lambda 0 the
# fit makes 0 and 1, and 2 and 3, coincide; the first positive penalty fuses
# them (K = 3) along the links 0-1 and 2-3, and a large one pulls the merged
# 2-3 onto 4 along the link 3-4 (K = 2). Nothing links 0-1 to the rest.
five_clusters <- local({
  p <- c(2L, 1L, 1L, 2L, 1L)
  u <- c(3L, 0L, 2L, 4L, 0L, 1L, 3L)
  R_true <- matrix(c(0.3, 0.1, 0.05,
                     0.1, 0.4, -0.1,
                     0.05, -0.1, 0.2), 3, 3)
  Theta_true <- expand(R_true, c(2, 2.5, 3), c(0L, 0L, 1L, 1L, 2L)[u + 1])
  list(p = p, u = u, R = matrix(0.1, 5, 5), A = c(1, 1, 1, 1, 1.5),
       keys = symmetric_keys(matrix(c(0, 1, 2, 3, 3, 4), 2)), values = rep(c(1, 0.5, 2), 2),
       lasso_weights = outer(p, p) - diag(p), lambdas = c(0, 1e-6, 10), S = solve(Theta_true))
})

fit_five <- function(...) {
  with(five_clusters, fit_path(S, R, A, p, u, keys = keys, values = values,
                               lasso_weights = lasso_weights, lambdas = lambdas,
                               lasso_lambda = 0.05, lasso_scale = 2, lambda_scale = 0.5, ...))
}

test_that("the result list lays solutions with K = 5, 3, 2 side by side, zero padded", {
  result <- fit_five(store_all = TRUE)
  expect_identical(names(result), c("clusters", "R", "A", "lambdas", "losses", "cluster_counts",
                                    "loss_progression"))
  expect_identical(result$cluster_counts, c(5L, 3L, 2L))
  expect_identical(result$lambdas, five_clusters$lambdas)

  expect_true(is.integer(result$clusters))
  expect_identical(dim(result$clusters), c(7L, 3L))
  expect_true(is.double(result$R))
  expect_identical(dim(result$R), c(5L, 10L))
  expect_true(is.double(result$A))
  expect_identical(dim(result$A), c(5L, 3L))
  for (name in c("lambdas", "losses", "cluster_counts")) {
    expect_null(dim(result[[name]]))
    expect_length(result[[name]], 3)
  }
  expect_true(is.double(result$losses))
  for (name in names(result)[1:6]) expect_null(names(result[[name]]))

  # Rows below each solution's K are zero; the blocks themselves are symmetric.
  expect_true(all(result$R[4:5, 6:8] == 0))
  expect_true(all(result$R[3:5, 9:10] == 0))
  expect_true(all(result$A[4:5, 2] == 0))
  expect_true(all(result$A[3:5, 3] == 0))
  expect_false(any(result$A[1:2, 3] == 0))
  blocks <- list(1:5, 6:8, 9:10)
  for (j in 1:3) {
    block <- result$R[seq_len(result$cluster_counts[j]), blocks[[j]]]
    expect_equal(block, t(block), tolerance = 0)
  }

  # 1-based labels, every cluster occupied; the coinciding pairs merged.
  for (j in 1:3) {
    expect_setequal(result$clusters[, j], seq_len(result$cluster_counts[j]))
  }
  expect_identical(result$clusters[, 1], five_clusters$u + 1L)
  merged <- result$clusters[, 2]
  u0 <- five_clusters$u
  expect_true(length(unique(merged[u0 %in% 0:1])) == 1 && length(unique(merged[u0 %in% 2:3])) == 1)
  expect_true(length(unique(result$clusters[u0 %in% 2:4, 3])) == 1)
})

test_that("every stored loss is the objective evaluated on the expanded matrix", {
  result <- fit_five(store_all = TRUE)
  for (j in seq_along(result$lambdas)) {
    expected <- with(five_clusters,
                     direct_loss(solution(result, j), S, u, keys, values, lasso_weights,
                                 lambdas[j] * 0.5, 0.05 * 2, 0.01))
    expect_equal(result$losses[j], expected, tolerance = 1e-10)
    record <- result$loss_progression[[j]]
    expect_identical(result$losses[j], record[length(record)])
  }
  expect_records_non_increasing(result)
})

test_that("an all-ones mask changes nothing, also after fusions shrank K", {
  expect_identical(fit_five(use_mask = TRUE, store_all = TRUE), fit_five(store_all = TRUE))
})

test_that("without a fusion one solution is kept while every point keeps its loss record", {
  S <- random_covariance(5, 2)
  lambdas <- seq(0, 0.11, by = 0.01)
  result <- fit_path(S, R = diag(0, 5), A = rep(1, 5), p = rep(1L, 5), u = 4:0,
                     keys = symmetric_keys(combn(5, 2) - 1), lambdas = lambdas,
                     fusion_threshold = 0)
  expect_identical(result$cluster_counts, 5L)
  expect_identical(result$lambdas, 0)
  expect_length(result$loss_progression, 12)
  expect_identical(names(result$loss_progression), as.character(1:12))
  for (record in result$loss_progression) {
    expect_true(is.double(record))
    expect_null(names(record))
    expect_null(dim(record))
  }
  record <- result$loss_progression[[1]]
  expect_identical(result$losses, record[length(record)])
  expect_records_non_increasing(result)

  everything <- fit_path(S, R = diag(0, 5), A = rep(1, 5), p = rep(1L, 5), u = 4:0,
                         keys = symmetric_keys(combn(5, 2) - 1), lambdas = lambdas,
                         fusion_threshold = 0, store_all = TRUE)
  expect_identical(everything$lambdas, lambdas)
  expect_identical(everything$loss_progression, result$loss_progression)
})

test_that("max_iter = 0 records the loss of the unchanged start at every point", {
  R0 <- matrix(c(0.2, 0.1, 0.1, 0.3), 2)
  u0 <- c(0L, 1L, 1L, 0L, 1L)
  result <- fit_path(random_covariance(5, 3), R = R0, A = c(2, 3), p = c(2L, 3L), u = u0,
                     lambdas = c(3, 0, 1), max_iter = 0L, store_all = TRUE)
  expect_identical(lengths(result$loss_progression, use.names = FALSE), c(1L, 1L, 1L))
  expect_identical(result$R, cbind(R0, R0, R0))
  expect_identical(result$losses, unlist(result$loss_progression, use.names = FALSE))
})

test_that("singletons at lambda 0 without lasso converge to solve(S)", {
  for (seed in 1:3) {
    S <- random_covariance(6, seed + 10)
    result <- fit_path(S, R = diag(0, 6), A = rep(1, 6), p = rep(1L, 6), u = c(2L, 0L, 5L, 1L, 4L, 3L),
                       conv_tol = 0, max_iter = 500L)
    sol <- solution(result, 1)
    expect_equal(expand(sol$R, sol$A, sol$u), solve(S), tolerance = 1e-8)
    expect_records_non_increasing(result)
  }
})

test_that("data from a three-block precision matrix fuse into the blocks, then into one", {
  set.seed(20261216)
  P <- 12
  block <- rep(0:2, times = c(4, 3, 5))[sample(P)]
  R_block <- matrix(c(0.5, 0.2, -0.2,
                      0.2, 0.9, 0.1,
                      -0.2, 0.1, 0.3), 3, 3)
  Theta0 <- expand(R_block, c(2, 3, 2.5), block)
  X <- matrix(rnorm(2000 * P), 2000, P) %*% solve(chol(Theta0))
  S <- crossprod(scale(X, scale = FALSE)) / nrow(X)

  # Weights fall with the squared distance between the rows of solve(S).
  Theta_hat <- solve(S)
  keys <- symmetric_keys(combn(P, 2) - 1)
  d2 <- apply(keys + 1, 2, function(ab) {
    a <- ab[1]
    b <- ab[2]
    (Theta_hat[a, a] - Theta_hat[b, b])^2 + sum((Theta_hat[-ab, a] - Theta_hat[-ab, b])^2)
  })
  values <- exp(-2 * d2)
  lambdas <- c(0, exp(seq(log(1e-3), log(1e3), length.out = 60)))
  result <- fit_path(S, R = diag(0, P), A = rep(1, P), p = rep(1L, P), u = 0:(P - 1),
                     keys = keys, values = values, lambdas = lambdas, fusion_threshold = 1e-3,
                     gss_tol = 1e-6, conv_tol = 1e-8, max_iter = 500L)

  counts <- result$cluster_counts
  expect_identical(counts[1], as.integer(P))
  expect_true(all(diff(counts) < 0))
  expect_identical(counts[length(counts)], 1L)
  same_partition <- function(labels) all(outer(labels, labels, "==") == outer(block, block, "=="))
  expect_true(any(vapply(seq_along(counts), function(j) same_partition(result$clusters[, j]),
                         logical(1))))
  # Until the blocks are found, no cluster mixes two of them.
  for (j in which(counts >= 3)) {
    labels <- result$clusters[, j]
    expect_true(all(tapply(block, labels, function(b) length(unique(b))) == 1))
  }

  for (j in seq_along(counts)) {
    expected <- direct_loss(solution(result, j), S, 0:(P - 1), keys, values, matrix(0, P, P),
                            result$lambdas[j], 0, 0.01)
    expect_equal(result$losses[j], expected, tolerance = 1e-10)
  }
  expect_records_non_increasing(result)
})

test_that("malformed arguments are R errors naming the argument", {
  S <- random_covariance(4, 4)
  base <- list(S = S, R = matrix(0.1, 3, 3), A = c(2, 2, 2), p = c(2L, 1L, 1L),
               u = c(0L, 1L, 0L, 2L), keys = symmetric_keys(matrix(c(0, 1, 1, 2), 2)))
  base$values <- rep(1, 4)
  call_with <- function(...) {
    args <- utils::modifyList(base, list(...))
    tryCatch(do.call(fit_path, args), error = identity)
  }
  cases <- list(
    list(args = list(R = matrix(numeric(0), 0, 0), A = numeric(0), p = integer(0),
                     lasso_weights = matrix(0, 0, 0), mask = matrix(0L, 0, 0)),
         message = "`R` is 0 x 0; expected at least one cluster"),
    list(args = list(R = matrix(0.1, 3, 2)),
         message = "`R` is 3 x 2; expected a square matrix"),
    list(args = list(keys = matrix(0, 1, 4)),
         message = "`W_keys` is 1 x 4; expected at least 2 rows (a cluster pair in every column)"),
    list(args = list(keys = cbind(c(0, 1), c(1, 3))),
         message = "`W_keys` holds 3 at row 2, column 2; cluster indices must be finite and truncate into 0..2"),
    list(args = list(keys = cbind(c(-1, 1))),
         message = "`W_keys` holds -1 at row 1, column 1; cluster indices must be finite and truncate into 0..2"),
    list(args = list(keys = cbind(c(0, 2.5), c(0, NA))),
         message = "`W_keys` holds NA at row 2, column 2; cluster indices must be finite and truncate into 0..2"),
    list(args = list(keys = cbind(c(NaN, 1))),
         message = "`W_keys` holds NaN at row 1, column 1; cluster indices must be finite and truncate into 0..2"),
    list(args = list(keys = cbind(c(0, Inf))),
         message = "`W_keys` holds Inf at row 2, column 1; cluster indices must be finite and truncate into 0..2"),
    list(args = list(keys = cbind(c(0, 1), c(1.2, 1.7))),
         message = "`W_keys` column 2 pairs 1.2 with 1.7, which truncate to the same cluster 1; a weighted pair must join two distinct clusters"),
    list(args = list(keys = cbind(c(-0.5, 0.5))),
         message = "`W_keys` column 1 pairs -0.5 with 0.5, which truncate to the same cluster 0; a weighted pair must join two distinct clusters"),
    list(args = list(values = c(1, 1, 1)),
         message = "`W_values` has length 3; expected at least 4 (one weight per column of `W_keys`)"),
    list(args = list(lasso_weights = matrix(0, 3, 2)),
         message = "`lasso_weights` is 3 x 2; expected 3 x 3"),
    list(args = list(A = c(2, 2)),
         message = "`A` has length 2; expected 3 (one entry per cluster)"),
    list(args = list(p = c(2L, 1L, 1L, 0L)),
         message = "`p` has length 4; expected 3 (one size per cluster)"),
    list(args = list(u = c(0L, 1L, 3L, 2L)),
         message = "`u` holds 3 at position 3; cluster indices must lie in 0..2"),
    list(args = list(u = c(0L, 1L, NA, 2L)),
         message = "`u` holds NA at position 3; cluster indices must lie in 0..2"),
    list(args = list(p = c(3L, 0L, 1L)),
         message = "`p` holds 0 at position 2; cluster sizes must lie in 1..4"),
    list(args = list(p = c(1L, 2L, 1L)),
         message = "`p` holds 1 at position 1, but `u` puts 2 variables in cluster 0"),
    list(args = list(u = c(0L, 0L, 0L, 2L)),
         message = "`p` holds 2 at position 1, but `u` puts 3 variables in cluster 0"),
    list(args = list(u = c(0L, 1L, 0L)),
         message = "`p` holds 1 at position 3, but `u` puts 0 variables in cluster 2"),
    list(args = list(S = S[1:3, 1:3]),
         message = "`S` is 3 x 3; expected 4 x 4"),
    list(args = list(S = diag(5)),
         message = "`S` is 5 x 5; expected 4 x 4"),
    list(args = list(lambdas = numeric(0)),
         message = "`lambdas` is empty; expected at least one penalty value"),
    list(args = list(max_iter = -1L),
         message = "`max_iter` is -1; expected a value in 0..2147483646"),
    list(args = list(max_iter = NA_integer_),
         message = "`max_iter` is NA; expected a value in 0..2147483646"),
    list(args = list(max_iter = .Machine$integer.max),
         message = "`max_iter` is 2147483647; expected a value in 0..2147483646"),
    list(args = list(use_mask = TRUE, mask = matrix(1L, 2, 2)),
         message = "`mask` is 2 x 2; expected 3 x 3"),
    list(args = list(use_mask = NA, mask = matrix(1L, 3, 4)),
         message = "`mask` is 3 x 4; expected 3 x 3")
  )
  for (case in cases) {
    condition <- do.call(call_with, case$args)
    expect_identical(conditionMessage(condition), case$message)
    expect_s3_class(condition, c("std::invalid_argument", "C++Error", "error", "condition"),
                    exact = TRUE)
  }

  # Accepted as the weights read them: a diagonal pair of equal keys (skipped),
  # keys in a third row (not read), extra values, an unread mask of any shape.
  accepted <- list(
    list(keys = cbind(c(2, 2), c(0, 1), c(1, 0)), values = c(5, 1, 1)),
    list(keys = rbind(base$keys, 9)),
    list(values = c(base$values, 1)),
    list(mask = matrix(0L, 0, 0)),
    list(max_iter = 0L)
  )
  for (args in accepted) {
    expect_no_error(do.call(fit_path, utils::modifyList(base, args)))
  }
})

test_that("an interrupt during a long native fit ends it with R's interrupt condition", {
  skip_if_not_installed("processx")
  child <- start_child("long_fit.R")
  on.exit(child$kill())
  output <- read_until(child, "started")
  expect_match(output, "started")
  # well inside the native call, which would run for days
  Sys.sleep(1)
  expect_true(child$is_alive())
  child$interrupt()
  child$wait(60000)
  expect_false(child$is_alive())
  output <- paste0(output, child$read_all_output())
  expect_match(output, "interrupted", info = child$read_all_error())
  # (the status is collected by a wait: on a loaded machine the child can be
  # gone before processx has reaped it)
  child$wait(60000)
  expect_identical(child$get_exit_status(), 0L)
})
