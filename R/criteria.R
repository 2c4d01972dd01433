# The likelihood of a solution and information criteria along the path.

#' Log-likelihood of a solution on the path
#'
#' The Gaussian log-likelihood of one solution, with its number of free
#' values as `df` and the number of observations as `nobs`, so that
#' [AIC()][stats::AIC] and [BIC()][stats::BIC] work on it;
#' [information_criteria()] gives them (and the extended BIC) for the whole
#' path.
#'
#' @section Likelihood:
#' For \eqn{n} observations of \eqn{P} variables the log-likelihood is
#' \deqn{-\frac{n}{2}\left(\mathrm{tr}(S_n\Theta) - \log\det\Theta + P
#'   \log(2\pi)\right),}{-(n/2) (tr(S_n Theta) - log det Theta + P log(2 pi)),}
#' where \eqn{S_n} is the maximum-likelihood covariance matrix (divisor
#' \eqn{n}). A fit holds `S` with divisor \eqn{n - 1}, as [stats::cov()]
#' computes it (a covariance input is taken to be of that kind too, as
#' `cov.wt()` and R's covariance lists are), so \eqn{S_n = (n - 1) S / n}.
#' The mean is estimated by the sample mean and not counted in `df`.
#'
#' The likelihood is that of the variables as they were fitted: with
#' `standardize = TRUE`, the variables standardised by their sample standard
#' deviations, \eqn{S} their correlation matrix (after any ridge). In the
#' units of the data it is lower by \eqn{\frac{n}{2}\sum_i \log
#' s_i^2}{(n/2) sum(log(sd^2))}, the same for every solution of a fit, so
#' that differences between solutions, and so every choice by AIC or BIC,
#' are the same in both.
#'
#' @section Degrees of freedom:
#' `df` counts the distinct free values of the clustered estimate: the
#' diagonal value of each of the \eqn{K} clusters, the value between every
#' two clusters, and the value within every cluster of more than one
#' variable, that is at most \eqn{K(K + 1)/2 + K}. With a lasso (`lasso >
#' 0`), values that it holds at zero (\eqn{|value| \le}{|value| <=}
#' `lasso_eps`) are not counted.
#'
#' @param object A `"pelivar"` object from [pelivar()].
#' @param membership Instead of a solution, clusters of your own, as in
#'   [refit()]: the likelihood and `df` of their refit, to compare a
#'   hypothesised grouping with the path's solutions.
#' @param index,n_clusters The solution, as in [coef()][coef.pelivar]. By
#'   default the first solution of the path (smallest `lambda`; on the
#'   automatic path the unpenalised estimate with every variable its own
#'   cluster, the model against which the clustered ones are compared), so
#'   that `AIC(fit)` and `BIC(fit)` mean that one.
#' @param estimate `"refit"` (default) for the maximum-likelihood estimate
#'   under the solution's clusters, which keeps the fit's lasso if it has one
#'   ([refit()] with `lasso = TRUE`); `"penalized"` for the penalised
#'   estimate of the path itself ([coef()][coef.pelivar]). Model selection
#'   after a penalty path usually scores refitted estimates: the penalised
#'   ones are shrunk towards each other by an amount that grows with
#'   `lambda`, which lowers the likelihood of coarse solutions for a reason
#'   other than their clusters.
#' @param n_obs The number of observations. By default that of the fit
#'   (`object$n_obs`: the rows of the data, the `n.obs` of a covariance
#'   list or the `n_obs` given to [pelivar()]); needed for a fit of a
#'   covariance matrix without it.
#' @param ... Not used: an argument given here is an error.
#' @return `logLik()`: an object of class `"logLik"` with attributes `df` and
#'   `nobs`. `nobs()`: the number of observations of the fit (`NA` when it is
#'   unknown).
#' @seealso [information_criteria()] for the whole path; [cv_pelivar()].
#' @examples
#' fit <- pelivar(swiss)
#' logLik(fit)                      # the unpenalised solution
#' logLik(fit, n_clusters = 3)
#' AIC(logLik(fit, n_clusters = 3))
#' BIC(logLik(fit, n_clusters = 3))
#' # a covariance list brings its number of observations
#' fit2 <- pelivar(Harman74.cor)
#' BIC(logLik(fit2, n_clusters = 7))
#' @importFrom stats logLik nobs
#' @export
logLik.pelivar <- function(object, index = NULL, n_clusters = NULL,
                           estimate = c("refit", "penalized"), n_obs = NULL,
                           membership = NULL, ...) {
  check_dots_empty(..., method = "logLik() of a pelivar fit")
  estimate <- match.arg(estimate)
  n <- .likelihood_n_obs(object, n_obs)
  if (!is.null(membership)) {
    if (!is.null(index) || !is.null(n_clusters)) {
      stop("give either `membership` or a solution (`index`, `n_clusters`), not both",
           call. = FALSE)
    }
    if (estimate == "penalized") {
      stop(paste("a grouping in `membership` has no penalised estimate (it is not a solution",
                 "of the path); score its refit, `estimate = \"refit\"`"), call. = FALSE)
    }
    u <- .membership(object, membership)
    solution <- .refit_solution(object, u, lasso = TRUE)
    if (!solution$converged) {
      warning(sprintf(paste("the refit of the grouping in `membership` did not converge within",
                            "`max_iter` = %d sweeps; its likelihood may be too low"),
                      object$settings$max_iter), call. = FALSE)
    }
    solution <- list(R = solution$R, A = solution$A, u = u)
  } else {
    j <- if (is.null(index) && is.null(n_clusters)) 1L
         else solution_index(object, index, n_clusters)
    solution <- .scored_solution(object, j, estimate)
  }
  structure(.log_likelihood(object, solution, n), df = .free_values(object, solution),
            nobs = n, class = "logLik")
}

