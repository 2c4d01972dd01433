# logLik(), AIC/BIC through it, and information_criteria() along the path.

two_blocks <- local({
  set.seed(1)
  Sigma <- kronecker(diag(2), matrix(0.6, 4, 4)) + diag(0.4, 8)
  x <- matrix(rnorm(200 * 8), 200, 8) %*% chol(Sigma)
  colnames(x) <- paste0("x", 1:8)
  x
})
fit <- pelivar(two_blocks)

# The log-likelihood of the observations, one at a time, under N(mean, Theta^-1)
# on the scale of the fit: the variables centred and divided by their sample
# standard deviations.
log_density_sum <- function(x, Theta) {
  z <- scale(x)
  P <- ncol(x)
  log_det <- as.numeric(determinant(Theta)$modulus)
  sum(apply(z, 1, function(row) -0.5 * (P * log(2 * pi) - log_det + sum(row * (Theta %*% row)))))
}

test_that("logLik is the Gaussian log-likelihood with the free values counted by hand", {
  n <- nrow(two_blocks)
  # counts by hand: K diagonal values, K(K - 1)/2 values between clusters and
  # one within each cluster of more than one variable
  cases <- list(
    list(n_clusters = 8, sizes = rep(1, 8), df = 8 + 28),
    list(n_clusters = 6, sizes = c(rep(1, 5), 3), df = 6 + 15 + 1),
    list(n_clusters = 2, sizes = c(4, 4), df = 2 + 1 + 2),
    list(n_clusters = 1, sizes = 8, df = 1 + 0 + 1))
  for (case in cases) {
    K <- case$n_clusters
    info <- sprintf("%d clusters", K)
    expect_identical(as.numeric(sort(table(clusters(fit, n_clusters = K)))), case$sizes,
                     info = info)
    for (estimate in c("refit", "penalized")) {
      Theta <- if (estimate == "refit") refit(fit, n_clusters = K) else coef(fit, n_clusters = K)
      expected <- log_density_sum(two_blocks, Theta)
      ll <- logLik(fit, n_clusters = K, estimate = estimate)
      expect_s3_class(ll, "logLik")
      expect_equal(as.numeric(ll), expected, tolerance = 1e-10, info = info)
      expect_equal(attr(ll, "df"), case$df, info = info)
      expect_identical(attr(ll, "nobs"), 200L)
      expect_equal(AIC(ll), -2 * expected + 2 * case$df, tolerance = 1e-10)
      expect_equal(BIC(ll), -2 * expected + log(n) * case$df, tolerance = 1e-10)
    }
  }
  # the refit is the best estimate with its clusters
  expect_gt(logLik(fit, n_clusters = 2), logLik(fit, n_clusters = 2, estimate = "penalized"))
  # by default the first solution, so that AIC() and BIC() work on the fit
  expect_identical(logLik(fit), logLik(fit, index = 1))
  expect_equal(BIC(fit), BIC(logLik(fit, index = 1)))
  expect_identical(nobs(fit), 200L)
})

test_that("values the lasso holds at zero are exact zeros, not counted", {
  lasso_fit <- pelivar(two_blocks, lasso = 0.1)
  j <- match(2L, lasso_fit$n_clusters)
  eps <- lasso_fit$settings$lasso_eps
  # the two blocks are independent: the lasso holds the value between them at
  # zero, and the refit keeps the lasso
  expect_lte(abs(lasso_fit$R[[j]][1, 2]), eps)
  expect_identical(attr(logLik(lasso_fit, index = j, estimate = "penalized"), "df"), 2L + 2L)
  expect_identical(refit(lasso_fit, index = j, lasso = TRUE)[1, 8], 0)
  expect_identical(attr(logLik(lasso_fit, index = j), "df"), 2L + 2L)
  # Along the whole path, df counts the distinct non-zero values of the
  # estimate scored, read off the matrix that refit() and coef() return, and
  # the likelihood is that of this matrix.
  harman <- pelivar(Harman74.cor, lasso = 0.1)
  for (j in which(!duplicated(harman$n_clusters))) {
    for (estimate in c("refit", "penalized")) {
      Theta <- if (estimate == "refit") refit(harman, index = j, lasso = TRUE)
               else coef(harman, index = j)
      u <- variable_clusters(harman, index = j)
      P <- length(u)
      # one entry per pair of clusters (k <= l) and one diagonal entry per cluster
      off <- which(upper.tri(Theta), arr.ind = TRUE)
      first <- !duplicated(cbind(pmin(u[off[, 1]], u[off[, 2]]), pmax(u[off[, 1]], u[off[, 2]])))
      df <- sum(Theta[off[first, , drop = FALSE]] != 0) + max(u)
      ll <- logLik(harman, index = j, estimate = estimate)
      info <- sprintf("%s, solution %d", estimate, j)
      expect_identical(attr(ll, "df"), as.integer(df), info = info)
      n <- Harman74.cor$n.obs
      expected <- -(n / 2) * (sum((n - 1) / n * harman$S * Theta) -
                                as.numeric(determinant(Theta)$modulus) + P * log(2 * pi))
      expect_equal(as.numeric(ll), expected, tolerance = 1e-10, info = info)
    }
  }
  # with every variable its own cluster the refit with the lasso is the solution itself
  expect_identical(refit(harman, index = 1, lasso = TRUE) == 0, coef(harman, index = 1) == 0)
  expect_gt(sum(coef(harman, index = 1) == 0), 100)
})

