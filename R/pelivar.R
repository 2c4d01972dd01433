#' Fit a clustered precision matrix along a penalty path
#'
#' Estimates the precision matrix \eqn{\Theta}{Theta} (inverse covariance) of
#' the columns of `x` for a whole path of clusterpath penalties \eqn{\lambda}.
#' At \eqn{\lambda = 0}{lambda = 0} every variable is a cluster of its own; as
#' \eqn{\lambda}{lambda} grows, linked clusters are pulled together and fused
#' for good, until (by default) all variables form one cluster. Variables of
#' one cluster share their diagonal entry of \eqn{\Theta}{Theta}, the entry
#' between each other, and the entry towards every other variable. See
#' [pelivar-package] for the objective.
#'
#' @section Scale:
#' Clusters share entries of \eqn{\Theta}{Theta}, and the penalty compares
#' the rows of \eqn{\Theta}{Theta} entry by entry, which is meaningful only
#' for variables on a common scale. By default (`standardize = TRUE`, as in
#' glmnet and huge) the variables are standardised first: the fit sees their
#' correlation matrix, and its estimate is the precision matrix of the
#' standardised variables (`coef(fit)`); `coef(fit, units = "data")` converts
#' it to the units of the data. With `standardize = FALSE` the fit is made in
#' the data's units; variances that differ by orders of magnitude then make
#' the estimate badly conditioned and the sweeps slow (see Convergence).
#'
#' @section Starting estimate:
#' The fit starts from the inverse of the covariance matrix \eqn{S} (the
#' correlation matrix when standardised). When \eqn{S} is singular or nearly
#' so (fewer observations than variables, duplicated or collinear columns), it
#' is regularised towards its diagonal: the fit then uses
#' \eqn{S + r\,\mathrm{diag}(S)}{S + ridge * diag(diag(S))} everywhere (start,
#' weights and likelihood). By default (`ridge = NULL`) \eqn{r = 0} when the
#' ratio of the smallest to the largest eigenvalue of the correlation matrix
#' exceeds \eqn{10^{-8}}{1e-8}, and \eqn{r = 0.1} otherwise, with a warning.
#' The regularised matrix has eigenvalues of at least
#' \eqn{r \min_i S_{ii}}{r * min(diag(S))}, so its inverse exists and is well
#' conditioned.
#'
#' @section Weights:
#' Only clusters linked by the weight graph are pulled together. By default
#' each variable is linked to its `k` nearest variables, where the distance
#' between variables \eqn{i} and \eqn{j} is the squared Euclidean distance
#' between rows \eqn{i} and \eqn{j} of the correlation matrix
#' (`distance = "correlation"`) or of the starting estimate
#' (`distance = "precision"`), the entries between \eqn{i} and \eqn{j}
#' left out and the diagonal entries compared with each other, divided by its
#' mean over all pairs. A link carries the weight
#' \eqn{\exp(-\phi d)}{exp(-phi * d)}, so that close variables are pulled
#' harder. The links of a minimum spanning tree of these distances are added,
#' which makes the graph connected: the path can always end in one cluster.
#' The weight between two clusters is the sum of the weights of the linked
#' variable pairs between them.
#'
#' Distances between rows of the correlation matrix are the default because
#' they find the groups far more often. Sample correlations are accurate
#' when the inverse of the correlation matrix is not: with few observations
#' per variable, the inverse is inflated and noisy, and variables that are
#' only weakly related to the rest have rows of the inverse that all look
#' alike, so that links by the inverse join them into one cluster. In
#' simulations of the model (30 variables in 5 groups, `bench/recovery.R`)
#' the adjusted Rand index of the solution with 5 clusters is 0.88 by the
#' correlations against 0.04 by the inverse with 60 observations, and 1.00
#' against 0.56 with 150; on seven data sets of psychological tests and
#' questionnaires with documented groups, 0.73 against 0.56 on average. The
#' weights only decide which clusters are pulled together and how hard: the
#' estimate, its likelihood and its fusions are those of the model either
#' way.
#'
#' Two neighbours are the default because fewer links pull each variable
#' only towards those most like it, and groups meet through the spanning
#' tree rather than through many weak links. On the seven data sets the
#' adjusted Rand index at the true number of groups is 0.73 on average with
#' two neighbours, against 0.69 with one, 0.60 with three, 0.50 with five and
#' 0.47 with ten; two were better than three on five of the seven (Holzinger
#' 0.60 against 0.43, Bechtoldt.1 1.00 against 0.71, Harman74.cor 0.85
#' against 0.63) and worse on one (`psych::bfi` with its reverse-keyed items
#' reversed, 0.59 against 0.70). On the simulations of the model they cost a
#' little (0.94 against 0.95, 0.97, 0.96 and 0.82 on average), all of it
#' where there are few observations per variable (30 variables, 60
#' observations: 0.88 against 0.95 with three neighbours), and ten fresh
#' replicates of each design gave 0.94 against 0.95. The paths take about
#' as long as with three neighbours and have more solutions: on 100 and 200
#' variables in ten correlated blocks (`bench/speed.R`), 33 and 424 s
#' against 35 and 388 s, with 43 and 64 solutions against 27 and 46.
#'
#' `distance = "precision"` suits groups that show in the conditional
#' dependence far more than in the correlations, such as groups of variables
#' that are negatively correlated with each other: with a partial
#' correlation of -0.35 within blocks of five (correlations of -0.17), the
#' correlation rows differ little between blocks, and in one simulation of
#' four such blocks (200 observations) the path by them went from 7 clusters
#' to 2 where the path by the inverse had the four blocks.
#'
#' The rows of the correlation matrix carry the sign of each correlation, so
#' that two variables measuring one thing in opposite directions are far
#' apart, and so is the row of the inverse. On questionnaire data, reverse
#' the reverse-keyed items (on a scale from 1 to 6, `7 - x`) before the fit,
#' or their clusters follow the direction of the items rather than what
#' they measure (`psych::bfi`: adjusted Rand index 0.34 with the items as
#' answered, 0.59 with the reverse-keyed items reversed).
#'
#' A matrix given as `weights` replaces this graph: a positive entry links two
#' variables, a zero leaves them unlinked. Variables that are not connected by
#' any chain of links never share a cluster, and the automatic path then ends
#' at the number of connected components. `weights` and `lasso_weights` with
#' row or column names are matched to the variables by name (every variable
#' must appear once); without names they are taken in the order of the
#' variables.
#'
#' @section Penalty path:
#' At every value of `lambda` the objective is convex, and the solution
#' returned is its minimiser: the clusters reported are those of the
#' minimiser, not of a distance threshold (see Fusions). When `lambda` is
#' `NULL` the path is chosen from the data: it starts at 0, and its
#' solutions are those at the penalties where the number of clusters falls,
#' each located to a relative precision of `fusion_precision` (1e-3 by
#' default, see [pelivar_control()]): the solution is fitted at the located
#' penalty, and the penalty a relative `fusion_precision` below it still has
#' the clusters before. Between fusions the path steps by a factor of at most
#' 2 (after every four steps in a row without a fusion its limit is squared,
#' so that weakly linked clusters, which fuse only at far larger penalties,
#' are reached in few steps), or to just past the fusion that the distances
#' of the last solutions, extrapolated, foretell. It ends when all variables
#' form one cluster (or as many clusters as the weight graph has connected
#' components). A count of clusters is skipped only where the minimiser
#' fuses several clusters at one penalty (within the precision): groups of
#' nearly exchangeable variables often collapse into one cluster all at once.
#'
#' With `lambda` given, every value gives a solution; the way from one value
#' to the next is walked in the steps of the automatic path, so that fusions
#' are found where they come. Because fusions are final along a path, the
#' values are sorted into increasing order; a value given more than once is
#' fitted, and returned, once.
#'
#' The path is fitted in one native call. In interactive sessions a progress
#' bar is shown; an interrupt (Ctrl-C, Esc) is noticed after every sweep.
#'
#' @section Fusions:
#' Linked clusters whose distance falls to `fusion_threshold` (by default
#' a millionth of the median distance between linked variables) are tried
#' merged: the merged clusters are fitted, and the merge stands only when the
#' merged fit is also the minimiser among the estimates with the clusters
#' before the merge, that is, when multipliers of norm at most 1 on the
#' merged links meet the optimality conditions there. Where the sweeps stall
#' short of the minimum, the nearest linked clusters are tried the same way.
#' A merge refused at one penalty may stand at a larger one.
#'
#' @section Convergence:
#' Each value of `lambda` is fitted by sweeps of damped Newton updates of one
#' cluster at a time, accelerated by Anderson mixing of the last few sweeps
#' (a mixed start is kept only when the sweep from it lowers the loss), by
#' searches along repeated moves, and by Newton steps on the moves that
#' groups of clusters make together (every cluster a group of its own, the
#' Newton step on the whole estimate, up to 32 clusters; without the lasso).
#' When a sweep lowers the loss by a relative amount of at most `conv_tol`,
#' the fit's duality gap decides: a bound, from the optimality conditions, on
#' how far its loss can lie above the minimum among estimates with its
#' clusters. The fit is converged when that bound is at most `gap_tol` times
#' its loss (in the units below; 1e-7 by default, see [pelivar_control()]);
#' a fit that has spent `max_iter` sweeps (merge trials included) without
#' that is marked `converged = FALSE` and named in a warning.
#'
#' Every solution carries a certificate: the duality gap over all estimates,
#' clustered or not, at the level of the variables (`relative_gap`, in
#' `summary()`). It shows the solution within its value of the minimum of its
#' objective. A converged solution whose certificate exceeds `gap_tol` is
#' first converged a hundred times tighter and certified again (the bound
#' over all estimates can lie just above the tolerance that the fit met among
#' its clusters); one that still exceeds it is named in a warning (a cluster
#' that ought to split would show here).
#'
#' Every returned estimate is positive definite. A merge whose merged
#' estimate would not be is repaired by raising the diagonal value of the
#' merged cluster to the value that is best for the likelihood. Should
#' rounding ever make a sweep leave the positive definite matrices (an
#' estimate whose condition number approaches the limits of double
#' precision), that sweep is undone, the fit of that value stops, and a
#' warning says so.
#'
#' The fit works in units in which \eqn{\det S = 1}{det(S) = 1}, dividing
#' \eqn{S} by `scale`, the geometric mean of its eigenvalues (and converting
#' penalties, thresholds and estimates accordingly). In these units the loss
#' is at least \eqn{P} at every positive definite estimate, so that relative
#' tolerances mean the same whatever the units of the data. Losses are
#' reported in the units of the fit.
#'
#' @section Computing time:
#' The automatic path locates every fusion to `fusion_precision` and
#' certifies every solution, and its cost grows about as \eqn{P^4}. On ten
#' correlated blocks of unequal sizes with \eqn{n = 3P} observations (the
#' data of the package's speed benchmark), one core of the development
#' machine takes about 1 second at \eqn{P = 50}, 16 seconds at 100, 5 minutes
#' at 200, half an hour at 300 and an hour at 400 (116 solutions), so that
#' \eqn{P = 1000} would take more than a day. With
#' `control = pelivar_control(fusion_precision = 1e-2)` it takes about half
#' to two thirds of that (9 seconds at 100, under 3 minutes at 200), and
#' fusions closer to each other than 1% of the penalty are reported together
#' (31 and 53 solutions there instead of 43 and 72). A few penalty values of
#' your own (`lambda`) are reached in the steps of the automatic path without
#' locating the fusions between them: three values took half the time of the
#' automatic path at \eqn{P = 100}, and a single early one (77 clusters
#' left) a quarter. The lasso alone (`lambda = 0`) takes no longer than the
#' graphical lasso of package glasso at the same precision. `progress = TRUE`
#' shows how far a path has come.
#'
#' @param x A numeric matrix or data frame with observations in rows and
#'   variables in columns; with `covariance = TRUE`, a covariance (or
#'   correlation) matrix; or a list with a covariance matrix `cov` and,
#'   optionally, the number of observations `n.obs` (the form of
#'   `Harman74.cor`, `ability.cov` and [stats::cov.wt()]), which is always
#'   taken as a covariance input. A covariance matrix needs to be symmetric
#'   only up to rounding (each entry within a relative `sqrt(.Machine$double.eps)`
#'   of the geometric mean of its two variances, as in [all.equal()]); its
#'   two triangles are averaged. A square symmetric matrix with the same
#'   names on its rows and columns given as data draws a warning: it is
#'   probably a covariance matrix. The variables are named by the columns
#'   (or, for a covariance matrix, the rows); missing or empty names become
#'   `V1`, `V2`, ... by position, and repeated names are made unique by
#'   [make.unique()], with a warning that says which.
#' @param lambda Clusterpath penalty values, non-negative; they are sorted,
#'   and repeated values are fitted once. `NULL` (default) chooses the path
#'   automatically (see Penalty path).
#' @param covariance `TRUE` when `x` is a covariance matrix rather than data.
#' @param standardize Fit the standardised variables (their correlation
#'   matrix); see Scale.
#' @param weights `NULL` for the default weight graph, or a symmetric
#'   non-negative \eqn{P \times P}{P x P} matrix of clusterpath weights
#'   between the variables (0 = not linked), matched to the variables by its
#'   names where it has them; symmetric up to rounding (a relative
#'   `sqrt(.Machine$double.eps)` of its largest entry) is enough.
#' @param k Number of nearest neighbours each variable is linked to in the
#'   default weight graph; ignored, with a warning, when `weights` is given.
#' @param phi Decay of the default weights with the scaled squared distance;
#'   0 gives every link the weight 1. Ignored, with a warning, when `weights`
#'   is given.
#' @param distance The rows compared by the default weight graph: those of
#'   the correlation matrix (`"correlation"`, the default) or of the starting
#'   estimate (`"precision"`); see Weights. Ignored, with a warning, when
#'   `weights` is given.
#' @param lasso Weight of the lasso penalty on the off-diagonal entries of
#'   \eqn{\Theta}{Theta} (0, the default, switches it off).
#' @param lasso_weights `NULL` or a symmetric non-negative
#'   \eqn{P \times P}{P x P} matrix of lasso weights between the variables
#'   (matched by name like `weights`). The default weighs every off-diagonal
#'   entry 1, so that the penalty is `lasso` times the sum of the absolute
#'   off-diagonal entries. The diagonal of \eqn{\Theta}{Theta} is not
#'   penalised: diagonal weights are ignored. Without the lasso (`lasso = 0`)
#'   `lasso_weights` and `lasso_eps` are ignored, with a warning.
#' @param lasso_eps Half-width of the interval around 0 in which the absolute
#'   value of the lasso penalty is smoothed (a parabola); entries smaller than
#'   this are in effect zero. `NULL` (default) takes 0.001 times the median
#'   diagonal entry of the starting estimate, which for partial correlations
#'   means about 0.001.
#' @param fusion_threshold Distance between two linked clusters at or below
#'   which their merge is tried (see Fusions); whether it stands is decided by
#'   the optimality conditions. `NULL` (default) takes a millionth of the
#'   median distance between linked variables at the start.
#' @param ridge `NULL` or the factor \eqn{r \ge 0}{r >= 0} of the
#'   regularisation \eqn{S + r\,\mathrm{diag}(S)}{S + r * diag(diag(S))} (see
#'   Starting estimate).
#' @param n_obs For a covariance input, the number of observations behind it
#'   (taken from `x$n.obs` for a list input); recorded in the fit.
#' @param gss_tol Tolerance of the line search of each cluster update.
#' @param conv_tol A sweep that lowers the loss by a relative amount of at
#'   most `conv_tol` asks for the duality gap, which decides convergence (see
#'   Convergence).
#' @param max_iter Maximum number of sweeps per value of `lambda`. The fits
#'   that only lead the way to a solution (steps between the values asked
#'   for, and the probes that locate a fusion) spend at most a fifth of it,
#'   but never fewer than 200 sweeps (all of it when it is less).
#' @param progress Show a progress bar; by default in interactive sessions.
#' @param control Tuning of the path engine from [pelivar_control()]: the
#'   tolerance of the duality gap, the precision to which fusions are
#'   located, and the like.
#'
#' @return An object of class `"pelivar"`, a list holding the whole path:
#'   \item{lambda}{the penalty values, increasing.}
#'   \item{n_clusters}{the number of clusters of each solution.}
#'   \item{loss}{the penalised loss of each solution.}
#'   \item{clusters}{a \eqn{P \times N}{P x N} integer matrix, column \eqn{j}
#'     the cluster of every variable in solution \eqn{j} (use [variable_clusters()]).}
#'   \item{R, A}{lists with the clustered form of each solution: `R[[j]]` the
#'     matrix of values between (and, on its diagonal, within) clusters, `A[[j]]`
#'     the diagonal value of each cluster (use [coef()][coef.pelivar]).}
#'   \item{converged}{whether each solution converged (see Convergence).}
#'   \item{gap, relative_gap}{the certificate of each solution: a bound on
#'     how far its loss lies above the minimum of its objective, and that bound
#'     divided by the loss in the units of the engine.}
#'   \item{sweeps}{the number of sweeps made for each value of `lambda`.}
#'   \item{work}{the work of the whole path: `fits`, the penalty values
#'     fitted (the automatic path fits many more values than it keeps, to
#'     locate its fusions), and `sweeps`, the sweeps over all of them.}
#'   \item{loss_progression}{for each value, the loss at its start and after
#'     every sweep kept.}
#'   \item{S}{the matrix that was fitted: the covariance matrix, or the
#'     correlation matrix when standardised, after any `ridge`.}
#'   \item{standardize, sd}{whether the variables were standardised, and
#'     their standard deviations (the square roots of the diagonal of the
#'     covariance matrix).}
#'   \item{weights, lasso_weights}{the weight matrices between variables.}
#'   \item{settings}{the values used for `k`, `phi`, `distance`, `lasso`, `lasso_eps`,
#'     `fusion_threshold`, `ridge`, `gss_tol`, `conv_tol` and `max_iter`,
#'     `scale` (see Convergence), and those of [pelivar_control()].}
#'   \item{n_obs}{the number of observations (`NA` for a covariance input
#'     without `n.obs` or `n_obs`).}
#'   \item{call}{the call.}
#'   Read it with `print()`, [summary()][summary.pelivar],
#'   [coef()][coef.pelivar], [variable_clusters()] and [plot()][plot.pelivar].
#'
#' @details The covariance of data is `stats::cov(x)`, so `pelivar(x)` and
#'   `pelivar(cov(x), covariance = TRUE)` give the same fit.
#'
#' @examples
#' # Two groups of four variables: equal correlations within each group
#' set.seed(1)
#' Sigma <- kronecker(diag(2), matrix(0.6, 4, 4)) + diag(0.4, 8)
#' x <- matrix(rnorm(200 * 8), 200, 8) %*% chol(Sigma)
#' colnames(x) <- paste0("x", 1:8)
#' fit <- pelivar(x)
#' fit
#' clusters(fit, n_clusters = 2)
#' round(coef(fit, n_clusters = 2), 2)
#'
#' # A covariance matrix and penalty values of your own
#' fit2 <- pelivar(cov(x), covariance = TRUE, lambda = c(0, 0.01, 0.1))
#' summary(fit2)
#'
#' # R's covariance lists are taken as they are, with their n.obs
#' fit3 <- pelivar(ability.cov)
#' fit3$n_obs
#' round(coef(fit3, n_clusters = 4, units = "data"), 4)
#' @export
pelivar <- function(x, lambda = NULL, covariance = FALSE, standardize = TRUE, weights = NULL,
                    k = 2, phi = 2, distance = c("correlation", "precision"), lasso = 0, lasso_weights = NULL, lasso_eps = NULL,
                    fusion_threshold = NULL, ridge = NULL, n_obs = NULL, gss_tol = 1e-4,
                    conv_tol = 1e-7, max_iter = 1000, progress = interactive(),
                    control = pelivar_control()) {
  call <- match.call()
  check_flag(covariance, "covariance")
  check_flag(standardize, "standardize")
  check_flag(progress, "progress")
  control <- .check_control(control)
  input <- .covariance_input(x, covariance, n_obs)
  S_data <- input$S
  P <- ncol(S_data)
  variables <- colnames(S_data)

  check_number(k, "k", lower = 1, whole = TRUE)
  check_number(phi, "phi", lower = 0)
  distance_given <- !missing(distance)
  distance <- match.arg(distance)
  check_number(lasso, "lasso", lower = 0)
  check_number(gss_tol, "gss_tol", lower = 0, strict = TRUE)
  check_number(conv_tol, "conv_tol", lower = 0)
  check_number(max_iter, "max_iter", lower = 1, whole = TRUE, upper = 1e6)
  if (!is.null(lasso_eps)) check_number(lasso_eps, "lasso_eps", lower = 0, strict = TRUE)
  if (!is.null(fusion_threshold)) check_number(fusion_threshold, "fusion_threshold", lower = 0)
  if (!is.null(ridge)) check_number(ridge, "ridge", lower = 0)
  if (!is.null(lambda)) lambda <- .check_lambda(lambda)
  if (!is.null(weights)) weights <- .check_weights(weights, P, variables)
  if (!is.null(lasso_weights)) {
    lasso_weights <- .check_weights(lasso_weights, P, variables, "lasso_weights")
  }
  .ignored_arguments(list(lasso = lasso, lasso_weights = lasso_weights, lasso_eps = lasso_eps,
                          weights = weights, k = if (!missing(k)) k,
                          phi = if (!missing(phi)) phi,
                          distance = if (distance_given) distance))

  # Standardised variables: the fit sees their correlation matrix, and every
  # default below means the same whatever the units of the data.
  sd <- sqrt(diag(S_data))
  S <- if (standardize) S_data / outer(sd, sd) else S_data
  start <- .starting_estimate(S, ridge)
  S <- start$S
  Theta0 <- start$Theta
  k <- min(as.integer(k), P - 1L)
  if (is.null(weights)) {
    weights <- .default_weights(if (distance == "correlation") stats::cov2cor(S) else Theta0,
                                k, phi)
  } else {
    k <- NA_integer_
    phi <- NA_real_
    distance <- NA_character_
  }
  if (is.null(lasso_weights)) {
    lasso_weights <- matrix(1, P, P, dimnames = list(variables, variables))
  }
  # The diagonal of Theta is never penalised; a diagonal weight would end up on
  # the within-cluster value once its variable shares a cluster.
  diag(lasso_weights) <- 0
  if (is.null(lasso_eps)) lasso_eps <- 1e-3 * stats::median(diag(Theta0))

  # The engine works in units in which det(S) = 1 (S divided by the geometric
  # mean of its eigenvalues). Its loss is then at least P at every admissible
  # estimate, so that relative tolerances mean the same whatever the units of
  # the data. Penalties, thresholds and estimates are converted both ways.
  scale <- exp(as.numeric(determinant(S)$modulus) / P)
  setup <- .engine_setup(S, scale, weights, lasso_weights, lasso, lasso_eps)
  # Every variable its own cluster. R[k, k] of a single-variable cluster does
  # not enter Theta; 0 keeps the within-cluster contrast A[k] - R[k, k] positive.
  R0 <- unname(Theta0) * scale
  diag(R0) <- 0
  first <- list(R = R0, A = unname(diag(Theta0)) * scale, u = seq_len(P))
  end_clusters <- .weight_components(weights)
  settings <- c(list(gss_tol = gss_tol, conv_tol = conv_tol, max_iter = max_iter,
                     end_clusters = end_clusters),
                if (!is.null(fusion_threshold)) list(fusion_threshold = fusion_threshold * scale),
                control)
  bar <- .progress_bar(progress, P, end_clusters)
  if (!is.null(bar)) on.exit(bar$close())
  path <- .run_path(setup, first, lambda, settings, bar$update)
  engine <- path$settings
  .warn_path(path, max_iter, engine$gap_tol)

  .new_pelivar(path$solutions, variables,
               list(S = S, weights = weights, lasso_weights = lasso_weights,
                    standardize = standardize, sd = sd,
                    settings = c(list(k = k, phi = phi, distance = distance, lasso = lasso, lasso_eps = lasso_eps,
                                      fusion_threshold = engine$fusion_threshold / scale,
                                      ridge = start$ridge, gss_tol = gss_tol,
                                      conv_tol = conv_tol, max_iter = as.integer(max_iter),
                                      scale = scale),
                                 engine[setdiff(names(engine),
                                                c("gss_tol", "conv_tol", "max_iter",
                                                  "fusion_threshold"))]),
                    work = c(fits = path$fits, sweeps = path$sweeps),
                    n_obs = input$n_obs, call = call))
}

