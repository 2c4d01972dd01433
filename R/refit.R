# The maximum-likelihood estimate under a clustering chosen from the path.

#' Refit a solution without the clusterpath penalty
#'
#' The clusterpath penalty both chooses the clusters and shrinks the values of
#' the solution towards each other. `refit()` keeps the clusters of one
#' solution and drops the penalty: it returns the maximum-likelihood estimate
#' of the precision matrix among those whose entries are shared within these
#' clusters (the same diagonal value within a cluster, the same value within a
#' cluster and between every two clusters). This is the estimate that
#' [cv_pelivar()] and [information_criteria()] score by default.
#'
#' The estimate is made in the units of the fit, on the same matrix `S` (the
#' correlation matrix when standardised, after any ridge). Without the lasso
#' it has a closed form: the inverse of `S` averaged over the entries that
#' share a value (within each cluster, the diagonal entries, and the entries
#' between two variables; between two clusters, all their entries), which
#' costs far less than a fit. With `lasso = TRUE` it is the solution of the
#' native fit at \eqn{\lambda = 0}{lambda = 0} started from the chosen
#' solution, which keeps its clusters (fusions happen only while the penalty
#' is positive); the problem is convex, so the start affects only the time
#' taken. It is fitted to a tighter tolerance than the path (a relative loss
#' decrease of at most \eqn{10^{-12}}{1e-12} per sweep), and the values that
#' the lasso holds at zero are returned as exact zeros, as
#' [coef()][coef.pelivar] returns them (see its Exact zeros); the `df` of
#' [logLik()][logLik.pelivar] leaves out the same values.
#'
#' @param object A `"pelivar"` object from [pelivar()].
#' @param index,n_clusters The solution whose clusters are kept, as in
#'   [coef()][coef.pelivar].
#' @param membership Instead of a solution, clusters of your own: a vector
#'   with one label per variable (numbers, strings or a factor; variables
#'   with the same label share a cluster). When it has names they must be
#'   the variables' names, in any order; without names it is taken in the
#'   order of the variables. A hypothesised grouping is so estimated under
#'   the same model as the path's, and [logLik()][logLik.pelivar] (with the
#'   same argument) compares it with the path's solutions.
#' @param lasso `FALSE` (default) for the maximum-likelihood estimate, with no
#'   penalty at all; `TRUE` to keep the fit's lasso penalty (its weight,
#'   weights and smoothing), so that only the clusterpath penalty is dropped.
#'   Both are the same for a fit without a lasso.
#' @param units `"fit"` or `"data"`, as in [coef()][coef.pelivar].
#' @param ... Passed to methods; that of pelivar takes no other arguments
#'   (an argument it does not use is an error).
#' @return A symmetric \eqn{P \times P}{P x P} matrix named by the variables,
#'   as [coef()][coef.pelivar] returns it, with the chosen clusters. A refit
#'   that does not converge within the fit's `max_iter` sweeps draws a
#'   warning.
#' @seealso [coef()][coef.pelivar] for the penalised estimate,
#'   [logLik()][logLik.pelivar] for its likelihood.
#' @examples
#' fit <- pelivar(Harman74.cor, lambda = c(0, 0.05, 0.2))
#' fit
#' penalised <- coef(fit, index = 3)
#' refitted <- refit(fit, index = 3)
#' # the same clusters, values no longer pulled together
#' round(refitted[1:5, 1:5] - penalised[1:5, 1:5], 3)
#' # the refit fits the data better than any estimate with these clusters
#' logLik(fit, index = 3, estimate = "penalized")
#' logLik(fit, index = 3, estimate = "refit")
#'
#' # A grouping of your own: the verbal tests against the rest
#' verbal <- c("GeneralInformation", "PargraphComprehension", "SentenceCompletion",
#'             "WordClassification", "WordMeaning")
#' groups <- ifelse(rownames(Harman74.cor$cov) %in% verbal, "verbal", "other")
#' Theta <- refit(fit, membership = groups)
#' BIC(logLik(fit, membership = groups))
#' @export
refit <- function(object, ...) {
  UseMethod("refit")
}

#' @rdname refit
#' @export
refit.pelivar <- function(object, index = NULL, n_clusters = NULL, lasso = FALSE,
                          units = c("fit", "data"), membership = NULL, ...) {
  check_dots_empty(..., method = "refit() of a pelivar fit")
  check_flag(lasso, "lasso")
  units <- match.arg(units)
  if (!is.null(membership)) {
    if (!is.null(index) || !is.null(n_clusters)) {
      stop("give either `membership` or a solution (`index`, `n_clusters`), not both",
           call. = FALSE)
    }
    u <- .membership(object, membership)
    solution <- .refit_solution(object, u, lasso)
    what <- sprintf("the grouping in `membership` (%d clusters)", max(u))
  } else {
    j <- solution_index(object, index, n_clusters)
    u <- object$clusters[, j]
    solution <- .refit_solution(object, u, lasso, j)
    what <- sprintf("solution %d (%d clusters)", j, object$n_clusters[j])
  }
  if (!solution$converged) {
    warning(sprintf("the refit of %s did not converge within `max_iter` = %d sweeps", what,
                    object$settings$max_iter), call. = FALSE)
  }
  .expand_solution(object, solution$R, solution$A, u, units)
}

