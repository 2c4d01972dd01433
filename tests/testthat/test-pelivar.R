# pelivar(): from data or a covariance matrix to the fitted path.

blocks <- three_blocks()
fit <- pelivar(blocks$x)

test_that("data, a data frame and the covariance matrix give the same fit", {
  fit_cov <- pelivar(cov(blocks$x), covariance = TRUE)
  fit_frame <- pelivar(as.data.frame(blocks$x))
  for (other in list(fit_cov, fit_frame)) {
    expect_equal(other$lambda, fit$lambda)
    expect_identical(other$clusters, fit$clusters)
    expect_equal(other$loss, fit$loss)
    expect_equal(coef(other, index = 5), coef(fit, index = 5))
  }
  expect_identical(fit$n_obs, nrow(blocks$x))
  expect_identical(fit_cov$n_obs, NA_integer_)
})

test_that("standardised fits do not depend on the units of the variables", {
  units <- c(1e-3, 1, 1, 50, 1e4, 1, 2, 3, 1, 1, 1e-2, 1, 1, 7, 1)
  rescaled <- pelivar(sweep(blocks$x, 2, units, "*"))
  expect_identical(rescaled$clusters, fit$clusters)
  # The correlation matrices differ by rounding, which can change where the
  # sweeps of a fit stall and so which merges are tried there: the fusions
  # agree to the precision they are located to, and so do the solutions at
  # them.
  precision <- fit$settings$fusion_precision
  expect_equal(rescaled$lambda, fit$lambda, tolerance = precision)
  for (j in c(2, 6, length(fit$lambda))) {
    expect_equal(coef(rescaled, index = j), coef(fit, index = j), tolerance = precision)
    # in the units of the data: D^(-1/2) Theta D^(-1/2), D the variances
    expect_equal(coef(rescaled, index = j, units = "data"),
                 coef(fit, index = j, units = "data") / outer(units, units),
                 tolerance = precision)
  }
  expect_equal(unname(coef(fit, index = 1, units = "data")), unname(solve(cov(blocks$x))),
               tolerance = 1e-6)
})

test_that("in the data's units, scaling the data by c scales the penalties by c^2", {
  # S becomes c^2 S and Theta becomes Theta / c^2. A small c makes the
  # unnormalised loss negative, which must not end the sweeps early.
  base <- pelivar(blocks$x, standardize = FALSE)
  for (c in c(0.01, 30)) {
    scaled <- pelivar(blocks$x * c, standardize = FALSE)
    expect_identical(scaled$clusters, base$clusters)
    # the rescaled input differs by rounding, which can move the sweep at
    # which a fit stalls and so the merges tried there: fusions are located
    # to the fusion precision
    expect_equal(scaled$lambda, base$lambda * c^2, tolerance = base$settings$fusion_precision)
    # rounding of the rescaled input can tip a line-search comparison, so
    # estimates agree to the accuracy of the fit, not exactly
    expect_equal(coef(scaled, index = 6) * c^2, coef(base, index = 6), tolerance = 1e-6)
    expect_equal(scaled$loss, base$loss + 2 * ncol(blocks$x) * log(c), tolerance = 1e-6)
    expect_identical(coef(scaled, index = 6), coef(scaled, index = 6, units = "data"))
  }
})

test_that("the default path starts unfused at 0 and ends in one cluster", {
  P <- ncol(blocks$x)
  N <- length(fit$lambda)
  expect_identical(fit$lambda[1], 0)
  expect_identical(fit$n_clusters[1], P)
  expect_identical(fit$n_clusters[N], 1L)
  expect_true(all(diff(fit$lambda) > 0))
  expect_true(all(diff(fit$n_clusters) <= 0))
  # the unpenalised solution is the inverse covariance
  expect_equal(unname(coef(fit, index = 1)), unname(solve(cor(blocks$x))), tolerance = 1e-6)
})

test_that("some solution on the default path recovers the blocks", {
  recovered <- apply(fit$clusters, 2, same_partition, b = blocks$u)
  expect_true(any(recovered))
  expect_identical(unname(clusters(fit, n_clusters = 3)), blocks$u)
})

test_that("user-given lambdas are honoured, in increasing order, each once", {
  given <- pelivar(blocks$x, lambda = c(0.4, 0, 0.2, 0.2))
  expect_identical(given$lambda, c(0, 0.2, 0.4))
  expect_length(given$loss_progression, 3)
  expect_identical(ncol(given$clusters), 3L)
  expect_identical(given$n_clusters[1], ncol(blocks$x))
})