# Assembles the result object from the solutions of the path.
.new_pelivar <- function(solutions, variables, extra) {
  clusters <- vapply(solutions, function(s) s$u, integer(length(variables)))
  clusters <- matrix(clusters, nrow = length(variables))
  rownames(clusters) <- variables
  fit <- c(list(lambda = vapply(solutions, function(s) s$lambda, 0),
                n_clusters = vapply(solutions, function(s) s$K, 0L),
                loss = vapply(solutions, function(s) s$loss, 0),
                clusters = clusters,
                R = lapply(solutions, function(s) s$R),
                A = lapply(solutions, function(s) s$A),
                converged = vapply(solutions, function(s) s$converged, NA),
                gap = vapply(solutions, function(s) s$gap, 0),
                relative_gap = vapply(solutions, function(s) s$relative_gap, 0),
                sweeps = vapply(solutions, function(s) s$sweeps, 0L),
                loss_progression = lapply(solutions, function(s) s$loss_progression)),
           extra)
  structure(fit, class = "pelivar")
}

# The covariance matrix to fit, from data, from a covariance matrix or from a
# list with `cov` and `n.obs` (the form of `Harman74.cor`, `ability.cov` and
# `cov.wt()`), with the variables' names and the number of observations (NA
# when unknown); every input error is reported here, in R terms.
.covariance_input <- function(x, covariance, n_obs = NULL) {
  if (is.list(x) && !is.data.frame(x)) {
    if (is.null(x[["cov"]])) {
      stop(sprintf(paste("`x` is a list without an element `cov`; give a data matrix, a",
                         "covariance matrix, or a list with `cov` (and `n.obs`)")),
           call. = FALSE)
    }
    if (is.null(n_obs) && !is.null(x[["n.obs"]])) n_obs <- x[["n.obs"]]
    x <- x[["cov"]]
    covariance <- TRUE
  }
  what <- if (covariance) "a covariance matrix" else "a numeric matrix or data frame"
  if (is.data.frame(x)) {
    numeric_columns <- vapply(x, is.numeric, logical(1))
    if (!all(numeric_columns)) {
      stop(sprintf("`x` has non-numeric columns: %s; every variable must be numeric",
                   paste(names(x)[!numeric_columns], collapse = ", ")), call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    stop(sprintf("`x` must be %s; it is %s", what, describe(x)), call. = FALSE)
  }
  storage.mode(x) <- "double"
  if (anyNA(x)) {
    stop(sprintf("`x` has %d missing value%s; remove or impute them first",
                 sum(is.na(x)), if (sum(is.na(x)) == 1) "" else "s"), call. = FALSE)
  }
  if (any(!is.finite(x))) stop("`x` has infinite values", call. = FALSE)
  if (covariance) {
    if (nrow(x) != ncol(x)) {
      stop(sprintf("`x` is %d x %d; a covariance matrix must be square",
                   nrow(x), ncol(x)), call. = FALSE)
    }
    S <- .symmetrised(x, .covariance_scale(x), "x",
                      "times the geometric mean of their variances",
                      "a covariance matrix must be symmetric")
    variables <- colnames(x)
    if (is.null(variables)) variables <- rownames(x)
    if (is.null(n_obs)) {
      n_obs <- NA_integer_
    } else {
      check_number(n_obs, "n_obs", lower = 2, whole = TRUE)
      n_obs <- as.integer(n_obs)
    }
  } else {
    if (!is.null(n_obs)) {
      stop(sprintf(paste("`n_obs` is for a covariance input; the data `x` has %d",
                         "observations (rows)"), nrow(x)), call. = FALSE)
    }
    if (nrow(x) < 2) {
      stop(sprintf("`x` has %d observation%s (rows); at least 2 are needed",
                   nrow(x), if (nrow(x) == 1) "" else "s"), call. = FALSE)
    }
    if (.looks_like_covariance(x)) {
      warning(paste("`x` looks like a covariance or correlation matrix (square, symmetric,",
                    "the same names on rows and columns, positive diagonal) but is fitted as",
                    "data, one observation per row; use `covariance = TRUE` to fit it as a",
                    "covariance matrix"), call. = FALSE)
    }
    S <- stats::cov(x)
    variables <- colnames(x)
    n_obs <- nrow(x)
  }
  P <- ncol(S)
  if (P < 2) {
    stop(sprintf("`x` has %d variable%s; at least 2 are needed", P, if (P == 1) "" else "s"),
         call. = FALSE)
  }
  variables <- .variable_names(variables, P)
  dimnames(S) <- list(variables, variables)
  negative <- diag(S) < 0
  if (any(negative)) {
    one <- sum(negative) == 1
    stop(sprintf("%s %s %s a negative variance on the diagonal of `x`; a covariance matrix has none",
                 if (one) "variable" else "variables",
                 paste(variables[negative], collapse = ", "), if (one) "has" else "have"),
         call. = FALSE)
  }
  flat <- diag(S) == 0
  if (any(flat)) {
    one <- sum(flat) == 1
    stop(sprintf("%s %s %s no variance; remove %s", if (one) "variable" else "variables",
                 paste(variables[flat], collapse = ", "), if (one) "has" else "have",
                 if (one) "it" else "them"), call. = FALSE)
  }
  list(S = S, n_obs = n_obs)
}

# Data whose rows carry the names of its columns, symmetric with a positive
# diagonal, is almost certainly a covariance or correlation matrix.
.looks_like_covariance <- function(x) {
  nrow(x) == ncol(x) && !is.null(rownames(x)) && identical(rownames(x), colnames(x)) &&
    .is_covariance_shaped(x)
}

# Square, symmetric up to rounding, with a positive diagonal.
.is_covariance_shaped <- function(x) {
  nrow(x) == ncol(x) && all(diag(x) > 0) &&
    .largest_asymmetry(x, .covariance_scale(x))$relative <= symmetry_tolerance
}

# Matrices read from a file or computed by other software are often symmetric
# only up to rounding in their last digits: asymmetries up to this tolerance,
# relative to the scale of each entry, are rounding (the tolerance of
# all.equal()); larger ones are errors of input.
symmetry_tolerance <- sqrt(.Machine$double.eps)

# The scale of each entry of a covariance matrix: the geometric mean of the
# two variances, which bounds its absolute value.
.covariance_scale <- function(x) sqrt(abs(outer(diag(x), diag(x))))

# The entry [i, j], i < j, where the square matrix x departs most from
# symmetry relative to `scale` (a matrix of the scale of each entry, or one
# number), with its absolute and relative difference.
.largest_asymmetry <- function(x, scale) {
  difference <- abs(x - t(x))
  relative <- difference / scale
  relative[difference == 0 | lower.tri(relative, diag = TRUE)] <- 0
  at <- which.max(relative)
  list(i = as.integer(row(x)[at]), j = as.integer(col(x)[at]), difference = difference[at],
       relative = relative[at])
}

# x made symmetric by averaging its two triangles, after checking that they
# differ by rounding only; beyond it an error that says where and by how much
# (`relative_to` names the scale, `why` what the argument must be).
.symmetrised <- function(x, scale, what, relative_to, why) {
  worst <- .largest_asymmetry(x, scale)
  if (worst$relative > symmetry_tolerance) {
    stop(sprintf(paste("`%s` is not symmetric: %s[%d, %d] and %s[%d, %d] differ by %s, %s %s",
                       "(rounding up to %s of it is accepted); %s"),
                 what, what, worst$i, worst$j, what, worst$j, worst$i,
                 format(signif(worst$difference, 3)), format(signif(worst$relative, 3)),
                 relative_to, format(signif(symmetry_tolerance, 2)), why), call. = FALSE)
  }
  (x + t(x)) / 2
}

# The names of the variables: those given, with empty or missing ones named
# by their position (V3) and repeats made unique by make.unique() (a second
# "dup" becomes "dup.1"), with a warning that says which changed; V1, V2, ...
# when none are given. Every name then means one variable in variable_clusters(),
# coef(), the plots and weights matched by name.
.variable_names <- function(names, P) {
  if (is.null(names)) return(paste0("V", seq_len(P)))
  given <- names
  blank <- is.na(names) | names == ""
  names[!blank] <- make.unique(names[!blank])
  # Names given keep their place; a blank's position name yields to them.
  unique_names <- make.unique(c(names[!blank], paste0("V", which(blank))))
  names[blank] <- unique_names[sum(!blank) + seq_len(sum(blank))]
  changed <- which(blank | names != given)
  if (length(changed)) {
    shown <- utils::head(changed, 5)
    was <- ifelse(blank[shown], "no name", ifelse(is.na(given[shown]), "NA",
                                                    sprintf("\"%s\"", given[shown])))
    warning(sprintf(paste("the variables' names are not unique; renamed with make.unique():",
                          "%s%s"),
                    paste(sprintf("column %d (%s) is now \"%s\"", shown, was, names[shown]),
                          collapse = ", "),
                    if (length(changed) > 5) sprintf(" and %d more", length(changed) - 5) else ""),
            call. = FALSE)
  }
  names
}

# Starting estimate: the inverse of S, after regularising S towards its
# diagonal when it is singular or nearly so.
.starting_estimate <- function(S, ridge) {
  # Judged on the correlation scale: the eigenvalues of S itself also spread
  # with the units of the variables (an area in square miles beside a rate),
  # which says nothing about singularity.
  sd <- sqrt(diag(S))
  values <- eigen(S / outer(sd, sd), symmetric = TRUE, only.values = TRUE)$values
  largest <- values[1]
  smallest <- values[length(values)]
  if (smallest < -1e-8 * largest) {
    stop(sprintf(paste("`x` is not positive semi-definite (smallest eigenvalue %.3g);",
                       "a covariance matrix must be"), smallest), call. = FALSE)
  }
  near_singular <- smallest <= 1e-8 * largest
  if (is.null(ridge)) {
    ridge <- 0
    if (near_singular) {
      ridge <- 0.1
      warning(sprintf(paste("the covariance matrix is singular or nearly so (eigenvalues of the",
                            "correlation matrix from %.3g to %.3g); fitting S + %g * diag(S)",
                            "instead (see `ridge`)"),
                      smallest, largest, ridge), call. = FALSE)
    }
  } else if (ridge == 0 && near_singular) {
    stop(sprintf(paste("the covariance matrix is singular or nearly so (eigenvalues of the",
                       "correlation matrix from %.3g to %.3g); choose `ridge` > 0"),
                 smallest, largest), call. = FALSE)
  }
  if (ridge > 0) S <- S + diag(ridge * diag(S), nrow(S))
  # Inverted on the correlation scale too: solve() of S itself refuses a
  # well-conditioned problem whose variables' units differ by a factor of
  # 1e4 or more.
  scale <- outer(sqrt(diag(S)), sqrt(diag(S)))
  Theta <- solve(S / scale) / scale
  Theta <- (Theta + t(Theta)) / 2
  dimnames(Theta) <- dimnames(S)
  list(S = S, Theta = Theta, ridge = ridge)
}

.check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) == 0) {
    stop("`lambda` must be a non-empty numeric vector", call. = FALSE)
  }
  if (anyNA(lambda) || any(!is.finite(lambda))) {
    stop("`lambda` has missing or infinite values", call. = FALSE)
  }
  if (any(lambda < 0)) stop("`lambda` has negative values; penalties must be 0 or positive",
                            call. = FALSE)
  # A value given twice would be fitted, and returned, twice.
  sort(unique(as.double(lambda)))
}