# A grouping given by the user as cluster labels 1..K (in the order the
# labels first appear), one per variable of `fit`, matched by name when it
# has names.
.membership <- function(fit, membership) {
  variables <- rownames(fit$clusters)
  P <- length(variables)
  if (is.factor(membership)) membership <- as.character(membership)
  if (!is.atomic(membership) || is.null(membership) || !is.null(dim(membership)) ||
      !(is.numeric(membership) || is.character(membership) || is.logical(membership))) {
    stop("`membership` must be a vector of cluster labels (numbers, strings or a factor), one per variable",
         call. = FALSE)
  }
  if (length(membership) != P) {
    stop(sprintf("`membership` has %d labels; expected %d (one per variable)",
                 length(membership), P), call. = FALSE)
  }
  if (anyNA(membership)) {
    stop(sprintf("`membership` has a missing label (variable %s)",
                 variables[which(is.na(membership))[1]]), call. = FALSE)
  }
  if (!is.null(names(membership))) {
    position <- match(variables, names(membership))
    if (anyNA(position) || anyDuplicated(names(membership))) {
      missing <- setdiff(variables, names(membership))
      stop(sprintf(paste("the names of `membership` must be the variables' names, each once;",
                         "%s"),
                   if (length(missing)) paste("missing:", paste(utils::head(missing, 5),
                                                                collapse = ", "))
                   else "some name is repeated or unknown"), call. = FALSE)
    }
    membership <- membership[position]
  }
  match(membership, unique(membership))
}

# Refitted at lambda = 0 under the clusters u (labels 1..K), with or without
# the fit's lasso: R and A in the units of the fit (with the lasso, the values
# it holds at zero set to 0 as coef() sets them), and whether it converged.
# With the lasso the fit starts from solution j when u are its clusters, else
# from the estimate without the lasso.
.refit_solution <- function(fit, u, lasso, j = NULL) {
  K <- max(u)
  if (!(lasso && fit$settings$lasso > 0)) {
    return(c(.clustered_maximum(unname(fit$S), u, K), converged = TRUE))
  }
  # With the lasso: the engine at lambda = 0. The loss is convex in the free
  # values and nothing fuses at lambda = 0, so the result is the unique
  # minimiser under these clusters, whatever the start. Refits are compared
  # across solutions and folds: they are fitted to a far smaller gap than the
  # path's solutions.
  s <- fit$settings
  scale <- s$scale
  setup <- .engine_setup(fit$S, scale, fit$weights, fit$lasso_weights, s$lasso, s$lasso_eps)
  first <- if (is.null(j)) .clustered_maximum(unname(fit$S), u, K)
           else list(R = fit$R[[j]], A = fit$A[[j]])
  start <- list(R = first$R * scale, A = first$A * scale, u = u)
  path <- .run_path(setup, start, 0,
                    list(gss_tol = s$gss_tol, conv_tol = min(s$conv_tol, 1e-12),
                         max_iter = s$max_iter, gap_tol = 1e-12, certify = FALSE))
  solution <- path$solutions[[1]]
  list(R = .exact_zeros(fit, solution$R, solution$A, u), A = solution$A,
       converged = solution$converged)
}

# The maximum-likelihood estimate of Theta under the clusters u (labels 1..K,
# each in use), in clustered form (R, A), in closed form. The estimates with
# these clusters are the matrices that permuting the variables within their
# clusters leaves unchanged; in the orthonormal basis of the scaled cluster
# sums and the contrasts within clusters such a matrix is block diagonal: a
# K x K block Omega = N^(1/2) R N^(1/2) + diag(c) on the sums, N the cluster
# sizes, and c[k] = A[k] - R[k, k] on each of the n[k] - 1 contrasts of
# cluster k. The loss separates into tr(S_sums Omega) - log det Omega, S_sums
# the covariance of the scaled sums, and c[k] W[k] - (n[k] - 1) log c[k], W[k]
# the variance that S leaves within cluster k; so Omega is the inverse of
# S_sums and c[k] = (n[k] - 1) / W[k]. S positive definite makes both
# positive. O(P^2) for the sums and O(K^3) for the inverse.
.clustered_maximum <- function(S, u, K) {
  n <- tabulate(u, K)
  sums <- .cluster_sums(S, u)
  root <- outer(sqrt(n), sqrt(n))
  Omega <- chol2inv(chol(sums / root))
  within <- as.numeric(rowsum(diag(S), u, reorder = TRUE)) - diag(sums) / n
  c <- ifelse(n > 1, (n - 1) / within, 0)
  R <- (Omega - diag(c, K)) / root
  A <- diag(R) + c
  # The within value of a cluster of one variable does not enter Theta; 0,
  # as in the fits.
  diag(R)[n == 1] <- 0
  list(R = R, A = A)
}

# The full matrix of a clustered form with the variables' names, in the units
# asked for.
.expand_solution <- function(fit, R, A, u, units = "fit") {
  Theta <- .compute_Theta(R, A, u - 1L)
  if (units == "data" && isTRUE(fit$standardize)) Theta <- Theta / outer(fit$sd, fit$sd)
  variables <- rownames(fit$clusters)
  dimnames(Theta) <- list(variables, variables)
  Theta
}
