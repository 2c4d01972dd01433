# Reading a fitted path: print, summary, coef and clusters.

#' Print and summarise a fitted path
#'
#' `print()` shows the call and, for every number of clusters on the path, the
#' first solution that has it. `summary()` returns the whole path as a table
#' together with the settings of the fit; printing it shows both.
#'
#' @param x,object A `"pelivar"` object from [pelivar()] (for
#'   `print.summary.pelivar()`, the result of `summary()`).
#' @param digits Significant digits of lambda and the loss.
#' @param ... Not used: an argument given here is an error.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.pelivar"`: a list with `path`, a data frame with one row
#'   per solution (`lambda`, `clusters`, `loss`, `sweeps`, `converged`, and
#'   `relative_gap`, the certificate: a bound on how far the loss lies above
#'   the minimum of its objective, relative to the loss in the units of the
#'   engine; see Convergence in [pelivar()]), and
#'   `settings`, `standardize`, `n_variables`, `n_obs` and `call`.
#' @examples
#' fit <- pelivar(Harman74.cor$cov[1:8, 1:8], covariance = TRUE)
#' fit
#' s <- summary(fit)
#' s
#' head(s$path)
#' @name summary.pelivar
NULL

#' @rdname summary.pelivar
#' @export
print.pelivar <- function(x, digits = 4, ...) {
  check_dots_empty(..., method = "print() of a pelivar fit")
  N <- length(x$lambda)
  if (N == 1) {
    cat(sprintf("pelivar path: %d variables, 1 solution with %d clusters\n",
                nrow(x$clusters), x$n_clusters[1]))
  } else {
    cat(sprintf("pelivar path: %d variables, %d solutions from %d to %d clusters\n",
                nrow(x$clusters), N, x$n_clusters[1], x$n_clusters[N]))
  }
  cat("Call: ", paste(deparse(x$call, width.cutoff = 70), collapse = "\n       "), "\n\n",
      sep = "")
  first <- !duplicated(x$n_clusters)
  shown <- c("lambda", "clusters", "loss", if (!all(x$converged)) "converged")
  table <- path_table(x, digits)[first, shown]
  rownames(table) <- which(first)
  print(table)
  if (!all(x$converged)) {
    cat(sprintf(paste0("\n%d of %d solutions did not converge (`converged` is FALSE); see the ",
                       "warning of the fit\n"), sum(!x$converged), N))
  }
  cat(certificate_line(x), "\n", sep = "")
  invisible(x)
}

# One line on the certificates of a path: whether every solution is shown
# within the tolerance of the minimum of its objective, with the largest
# bound.
certificate_line <- function(x) {
  tolerance <- x$settings$gap_tol
  relative <- x$relative_gap
  if (is.null(relative) || is.null(tolerance)) return("")
  certified <- relative <= tolerance
  certified[is.na(certified)] <- FALSE
  largest <- suppressWarnings(max(relative[is.finite(relative)]))
  if (all(certified)) {
    sprintf(paste("\nCertified: every solution's loss is within %.2g (relative) of the",
                  "minimum of its objective"), max(largest, 0))
  } else {
    sprintf(paste("\nNot certified: %d of %d solutions, whose bound on the distance to the",
                  "minimum exceeds %s (relative); see `relative_gap` in summary()"),
            sum(!certified), length(relative), format(tolerance))
  }
}

#' @rdname summary.pelivar
#' @export
summary.pelivar <- function(object, ...) {
  check_dots_empty(..., method = "summary() of a pelivar fit")
  structure(list(path = path_table(object), settings = object$settings,
                 standardize = object$standardize, n_variables = nrow(object$clusters),
                 n_obs = object$n_obs, call = object$call),
            class = "summary.pelivar")
}

