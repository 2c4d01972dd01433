# Cross-validation of the number of clusters.

#' Choose the number of clusters by cross-validation
#'
#' Splits the observations into folds, fits the path to the whole data and to
#' the observations outside each fold with the same settings, and scores
#' every number of clusters by the Gaussian negative log-likelihood of the
#' held-out fold. The fits run through [future.apply::future_lapply()], so
#' that a [future::plan()] set by the user spreads them over the cores of
#' one machine, a cluster or a scheduler; the default plan runs them one
#' after the other.
#'
#' @section Score:
#' The estimate \eqn{\Theta}{Theta} of a training fold is scored on the
#' held-out observations by
#' \deqn{\mathrm{tr}(S_{test}\Theta) - \log\det\Theta,}{tr(S_test Theta) -
#'   log det Theta,}
#' the loss that [pelivar()] reports without its penalties: twice the
#' negative log-likelihood per held-out observation, up to a constant.
#' \eqn{S_{test}}{S_test} is the mean of \eqn{z z^T}{z z'} over the held-out
#' observations (divisor \eqn{n_{test}}{n_test}), \eqn{z} an observation put
#' on the scale of the training fit: centred by the training fold's means and,
#' with `standardize = TRUE`, divided by the training fold's standard
#' deviations, the very transformation under which the training fit
#' estimated \eqn{\Theta}{Theta}. The held-out data are thus scored under
#' the model fitted without them, mean and scale included, not re-centred or
#' re-scaled by their own statistics.
#'
#' `score = "refit"` (default) scores, for each training fold's solution,
#' the maximum-likelihood estimate under its clusters ([refit()], keeping any
#' lasso); `"penalized"` scores the penalised estimate of the path. The
#' penalty shrinks the values of the clusters towards each other by an amount
#' that grows along the path, so the penalised estimates of coarse solutions
#' are worse than their clusters are; the refitted ones separate the choice
#' of clusters from the shrinkage. On 30 variables in 5 blocks of 6
#' (correlations 0.2 to 0.8 within the blocks, 0.1 between them; n = 300, 5
#' folds, 10 simulated data sets, `bench/choose_clusters.R`) the refitted
#' scores had their least loss at the true 5 clusters in all 10 and chose 5
#' by the one-standard-error rule in 8 (4 in the other two); the penalised
#' scores had their least loss at 5 in only 5 of the 10 (6 to 15 clusters in
#' the others) and chose 5 by the rule in 9. On data with fewer observations
#' per variable, and on questionnaires, cross-validation chooses far less
#' well than BIC (see [information_criteria()]).
#'
#' @section Matching solutions across folds:
#' Each fit has its own path (with the automatic path, its own penalty
#' values). Solutions are matched by their number of clusters: for every
#' number of clusters on the path of the whole data, each fold contributes
#' its first solution with that many clusters or, when its path skips that
#' number, its first solution with fewer. The mean held-out loss is
#' weighted by the number of observations in each fold, and its standard
#' error is the weighted standard deviation of the fold losses divided by
#' \eqn{\sqrt{nfolds - 1}}{sqrt(nfolds - 1)}, as in cv.glmnet.
#'
#' @section Reproducibility and parallel fits:
#' The folds are drawn in the calling session with [sample()] (call
#' [set.seed()] first to repeat them) or given as `foldid`; the fits involve
#' no random numbers, and the futures are seeded (`future.seed = TRUE`), so
#' the result is the same under every plan. Progress is reported through
#' progressr: wrap the call in `progressr::with_progress()` or set
#' `progressr::handlers(global = TRUE)` to see it; it counts one step per
#' fit, taken as the fit ends and over the scoring of its solutions. Warnings
#' of the fits are passed on, each prefixed with the fit it came from;
#' warnings about the data and the arguments are given once, before the fits.
#'
#' An interrupt (Ctrl-C, Esc) stops the cross-validation. Workers of the plan
#' on this machine (`multisession`, `multicore`, a cluster of local R
#' sessions) that are still fitting are ended, and the plan is set up again,
#' so that the next call has fresh workers; workers on other machines finish
#' the fit they are running.
#'
#' A number of clusters of the whole data's path for which some fold has no
#' solution with that many clusters or fewer (a fold's path that ends
#' earlier: penalty values given by the user, or clusters that do not fuse)
#' gets no mean loss (`NA` in the table) and is left out of the choice, with
#' a warning that names it and the folds.
#'
#' @param x A numeric matrix or data frame with observations in rows:
#'   cross-validation needs observations, so a covariance matrix is not
#'   accepted (neither a list with `cov` nor a matrix that looks like one:
#'   square, symmetric, with a positive diagonal).
#' @param ... Arguments of [pelivar()] (`lambda`, `standardize`, `k`,
#'   `lasso`, `weights`, ...), used for every fit; `lambda = NULL` (default)
#'   gives each fit its own automatic path.
#' @param nfolds The number of folds, at least 2; ignored when `foldid` is
#'   given.
#' @param foldid `NULL`, or the fold of each observation: integers from 1 to
#'   the number of folds, each fold used.
#' @param score `"refit"` or `"penalized"`: which estimates are scored (see
#'   Score).
#'
#' @return An object of class `"cv_pelivar"`, a list with
#'   \item{table}{a data frame with one row per number of clusters on the
#'     path of the whole data: `clusters`, `index` and `lambda` (the first
#'     solution of the whole-data path with that many clusters), `loss`
#'     (the mean held-out loss) and `se` (its standard error).}
#'   \item{n_clusters_min}{the number of clusters with the least mean
#'     held-out loss.}
#'   \item{n_clusters_1se}{the fewest clusters whose mean held-out loss is
#'     within one standard error of that least loss.}
#'   \item{fit}{the fit of the whole data, a `"pelivar"` object.}
#'   \item{fold_loss}{the held-out loss of every number of clusters (rows)
#'     in every fold (columns).}
#'   \item{foldid, score, call}{the folds, the estimates scored and the
#'     call.}
#'   Read it with `print()`, [plot()][plot.cv_pelivar],
#'   [coef()][coef.cv_pelivar] and [variable_clusters()][variable_clusters.cv_pelivar].
#' @seealso [information_criteria()] for AIC, BIC and the extended BIC,
#'   which need one fit only.
#' @examples
#' # Two blocks of four variables
#' set.seed(1)
#' Sigma <- kronecker(diag(2), matrix(0.6, 4, 4)) + diag(0.4, 8)
#' x <- matrix(rnorm(150 * 8), 150, 8) %*% chol(Sigma)
#' colnames(x) <- paste0("x", 1:8)
#' cv <- cv_pelivar(x, nfolds = 3)
#' cv
#' clusters(cv)
#' round(coef(cv, n_clusters = "min"), 2)
#' plot(cv)
#'
#' \donttest{
#' # The same on two background R sessions, with progress
#' future::plan("multisession", workers = 2)
#' set.seed(1)
#' progressr::with_progress(cv2 <- cv_pelivar(x, nfolds = 3))
#' future::plan("sequential")
#' }
#' @export
cv_pelivar <- function(x, ..., nfolds = 5, foldid = NULL, score = c("refit", "penalized")) {
  call <- match.call()
  score <- match.arg(score)
  args <- list(...)
  .check_cv_arguments(args)
  if (is.list(x) && !is.data.frame(x)) {
    stop(paste("`x` is a list (a covariance matrix); cross-validation needs the observations:",
               "give a numeric matrix or data frame"), call. = FALSE)
  }
  .refuse_covariance_matrix(x)
  # Every input error of the data is reported here, once, as pelivar() words
  # it, and so are names made unique and arguments that would be ignored: the
  # fits then see none of them.
  x <- .cv_data(x)
  args[.ignored_arguments(args)] <- NULL
  n <- nrow(x)
  foldid <- .check_foldid(foldid, nfolds, n)
  nfolds <- max(foldid)

  tasks <- 0:nfolds
  # One step per fit, taken in parts: most of it when the fit ends, the rest
  # over the scoring of its solutions.
  progress <- progressr::progressor(steps = length(tasks))
  results <- .stopping_workers_on_interrupt(
    future.apply::future_lapply(tasks, .cv_task, x = x, foldid = foldid, args = args,
                                score = score, progress = progress,
                                future.seed = TRUE, future.chunk.size = 1L,
                                future.packages = "pelivar"))
  for (result in results) {
    for (message in result$warnings) warning(message, call. = FALSE)
  }

  fit <- results[[1]]$fit
  # The fit of the whole data as pelivar() would have been called for it.
  fit$call <- call
  fit$call[[1]] <- quote(pelivar)
  fit$call[c("nfolds", "foldid", "score")] <- NULL
  rows <- which(!duplicated(fit$n_clusters))
  counts <- fit$n_clusters[rows]
  fold_loss <- vapply(results[-1], function(result) {
    # The fold's first solution with at most `count` clusters: the count's own
    # when the fold's path has it, else the next smaller count's.
    vapply(counts, function(count) {
      at <- which(result$counts <= count)
      if (length(at)) result$loss[at[1]] else NA_real_
    }, 0)
  }, numeric(length(counts)))
  fold_loss <- matrix(fold_loss, nrow = length(counts),
                      dimnames = list(counts, paste0("fold", seq_len(nfolds))))
  .warn_unscored(fold_loss, vapply(results[-1], function(result) min(result$counts), 0L))
  held_out <- tabulate(foldid, nfolds)
  weights <- held_out / sum(held_out)
  loss <- as.numeric(fold_loss %*% weights)
  se <- sqrt(as.numeric(((fold_loss - loss)^2) %*% weights) / (nfolds - 1))
  table <- data.frame(clusters = counts, index = rows, lambda = fit$lambda[rows], loss = loss,
                      se = se)
  choice <- .cv_choice(table)
  structure(list(table = table, n_clusters_min = choice[["min"]],
                 n_clusters_1se = choice[["1se"]], fit = fit, fold_loss = fold_loss,
                 foldid = foldid, score = score, call = call),
            class = "cv_pelivar")
}

