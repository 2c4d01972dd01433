# Reading a fitted path: print, summary, coef and clusters.

blocks <- three_blocks(n = 1000, seed = 2)
fit <- pelivar(blocks$x)
N <- length(fit$lambda)

test_that("print and summary show the path as a table of lambda, clusters and loss", {
  printed <- capture.output(returned <- print(fit))
  expect_identical(returned, fit)
  expect_match(printed[1], sprintf("pelivar path: 15 variables, %d solutions from 15 to 1 clusters", N),
               fixed = TRUE)
  expect_match(paste(printed, collapse = "\n"), "lambda clusters +loss")
  # one row for every cluster count on the path
  expect_length(grep("^ *[0-9]+ +[-0-9.e]+ +[0-9]+ +[-0-9.e]+$", printed),
                length(unique(fit$n_clusters)))

  s <- summary(fit)
  expect_s3_class(s, "summary.pelivar")
  expect_identical(names(s$path), c("lambda", "clusters", "loss", "sweeps", "converged",
                                     "relative_gap"))
  expect_identical(s$path$lambda, fit$lambda)
  expect_identical(s$path$clusters, fit$n_clusters)
  expect_identical(s$path$loss, fit$loss)
  summary_text <- paste(capture.output(print(s)), collapse = "\n")
  expect_match(summary_text, "15 standardised variables, 1000 observations")
  expect_match(summary_text, "2 nearest neighbours by correlations, phi = 2")
})

test_that("coef and clusters pick a solution by index or by number of clusters", {
  for (K in unique(fit$n_clusters)) {
    j <- match(K, fit$n_clusters)
    expect_identical(coef(fit, n_clusters = K), coef(fit, index = j))
    membership <- clusters(fit, n_clusters = K)
    expect_identical(membership, clusters(fit, index = j))
    expect_identical(names(membership), colnames(blocks$x))
    expect_length(unique(membership), K)
    # numbered in order of first appearance, in one partition with the fit's labels
    expect_identical(unique(membership), seq_len(K))
    expect_true(same_partition(membership, fit$clusters[, j]))
    # variables of one cluster share their rows of the precision matrix
    Theta <- coef(fit, index = j)
    for (cluster in seq_len(K)) {
      members <- which(membership == cluster)
      expect_equal(length(unique(diag(Theta)[members])), 1)
    }
  }
  whole <- clusters(fit)
  expect_identical(dim(whole), c(15L, N))
  expect_identical(whole[, 2], clusters(fit, index = 2))
})

test_that("with the lasso, coef has the zeros and the estimate of the unsmoothed lasso", {
  skip_if_not_installed("glasso")
  # glasso minimises -log det Theta + tr(S Theta) + sum rho_ij |Theta_ij| over
  # both triangles, pelivar the same with lasso * lasso_weights as rho; with a
  # smoothing width far below the smallest non-zero entry the two agree.
  swiss_cov <- cov(as.matrix(swiss))
  harman <- Harman74.cor$cov[1:8, 1:8]
  weights <- matrix(1, 8, 8)
  weights[1:3, 1:3] <- 0
  weights[6, 7] <- weights[7, 6] <- 2
  cases <- list(
    list(name = "correlations", S = cov2cor(swiss_cov), lasso = 0.1, weights = NULL,
         standardize = FALSE, units = "fit"),
    list(name = "lasso weights, some 0", S = harman, lasso = 0.1, weights = weights,
         standardize = FALSE, units = "fit"),
    # the zeros are found on the correlation scale and kept in the data's units
    list(name = "standardised, data units", S = swiss_cov, lasso = 0.2, weights = NULL,
         standardize = TRUE, units = "data"))
  eps <- 1e-6
  for (case in cases) {
    sd <- sqrt(diag(case$S))
    rho <- case$lasso * if (is.null(case$weights)) 1 else case$weights
    fitted_S <- if (case$standardize) cov2cor(case$S) else case$S
    reference <- glasso::glasso(fitted_S, rho, penalize.diagonal = FALSE, thr = 1e-12,
                                maxit = 1e5)$wi
    if (case$standardize) reference <- reference / outer(sd, sd)
    fit <- pelivar(case$S, covariance = TRUE, lambda = 0, lasso = case$lasso,
                   lasso_weights = case$weights, lasso_eps = eps, standardize = case$standardize,
                   conv_tol = 1e-10)
    Theta <- coef(fit, index = 1, units = case$units)
    zero <- unname(Theta == 0)
    expect_gt(sum(zero), 0)
    expect_identical(zero, unname(reference == 0), info = case$name)
    # a loss converged to 1e-10 leaves the estimate within about 1e-5; the
    # smoothing moves it by about eps
    expect_lt(max(abs(Theta - reference)), 1e-5)
    raw <- coef(fit, index = 1, units = case$units, exact_zeros = FALSE)
    expect_identical(raw[!zero], Theta[!zero])
    expect_true(all(raw[zero] != 0))
    scale <- if (case$units == "data") outer(sd, sd)[zero] else 1
    expect_true(all(abs(raw[zero]) * scale <= eps), info = case$name)
  }
})