test_that("every solution is symmetric positive definite and expands its clustered form", {
  for (j in seq_along(fit$lambda)) {
    Theta <- coef(fit, index = j)
    expected <- expand_clustered(fit$R[[j]], fit$A[[j]], fit$clusters[, j])
    expect_equal(unname(Theta), expected, tolerance = 1e-14)
    expect_true(isSymmetric(Theta))
    expect_gt(min(eigen(Theta, symmetric = TRUE, only.values = TRUE)$values), 0)
    expect_identical(dimnames(Theta), list(colnames(blocks$x), colnames(blocks$x)))
  }
})

test_that("a singular covariance is regularised towards its diagonal, with a warning", {
  small <- three_blocks(n = 10)
  expect_warning(singular <- pelivar(small$x, lambda = c(0, 0.1)),
                 "singular or nearly so .* fitting S \\+ 0.1 \\* diag\\(S\\) instead")
  S <- cor(small$x)
  expect_equal(unname(singular$S), unname(S + diag(0.1 * diag(S))))
  expect_identical(singular$settings$ridge, 0.1)
  expect_equal(unname(coef(singular, index = 1)), unname(solve(singular$S)), tolerance = 1e-6)
  # an explicit ridge is used as given and silently
  expect_silent(own <- pelivar(small$x, lambda = 0, ridge = 0.5))
  expect_equal(unname(own$S), unname(S + diag(0.5 * diag(S))))
  expect_error(pelivar(small$x, ridge = 0), "singular or nearly so .* choose `ridge` > 0")
  # in the data's units the ridge is taken on the covariance matrix
  data_units <- suppressWarnings(pelivar(small$x, lambda = 0, standardize = FALSE))
  covariance <- cov(small$x)
  expect_equal(unname(data_units$S), unname(covariance + diag(0.1 * diag(covariance))))
})

test_that("singularity is judged on the correlation scale, not on the spread of the units", {
  # state.x77's variances span 1e10 (an area in square miles beside a rate):
  # the covariance matrix's eigenvalues spread as far, yet it is far from
  # singular.
  expect_silent(raw <- pelivar(state.x77, lambda = 0, standardize = FALSE))
  expect_identical(raw$settings$ridge, 0)
  expect_equal(unname(coef(raw, index = 1)), unname(solve(cov(state.x77))), tolerance = 1e-6)
  # a duplicated column is singular in any units
  expect_warning(pelivar(cbind(state.x77, copy = state.x77[, 1]), lambda = 0, standardize = FALSE),
                 "singular or nearly so")
  # variances 1e16 apart, where solve() of the covariance itself refuses
  far <- as.matrix(swiss)
  far[, 1] <- far[, 1] * 1e4
  far[, 2] <- far[, 2] / 1e4
  expect_silent(apart <- pelivar(far, lambda = 0, standardize = FALSE))
  sd <- apply(far, 2, sd)
  expect_equal(unname(coef(apart, index = 1) * outer(sd, sd)), unname(solve(cor(far))),
               tolerance = 1e-6)
})

test_that("the lasso penalises the absolute off-diagonal entries by default", {
  lasso_fit <- pelivar(blocks$x, lambda = 0, lasso = 0.05)
  # the loss is that of the values as fitted, before coef() sets exact zeros
  Theta <- coef(lasso_fit, index = 1, exact_zeros = FALSE)
  eps <- lasso_fit$settings$lasso_eps
  h <- ifelse(abs(Theta) <= eps, Theta^2 / (2 * eps) + eps / 2, abs(Theta))
  diag(h) <- 0
  S <- lasso_fit$S
  expected <- sum(S * Theta) - determinant(Theta)$modulus + 0.05 * sum(h)
  expect_equal(lasso_fit$loss, as.numeric(expected), tolerance = 1e-10)
  # and shrinks them: the off-diagonal mass falls below the unpenalised one
  expect_lt(sum(abs(Theta[upper.tri(Theta)])),
            sum(abs(coef(fit, index = 1)[upper.tri(Theta)])))
})