# The arguments of pelivar() in `given` (a named list of those given, NULL
# ones left out) that a fit with them would not use: the lasso's weights and
# smoothing without the lasso, and the default weight graph's `k`, `phi` and
# `distance` beside `weights`. Each group draws a warning; returns the names ignored.
.ignored_arguments <- function(given) {
  given <- given[!vapply(given, is.null, NA)]
  lasso <- given[["lasso"]]
  rules <- list(
    list(applies = !(is.numeric(lasso) && length(lasso) == 1 && isTRUE(lasso > 0)),
         arguments = c("lasso_weights", "lasso_eps"),
         why = c("is used only with the lasso (`lasso` > 0)",
                 "are used only with the lasso (`lasso` > 0)")),
    list(applies = !is.null(given[["weights"]]), arguments = c("k", "phi", "distance"),
         why = c("shapes the default weight graph, which `weights` replaces",
                 "shape the default weight graph, which `weights` replaces")))
  ignored <- character(0)
  for (rule in rules) {
    unused <- if (rule$applies) intersect(rule$arguments, names(given))
    if (!length(unused)) next
    warning(sprintf("%s %s; ignored", .and_list(sprintf("`%s`", unused)),
                    rule$why[min(length(unused), 2L)]), call. = FALSE)
    ignored <- c(ignored, unused)
  }
  ignored
}

# "a", "a and b", "a, b and c".
.and_list <- function(x) {
  if (length(x) < 2) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE", name), call. = FALSE)
  }
}

check_number <- function(value, name, lower = -Inf, upper = Inf, strict = FALSE, whole = FALSE) {
  ok <- is.numeric(value) && length(value) == 1 && !is.na(value) && is.finite(value)
  bound <- if (strict) "greater than" else "at least"
  if (ok) ok <- if (strict) value > lower else value >= lower
  if (ok) ok <- value <= upper
  if (ok && whole) ok <- value == round(value)
  if (!ok) {
    kind <- if (whole) "a whole number" else "a number"
    range <- if (is.finite(upper)) sprintf("from %s to %s", format(lower), format(upper))
             else sprintf("%s %s", bound, format(lower))
    stop(sprintf("`%s` must be %s %s", name, kind, range), call. = FALSE)
  }
}

describe <- function(x) {
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.null(x)) return("NULL")
  sprintf("%s of class %s", if (is.atomic(x)) "a vector" else "an object",
          paste(class(x), collapse = "/"))
}