# One fit of the cross-validation: task 0 the whole data, task f the data
# outside fold f, scored on fold f at the first solution of every number of
# clusters of its path. Warnings are collected with the fit they came from.
.cv_task <- function(task, x, foldid, args, score, progress) {
  .announce_worker()
  which_fit <- if (task == 0) "the fit of the whole data" else sprintf("fold %d", task)
  warnings <- character(0)
  train <- if (task == 0) rep(TRUE, nrow(x)) else foldid != task
  result <- withCallingHandlers(
    tryCatch({
      fit <- do.call(pelivar, c(list(x[train, , drop = FALSE]), args, list(progress = FALSE)))
      if (task == 0) {
        progress(message = which_fit)
        list(fit = fit)
      } else {
        progress(amount = 1 - scoring_share, message = which_fit)
        S_test <- .held_out_covariance(fit, x[train, , drop = FALSE], x[!train, , drop = FALSE])
        rows <- which(!duplicated(fit$n_clusters))
        loss <- vapply(rows, function(j) {
          solution <- .scored_solution(fit, j, score)
          Theta <- .compute_Theta(solution$R, solution$A, solution$u - 1L)
          progress(amount = scoring_share / length(rows))
          sum(S_test * Theta) - as.numeric(determinant(Theta)$modulus)
        }, 0)
        list(counts = fit$n_clusters[rows], loss = loss)
      }
    }, error = function(e) {
      stop(sprintf("in %s: %s", which_fit, conditionMessage(e)), call. = FALSE)
    }),
    warning = function(w) {
      warnings <<- c(warnings, sprintf("in %s: %s", which_fit, conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  result$warnings <- warnings
  result
}

# The share of a fold's step in the progress that its scoring takes: a
# refit in closed form costs far less than the fit.
scoring_share <- 0.05

# The data of a cross-validation as a double matrix with unique names, after
# the checks of pelivar() (which also makes the names unique, with a warning).
.cv_data <- function(x) {
  variables <- colnames(.covariance_input(x, covariance = FALSE)$S)
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  colnames(x) <- variables
  x
}

# A covariance or correlation matrix given as data is refused: its rows are
# not observations. Square, symmetric up to rounding, with a positive
# diagonal, and unnamed or named alike on rows and columns.
.refuse_covariance_matrix <- function(x) {
  if (is.data.frame(x) && all(vapply(x, is.numeric, NA))) x <- as.matrix(x)
  if (!is.matrix(x) || !is.numeric(x) || anyNA(x) || any(!is.finite(x))) return(invisible())
  named_alike <- is.null(rownames(x)) || identical(rownames(x), colnames(x))
  if (named_alike && .is_covariance_shaped(x)) {
    stop(paste("`x` looks like a covariance or correlation matrix (square, symmetric, positive",
               "diagonal); cross-validation needs the observations: give the data, one",
               "observation per row"), call. = FALSE)
  }
}

# Counts of the whole data's path that some fold could not score: the fold's
# path ends at more clusters (user-given penalties that stop early, or a path
# stopped at clusters that do not fuse), so it has no solution with that many
# clusters or fewer. Such counts get no mean loss (NA) and are left out of
# the choice; a warning names them and the folds. `fewest` is the last count
# of every fold's path.
.warn_unscored <- function(fold_loss, fewest) {
  missing <- is.na(fold_loss)
  if (!any(missing)) return(invisible())
  counts <- rownames(fold_loss)[rowSums(missing) > 0]
  folds <- which(colSums(missing) > 0)
  warning(sprintf(paste("no held-out loss for %s cluster%s (left out of the choice): the path of",
                        "%s ends at %s clusters, with no solution that fine"),
                  compact_counts(as.integer(counts)), if (identical(counts, "1")) "" else "s",
                  if (length(folds) == 1) sprintf("fold %d", folds)
                  else sprintf("folds %s", paste(folds, collapse = ", ")),
                  paste(unique(fewest[folds]), collapse = ", ")), call. = FALSE)
}

# Interrupting a cross-validation (Ctrl-C, Esc) returns to R at once, but
# workers of a future plan in other R sessions would go on with their fits
# to the end, minutes perhaps: each task announces its worker's process, and
# on an interrupt those on this machine, other than this session, are ended
# and the plan set up anew (with fresh workers for the next call). Workers on
# other machines run to the end of their task.
.stopping_workers_on_interrupt <- function(expr) {
  here <- Sys.info()[["nodename"]]
  workers <- integer(0)
  withCallingHandlers(expr,
    pelivar_worker = function(condition) {
      if (identical(condition$host, here) && condition$pid != Sys.getpid()) {
        workers <<- union(workers, condition$pid)
      }
    },
    interrupt = function(condition) {
      if (!length(workers)) return()
      for (pid in workers) tools::pskill(pid, tools::SIGTERM)
      plan <- future::plan()
      future::plan(future::sequential)
      future::plan(plan)
    })
}

# Signals the process that runs a task of the cross-validation; future relays
# it to the calling session while the task runs (an immediate condition).
.announce_worker <- function() {
  signalCondition(structure(
    class = c("pelivar_worker", "immediateCondition", "condition"),
    list(message = "a worker of pelivar's cross-validation", call = NULL, pid = Sys.getpid(),
         host = Sys.info()[["nodename"]])))
}

# The held-out covariance on the scale of a training fit: the held-out
# observations centred by the training means and, when the fit is
# standardised, divided by its standard deviations; divisor n_test, since
# the centre is not estimated from them.
.held_out_covariance <- function(fit, train, test) {
  z <- sweep(test, 2, colMeans(train), "-")
  if (isTRUE(fit$standardize)) z <- sweep(z, 2, fit$sd, "/")
  unname(crossprod(z)) / nrow(test)
}

# The least mean loss, and the fewest clusters within one standard error of
# it; ties go to fewer clusters. Counts that some fold cannot match (a path
# that ends above them) are left out.
.cv_choice <- function(table) {
  usable <- table[is.finite(table$loss), ]
  if (nrow(usable) == 0) stop("no number of clusters was scored in every fold", call. = FALSE)
  usable <- usable[order(usable$clusters), ]
  best <- which.min(usable$loss)
  within <- usable$loss <= usable$loss[best] + usable$se[best]
  c(min = usable$clusters[best], "1se" = usable$clusters[which(within)[1]])
}

.check_cv_arguments <- function(args) {
  if (length(args) && (is.null(names(args)) || any(names(args) == ""))) {
    stop("the arguments of pelivar() in `...` must be named (e.g. `lasso = 0.1`)",
         call. = FALSE)
  }
  unknown <- setdiff(names(args), names(formals(pelivar)))
  if (length(unknown)) {
    stop(sprintf("`%s` is not an argument of pelivar() (`...` passes arguments to it)",
                 unknown[1]), call. = FALSE)
  }
  if (!is.null(args$x)) stop("give the data as `x` of cv_pelivar() itself", call. = FALSE)
  for (name in intersect(c("covariance", "n_obs"), names(args))) {
    stop(sprintf(paste("`%s` is for a covariance input; cross-validation needs the",
                       "observations"), name), call. = FALSE)
  }
  if (!is.null(args$progress)) {
    stop(paste("`progress` is not used by cv_pelivar(): its progress is reported through",
               "progressr (wrap the call in progressr::with_progress())"), call. = FALSE)
  }
}

.check_foldid <- function(foldid, nfolds, n) {
  if (is.null(foldid)) {
    check_number(nfolds, "nfolds", lower = 2, upper = n, whole = TRUE)
    return(sample(rep(seq_len(nfolds), length.out = n)))
  }
  if (!is.numeric(foldid) || length(foldid) != n || anyNA(foldid) ||
      any(foldid != round(foldid)) || any(foldid < 1)) {
    stop(sprintf(paste("`foldid` must hold the fold of each of the %d observations, as whole",
                       "numbers from 1"), n), call. = FALSE)
  }
  foldid <- as.integer(foldid)
  unused <- setdiff(seq_len(max(foldid)), foldid)
  if (max(foldid) < 2 || length(unused)) {
    stop(sprintf(paste("`foldid` must use every fold from 1 to its largest, and at least 2;",
                       "it has %s"),
                 if (max(foldid) < 2) "one fold" else
                   sprintf("no observation in fold %s", paste(unused, collapse = ", "))),
         call. = FALSE)
  }
  foldid
}

#' @export
print.cv_pelivar <- function(x, digits = 4, ...) {
  check_dots_empty(..., method = "print() of a cross-validation")
  fit <- x$fit
  cat(sprintf("Cross-validation of a pelivar path: %d variables, %d observations, %d folds\n",
              nrow(fit$clusters), length(x$foldid), ncol(x$fold_loss)))
  cat(sprintf("Scored: the %s estimates, by the held-out negative log-likelihood\n",
              if (x$score == "refit") "refitted" else "penalised"))
  cat("Call: ", paste(deparse(x$call, width.cutoff = 70), collapse = "\n       "), "\n\n",
      sep = "")
  table <- x$table
  shown <- table[match(c(x$n_clusters_min, x$n_clusters_1se), table$clusters),
                 c("clusters", "lambda", "loss", "se")]
  rownames(shown) <- c("min", "1se")
  for (column in c("lambda", "loss", "se")) shown[[column]] <- signif(shown[[column]], digits)
  print(shown)
  invisible(x)
}

#' Read a cross-validation: its curve, estimates and clusters
#'
#' `plot()` draws the mean held-out loss of every number of clusters with
#' error bars of one standard error, the number with the least loss (dotted
#' line, "min") and the one-standard-error choice (dashed line, "1se")
#' marked. `coef()` and `variable_clusters()` (or `clusters()`) give the
#' estimate and the clusters of the fit of the whole data at a chosen number
#' of clusters.
#'
#' @param x,object A `"cv_pelivar"` object from [cv_pelivar()].
#' @param n_clusters `"1se"` (default) for the fewest clusters within one
#'   standard error of the least held-out loss, `"min"` for the least loss,
#'   or a number of clusters on the path.
#' @param units `"fit"` or `"data"`, as in [coef()][coef.pelivar].
#' @param main,xlab,ylab Titles, as in [plot.default()].
#' @param ... Graphical parameters passed to [plot.default()]; not used by
#'   `coef()` and `variable_clusters()`, for which an argument here is an
#'   error.
#' @return `plot()`: the table of the cross-validation, invisibly. `coef()`:
#'   the precision matrix of the chosen solution of the whole data: refitted
#'   ([refit()], keeping any lasso) when the cross-validation scored the
#'   refitted estimates, the penalised one otherwise. `variable_clusters()`: the
#'   cluster of every variable in that solution.
#' @examples
#' set.seed(1)
#' cv <- cv_pelivar(swiss, nfolds = 3)
#' plot(cv)
#' clusters(cv, n_clusters = "min")
#' round(coef(cv), 3)
#' @name plot.cv_pelivar
#' @importFrom graphics abline arrows
#' @export
plot.cv_pelivar <- function(x, main = "Cross-validation", xlab = "number of clusters",
                            ylab = "held-out loss", ...) {
  table <- x$table
  shown <- is.finite(table$loss)
  low <- table$loss - table$se
  high <- table$loss + table$se
  plot.default(table$clusters[shown], table$loss[shown], ylim = range(low[shown], high[shown]),
               main = main, xlab = xlab, ylab = ylab, pch = 19, cex = 0.7, col = "firebrick",
               ...)
  bars <- shown & table$se > 0
  arrows(table$clusters[bars], low[bars], table$clusters[bars], high[bars], angle = 90,
         code = 3, length = 0.03, col = "grey50")
  abline(v = x$n_clusters_min, lty = 3)
  abline(v = x$n_clusters_1se, lty = 2)
  # The choices are named above the plot, where no error bar can hide them.
  if (x$n_clusters_min == x$n_clusters_1se) {
    mtext("min = 1se", side = 3, line = 0.2, at = x$n_clusters_min, cex = 0.8)
  } else {
    mtext(c("min", "1se"), side = 3, line = 0.2, at = c(x$n_clusters_min, x$n_clusters_1se),
          cex = 0.8)
  }
  invisible(table)
}

#' @rdname plot.cv_pelivar
#' @export
coef.cv_pelivar <- function(object, n_clusters = "1se", units = c("fit", "data"), ...) {
  check_dots_empty(..., method = "coef() of a cross-validation")
  units <- match.arg(units)
  count <- .cv_count(object, n_clusters)
  if (object$score == "refit") {
    refit(object$fit, n_clusters = count, lasso = TRUE, units = units)
  } else {
    coef(object$fit, n_clusters = count, units = units)
  }
}

#' @rdname plot.cv_pelivar
#' @export
variable_clusters.cv_pelivar <- function(object, n_clusters = "1se", ...) {
  check_dots_empty(..., method = "variable_clusters() of a cross-validation")
  clusters(object$fit, n_clusters = .cv_count(object, n_clusters))
}

# The number of clusters meant by "min", "1se" or a count.
.cv_count <- function(object, n_clusters) {
  if (identical(n_clusters, "min")) return(object$n_clusters_min)
  if (identical(n_clusters, "1se")) return(object$n_clusters_1se)
  if (!is.numeric(n_clusters) || length(n_clusters) != 1 || is.na(n_clusters)) {
    stop(sprintf("`n_clusters` must be \"min\", \"1se\" or a number of clusters; it is %s",
                 describe(n_clusters)), call. = FALSE)
  }
  n_clusters
}