#' @rdname summary.pelivar
#' @export
print.summary.pelivar <- function(x, digits = 4, ...) {
  check_dots_empty(..., method = "print() of a pelivar summary")
  cat(sprintf("pelivar path: %d %svariables%s, %d solution%s\n", x$n_variables,
              if (isTRUE(x$standardize)) "standardised " else "",
              if (is.na(x$n_obs)) " (from a covariance matrix)"
              else sprintf(", %d observations", x$n_obs),
              nrow(x$path), if (nrow(x$path) == 1) "" else "s"))
  cat("Call: ", paste(deparse(x$call, width.cutoff = 70), collapse = "\n       "), "\n",
      sep = "")
  s <- x$settings
  cat(sprintf(paste0("Weights: %s; lasso %s; fusion threshold %s; ridge %s\n",
                     "Sweeps: at most %d per lambda, relative tolerance %s; duality gap %s\n\n"),
              if (is.na(s$k)) "given by the user"
              else sprintf("%d nearest neighbours by %s, phi = %s", s$k,
                           if (identical(s$distance, "precision")) "the starting estimate"
                           else "correlations", format(s$phi)),
              if (s$lasso > 0) sprintf("%s (eps %s)", format(s$lasso, digits = digits),
                                       format(s$lasso_eps, digits = 3))
              else "off",
              format(s$fusion_threshold, digits = 3), format(s$ridge),
              s$max_iter, format(s$conv_tol),
              if (is.null(s$gap_tol)) "not computed" else format(s$gap_tol)))
  table <- x$path
  table$lambda <- signif(table$lambda, digits)
  table$loss <- signif(table$loss, digits)
  table$relative_gap <- signif(table$relative_gap, 2)
  print(table)
  if (!all(x$path$converged)) {
    cat(sprintf("\n%d of %d solutions did not converge\n", sum(!x$path$converged),
                nrow(x$path)))
  }
  cat(certificate_line(list(relative_gap = x$path$relative_gap,
                            settings = x$settings)), "\n", sep = "")
  invisible(x)
}

path_table <- function(x, digits = NULL) {
  table <- data.frame(lambda = x$lambda, clusters = x$n_clusters, loss = x$loss,
                      sweeps = x$sweeps, converged = x$converged,
                      relative_gap = if (is.null(x$relative_gap)) NA_real_ else x$relative_gap)
  if (!is.null(digits)) {
    table$lambda <- signif(table$lambda, digits)
    table$loss <- signif(table$loss, digits)
  }
  table
}

#' Precision matrix of a solution on the path
#'
#' Expands the clustered form of one solution into its full
#' \eqn{P \times P}{P x P} precision matrix, with the variables' names.
#'
#' @param object A `"pelivar"` object from [pelivar()].
#' @param index The position of the solution on the path (1 is `lambda = 0`).
#' @param n_clusters Alternatively, a number of clusters: the first solution
#'   on the path (smallest `lambda`) with that many clusters is taken.
#' @param units `"fit"` (default) for the precision matrix of the variables
#'   as they were fitted: the standardised variables when the fit used
#'   `standardize = TRUE`, where it is the clustered matrix itself. `"data"`
#'   for the precision matrix in the units of the data,
#'   \eqn{D^{-1/2} \Theta D^{-1/2}}{D^(-1/2) Theta D^(-1/2)} with \eqn{D} the
#'   diagonal of the covariance matrix; its entries are no longer shared
#'   within clusters. Both are the same without standardisation.
#' @param exact_zeros With the lasso on, return 0 for the entries that the
#'   lasso sets to zero (see Exact zeros); `FALSE` returns the values as
#'   fitted.
#' @param ... Not used: an argument given here is an error.
#' @return A symmetric numeric matrix. With `units = "fit"`, the diagonal entry
#'   of a variable is the diagonal value of its cluster, and the entry between
#'   two variables is the value between their clusters (or within their
#'   cluster).
#' @section Exact zeros:
#' The lasso penalty is smoothed on the interval
#' \eqn{[-\epsilon, \epsilon]}{[-eps, eps]}, \eqn{\epsilon}{eps} =
#' `fit$settings$lasso_eps`, so the fit never sets an entry exactly to 0: an
#' entry that the unsmoothed lasso would set to 0 comes to rest inside the
#' interval instead (there the smoothed penalty pulls harder towards 0 than
#' the likelihood pulls away; outside it, the two balance only at a non-zero
#' value, as for the unsmoothed lasso). With the lasso on (`lasso > 0`) and
#' `exact_zeros = TRUE`, every value between or within clusters that is
#' penalised (a positive lasso weight) and lies in the interval, in the units
#' of the fit, is returned as 0; conversion to `units = "data"` keeps these
#' zeros. The diagonal is not penalised and is never set to 0. When
#' \eqn{\epsilon}{eps} is far below the smallest non-zero entry, the zeros are
#' those of the unsmoothed lasso.
#' @seealso [variable_clusters()] for the membership of the same solution.
#' @examples
#' fit <- pelivar(Harman74.cor$cov[1:8, 1:8], covariance = TRUE)
#' Theta <- coef(fit, n_clusters = 3)
#' round(Theta, 3)
#' # the unpenalised solution is the inverse covariance
#' all.equal(coef(fit, index = 1), solve(fit$S), tolerance = 1e-6)
#'
#' # with the lasso, the entries it sets to zero are exact zeros
#' sparse <- pelivar(Harman74.cor$cov[1:8, 1:8], covariance = TRUE, lambda = 0,
#'                   lasso = 0.1)
#' Theta <- coef(sparse, index = 1)
#' sum(Theta == 0)
#' range(coef(sparse, index = 1, exact_zeros = FALSE)[Theta == 0])
#' @importFrom stats coef
#' @export
coef.pelivar <- function(object, index = NULL, n_clusters = NULL, units = c("fit", "data"),
                         exact_zeros = TRUE, ...) {
  check_dots_empty(..., method = "coef() of a pelivar fit")
  units <- match.arg(units)
  check_flag(exact_zeros, "exact_zeros")
  j <- solution_index(object, index, n_clusters)
  u <- object$clusters[, j]
  R <- object$R[[j]]
  if (exact_zeros) R <- .exact_zeros(object, R, object$A[[j]], u)
  Theta <- .compute_Theta(R, object$A[[j]], u - 1L)
  if (units == "data" && isTRUE(object$standardize)) Theta <- Theta / outer(object$sd, object$sd)
  variables <- rownames(object$clusters)
  dimnames(Theta) <- list(variables, variables)
  Theta
}