test_that("lasso fits meet the optimality conditions of the smoothed lasso", {
  # At the minimum, S - Theta^-1 is 0 on the diagonal and balances the
  # lasso's slope off it: lasso * sign(theta) outside the smoothing interval,
  # lasso * theta / eps inside. A value set to 0 that does not belong there
  # leaves a residual of at least the lasso's weight, 0.01 or more here, and
  # sweeps that stop with a diagonal value held back (the line search of its
  # row stalled at the lasso's kinks, a loss gap below the stopping rule)
  # leave 3e-3 on USJudgeRatings; the stopping rule leaves about 1e-4 on the
  # correlation scale. Sixty well-conditioned variables in five blocks leave
  # about 1e-6, and a fit that hands back the state before its last sweep
  # instead of after it leaves 8e-3 there.
  between <- matrix(0.05, 5, 5)
  diag(between) <- 0.3
  sixty <- clustered_data(300, rep(12, 5), R = between, A = rep(2, 5), seed = 1)$x
  residual <- function(fit) {
    Theta <- coef(fit, index = 1, exact_zeros = FALSE)
    eps <- fit$settings$lasso_eps
    slope <- ifelse(abs(Theta) <= eps, Theta / eps, sign(Theta))
    G <- fit$S - solve(Theta) + fit$settings$lasso * fit$lasso_weights * slope
    diag(G) <- diag(fit$S - solve(Theta))
    max(abs(G))
  }
  cases <- list(list("Harman74.cor", Harman74.cor, 0.02), list("Harman74.cor", Harman74.cor, 0.3),
                list("swiss", swiss, 0.1), list("longley", longley, 0.02),
                list("longley", longley, 0.3),
                list("USJudgeRatings", USJudgeRatings, 0.01), list("sixty in blocks", sixty, 0.05))
  for (case in cases) {
    for (eps in list(NULL, 1e-5)) {
      lasso_fit <- pelivar(case[[2]], lambda = 0, lasso = case[[3]], lasso_eps = eps)
      info <- sprintf("%s, lasso %g, lasso_eps %g", case[[1]], case[[3]],
                      lasso_fit$settings$lasso_eps)
      expect_true(lasso_fit$converged, info = info)
      expect_lt(residual(lasso_fit), 1e-3, label = info)
      expect_gt(mean(coef(lasso_fit, index = 1) == 0), 0.05, label = info)
    }
  }
})

test_that("wrong input is an R error with a clear message before any native call", {
  x <- blocks$x[1:50, 1:4]
  frame <- data.frame(a = 1:5, g = letters[1:5], h = factor(1:5), b = rnorm(5))
  with_na <- x
  with_na[3, 2] <- NA
  with_inf <- x
  with_inf[1, 1] <- Inf
  S <- cov(x)
  asymmetric <- S
  asymmetric[1, 2] <- asymmetric[1, 2] + 0.1
  negative <- S
  diag(negative)[c(2, 4)] <- -1
  indefinite <- matrix(c(1, 2, 2, 1), 2, 2)
  constant <- x
  constant[, 3] <- 1
  W <- matrix(1, 4, 4)
  cases <- list(
    list(quote(pelivar(frame)), "`x` has non-numeric columns: g, h; every variable must be numeric"),
    list(quote(pelivar(matrix("a", 3, 3))),
         "`x` must be a numeric matrix or data frame; it is a character matrix"),
    list(quote(pelivar(1:10)),
         "`x` must be a numeric matrix or data frame; it is a vector of class integer"),
    list(quote(pelivar(with_na)), "`x` has 1 missing value; remove or impute them first"),
    list(quote(pelivar(with_inf)), "`x` has infinite values"),
    list(quote(pelivar(x[1, , drop = FALSE])), "`x` has 1 observation (rows); at least 2 are needed"),
    list(quote(pelivar(x[, 1, drop = FALSE])), "`x` has 1 variable; at least 2 are needed"),
    list(quote(pelivar(constant)), "variable v3 has no variance; remove it"),
    list(quote(pelivar(asymmetric, covariance = TRUE)),
         sprintf(paste("`x` is not symmetric: x[1, 2] and x[2, 1] differ by 0.1, %s times the",
                       "geometric mean of their variances (rounding up to 1.5e-08 of it is",
                       "accepted); a covariance matrix must be symmetric"),
                 format(signif(0.1 / sqrt(S[1, 1] * S[2, 2]), 3)))),
    list(quote(pelivar(negative, covariance = TRUE)),
         "variables v2, v4 have a negative variance on the diagonal of `x`; a covariance matrix has none"),
    list(quote(pelivar(S[, 1:3], covariance = TRUE)),
         "`x` is 4 x 3; a covariance matrix must be square"),
    list(quote(pelivar(indefinite, covariance = TRUE)),
         "`x` is not positive semi-definite (smallest eigenvalue -1); a covariance matrix must be"),
    list(quote(pelivar(x, weights = W[1:3, 1:3])),
         "`weights` is 3 x 3; expected 4 x 4 (one row and column per variable)"),
    list(quote(pelivar(x, weights = -W)),
         "`weights` has negative entries; weights must be 0 or positive"),
    list(quote(pelivar(x, weights = upper.tri(W) * 1)),
         paste("`weights` is not symmetric: weights[1, 2] and weights[2, 1] differ by 1, 1 times",
               "the largest weight (rounding up to 1.5e-08 of it is accepted); the weight of a",
               "pair must not depend on its order")),
    list(quote(pelivar(x, weights = "W")),
         "`weights` must be a numeric 4 x 4 matrix (one row and column per variable)"),
    list(quote(pelivar(x, lasso_weights = W[, 1:2])),
         "`lasso_weights` is 4 x 2; expected 4 x 4 (one row and column per variable)"),
    list(quote(pelivar(x, lambda = c(0, -1))),
         "`lambda` has negative values; penalties must be 0 or positive"),
    list(quote(pelivar(x, lambda = c(0, NA))), "`lambda` has missing or infinite values"),
    list(quote(pelivar(x, lambda = numeric(0))), "`lambda` must be a non-empty numeric vector"),
    list(quote(pelivar(x, lasso = -0.1)), "`lasso` must be a number at least 0"),
    list(quote(pelivar(x, k = 0)), "`k` must be a whole number at least 1"),
    list(quote(pelivar(x, k = 2.5)), "`k` must be a whole number at least 1"),
    list(quote(pelivar(x, phi = NA)), "`phi` must be a number at least 0"),
    list(quote(pelivar(x, max_iter = 0)), "`max_iter` must be a whole number from 1 to 1e+06"),
    list(quote(pelivar(x, gss_tol = 0)), "`gss_tol` must be a number greater than 0"),
    list(quote(pelivar(x, lasso_eps = -1)), "`lasso_eps` must be a number greater than 0"),
    list(quote(pelivar(x, fusion_threshold = c(1, 2))),
         "`fusion_threshold` must be a number at least 0"),
    list(quote(pelivar(x, covariance = NA)), "`covariance` must be TRUE or FALSE")
  )
  for (case in cases) {
    condition <- condition_of(eval(case[[1]]))
    expect_identical(conditionMessage(condition), case[[2]], info = deparse(case[[1]]))
    expect_false(inherits(condition, "C++Error"))
    expect_null(conditionCall(condition))
  }
})