#' @rdname logLik.pelivar
#' @export
nobs.pelivar <- function(object, ...) {
  check_dots_empty(..., method = "nobs() of a pelivar fit")
  object$n_obs
}

#' Information criteria along the path
#'
#' AIC, BIC and the extended BIC of every number of clusters on the path,
#' from the log-likelihood and the free values of [logLik()][logLik.pelivar],
#' with the number of clusters that minimises each, and the elbow of the
#' log-likelihood.
#'
#' For a solution with log-likelihood \eqn{\ell}{l} and \eqn{d} free values,
#' fitted to \eqn{n} observations of \eqn{P} variables,
#' \deqn{\mathrm{AIC} = -2\ell + 2d, \quad \mathrm{BIC} = -2\ell + d\log n,
#'   \quad \mathrm{EBIC}_\gamma = -2\ell + d\log n + 4\gamma d \log P.}{AIC =
#'   -2 l + 2 d,  BIC = -2 l + d log(n),  EBIC = -2 l + d log(n) + 4 gamma d
#'   log(P).}
#' The extended BIC is that of Foygel and Drton (2010) for Gaussian graphical
#' models, where \eqn{d} counts the edges of the graph; here it counts every
#' free value of the clustered estimate, the diagonal values of the clusters
#' included, as `df` of [logLik()][logLik.pelivar] does. \eqn{\gamma = 0}
#' gives BIC; \eqn{\gamma = 0.5} (default) is their recommended value, and
#' penalises the larger models more as \eqn{P} grows.
#'
#' Each number of clusters is represented by its first solution on the path
#' (smallest `lambda`), as [coef()][coef.pelivar] chooses it. With the
#' default `estimate = "refit"` the criteria score the maximum-likelihood
#' estimate under those clusters ([refit()], keeping the fit's lasso if it
#' has one): the likelihood of the penalised estimates falls with `lambda`
#' through the shrinkage alone, which moves the minimisers.
#'
#' The elbow is the number of clusters where the log-likelihood bends: with
#' the counts \eqn{K} of the path and their log-likelihoods each mapped
#' linearly onto \eqn{[0, 1]}, the point of the curve farthest above the
#' chord between its ends, which is the count with the least
#' \deqn{\mathrm{elbow} = \frac{K - K_{\min}}{K_{\max} - K_{\min}} +
#'   \frac{\ell_{\max} - \ell}{\ell_{\max} - \ell_{\min}}.}{elbow = (K -
#'   K_min) / (K_max - K_min) + (l_max - l) / (l_max - l_min).}
#' Fewer clusters than the elbow cost much more likelihood per fusion, more
#' clusters gain little. It does not grow with the number of observations,
#' as the likelihood's differences do.
#'
#' The elbow is the recommended choice of the number of clusters for finding
#' groups. On the simulations and data sets of `bench/recovery.R` in the
#' package sources (blocks of correlated variables and factor models, 30 and
#' 60 variables, 2 to 10 observations per variable; seven data sets of tests
#' and questionnaires with documented groups), the clusters at the elbow
#' matched the groups nearly as well as those at the true number of groups
#' on the simulations (mean adjusted Rand index 0.92 against 0.94) and as
#' well on the real data (0.74 against 0.73). BIC did as well on the
#' simulations (0.93) but not on the real data (0.54): with thousands of
#' observations (`psych::bfi`, 2,800; the inventory of Reise, 35,000) the
#' likelihood tells apart items of one trait that the clustered model would
#' treat alike, and BIC, like any criterion that grows with \eqn{n}, keeps
#' them apart. The extended BIC did a little worse than BIC (0.91 and 0.52);
#' the least loss of [cv_pelivar()] did much worse on the real data, where
#' it often kept every variable alone. For the precision matrix itself BIC's
#' count is the better choice: on those simulations its refits were at least
#' as close to the truth as the elbow's in every design, and closer where the
#' elbow merged two groups.
#'
#' @inheritParams logLik.pelivar
#' @param gamma The \eqn{\gamma \ge 0}{gamma >= 0} of the extended BIC.
#' @return An object of class `"pelivar_criteria"`: a data frame with one row
#'   per number of clusters on the path (`index`, the position of the
#'   solution on the path; `lambda`; `clusters`; `df`; `logLik`; `AIC`; `BIC`;
#'   `EBIC`; `elbow`), with attributes `best` (the number of clusters that
#'   minimises each criterion, the elbow included, named by the criterion),
#'   `gamma`, `n_obs` and `estimate`.
#' @references Foygel, R. and Drton, M. (2010). Extended Bayesian information
#'   criteria for Gaussian graphical models. *Advances in Neural Information
#'   Processing Systems* 23, 604-612.
#' @seealso [plot()][plot.pelivar_criteria] draws the elbow;
#'   [cv_pelivar()] for cross-validation.
#' @examples
#' fit <- pelivar(swiss)
#' criteria <- information_criteria(fit)
#' criteria
#' attr(criteria, "best")
#' clusters(fit, n_clusters = attr(criteria, "best")[["elbow"]])
#' @export
information_criteria <- function(object, gamma = 0.5, estimate = c("refit", "penalized"),
                                 n_obs = NULL) {
  if (!inherits(object, "pelivar")) {
    stop(sprintf("`object` must be a fit of pelivar(); it is %s", describe(object)),
         call. = FALSE)
  }
  check_number(gamma, "gamma", lower = 0)
  estimate <- match.arg(estimate)
  n <- .likelihood_n_obs(object, n_obs)
  P <- nrow(object$clusters)
  rows <- which(!duplicated(object$n_clusters))
  values <- vapply(rows, function(j) {
    solution <- .scored_solution(object, j, estimate)
    c(.free_values(object, solution), .log_likelihood(object, solution, n))
  }, numeric(2))
  df <- values[1, ]
  log_likelihood <- values[2, ]
  counts <- object$n_clusters[rows]
  table <- data.frame(index = rows, lambda = object$lambda[rows],
                      clusters = counts, df = as.integer(df),
                      logLik = log_likelihood, AIC = -2 * log_likelihood + 2 * df,
                      BIC = -2 * log_likelihood + log(n) * df,
                      EBIC = -2 * log_likelihood + log(n) * df + 4 * gamma * log(P) * df,
                      elbow = .to_unit(counts) + .to_unit(-log_likelihood))
  best <- vapply(c("AIC", "BIC", "EBIC", "elbow"), function(criterion) {
    table$clusters[which.min(table[[criterion]])]
  }, 1L)
  structure(table, best = best, gamma = gamma, n_obs = n, estimate = estimate,
            class = c("pelivar_criteria", "data.frame"))
}