# The values between and within the clusters u (in clustered form R, with
# diagonal values A) that the fit's lasso holds at zero, set to 0 (see Exact
# zeros in ?coef.pelivar); R as it is without the lasso. Compared in the units
# of the fit, where the penalty's interval lies; a value with lasso weight 0
# is not penalised and stays as fitted, however small. Should the zeros leave
# the estimate not positive definite (they move it by at most lasso_eps per
# entry), the values are kept as fitted, with a warning.
.exact_zeros <- function(fit, R, A, u) {
  if (!(fit$settings$lasso > 0)) return(R)
  zero <- .cluster_sums(fit$lasso_weights, u) > 0 & abs(R) <= fit$settings$lasso_eps & R != 0
  if (!any(zero)) return(R)
  zeroed <- R
  zeroed[zero] <- 0
  if (is.null(tryCatch(chol(.compute_Theta(zeroed, A, u - 1L)), error = function(e) NULL))) {
    warning(paste("setting the values that the lasso holds at zero to 0 would leave the",
                  "estimate not positive definite; they are kept as fitted"), call. = FALSE)
    return(R)
  }
  zeroed
}

#' Cluster membership of the variables
#'
#' `variable_clusters()` gives the cluster of every variable in a solution.
#' `clusters()` is the same function under a shorter name; it clashes with
#' `clusters()` of the igraph package, so that after `library(igraph)` only
#' `variable_clusters()` (or `pelivar::clusters()`) reaches it.
#'
#' @param object A fitted object; for `"pelivar"` objects from [pelivar()].
#' @param index The position of a solution on the path.
#' @param n_clusters Alternatively, a number of clusters: the first solution
#'   on the path with that many clusters is taken.
#' @param ... Passed to methods; those of pelivar take no other arguments (an
#'   argument they do not use is an error).
#' @return For one solution, an integer vector named by the variables: the
#'   cluster of each variable, numbered 1, 2, ... in the order in which the
#'   clusters first appear among the variables. Without `index` and
#'   `n_clusters`, a matrix with one such column per solution of the path.
#' @examples
#' fit <- pelivar(Harman74.cor$cov[1:8, 1:8], covariance = TRUE)
#' variable_clusters(fit, n_clusters = 3)
#' split(names(variable_clusters(fit, n_clusters = 3)), variable_clusters(fit, n_clusters = 3))
#' dim(variable_clusters(fit))
#' # the same, by the shorter name
#' identical(clusters(fit, n_clusters = 3), variable_clusters(fit, n_clusters = 3))
#' @export
variable_clusters <- function(object, ...) {
  UseMethod("variable_clusters")
}