test_that("R's covariance lists are covariance inputs, with their number of observations", {
  for (input in list(Harman74.cor, ability.cov)) {
    listed <- pelivar(input, lambda = c(0, 0.1))
    direct <- pelivar(input$cov, covariance = TRUE, lambda = c(0, 0.1))
    expect_identical(listed$n_obs, as.integer(input$n.obs))
    expect_identical(listed$clusters, direct$clusters)
    expect_equal(listed$loss, direct$loss)
    expect_identical(direct$n_obs, NA_integer_)
  }
  expect_identical(pelivar(Harman74.cor$cov, covariance = TRUE, n_obs = 145, lambda = 0)$n_obs,
                   145L)
  expect_identical(pelivar(list(cov = cov(blocks$x)), lambda = 0)$n_obs, NA_integer_)
  expect_error(pelivar(list(covariance = cov(blocks$x))), "a list without an element `cov`")
  expect_error(pelivar(blocks$x, n_obs = 10), "`n_obs` is for a covariance input")
  expect_error(pelivar(Harman74.cor$cov, covariance = TRUE, n_obs = 1.5),
               "`n_obs` must be a whole number at least 2")
})

test_that("a covariance matrix given as data draws a warning", {
  # (24 observations of 24 variables are also singular, hence the ridge)
  expect_warning(expect_warning(pelivar(Harman74.cor$cov, lambda = 0),
                                "`x` looks like a covariance or correlation matrix .* use `covariance = TRUE`"),
                 "singular or nearly so")
  # data that happen to be square are not suspected
  expect_false(.looks_like_covariance(blocks$x[1:15, ]))
  expect_false(.looks_like_covariance(unname(Harman74.cor$cov)))
})