#' The elbow, drawn
#'
#' `plot()` of the table of [information_criteria()] draws the log-likelihood
#' of every number of clusters on the path, the chord between the ends of
#' the curve, and the elbow (dashed line) and BIC's choice (dotted line).
#'
#' @param x A `"pelivar_criteria"` object from [information_criteria()].
#' @param main,xlab,ylab Titles, as in [plot.default()].
#' @param ... Graphical parameters passed to [plot.default()].
#' @return The table, invisibly.
#' @examples
#' plot(information_criteria(pelivar(swiss)))
#' @importFrom graphics lines
#' @export
plot.pelivar_criteria <- function(x, main = "Log-likelihood along the path",
                                  xlab = "number of clusters", ylab = "log-likelihood", ...) {
  best <- attr(x, "best")
  if (is.null(best) || !all(c("clusters", "logLik") %in% names(x))) {
    stop("`x` must be a table of information_criteria()", call. = FALSE)
  }
  plot.default(x$clusters, x$logLik, type = "b", main = main, xlab = xlab, ylab = ylab,
               pch = 19, cex = 0.7, col = "firebrick", ...)
  ends <- c(which.min(x$clusters), which.max(x$clusters))
  lines(x$clusters[ends], x$logLik[ends], col = "grey50")
  marks <- c(elbow = best[["elbow"]], BIC = best[["BIC"]])
  abline(v = marks, lty = c(2, 3))
  if (marks[["elbow"]] == marks[["BIC"]]) {
    mtext("elbow = BIC", side = 3, line = 0.2, at = marks[["elbow"]], cex = 0.8)
  } else {
    mtext(names(marks), side = 3, line = 0.2, at = marks, cex = 0.8)
  }
  invisible(x)
}

