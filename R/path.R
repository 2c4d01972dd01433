# The penalty path, fitted one piece at a time: each piece is one call of the
# native fit, started from the solution of the previous piece with the weights
# and lasso weights summed over the clusters merged so far (what the fusions
# inside one call would have made of them). Between pieces R can show progress
# and notice an interrupt.

# Fits `lambdas` (in data units) in order from `state` (R, A in the units of
# the native fit, and 1-based membership u); returns the solution of every
# value, in the units of the native fit.
.fit_piece <- function(setup, state, lambdas) {
  u <- state$u
  K <- length(state$A)
  W <- .cluster_weight_keys(setup$weights, u)
  L <- if (setup$lasso > 0) .cluster_sums(setup$lasso_weights, u) else matrix(0, K, K)
  fit <- .pelfit(W$keys, W$values, unname(L), state$R, state$A, tabulate(u, K), u - 1L,
                 setup$S, as.double(lambdas), setup$lasso, setup$lasso_eps,
                 setup$fusion_threshold, 1 / setup$scale, 1 / setup$scale, setup$gss_tol,
                 setup$conv_tol, setup$max_iter,
                 TRUE, FALSE, matrix(1L, K, K), 0L)
  .split_solutions(fit)
}

# The result list of one call, stored for every value, as a list of solutions.
.split_solutions <- function(fit) {
  counts <- fit$cluster_counts
  first_column <- cumsum(c(0L, counts))
  lapply(seq_along(counts), function(j) {
    K <- counts[j]
    within <- seq_len(K)
    list(lambda = fit$lambdas[j], K = K, loss = fit$losses[j],
         R = fit$R[within, first_column[j] + within, drop = FALSE],
         A = fit$A[within, j], u = fit$clusters[, j],
         loss_progression = fit$loss_progression[[j]])
  })
}

# User-given values, one per piece.
.given_path <- function(setup, state, lambda, progress) {
  bar <- .progress_bar(progress, length(lambda))
  on.exit(bar$close())
  solutions <- vector("list", length(lambda))
  for (i in seq_along(lambda)) {
    solutions[[i]] <- .fit_piece(setup, state, lambda[i])[[1]]
    state <- solutions[[i]]
    bar$set(i)
  }
  solutions
}

# The automatic path: 0, then a value estimated below the first fusion (halved
# while it fuses more than one pair), then geometric growth until `K_end`
# clusters remain. A step that fuses more than one pair is retried with half
# the logarithmic step (down to a factor of 1.01); a step without any fusion
# doubles it (up to a factor of 2). Rejected steps cost one fit each, from the
# last accepted solution.
.automatic_path <- function(setup, state, K_end, progress) {
  solutions <- .fit_piece(setup, state, 0)
  state <- solutions[[1]]
  P <- length(state$u)
  if (state$K <= K_end) return(solutions)

  bar <- .progress_bar(progress, P - K_end)
  on.exit(bar$close())
  max_step <- log(2)
  min_step <- log(1.01)
  step <- max_step
  first <- .first_lambda(setup, state)
  lambda <- first
  previous <- 0
  retried <- FALSE
  last_lambda <- first * 1e12
  while (state$K > K_end) {
    next_solution <- .fit_piece(setup, state, lambda)[[1]]
    merged <- state$K - next_solution$K
    if (merged > 1) {
      if (previous == 0 && lambda > first * 1e-3) {
        lambda <- lambda / 2
        next
      }
      if (previous > 0 && step > min_step) {
        step <- step / 2
        lambda <- previous * exp(step)
        retried <- TRUE
        next
      }
    }
    solutions[[length(solutions) + 1L]] <- next_solution
    state <- next_solution
    previous <- lambda
    # Grow the step only after a step without fusion that was not itself cut
    # back: just below a cascade of fusions, growing again would only be
    # retried.
    if (merged == 0 && !retried) step <- min(2 * step, max_step)
    retried <- FALSE
    bar$set(P - state$K)
    if (lambda > last_lambda) {
      warning(sprintf(paste("the path stopped at lambda = %.3g with %d clusters, which do not",
                            "fuse; a larger `fusion_threshold` may help"), lambda, state$K),
              call. = FALSE)
      break
    }
    lambda <- previous * exp(step)
  }
  solutions
}

# A penalty below the first fusion, from the unpenalised solution: for a link
# between variables i and j at distance d, the likelihood resists moving the
# two rows together with a curvature of about S[i, i] * S[j, j], and the pull
# of the penalty is lambda * W[i, j]; the two balance near
# lambda = d * S[i, i] * S[j, j] / W[i, j]. Several links pull on every
# variable, so the first fusion comes earlier, at about a quarter of the
# smallest such value on the data we tried. A tenth of it (computed in the
# units of the native fit, returned in those of the data) starts the path:
# the sweeps converge slowly when the first step is long, and two shorter
# steps towards the first fusion cost fewer sweeps than one long one.
.first_lambda <- function(setup, state) {
  Theta <- .compute_Theta(state$R, state$A, state$u - 1L)
  distance <- sqrt(pmax(.squared_norms(Theta), 0))
  s <- diag(setup$S)
  balance <- distance * outer(s, s) / setup$weights
  linked <- setup$weights > 0 & row(balance) != col(balance)
  candidates <- balance[linked & is.finite(balance) & balance > 0]
  if (length(candidates) == 0) return(setup$scale)
  0.1 * min(candidates) * setup$scale
}

# Solutions in the units of the data: the native fit saw S / scale, so its
# estimates are scale times those of the data, and its loss is lower by
# P * log(scale).
.to_data_units <- function(solutions, scale) {
  lapply(solutions, function(s) {
    shift <- length(s$u) * log(scale)
    s$R <- s$R / scale
    s$A <- s$A / scale
    s$loss <- s$loss + shift
    s$loss_progression <- s$loss_progression + shift
    s
  })
}

# A text progress bar when asked for, else a stand-in that does nothing.
.progress_bar <- function(show, total) {
  if (!show || total < 1) return(list(set = function(value) NULL, close = function() NULL))
  bar <- utils::txtProgressBar(min = 0, max = total, style = 3)
  list(set = function(value) utils::setTxtProgressBar(bar, value),
       close = function() close(bar))
}