test_that("matrices symmetric up to rounding are accepted and averaged", {
  # Triangles that differ in the ninth digit, as a matrix read from a file or
  # computed by other software may: accepted, and the fit is that of the
  # average. Past the tolerance (1.5e-8 of the scale) they are refused.
  S <- cov(blocks$x)
  W <- .default_weights(solve(cor(blocks$x)), 5, 2)
  nudge <- function(M, by) {
    M[2, 5] <- M[2, 5] + by * max(abs(M))
    M
  }
  for (by in c(1e-9, -1e-9)) {
    exact <- pelivar(S, covariance = TRUE, lambda = c(0, 0.1))
    rounded <- pelivar(nudge(S, by), covariance = TRUE, lambda = c(0, 0.1))
    expect_equal(rounded$S[2, 5], exact$S[2, 5] + by * max(abs(S)) / 2 /
                   sqrt(S[2, 2] * S[5, 5]), tolerance = 1e-12)
    expect_identical(rounded$clusters, exact$clusters)
    for (argument in c("weights", "lasso_weights")) {
      given <- list(blocks$x, lambda = 0.1, lasso = 0.01)
      given[[argument]] <- nudge(W, by)
      fitted <- do.call(pelivar, given)[[argument]]
      expect_true(isSymmetric(fitted), info = argument)
      expect_equal(fitted[5, 2], W[5, 2] + by * max(W) / 2, tolerance = 1e-12)
    }
  }
  expect_error(pelivar(nudge(S, 1e-6), covariance = TRUE),
               "`x` is not symmetric: x[2, 5] and x[5, 2] differ by", fixed = TRUE)
  expect_error(pelivar(blocks$x, lasso = 0.1, lasso_weights = nudge(W, 1e-6)),
               "`lasso_weights` is not symmetric: lasso_weights[2, 5] and lasso_weights[5, 2]",
               fixed = TRUE)
  # a covariance matrix from a file is recognised as one when given as data
  expect_true(.looks_like_covariance(nudge(S, 1e-9)))
})

test_that("repeated, empty and missing variable names are made unique, with a warning", {
  x <- blocks$x[, 1:6]
  cases <- list(
    list(given = c("a", "dup", "dup", "b", "dup", "c"),
         named = c("a", "dup", "dup.1", "b", "dup.2", "c"),
         warning = 'column 3 ("dup") is now "dup.1", column 5 ("dup") is now "dup.2"'),
    list(given = c("a", "", NA, "V3", "b", "c"),
         named = c("a", "V2", "V3.1", "V3", "b", "c"),
         warning = 'column 2 (no name) is now "V2", column 3 (no name) is now "V3.1"'))
  for (case in cases) {
    colnames(x) <- case$given
    S <- cov(x)
    for (input in list(x, S, list(cov = S, n.obs = 50))) {
      warnings <- character(0)
      fit <- withCallingHandlers(pelivar(input, covariance = is.matrix(input) && nrow(input) == 6,
                                         lambda = c(0, 0.5)),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      expect_identical(warnings, paste("the variables' names are not unique; renamed with",
                                       "make.unique():", case$warning))
      expect_identical(rownames(fit$clusters), case$named)
      expect_identical(colnames(coef(fit, index = 2)), case$named)
      expect_identical(names(variable_clusters(fit, index = 2)), case$named)
    }
    # weights are then matched by the names made unique
    W <- matrix(1, 6, 6, dimnames = list(rev(case$named), rev(case$named)))
    W[case$named[1], case$named[2]] <- W[case$named[2], case$named[1]] <- 0
    fit <- suppressWarnings(pelivar(x, weights = W, lambda = 0))
    expect_identical(fit$weights[1, 2], 0)
  }
})

test_that("arguments that the fit would ignore draw a warning naming them", {
  W <- matrix(1, 15, 15)
  cases <- list(
    list(quote(pelivar(blocks$x, lambda = 0, lasso_eps = 0.01)),
         "`lasso_eps` is used only with the lasso (`lasso` > 0); ignored"),
    list(quote(pelivar(blocks$x, lambda = 0, lasso_weights = W, lasso_eps = 0.01, lasso = 0)),
         "`lasso_weights` and `lasso_eps` are used only with the lasso (`lasso` > 0); ignored"),
    list(quote(pelivar(blocks$x, lambda = 0, weights = W, k = 3)),
         "`k` shapes the default weight graph, which `weights` replaces; ignored"),
    list(quote(pelivar(blocks$x, lambda = 0, weights = W, k = 3, phi = 0)),
         "`k` and `phi` shape the default weight graph, which `weights` replaces; ignored"),
    list(quote(pelivar(blocks$x, lambda = 0, weights = W, k = 3, phi = 0, distance = "precision")),
         paste("`k`, `phi` and `distance` shape the default weight graph, which `weights`",
               "replaces; ignored")))
  for (case in cases) {
    expect_warning(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
  # used, or left at their defaults: silent
  expect_silent(pelivar(blocks$x, lambda = 0, lasso = 0.1, lasso_eps = 0.01, lasso_weights = W))
  expect_silent(pelivar(blocks$x, lambda = 0, weights = W, lasso_weights = NULL))
})
