# The path engine's call: pelivar()'s inputs in the units of the engine, its
# solutions back in the units of the fitted matrix. Everything that makes the
# path (convergence, fusions, certificates, the choice of penalties) is in
# the native engine; here the inputs are prepared and the results assembled.

# What the engine sees of a problem: S divided by `scale` (the units of the
# engine), the weights between variables, and the lasso in the engine's units.
.engine_setup <- function(S, scale, weights, lasso_weights, lasso, lasso_eps) {
  list(S = unname(S) / scale, scale = scale, weights = weights, lasso_weights = lasso_weights,
       lasso = as.double(lasso) / scale, lasso_eps = as.double(lasso_eps) * scale)
}

# Fits the path of `setup` (.engine_setup(): S and the penalties in the units of
# the engine, weights between variables) from the clustered estimate `start`
# (R, A in the units of the engine, 1-based membership u) at `lambda` (in the
# units of the fitted matrix; NULL for the automatic path). `progress` is
# NULL or a function of the number of clusters of every solution found.
# Returns the solutions in the units of the fitted matrix (list with lambda,
# K, u, R, A, loss, gap, ..., one element per solution) and the engine's
# settings and counts.
.run_path <- function(setup, start, lambda = NULL, settings = list(), progress = NULL) {
  W <- setup$weights
  pairs <- which(W != 0 & upper.tri(W), arr.ind = TRUE)
  keys <- t(pairs) - 1
  storage.mode(keys) <- "double"
  scale <- setup$scale
  lambdas <- if (is.null(lambda)) numeric(0) else as.double(lambda) / scale
  callback <- if (!is.null(progress)) function(K, lambda, fits) progress(K)
  result <- .fit_path(setup$S, keys, as.double(W[pairs]), unname(setup$lasso_weights),
                      as.double(setup$lasso), as.double(setup$lasso_eps), start$R, start$A,
                      as.integer(start$u) - 1L, lambdas, settings, callback)
  P <- length(start$u)
  shift <- P * log(scale)
  n <- length(result$lambda)
  solutions <- lapply(seq_len(n), function(j) {
    list(lambda = result$lambda[j] * scale, K = ncol(result$R[[j]]),
         u = result$clusters[, j], R = result$R[[j]] / scale, A = result$A[[j]] / scale,
         loss = result$loss[j] + shift, gap = result$gap[j],
         relative_gap = result$gap[j] / abs(result$loss[j]),
         largest_multiplier = result$largest_multiplier[j], sweeps = result$sweeps[j],
         fusion_trials = result$fusion_trials[j], converged = result$converged[j],
         breakdown = result$breakdown[j], loss_progression = result$loss_progression[[j]] + shift)
  })
  list(solutions = solutions, settings = result$settings, fits = result$fits,
       sweeps = result$total_sweeps, stopped = result$stopped)
}

# The warnings of a path: penalty values whose fit ran out of sweeps or broke
# down, and solutions whose certificate does not show them within the
# tolerance of the minimum.
.warn_path <- function(path, max_iter, gap_tol) {
  solutions <- path$solutions
  converged <- vapply(solutions, function(s) s$converged, NA)
  breakdown <- vapply(solutions, function(s) s$breakdown, NA)
  relative_gap <- vapply(solutions, function(s) s$relative_gap, 0)
  lambdas <- vapply(solutions, function(s) s$lambda, 0)
  name <- function(which) {
    shown <- format(signif(lambdas[which], 4))
    if (length(shown) > 6) shown <- c(shown[1:5], sprintf("... (%d in all)", length(shown)))
    paste(shown, collapse = ", ")
  }
  spent <- !converged & !breakdown
  if (any(spent)) {
    warning(sprintf(paste("the fit did not converge within `max_iter` = %d sweeps at %d of %d",
                          "penalty values (lambda = %s); their solutions are marked",
                          "`converged = FALSE`: raise `max_iter`"),
                    max_iter, sum(spent), length(solutions), name(spent)), call. = FALSE)
  }
  if (any(breakdown)) {
    warning(sprintf(paste("the fit stopped early at %d of %d penalty values (lambda = %s): the",
                          "estimate became numerically singular, its condition number near the",
                          "limits of double precision; their solutions are marked",
                          "`converged = FALSE`. Fit the standardised variables",
                          "(`standardize = TRUE`) or rescale the data"),
                    sum(breakdown), length(solutions), name(breakdown)), call. = FALSE)
  }
  # A bound that could not be computed (NaN) certifies nothing either.
  uncertified <- converged & !(relative_gap <= gap_tol & !is.na(relative_gap))
  if (any(uncertified)) {
    bounds <- relative_gap[uncertified]
    largest <- if (all(is.na(bounds))) "none computed" else sprintf("%.3g", max(bounds, na.rm = TRUE))
    warning(sprintf(paste("the certificate of %d of %d solutions (lambda = %s) does not show",
                          "them within %s (relative) of the minimum of their objective",
                          "(largest bound %s); see `gap` in summary()"),
                    sum(uncertified), length(solutions), name(uncertified), format(gap_tol),
                    largest), call. = FALSE)
  }
  if (isTRUE(path$stopped)) {
    last <- solutions[[length(solutions)]]
    why <- if (last$converged) {
      "which do not fuse at any penalty the engine can represent"
    } else {
      "whose fits did not converge, so none of them could fuse: raise `max_iter`"
    }
    warning(sprintf("the path stopped at lambda = %.3g with %d clusters, %s", last$lambda, last$K,
                    why), call. = FALSE)
  }
}

