# The clusterpath weights: the default graph, a user's matrix, and their
# key/value form for clusters.

random_precision <- function(P, seed) {
  set.seed(seed)
  B <- matrix(rnorm(P * P), P)
  crossprod(B) / P + diag(P)
}

test_that("the default graph is symmetric, connected and links every variable to its k nearest", {
  for (case in list(list(P = 12, k = 3, phi = 2), list(P = 9, k = 1, phi = 0.5),
                    list(P = 5, k = 4, phi = 0))) {
    Theta <- random_precision(case$P, case$P)
    W <- .default_weights(Theta, case$k, case$phi)
    d2 <- outer(seq_len(case$P), seq_len(case$P),
                Vectorize(function(a, b) if (a == b) 0 else row_distance2(Theta, a, b)))
    scaled <- d2 / mean(d2[upper.tri(d2)])
    expect_true(isSymmetric(W))
    expect_true(all(diag(W) == 0))
    expect_identical(component_count(W), 1)
    for (i in seq_len(case$P)) {
      nearest <- order(replace(scaled[, i], i, Inf))[seq_len(case$k)]
      expect_true(all(W[nearest, i] > 0), info = sprintf("variable %d", i))
    }
    linked <- W > 0
    expect_equal(W[linked], exp(-case$phi * scaled[linked]), tolerance = 1e-12)
  }
})

test_that("the spanning tree joins groups that nearest neighbours leave apart", {
  # two tight groups far from each other: with k = 1 the neighbour graph falls apart
  Theta <- diag(c(1, 1.01, 1.02, 5, 5.01, 5.02))
  W <- .default_weights(Theta, 1, 1)
  nearest_only <- matrix(0, 6, 6)
  for (i in 1:6) {
    d <- sapply(1:6, function(j) if (j == i) Inf else row_distance2(Theta, i, j))
    nearest_only[which.min(d), i] <- nearest_only[i, which.min(d)] <- 1
  }
  expect_gt(component_count(nearest_only), 1)
  expect_identical(component_count(W), 1)
})

test_that("pelivar() builds the default graph on the rows of the correlation matrix or of the inverse", {
  # in the data's units too: the distances are those between correlations
  x <- as.matrix(mtcars)
  R <- cor(x)
  for (case in list(list(args = list(), rows = R),
                    list(args = list(distance = "precision"), rows = solve(R)),
                    list(args = list(standardize = FALSE, k = 3, phi = 1), rows = R))) {
    fit <- do.call(pelivar, c(list(x, lambda = 0), case$args))
    expect_equal(fit$weights, .default_weights(case$rows, fit$settings$k, fit$settings$phi),
                 tolerance = 1e-12)
  }
  expect_identical(pelivar(x, lambda = 0, distance = "precision")$settings$distance, "precision")
  expect_error(pelivar(x, distance = "covariance"), "'arg' should be one of")
})

test_that("cluster weights are the sums over linked variable pairs, in both orders", {
  W <- matrix(0, 5, 5)
  W[1, 2] <- 0.5; W[1, 4] <- 0.25; W[3, 4] <- 1; W[2, 5] <- 2; W[3, 5] <- 0.125
  W <- W + t(W)
  u <- c(1L, 2L, 1L, 2L, 3L)  # clusters {1, 3}, {2, 4}, {5}
  form <- .cluster_weight_keys(W, u)
  found <- matrix(NA_real_, 3, 3)
  found[t(form$keys + 1)] <- form$values
  expected <- matrix(NA_real_, 3, 3)
  expected[1, 2] <- expected[2, 1] <- 0.5 + 0.25 + 1
  expected[1, 3] <- expected[3, 1] <- 0.125
  expected[2, 3] <- expected[3, 2] <- 2
  expect_identical(found, expected)
  expect_identical(ncol(form$keys), 6L)
  # a link inside one cluster does not appear; a cluster without links has no key
  alone <- .cluster_weight_keys(W, c(1L, 1L, 2L, 2L, 2L))
  expect_identical(alone$keys, rbind(c(1, 0), c(0, 1)))
  expect_identical(alone$values, c(0.25 + 2, 0.25 + 2))
})

test_that("lasso weights are summed over the variable pairs of each pair of clusters", {
  L <- matrix(1:16, 4, 4)
  L <- L + t(L)
  u <- c(2L, 1L, 2L, 1L)
  expected <- matrix(0, 2, 2)
  for (i in 1:4) for (j in 1:4) expected[u[i], u[j]] <- expected[u[i], u[j]] + L[i, j]
  expect_equal(unname(.cluster_sums(L, u)), expected)
})

test_that("a user's weight graph is used as given and bounds the path", {
  blocks <- three_blocks(n = 500)
  # links only inside the first block and inside the rest
  W <- matrix(0, 15, 15)
  W[1:5, 1:5] <- 1
  W[6:15, 6:15] <- 1
  fit <- pelivar(blocks$x, weights = W)
  N <- length(fit$lambda)
  expect_identical(fit$n_clusters[N], 2L)
  for (j in seq_len(N)) {
    cl <- fit$clusters[, j]
    expect_length(intersect(cl[1:5], cl[6:15]), 0)
  }
  expect_identical(unname(fit$weights), W)
  expect_true(is.na(fit$settings$k))
})

test_that("weights with names are matched to the variables by name", {
  blocks <- three_blocks(n = 500)
  W <- matrix(0, 15, 15, dimnames = list(colnames(blocks$x), colnames(blocks$x)))
  W[1:5, 1:5] <- 1
  W[6:15, 6:15] <- 1
  reference <- pelivar(blocks$x, weights = W, lambda = c(0, 0.05, 1))
  shuffled <- sample(15)
  reordered <- pelivar(blocks$x, weights = W[shuffled, shuffled], lambda = c(0, 0.05, 1))
  expect_identical(reordered$clusters, reference$clusters)
  expect_identical(reordered$weights, reference$weights)
  # rows and columns are matched each by their own names
  expect_identical(.check_weights(W[shuffled, rev(shuffled)], 15, colnames(blocks$x)),
                   reference$weights)
  # the same for the lasso weights
  L <- matrix(seq_len(225), 15, 15, dimnames = dimnames(W))
  L <- L + t(L)
  expect_identical(.check_weights(L[shuffled, shuffled], 15, colnames(blocks$x), "lasso_weights"),
                   .check_weights(L, 15, colnames(blocks$x), "lasso_weights"))
  # without names, by position
  expect_identical(unname(.check_weights(unname(W[shuffled, shuffled]), 15, colnames(blocks$x))),
                   unname(W[shuffled, shuffled]))

  misnamed <- W
  rownames(misnamed)[3] <- colnames(misnamed)[3] <- "v99"
  expect_error(pelivar(blocks$x, weights = misnamed),
               "the rows of `weights` are named v99, which is not among the variables")
  twice <- W
  rownames(twice)[3] <- "v1"
  expect_error(pelivar(blocks$x, lasso_weights = twice),
               "the rows of `lasso_weights` must name every variable once; missing: v3")
})