test_that("without the lasso, coef returns entries smaller than lasso_eps as fitted", {
  # The unpenalised solution is the inverse of S, with one entry far inside
  # the default lasso_eps (0.001 times the median diagonal entry).
  Theta <- matrix(c(2, 1e-5, 0.5, 1e-5, 2, 0.5, 0.5, 0.5, 2), 3, 3)
  fit <- pelivar(solve(Theta), covariance = TRUE, lambda = 0, standardize = FALSE,
                 conv_tol = 1e-12)
  expect_gt(fit$settings$lasso_eps, 1e-4)
  expect_equal(unname(coef(fit, index = 1)), Theta, tolerance = 1e-8)
  expect_equal(coef(fit, index = 1)[1, 2], 1e-5, tolerance = 1e-3)
  expect_error(coef(fit, index = 1, exact_zeros = NA), "`exact_zeros` must be TRUE or FALSE",
               fixed = TRUE)
})

test_that("a solution that cannot be chosen is an error saying what can be", {
  counts <- unique(fit$n_clusters)
  missing_count <- setdiff(1:15, counts)
  cases <- list(
    list(quote(coef(fit)), sprintf("choose a solution with `index` (1 to %d) or `n_clusters`", N)),
    list(quote(coef(fit, index = 1, n_clusters = 3)), "give either `index` or `n_clusters`, not both"),
    list(quote(coef(fit, index = N + 1)),
         sprintf("`index` must be a whole number from 1 to %d (the solutions on the path)", N)),
    list(quote(clusters(fit, index = 1.5)),
         sprintf("`index` must be a whole number from 1 to %d (the solutions on the path)", N)),
    list(quote(clusters(fit, n_clusters = "3")), "`n_clusters` must be a single number"),
    list(quote(plot(fit, index = 2)),
         "`index` and `n_clusters` choose the solution of a heatmap or a network; the path")
  )
  if (length(missing_count)) {
    message <- sprintf("no solution on the path has %d clusters; available: ", missing_count[1])
    cases[[length(cases) + 1]] <- list(bquote(coef(fit, n_clusters = .(missing_count[1]))), message)
  }
  for (case in cases) {
    condition <- condition_of(eval(case[[1]]))
    expect_true(startsWith(conditionMessage(condition), case[[2]]), info = deparse(case[[1]]))
  }
  # the available counts are listed with runs shortened
  gappy <- fit
  gappy$n_clusters <- c(15L, 14L, 13L, 12L, 10L, 9L, 1L)
  expect_error(coef(gappy, n_clusters = 11),
               "no solution on the path has 11 clusters; available: 15-12, 10, 9, 1", fixed = TRUE)
})

test_that("arguments a method does not use are errors naming them", {
  # A misspelt argument (nclusters) or one meant for another method (newdata)
  # would otherwise give the answer to another question without a word.
  cases <- list(
    list(quote(coef(fit, nclusters = 3)), "coef() of a pelivar fit has no argument `nclusters`"),
    list(quote(variable_clusters(fit, NULL, 3, 7, size = 2)),
         "variable_clusters() of a pelivar fit has no argument `size` and 1 unnamed argument too many"),
    list(quote(clusters(fit, NULL, 3, 7, 8)),
         "variable_clusters() of a pelivar fit has 2 unnamed arguments too many"),
    list(quote(logLik(fit, nclusters = 5)), "logLik() of a pelivar fit has no argument `nclusters`"),
    list(quote(logLik(fit, newdata = blocks$x)), "logLik() of a pelivar fit has no argument `newdata`"),
    list(quote(nobs(fit, use.fallback = TRUE)), "nobs() of a pelivar fit has no argument `use.fallback`"),
    list(quote(refit(fit, n_clusters = 3, lambda = 0)), "refit() of a pelivar fit has no argument `lambda`"),
    list(quote(summary(fit, n_clusters = 3)), "summary() of a pelivar fit has no argument `n_clusters`"),
    list(quote(print(fit, n_clusters = 3)), "print() of a pelivar fit has no argument `n_clusters`"),
    list(quote(as.hclust(fit, k = 3)), "as.hclust() of a pelivar fit has no argument `k`"))
  for (case in cases) {
    message <- conditionMessage(condition_of(eval(case[[1]])))
    expect_true(startsWith(message, case[[2]]), info = message)
  }
  expect_match(conditionMessage(condition_of(logLik(fit, nclusters = 5))),
               "its arguments are `object`, `index`, `n_clusters`, `estimate`, `n_obs`, `membership`$")
  # AIC() and BIC() reach logLik() without extra arguments
  expect_equal(AIC(fit), AIC(logLik(fit)))
})

test_that("variable_clusters() and clusters() are one function", {
  for (K in c(1, 3, 15)) {
    expect_identical(variable_clusters(fit, n_clusters = K), clusters(fit, n_clusters = K))
  }
  expect_identical(variable_clusters(fit), clusters(fit))
})