# A text progress bar over the merges from P clusters down to `end`, shown
# when asked for; a function of the number of clusters, or NULL. A merge at
# many clusters costs more than one at few: the bar advances by the share of
# the work, taken as the cube of the clusters merged.
.progress_bar <- function(show, P, end) {
  if (!show || P <= end) return(NULL)
  bar <- utils::txtProgressBar(min = 0, max = 1, style = 3)
  list(update = function(K) {
         utils::setTxtProgressBar(bar, 1 - ((max(K, end) - end) / (P - end))^3)
       },
       close = function() close(bar))
}

#' Tuning of the path engine
#'
#' Settings of the path engine that users rarely need to change, in the
#' manner of `glmnet.control()`: the arguments of [pelivar()] are what a user
#' decides on; these decide how precisely and by which steps the engine gets
#' there. An argument left `NULL` keeps the engine's default.
#'
#' @param gap_tol A fit is converged, and a solution certified, when its
#'   duality gap (a bound on how far its loss can be from the minimum of its
#'   objective) is at most `gap_tol` times its loss in the units of the engine
#'   (see Convergence in [pelivar()]). Default `1e-7`.
#' @param fusion_precision The automatic path locates the penalty at which the
#'   number of clusters falls to this relative precision; fusions closer to
#'   each other than that are reported together. Default `1e-3`.
#' @param multiplier_tol A merge of clusters stands when multipliers of norm
#'   at most `1 + multiplier_tol` on the merged links meet the optimality
#'   conditions. Default `1e-6`.
#' @param fusion_threshold_fraction Without `fusion_threshold`, linked clusters
#'   within this fraction of the median distance between linked variables (at
#'   the start of the path) are tried merged. Default `1e-6`.
#' @param max_step The largest factor between two penalties of the automatic
#'   path before its limit grows (see Penalty path in [pelivar()]). Default 2.
#' @param anderson_memory The number of sweeps that Anderson acceleration
#'   mixes. Default 5.
#' @param stall_trials Where the sweeps stall short of convergence, the number
#'   of nearest linked pairs of clusters tried merged, one at a time. Default
#'   1 (more are rarely the fusion, and each costs as much as the fit).
#' @param threads The threads one path may use. With 2 (the default), the
#'   certificate of each solution is computed on a second thread while the
#'   path goes on; the results are the same to the last bit. 1 computes
#'   everything in turn (say, when many paths run side by side, as
#'   [cv_pelivar()] does under a parallel `future` plan).
#' @return A named list of the settings given, for the `control` argument of
#'   [pelivar()] and [cv_pelivar()].
#' @examples
#' fit <- pelivar(swiss, control = pelivar_control(fusion_precision = 1e-2))
#' fit$settings$fusion_precision
#' @export
pelivar_control <- function(gap_tol = NULL, fusion_precision = NULL, multiplier_tol = NULL,
                            fusion_threshold_fraction = NULL, max_step = NULL,
                            anderson_memory = NULL, stall_trials = NULL, threads = NULL) {
  given <- list(gap_tol = gap_tol, fusion_precision = fusion_precision,
                multiplier_tol = multiplier_tol,
                fusion_threshold_fraction = fusion_threshold_fraction, max_step = max_step,
                anderson_memory = anderson_memory, stall_trials = stall_trials,
                threads = threads)
  given <- given[!vapply(given, is.null, NA)]
  for (name in names(given)) {
    value <- given[[name]]
    if (!is.numeric(value) || length(value) != 1 || !is.finite(value)) {
      stop(sprintf("`%s` must be a single finite number", name), call. = FALSE)
    }
    given[[name]] <- as.double(value)
  }
  structure(given, class = "pelivar_control")
}

.check_control <- function(control) {
  if (!inherits(control, "pelivar_control")) {
    stop("`control` must be made by pelivar_control()", call. = FALSE)
  }
  unclass(control)
}