#' @rdname variable_clusters
#' @export
clusters <- variable_clusters

#' @rdname variable_clusters
#' @export
variable_clusters.pelivar <- function(object, index = NULL, n_clusters = NULL, ...) {
  check_dots_empty(..., method = "variable_clusters() of a pelivar fit")
  if (is.null(index) && is.null(n_clusters)) {
    membership <- apply(object$clusters, 2, first_appearance)
    membership <- matrix(membership, nrow = nrow(object$clusters),
                         dimnames = list(rownames(object$clusters), NULL))
    return(membership)
  }
  j <- solution_index(object, index, n_clusters)
  membership <- first_appearance(object$clusters[, j])
  names(membership) <- rownames(object$clusters)
  membership
}

# Labels renumbered 1, 2, ... in order of first appearance.
first_appearance <- function(labels) {
  match(labels, unique(labels))
}

# The position on the path of the solution chosen by `index` or `n_clusters`.
solution_index <- function(object, index, n_clusters) {
  N <- length(object$lambda)
  if (!is.null(index) && !is.null(n_clusters)) {
    stop("give either `index` or `n_clusters`, not both", call. = FALSE)
  }
  if (!is.null(index)) {
    if (!is.numeric(index) || length(index) != 1 || is.na(index) || index != round(index) ||
        index < 1 || index > N) {
      stop(sprintf("`index` must be a whole number from 1 to %d (the solutions on the path)", N),
           call. = FALSE)
    }
    return(as.integer(index))
  }
  if (!is.null(n_clusters)) {
    if (!is.numeric(n_clusters) || length(n_clusters) != 1 || is.na(n_clusters)) {
      stop("`n_clusters` must be a single number", call. = FALSE)
    }
    j <- match(n_clusters, object$n_clusters)
    if (is.na(j)) {
      stop(sprintf("no solution on the path has %s clusters; available: %s",
                   format(n_clusters), compact_counts(object$n_clusters)), call. = FALSE)
    }
    return(j)
  }
  stop(sprintf("choose a solution with `index` (1 to %d) or `n_clusters`", N), call. = FALSE)
}

# "24, 23, 21-18, 1": the cluster counts on the path, runs of consecutive
# counts shortened.
compact_counts <- function(counts) {
  counts <- sort(unique(counts), decreasing = TRUE)
  run <- cumsum(c(1, diff(counts) != -1))
  parts <- vapply(split(counts, run), function(r) {
    if (length(r) > 2) sprintf("%d-%d", r[1], r[length(r)]) else paste(r, collapse = ", ")
  }, character(1))
  paste(parts, collapse = ", ")
}

# A method's `...` that it does not use must be empty: an argument there is
# misspelt (`nclusters` for `n_clusters`) or meant for another function
# (`newdata`), and would otherwise be ignored without a word. `method` names
# the method in the message, which lists the arguments the method takes.
check_dots_empty <- function(..., method) {
  if (...length() == 0L) return(invisible())
  names <- names(substitute(list(...)))[-1L]
  if (is.null(names)) names <- rep("", ...length())
  taken <- setdiff(names(formals(sys.function(sys.parent()))), "...")
  named <- names[names != ""]
  unnamed <- sum(names == "")
  given <- c(if (length(named)) {
    sprintf("no argument %s", paste(sprintf("`%s`", named), collapse = ", "))
  }, if (unnamed) {
    sprintf("%d unnamed argument%s too many", unnamed, if (unnamed == 1) "" else "s")
  })
  stop(sprintf("%s has %s; its arguments are %s", method, paste(given, collapse = " and "),
               paste(sprintf("`%s`", taken), collapse = ", ")), call. = FALSE)
}