test_that("a covariance input needs its number of observations", {
  from_cov <- pelivar(cov(two_blocks), covariance = TRUE)
  expect_error(logLik(from_cov, n_clusters = 2),
               "the number of observations is unknown: .* give `n_obs` here or to pelivar()")
  expect_error(information_criteria(from_cov), "the number of observations is unknown")
  expect_identical(nobs(from_cov), NA_integer_)
  # cov() divides by n - 1, as the data fit does: the same likelihood
  expect_equal(logLik(from_cov, n_clusters = 2, n_obs = 200), logLik(fit, n_clusters = 2))
  expect_error(logLik(from_cov, n_obs = 1.5), "`n_obs` must be a whole number at least 2")
  harman <- pelivar(Harman74.cor)
  expect_identical(attr(logLik(harman, n_clusters = 2), "nobs"), 145L)
})

test_that("information_criteria tabulates every number of clusters and its minimisers", {
  criteria <- information_criteria(fit)
  counts <- unique(fit$n_clusters)
  expect_s3_class(criteria, c("pelivar_criteria", "data.frame"))
  expect_identical(criteria$clusters, counts)
  expect_identical(criteria$index, match(counts, fit$n_clusters))
  for (row in c(1, 3, length(counts))) {
    ll <- logLik(fit, n_clusters = criteria$clusters[row])
    expect_equal(criteria$logLik[row], as.numeric(ll))
    expect_identical(criteria$df[row], attr(ll, "df"))
    expect_equal(criteria$AIC[row], AIC(ll))
    expect_equal(criteria$BIC[row], BIC(ll))
  }
  expect_equal(criteria$EBIC, criteria$BIC + 2 * log(8) * criteria$df)
  for (criterion in c("AIC", "BIC", "EBIC")) {
    expect_identical(attr(criteria, "best")[[criterion]],
                     criteria$clusters[which.min(criteria[[criterion]])])
  }
  # the two blocks
  expect_identical(attr(criteria, "best")[["BIC"]], 2L)
  expect_identical(attr(criteria, "best")[["EBIC"]], 2L)
  expect_equal(information_criteria(fit, gamma = 0)$EBIC, criteria$BIC)
  printed <- capture.output(print(criteria))
  expect_match(printed[2], "Least AIC at [0-9]+ clusters, BIC at 2, EBIC at 2")
  expect_error(information_criteria(fit, gamma = -1), "`gamma` must be a number at least 0")
  expect_error(information_criteria(two_blocks), "`object` must be a fit of pelivar()")
})

test_that("the elbow finds groups that a large sample's BIC keeps apart", {
  # Three groups of four variables whose correlations within a group differ a
  # little: with 5,000 observations the likelihood detects the differences
  # and BIC keeps every variable alone, yet the misfit curve bends sharply at
  # the three groups.
  set.seed(3)
  groups <- rep(1:3, each = 4)
  Sigma <- outer(groups, groups, function(a, b) ifelse(a == b, 0.6, 0.1))
  jitter <- matrix(runif(144, -0.08, 0.08), 12)
  Sigma <- Sigma + (jitter + t(jitter)) / 2
  diag(Sigma) <- 1
  heterogeneous <- pelivar(list(cov = Sigma, n.obs = 5000))
  criteria <- information_criteria(heterogeneous)
  best <- attr(criteria, "best")
  expect_identical(best[["BIC"]], 12L)
  expect_identical(best[["elbow"]], 3L)
  expect_identical(unname(clusters(heterogeneous, n_clusters = 3)), groups)
  expect_match(capture.output(print(criteria))[3], "Elbow of the log-likelihood at 3 clusters")
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(criteria), criteria)
  expect_error(plot(criteria[, 1:3]), "must be a table of information_criteria")

  # The elbow is the point of the curve (log-likelihoods against counts, each
  # scaled to [0, 1]) farthest above the chord between its ends.
  for (curve in list(criteria, information_criteria(fit))) {
    x <- (curve$clusters - min(curve$clusters)) / diff(range(curve$clusters))
    y <- (curve$logLik - min(curve$logLik)) / diff(range(curve$logLik))
    above_chord <- y - (y[which.min(x)] + (y[which.max(x)] - y[which.min(x)]) * x)
    expect_identical(attr(curve, "best")[["elbow"]], curve$clusters[which.max(above_chord)])
  }

  # A path of one count has nothing to bend.
  alone <- information_criteria(pelivar(two_blocks, lambda = 0))
  expect_identical(alone$elbow, 0)
  expect_identical(attr(alone, "best")[["elbow"]], 8L)
})