#' @export
print.pelivar_criteria <- function(x, digits = 4, ...) {
  best <- attr(x, "best")
  # Rows or columns taken from the table lose its attributes: a data frame.
  if (is.null(best) || !all(c("clusters", "AIC", "BIC", "EBIC") %in% names(x))) {
    return(print(as.data.frame(unclass(x)), digits = digits, ...))
  }
  cat(sprintf("Information criteria of the %s estimates, n = %d, EBIC gamma = %s\n",
              if (attr(x, "estimate") == "refit") "refitted" else "penalised",
              attr(x, "n_obs"), format(attr(x, "gamma"))))
  cat(sprintf("Least AIC at %d clusters, BIC at %d, EBIC at %d\n", best[["AIC"]],
              best[["BIC"]], best[["EBIC"]]))
  if ("elbow" %in% names(best)) {
    cat(sprintf("Elbow of the log-likelihood at %d clusters\n", best[["elbow"]]))
  }
  cat("\n")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attributes(table)[c("best", "gamma", "n_obs", "estimate")] <- NULL
  for (column in intersect(c("lambda", "logLik", "AIC", "BIC", "EBIC", "elbow"), names(table))) {
    table[[column]] <- signif(table[[column]], digits)
  }
  print(table, row.names = FALSE)
  invisible(x)
}

# `values` mapped linearly onto [0, 1] (all 0 when they do not spread).
.to_unit <- function(values) {
  spread <- diff(range(values))
  if (!is.finite(spread) || !(spread > 0)) return(rep(0, length(values)))
  (values - min(values)) / spread
}

# The number of observations behind a fit's likelihood: `n_obs` when given,
# else the fit's own; an error when neither is known.
.likelihood_n_obs <- function(object, n_obs) {
  if (!is.null(n_obs)) {
    check_number(n_obs, "n_obs", lower = 2, whole = TRUE)
    return(as.integer(n_obs))
  }
  if (is.null(object$n_obs) || is.na(object$n_obs)) {
    stop(paste("the number of observations is unknown: the fit was made from a covariance",
               "matrix without `n.obs`; give `n_obs` here or to pelivar()"), call. = FALSE)
  }
  object$n_obs
}

# Solution j in the form that is scored: the penalised solution of the path,
# or its refit under the same clusters (keeping the lasso); R and A in the
# units of the fit, u the 1-based membership.
.scored_solution <- function(object, j, estimate) {
  u <- object$clusters[, j]
  if (estimate == "penalized") {
    # As coef() returns it: with the lasso's zeros exact.
    A <- object$A[[j]]
    return(list(R = .exact_zeros(object, object$R[[j]], A, u), A = A, u = u))
  }
  solution <- .refit_solution(object, u, lasso = TRUE, j)
  if (!solution$converged) {
    warning(sprintf(paste("the refit of solution %d (%d clusters) did not converge within",
                          "`max_iter` = %d sweeps; its likelihood may be too low"),
                    j, object$n_clusters[j], object$settings$max_iter), call. = FALSE)
  }
  list(R = solution$R, A = solution$A, u = u)
}

# -(n/2)(tr(S_n Theta) - log det Theta + P log(2 pi)), S_n = (n - 1) S / n.
.log_likelihood <- function(object, solution, n) {
  Theta <- .compute_Theta(solution$R, solution$A, solution$u - 1L)
  P <- ncol(Theta)
  S_n <- unname(object$S) * ((n - 1) / n)
  -(n / 2) * (sum(S_n * Theta) - as.numeric(determinant(Theta)$modulus) + P * log(2 * pi))
}

# The distinct free values of a clustered estimate: the diagonal value of
# every cluster, the value between every two clusters and the value within
# every cluster of more than one variable (a single variable's within value
# does not enter Theta); with a lasso, less the values it holds at zero,
# which the scored solutions have as exact zeros (.exact_zeros), as the
# estimates that coef() and refit() return do.
.free_values <- function(object, solution) {
  K <- length(solution$A)
  sizes <- tabulate(solution$u, K)
  counted <- upper.tri(solution$R)
  diag(counted) <- sizes > 1
  values <- solution$R[counted]
  if (object$settings$lasso > 0) values <- values[values != 0]
  K + length(values)
}
