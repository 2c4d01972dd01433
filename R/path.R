# The penalty path, fitted one piece at a time: each piece is one call of the
# native fit, started from the solution of the previous piece with the weights
# and lasso weights summed over the clusters merged so far (what the fusions
# inside one call would have made of them). Between pieces R can show progress
# and notice an interrupt.

# Fits `lambdas` (in data units) in order from `state` (R, A in the units of
# the native fit, and 1-based membership u); returns the solution of every
# value, in the units of the native fit.
.fit_piece <- function(setup, state, lambdas, max_iter = setup$max_iter) {
  u <- state$u
  K <- length(state$A)
  cluster_weights <- .cluster_weights(setup, u, K)
  fit <- .pelfit(cluster_weights$W$keys, cluster_weights$W$values, cluster_weights$L, state$R,
                 state$A, tabulate(u, K), u - 1L, setup$S, as.double(lambdas), setup$lasso,
                 setup$lasso_eps, setup$fusion_threshold, 1 / setup$scale, 1 / setup$scale,
                 setup$gss_tol, setup$conv_tol, as.integer(max_iter),
                 TRUE, FALSE, matrix(1L, K, K), 0L)
  .split_solutions(fit)
}

# The weights between the clusters of membership u, kept for the last few
# memberships asked for: a fit makes one call per sweep, nearly all with the
# clusters of the call before, and between sweeps it tries merged states
# (other memberships) and goes back.
.cluster_weights <- function(setup, u, K) {
  cache <- setup$cache
  if (!is.null(cache)) {
    for (i in seq_along(cache$entries)) {
      entry <- cache$entries[[i]]
      if (identical(entry$u, u)) {
        if (i > 1L) cache$entries <- c(cache$entries[i], cache$entries[-i])
        return(entry$weights)
      }
    }
  }
  weights <- list(W = .cluster_weight_keys(setup$weights, u),
                  L = if (setup$lasso > 0) unname(.cluster_sums(setup$lasso_weights, u))
                      else matrix(0, K, K))
  if (!is.null(cache)) {
    cache$entries <- c(list(list(u = u, weights = weights)), utils::head(cache$entries, 3L))
  }
  weights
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

# One penalty value fitted to convergence, one native sweep per call, with
# the sweeps accelerated by Anderson mixing.
#
# The sweeps are block coordinate descent: near-collinear variables couple the
# blocks strongly, and plain sweeps then approach the solution at a linear
# rate close to 1 (hundreds of sweeps). Anderson mixing treats a sweep as a
# fixed-point map g: from the last few sweeps (input x_i, output g(x_i)) it
# forms the combination of outputs whose residuals g(x_i) - x_i nearly cancel,
# and starts the next sweep there. The safeguard keeps the loss falling: a
# mixed start whose loss is above that of the last output (or not a number:
# it left the positive definite cone) is dropped, the history cleared, and a
# plain sweep runs from the last output instead. A fusion changes the
# parametrisation and also clears the history.
#
# Where plain sweeps keep moving the same way (a group of clusters about to
# fuse, say, that the penalty lets move only together while a sweep moves one
# cluster at a time, or a linear rate close to 1), the loss falls by the same
# small amount sweep after sweep, and Anderson mixing cannot help: its
# residuals no longer change. Two plain sweeps in a row whose moves point the
# same way (cosine above 0.99) start a search along that move: steps of 1, 2,
# 4, ... times it while the loss keeps falling (the loss is convex along a
# line), and the fit goes on from the best.
#
# Groups of clusters that the penalty holds close together move as a whole
# only slowly under the sweeps, and Anderson mixing over a few sweeps does
# not span the moves of many groups: before every sweep but the first, a
# Newton step on the moves that groups make together (.group_move) is taken
# when it lowers the loss below that of the last output.
#
# The native fit also ends its sweeps when a sweep raises the loss, which a
# fusion can do; here the fit continues with the fusions carried over, until a
# sweep fuses nothing and lowers the loss by at most `conv_tol` relative
# (converged), or `max_iter` sweeps are spent in all, or a sweep broke
# down (the native fit undid a sweep that left the estimate not positive
# definite and ended its record with NaN). Returns the last output with
# `converged`, `breakdown`, the number of sweeps and the loss at the start and
# after every kept sweep.
.fit_value <- function(setup, state, lambda, memory = 5L, guess = NULL, merge_every = 10L,
                       fewest_clusters = 0L, partial_guess = TRUE) {
  spent <- 0L
  current <- .better_start(setup, state, guess, lambda, partial = partial_guess)
  current_loss <- NA_real_
  losses <- NULL
  inputs <- outputs <- NULL
  converged <- breakdown <- FALSE
  last_move <- NULL
  groups <- NULL
  while (spent < setup$max_iter) {
    mixed <- if (!is.null(inputs) && ncol(inputs) >= 2) .anderson_mix(inputs, outputs)
    input <- if (is.null(mixed)) current else .from_vector(mixed, current)
    # The moves that groups of clusters make together, which the sweeps make
    # slowest, taken before every sweep but the first when they lower the
    # loss below that of the last output. The groups are kept while the
    # clusters are.
    output <- NULL
    if (!is.null(losses) && .group_moves_pay(setup, input, lambda)) {
      if (!identical(groups$u, input$u)) {
        g <- .cluster_groups(setup, input, min(16L, input$K - 1L))
        groups <- list(u = input$u, g = g,
                       S_sums = if (!is.null(g)) .group_S_sums(setup, input$u, g))
      }
      step <- .group_step(setup, input, lambda, groups$g, groups$S_sums)
      if (!is.null(step)) {
        # The whole step goes straight into the sweep, whose record starts
        # with the loss of the moved state: nearly always below that of the
        # last output. When it is not, that sweep is dropped (and counted)
        # and the half and quarter steps are tried as before a sweep.
        moved <- .moved_by_groups(input, groups$g, step$delta, step$upper)
        tried <- .fit_piece(setup, moved, lambda, 1L)[[1]]
        if (isTRUE(tried$loss_progression[1] < current_loss)) {
          input <- moved
          output <- tried
        } else {
          spent <- spent + length(tried$loss_progression) - 1L
          if (spent >= setup$max_iter) break
          shorter <- .group_move(setup, input, current_loss, lambda, groups$g, step,
                                 steps = c(0.5, 0.25))
          if (!is.null(shorter)) input <- shorter
        }
      }
    }
    if (is.null(output)) output <- .fit_piece(setup, input, lambda, 1L)[[1]]
    record <- output$loss_progression
    spent <- spent + length(record) - 1L
    if (is.null(losses)) {
      current_loss <- record[1]
      losses <- record[1]
    }
    if (!is.null(mixed) && !isTRUE(record[length(record)] <= current_loss)) {
      inputs <- outputs <- NULL
      next
    }
    if (length(record) == 1L) {
      # No sweep ran: the start already meets the sweep test.
      converged <- TRUE
      break
    }
    if (is.nan(record[2])) {
      breakdown <- TRUE
      break
    }
    fused <- output$K < input$K
    small <- !fused && (record[1] - record[2]) / abs(record[1]) <= setup$conv_tol
    converged <- small
    move <- NULL
    if (fused) {
      inputs <- outputs <- NULL
    } else {
      inputs <- cbind(inputs, .to_vector(input))
      outputs <- cbind(outputs, .to_vector(output))
      if (ncol(inputs) > memory + 1L) {
        inputs <- inputs[, -1L, drop = FALSE]
        outputs <- outputs[, -1L, drop = FALSE]
      }
      if (is.null(mixed)) move <- outputs[, ncol(outputs)] - inputs[, ncol(inputs)]
    }
    current <- output
    current_loss <- record[2]
    losses <- c(losses, record[2])
    # Moves found outside the sweeps, at most one per sweep; each is kept only
    # when it lowers the loss, and the fit goes on from it with the history
    # of the sweeps cleared.
    further <- NULL
    if (!converged && !is.null(move) && !is.null(last_move) &&
        sum(move * last_move) > 0.99 * sqrt(sum(move^2) * sum(last_move^2))) {
      further <- .search_along(setup, current, current_loss, move, lambda)
    }
    # Values that belong at 0 are set there after every sweep; a lasso fit is
    # not called converged while values held at 0 belong elsewhere.
    if (is.null(further) && lambda == 0 && setup$lasso > 0) {
      further <- .lasso_support(setup, current, current_loss, release = converged)
    }
    # A fusion the sweeps creep towards is tried every `merge_every` sweeps,
    # and before a fit is called converged: sweeps that stall next to a
    # fusion (the state can leave the positive definite cone only by moving
    # several clusters at once) lower the loss by nothing and would pass.
    if (is.null(further) && lambda > 0 && (converged || spent %% merge_every == 0L)) {
      further <- .try_merges(setup, current, current_loss, lambda)
    }
    if (!is.null(further)) {
      current <- further
      current_loss <- further$loss
      losses <- c(losses, current_loss)
      inputs <- outputs <- NULL
      move <- NULL
      converged <- FALSE
    }
    last_move <- move
    if (converged) break
    # Fusions are final: a fit that has fallen below `fewest_clusters` will
    # not be kept by the caller, whatever its sweeps still do.
    if (current$K < fewest_clusters) break
  }
  current$loss <- current_loss
  current$loss_progression <- losses
  current$sweeps <- spent
  current$converged <- converged
  current$breakdown <- breakdown
  current
}

# The state moved on by `move` (in the form of .to_vector) times 1, 2, 4, ...
# while the loss at `lambda` keeps falling; the best with its loss when it is
# below `loss`, else NULL. A state that is not positive definite has loss NaN
# and ends the search.
.search_along <- function(setup, state, loss, move, lambda, longest = 2^20) {
  start <- .to_vector(state)
  best <- NULL
  best_loss <- loss
  t <- 1
  while (t <= longest) {
    candidate <- .from_vector(start + t * move, state)
    candidate_loss <- .fit_piece(setup, candidate, lambda, 0L)[[1]]$loss
    if (!isTRUE(candidate_loss < best_loss)) break
    best <- candidate
    best_loss <- candidate_loss
    t <- 2 * t
  }
  if (is.null(best)) return(NULL)
  best$loss <- best_loss
  best
}

# Groups of clusters that the sweeps move slowly. Where the penalty holds a
# group of clusters close together (blocks of near-identical variables below
# their fusions, say), the sweeps, which move one cluster at a time against
# the stiff pull of its neighbours in the group, move the group as a whole
# only a little per sweep: the error left after the first sweeps lies almost
# entirely in the moves that a group makes together, and a plain sweep
# shrinks it by a factor close to 1. Those moves span a small space: one
# shift of the values between every two groups (and within each), and one of
# the diagonal values of each group. The loss restricted to them is smooth
# (the distances within a group do not change), and one Newton step on it,
# from the exact gradient and Hessian, removes that error in one go.
#
# A group move costs a few products of P x P matrices in R, against a sweep's
# K Newton updates in the native fit: it is tried where the sweeps cost more
# than that (from `group_moves_from` clusters on), with the clusterpath on and
# without the lasso (whose kinks the Newton model of the moves leaves out).
group_moves_from <- 60L

.group_moves_pay <- function(setup, state, lambda) {
  lambda > 0 && !(setup$lasso > 0) && state$K >= group_moves_from
}

# Clusters in at most `G` groups: single linkage on the distances of linked
# clusters, the links with the G - 1 largest distances of the spanning tree
# cut (unlinked clusters are in different groups from the start).
.cluster_groups <- function(setup, state, G) {
  K <- state$K
  if (G < 1 || G > K) return(NULL)
  links <- .cluster_weights(setup, state$u, K)$W$keys + 1L
  links <- links[, links[1, ] < links[2, ], drop = FALSE]
  if (ncol(links) == 0) return(NULL)
  distance <- .cluster_distances(state, links[1, ], links[2, ])
  if (!all(is.finite(distance))) return(NULL)
  D <- matrix(2 * max(distance) + 1, K, K)
  D[t(links)] <- distance
  D[t(links[2:1, , drop = FALSE])] <- distance
  diag(D) <- 0
  stats::cutree(stats::hclust(stats::as.dist(D), method = "single"), k = G)
}

# Sums of the rows of x over the groups `group` (1 .. G, all present), in
# the order of the groups.
.group_sums <- function(x, group) {
  unname(rowsum(x, group, reorder = TRUE))
}

# The group sums of S that group moves need while the groups stay: Z^T S Z
# and the sums of the diagonal of S, Z the indicator of the groups g[u].
.group_S_sums <- function(setup, u, g) {
  group <- g[u]
  list(between = .group_sums(t(.group_sums(setup$S, group)), group),
       diagonal = as.numeric(.group_sums(diag(setup$S), group)))
}

# The loss as a quadratic in the group move delta at `state`: its gradient
# and Hessian. delta holds Delta[a, b] for groups a <= b (added to the values
# between the clusters of groups a and b, and to the within values of the
# clusters of group a for a = b), in the order of the upper triangle, then
# one change of A per group. In variables, Theta moves by
# Z Delta Z^T + diag(Z e), e = dA - diag(Delta), Z the indicator of the
# groups; with Sigma the inverse of Theta, the likelihood's gradient is
# tr((S - Sigma) X) and its Hessian tr(Sigma X Sigma Y) over the moves X, Y,
# which reduce to the group sums C = Z^T Sigma Z, F = Z^T (Sigma o Sigma) Z
# and T[c, a, b] = sum over the variables i of group c of
# (Sigma Z)[i, a] (Sigma Z)[i, b]. A distance between clusters of different
# groups is the norm of an affine function of delta. NULL when Theta is not
# positive definite.
.group_model <- function(setup, state, lambda, g, S_sums = NULL) {
  K <- state$K
  G <- max(g)
  u <- state$u
  p <- tabulate(u, K)
  group <- g[u]
  if (is.null(S_sums)) S_sums <- .group_S_sums(setup, u, g)
  factor <- tryCatch(chol(.compute_Theta(state$R, state$A, u - 1L)), error = function(e) NULL)
  if (is.null(factor)) return(NULL)
  Sigma <- chol2inv(factor)
  # Products with Z are group sums (Sigma is symmetric).
  U <- t(.group_sums(Sigma, group))
  C <- .group_sums(U, group)
  Q <- S_sums$between - C
  residual_diagonal <- S_sums$diagonal - as.numeric(.group_sums(diag(Sigma), group))
  Fm <- .group_sums(t(.group_sums(Sigma * Sigma, group)), group)
  upper <- which(upper.tri(diag(G), diag = TRUE), arr.ind = TRUE)
  a <- upper[, 1]
  b <- upper[, 2]
  off <- a != b
  m1 <- nrow(upper)
  m <- m1 + G
  on_diagonal <- which(!off)  # the positions of Delta[a, a], in the order of a
  Tm <- array(0, c(G, G, G))
  for (c in seq_len(G)) Tm[c, , ] <- crossprod(U[group == c, , drop = FALSE])
  # A Delta[a, b] off the diagonal stands for two entries of Delta.
  twice <- ifelse(off, 2, 1)
  # tr(Sigma X Sigma Y) between the parts Z Delta Z^T, and their cross terms
  # with diag(Z e).
  cross <- matrix(Tm[cbind(rep(seq_len(G), m1), rep(a, each = G), rep(b, each = G))], G, m1) *
    rep(twice, each = G)
  f <- ifelse(off, sqrt(2), sqrt(0.5))
  on_e <- matrix(0, m1, m1)
  on_e[on_diagonal, ] <- cross
  H_between <- (C[a, a] * C[b, b] + C[a, b] * C[b, a]) * outer(f, f) - on_e - t(on_e)
  H_between[on_diagonal, on_diagonal] <- H_between[on_diagonal, on_diagonal] + Fm
  H_mixed <- t(cross)
  H_mixed[on_diagonal, ] <- H_mixed[on_diagonal, ] - Fm
  H <- rbind(cbind(H_between, H_mixed), cbind(t(H_mixed), Fm))
  gradient <- c(twice * Q[upper] - replace(numeric(m1), on_diagonal, residual_diagonal),
                residual_diagonal)

  weights <- .cluster_weights(setup, u, K)$W
  keys <- weights$keys + 1L
  once <- keys[1, ] < keys[2, ]
  k <- keys[1, once]
  l <- keys[2, once]
  across <- g[k] != g[l]
  if (lambda > 0 && any(across)) {
    k <- k[across]
    l <- l[across]
    w <- weights$values[once][across] * lambda / setup$scale
    n <- length(k)
    columns <- seq_len(n)
    R <- state$R
    # Per link, the terms of the squared distance (see .cluster_distances):
    # differences c of the two columns of R with their multiplicities.
    c_R <- R[, k, drop = FALSE] - R[, l, drop = FALSE]
    c_R[cbind(k, columns)] <- R[cbind(k, k)] - R[cbind(l, k)]
    c_R[cbind(l, columns)] <- R[cbind(k, l)] - R[cbind(l, l)]
    multiplicity <- matrix(p, K, n)
    multiplicity[cbind(k, columns)] <- p[k] - 1
    multiplicity[cbind(l, columns)] <- p[l] - 1
    c_A <- state$A[k] - state$A[l]
    distance <- sqrt(c_A^2 + colSums(multiplicity * c_R^2))
    # The move adds t_h = Delta[g_k, h] - Delta[g_l, h] to every term of group
    # h, and dA[g_k] - dA[g_l] to c_A: the squared distance is
    # d^2 + sum_h (2 s_h t_h + n_h t_h^2) + 2 c_A t_A + t_A^2.
    s <- rbind(rowsum(multiplicity * c_R, g, reorder = TRUE), c_A)
    counts <- rbind(rowsum(multiplicity, g, reorder = TRUE), 1)
    position <- matrix(0L, G, G)
    position[upper] <- seq_len(m1)
    position[upper[, 2:1]] <- seq_len(m1)
    plus <- as.vector(cbind(position[g[k], , drop = FALSE], m1 + g[k]))
    minus <- as.vector(cbind(position[g[l], , drop = FALSE], m1 + g[l]))
    link <- rep(columns, G + 1L)
    # Gradients of the squared distances in delta, one column per link.
    J <- matrix(0, m, n)
    J[cbind(plus, link)] <- 2 * as.vector(t(s))
    J[cbind(minus, link)] <- J[cbind(minus, link)] - 2 * as.vector(t(s))
    gradient <- gradient + as.numeric(J %*% (w / (2 * distance)))
    # Hessian of w d = w sqrt(d^2): w (H(d^2) / (2 d) - J J^T / (4 d^3)),
    # H(d^2) the sum over h of 2 n_h (e_plus - e_minus)(e_plus - e_minus)^T.
    weight <- as.vector(t(2 * counts) * (w / (2 * distance)))
    L <- matrix(0, m, m)
    diagonal <- rowsum(c(weight, weight), c(plus, minus))
    at <- as.integer(rownames(diagonal))
    L[cbind(at, at)] <- diagonal
    pairs <- rowsum(weight, plus + m * (minus - 1L))
    at <- as.integer(rownames(pairs)) - 1L
    i <- at %% m + 1L
    j <- at %/% m + 1L
    L[cbind(i, j)] <- L[cbind(i, j)] - pairs
    L[cbind(j, i)] <- L[cbind(j, i)] - pairs
    H <- H + L - tcrossprod(J * rep(sqrt(w / (4 * distance^3)), each = m))
  }
  # The within value of a group of one variable moves nothing.
  free <- c(off | tabulate(group, G)[a] > 1, rep(TRUE, G))
  list(gradient = gradient, H = H, upper = upper, free = free)
}

# `state` with the group move delta (see .group_model) added.
.moved_by_groups <- function(state, g, delta, upper) {
  G <- max(g)
  m1 <- nrow(upper)
  Delta <- matrix(0, G, G)
  Delta[upper] <- delta[seq_len(m1)]
  Delta[upper[, 2:1]] <- delta[seq_len(m1)]
  state$R <- state$R + Delta[g, g]
  state$A <- state$A + delta[m1 + g]
  state
}

# The Newton step on the moves of the groups `g` of clusters (see
# .cluster_groups) from `state` at `lambda`: the move delta with the positions
# of its entries (see .group_model), or NULL.
.group_step <- function(setup, state, lambda, g, S_sums = NULL) {
  if (is.null(g)) return(NULL)
  model <- .group_model(setup, state, lambda, g, S_sums)
  if (is.null(model)) return(NULL)
  free <- model$free
  factor <- tryCatch(chol(model$H[free, free]), error = function(e) NULL)
  if (is.null(factor)) return(NULL)
  delta <- numeric(length(free))
  delta[free] <- -backsolve(factor, forwardsolve(t(factor), model$gradient[free]))
  if (!all(is.finite(delta))) return(NULL)
  list(delta = delta, upper = model$upper)
}

# The group move `step` (.group_step) from `state` times each of `steps` in
# turn, until one lowers the loss at `lambda` below `loss`; that moved state
# with its loss, or NULL.
.group_move <- function(setup, state, loss, lambda, g, step = .group_step(setup, state, lambda, g),
                        steps = c(1, 0.5, 0.25)) {
  if (is.null(step)) return(NULL)
  for (t in steps) {
    candidate <- .moved_by_groups(state, g, t * step$delta, step$upper)
    candidate_loss <- .fit_piece(setup, candidate, lambda, 0L)[[1]]$loss
    if (isTRUE(candidate_loss < loss)) {
      candidate$loss <- candidate_loss
      return(candidate)
    }
  }
  NULL
}

# With the lasso on and no clusterpath penalty, the values between clusters
# that belong at 0, and those held at 0 that do not. The sweeps move either
# kind only slowly: a value that should vanish because the lasso's slope is
# constant outside its smoothing interval, so the Newton model overshoots 0
# and the line search, shared by the whole row, stops a step at the first kink
# it meets; a value that should leave 0 because the smoothing interval's
# curvature (1 / lasso_eps) holds its step to the interval's width. The same
# shared line search can hold back a cluster's diagonal value A[k] while
# values of its row sit at kinks. A sweep then lowers the loss by little
# although the state is not the minimum, and could pass the convergence test.
#
# For the value between clusters k and l, with G the sum over their block of
# S - Sigma (Sigma the inverse of the estimate) and L the block's lasso
# weight: 0 is optimal when |G| <= lasso * L. Values outside the smoothing
# interval that meet this with a margin of 1% (at the minimum the values away
# from 0 sit exactly at the bound) are set to 0; values inside it with |G|
# above the bound by 1% get the minimiser over that value alone,
# -sign(G) (|G| - lasso * L) / h, h the likelihood's curvature there (the
# product of the block's sums of Sigma within k and within l, plus the square
# of its sum between them), when that lies outside the interval. A[k] gets
# the minimiser over it alone, A[k] - g / h with g the sum of the diagonal of
# S - Sigma over cluster k and h the sum of Sigma^2 over its block, where
# that lowers the loss by more than 1e-3 of what the convergence test
# allows. Values are released from 0 and diagonal values moved only with
# `release` (the fits ask when their sweeps have converged: moved one at a
# time, ignoring each other, they slow the sweeps down more than they help).
# All these changes together, else each kind alone, are kept when the loss
# falls below `loss`. Returns the new state with its loss, or NULL.
.lasso_support <- function(setup, state, loss, release = TRUE) {
  K <- state$K
  if (K < 2) return(NULL)
  R <- state$R
  u <- state$u
  eps <- setup$lasso_eps
  Theta <- .compute_Theta(R, state$A, u - 1L)
  factor <- tryCatch(chol(Theta), error = function(e) NULL)
  if (is.null(factor)) return(NULL)
  Sigma <- chol2inv(factor)
  slope <- setup$S - Sigma
  diagonal_slope <- as.numeric(rowsum(diag(slope), u))
  diagonal_curvature <- Sigma^2
  if (K < length(u)) {
    slope <- rowsum(t(rowsum(slope, u)), u)
    Sigma <- rowsum(t(rowsum(Sigma, u)), u)
    diagonal_curvature <- rowsum(t(rowsum(diagonal_curvature, u)), u)
  }
  diagonal_curvature <- diag(diagonal_curvature)
  bound <- setup$lasso * .cluster_weights(setup, u, K)$L
  off <- row(R) != col(R)
  zero <- off & abs(R) > eps & abs(slope) < 0.99 * bound
  step <- -sign(slope) * (abs(slope) - bound) / (outer(diag(Sigma), diag(Sigma)) + Sigma^2)
  free <- release & off & abs(R) <= eps & abs(slope) > 1.01 * bound & abs(step) > eps
  diagonal <- release &
    diagonal_slope^2 / (2 * diagonal_curvature) > 1e-3 * setup$conv_tol * abs(loss)
  tries <- list(list(zero, free, diagonal), list(zero, FALSE, FALSE),
                list(FALSE, free, FALSE), list(FALSE, FALSE, diagonal))
  tries <- tries[vapply(tries, function(change) any(unlist(change)), NA)]
  for (change in unique(tries)) {
    candidate <- state
    candidate$R[zero & change[[1]]] <- 0
    candidate$R[free & change[[2]]] <- step[free & change[[2]]]
    moved <- diagonal & change[[3]]
    candidate$A[moved] <- state$A[moved] - diagonal_slope[moved] / diagonal_curvature[moved]
    candidate$loss <- .fit_piece(setup, candidate, 0, 0L)[[1]]$loss
    if (isTRUE(candidate$loss < loss)) return(candidate)
  }
  NULL
}

# Fusions the sweeps creep towards. Clusters that the penalty pulls together
# fuse when their distance falls to the fusion threshold, but the last stretch
# can take the sweeps very long: near the fused point the penalty is stiff
# across the line that closes the distance, and every cluster's update moves
# the pair's distance a little. Merging such a pair directly (as a fusion
# would: size-weighted means) gives a state of the same problem; when its loss
# is below that of the current state it is a better iterate, and the fit goes
# on from it. The `tries` linked pairs nearest to each other are tried; the
# first that lowers the loss is taken. Returns the merged state with its loss,
# or NULL.
.try_merges <- function(setup, state, loss, lambda, tries = 3L) {
  if (state$K < 2) return(NULL)
  links <- .cluster_weights(setup, state$u, state$K)$W$keys + 1L
  storage.mode(links) <- "integer"
  links <- links[, links[1, ] < links[2, ], drop = FALSE]
  if (ncol(links) == 0) return(NULL)
  distance <- .cluster_distances(state, links[1, ], links[2, ])
  for (m in utils::head(order(distance), tries)) {
    merged <- .merge_clusters(state, links[1, m], links[2, m], setup$S)
    merged$loss <- .fit_piece(setup, merged, lambda, 0L)[[1]]$loss
    if (isTRUE(merged$loss < loss)) return(merged)
  }
  NULL
}

# Distances between clusters a[m] and b[m] of a clustered state: between the
# rows of Theta of a variable of a and one of b, diagonals compared with each
# other, the entries between the two left out.
.cluster_distances <- function(state, a, b) {
  R <- state$R
  A <- state$A
  p <- tabulate(state$u, state$K)
  # One column per pair: the size-weighted squared differences of the two
  # columns of R, the entries of the pair itself set to 0 (they add 0 to the
  # sums, which thus keep the order of the terms of a sum over the others).
  columns <- seq_along(a)
  between <- p * (R[, a, drop = FALSE] - R[, b, drop = FALSE])^2
  between[cbind(a, columns)] <- 0
  between[cbind(b, columns)] <- 0
  sqrt((A[a] - A[b])^2 + colSums(between) +
         (p[a] - 1) * (R[cbind(a, a)] - R[cbind(b, a)])^2 +
         (p[b] - 1) * (R[cbind(b, b)] - R[cbind(b, a)])^2)
}

# Cluster b merged into cluster a (a < b) by size-weighted means, as a fusion
# merges them: a cluster of one variable lends its value towards the partner
# as its within value. Like a fusion in the native fit, a merged state that is
# not positive definite gets the diagonal value A[a] that minimises the
# likelihood over A[a] alone (S is the covariance in the units of the fit).
.merge_clusters <- function(state, a, b, S) {
  p <- tabulate(state$u, state$K)
  w_a <- p[a] / (p[a] + p[b])
  w_b <- 1 - w_a
  R <- state$R
  if (p[a] == 1) R[a, a] <- R[b, a]
  if (p[b] == 1) R[b, b] <- R[a, b]
  within <- w_a * R[a, a] + w_b * R[b, b]
  between <- w_a * R[, a] + w_b * R[, b]
  R[, a] <- between
  R[a, ] <- between
  R[a, a] <- within
  state$A[a] <- w_a * state$A[a] + w_b * state$A[b]
  state$R <- R[-b, -b, drop = FALSE]
  state$A <- state$A[-b]
  u <- state$u
  u[u == b] <- a
  u[u > b] <- u[u > b] - 1L
  state$u <- u
  state$K <- state$K - 1L
  state$A[a] <- state$A[a] + .positive_definite_raise(state, a, S)
  state
}

# What A[k] needs added to make the clustered state positive definite, with
# every other cluster fixed (and positive definite among themselves): 0 when
# it already is; otherwise the amount that minimises the likelihood over A[k]
# alone. Raising A[k] by r raises the Schur complement c of cluster k and its
# contrast A[k] - R[k, k] by r each, and moves the likelihood by
# r * T - (p - 1) log(contrast + r) - log(c + r), T the trace of S over k.
.positive_definite_raise <- function(state, k, S) {
  p <- tabulate(state$u, state$K)
  R <- state$R
  A <- state$A
  R_star <- R
  diag(R_star) <- diag(R) + (A - diag(R)) / p
  c <- (p[k] - 1) * R[k, k] + A[k]
  if (state$K > 1) {
    # The other clusters are those of a positive definite state: their block
    # of R_star has a Cholesky factor (else, through rounding, the LU solve).
    r <- R[k, -k]
    rest <- R_star[-k, -k, drop = FALSE]
    factor <- tryCatch(chol(rest), error = function(e) NULL)
    c <- c - p[k] * if (is.null(factor)) sum(r * solve(rest, r))
                    else sum(backsolve(factor, r, transpose = TRUE)^2)
  }
  contrast <- A[k] - R[k, k]
  smallest <- min(c, contrast)
  if (!is.finite(smallest) || smallest > 1e-8 * A[k]) return(0)
  T <- sum(diag(S)[state$u == k])
  slope <- function(r) T - (p[k] - 1) / (contrast + r) - 1 / (c + r)
  low <- -smallest + 1e-12 * abs(A[k])
  high <- -smallest + p[k] / T
  while (slope(high) < 0) high <- -smallest + 2 * (high + smallest)
  stats::uniroot(slope, c(low, high), tol = 1e-12 * abs(high))$root
}

# Of the warm start `state` and a `guess` of the solution with the same
# clusters, the better start at `lambda`: the guess, or a point on the way to
# it. A guess from far along the path (the first steps away from lambda = 0,
# where the solution moves fastest) can overshoot, even out of the positive
# definite cone (loss NaN); the points state + s (guess - state) for s = 1,
# 1/2, 1/4, ... are tried while the loss keeps falling (it is convex along
# the line), down to s = 1/16, and the lowest is taken when it is below the
# loss of `state`. With `partial = FALSE` only the guess itself is tried (the
# lasso's start, with every value between variables 0, is worth more than
# the points on the way to it, whose values all need the sweeps to bring
# them to 0, even where their loss is lower).
.better_start <- function(setup, state, guess, lambda, partial = TRUE) {
  if (is.null(guess)) return(state)
  loss <- function(s) .fit_piece(setup, s, lambda, 0L)[[1]]$loss
  best <- state
  best_loss <- loss(state)
  found <- FALSE
  start <- .to_vector(state)
  move <- .to_vector(guess) - start
  for (s in if (partial) 2^-(0:4) else 1) {
    candidate <- .from_vector(start + s * move, state)
    candidate_loss <- loss(candidate)
    if (isTRUE(candidate_loss < best_loss)) {
      best <- candidate
      best_loss <- candidate_loss
      found <- TRUE
    } else if (found) {
      break
    }
  }
  best
}

# With the lasso on, a start with every off-diagonal value 0 (Theta the
# inverse of the diagonal of S): a sparse solution lies far closer to it than
# to the dense inverse of S, and the entries the lasso keeps at 0 never have
# to travel there. .better_start takes it when its loss is lower.
.lasso_start <- function(setup, state) {
  if (!(setup$lasso > 0) || state$K != length(state$u)) return(NULL)
  state$R[] <- 0
  state$A <- 1 / diag(setup$S)
  state
}

# A guess of the solution at `lambda` from the last two solutions of the path,
# when they share their clusters: along a stretch without fusions the
# solution moves smoothly with lambda, and the secant through the last two
# carries the warm start most of the way, including along the directions in
# which the sweeps move slowest.
.secant_guess <- function(solutions, lambda) {
  n <- length(solutions)
  if (n < 2) return(NULL)
  a <- solutions[[n - 1L]]
  b <- solutions[[n]]
  if (a$K != b$K || !identical(a$u, b$u) || b$lambda <= a$lambda) return(NULL)
  ratio <- (lambda - b$lambda) / (b$lambda - a$lambda)
  .from_vector(.to_vector(b) + ratio * (.to_vector(b) - .to_vector(a)), b)
}

# A guess of the solution at a small `lambda` from the unpenalised solution
# `state` with every variable its own cluster, where Theta is the whole
# matrix: the likelihood's Hessian is S (x) S, whose inverse maps the
# penalty's gradient P to Theta P Theta, so the first-order move of the
# solution is -lambda * Theta P Theta (in the units of the native fit).
.first_guess <- function(setup, state, lambda) {
  if (state$K != length(state$u)) return(NULL)
  Theta <- .compute_Theta(state$R, state$A, state$u - 1L)
  W <- setup$weights
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  gradient <- .distance_gradients(Theta, pairs[, 1], pairs[, 2], W[pairs])
  move <- -(lambda / setup$scale) * Theta %*% gradient %*% Theta
  guess <- Theta + (move + t(move)) / 2
  state$A <- diag(guess)
  diag(guess) <- state$R[cbind(seq_len(state$K), seq_len(state$K))]
  state$R <- guess
  state
}

# Sum over the pairs (i[m], j[m]) of w[m] times the gradient, with respect to
# the symmetric matrix Theta, of the distance between rows i and j (diagonal
# entries compared with each other, the entries between i and j left out).
.distance_gradients <- function(Theta, i, j, w) {
  P <- ncol(Theta)
  total <- matrix(0, P, P)
  for (m in seq_along(i)) {
    a <- i[m]
    b <- j[m]
    v <- Theta[, a] - Theta[, b]
    v[c(a, b)] <- 0
    d0 <- Theta[a, a] - Theta[b, b]
    distance <- sqrt(d0^2 + sum(v^2))
    if (!(distance > 0)) next
    scale <- w[m] / distance
    total[a, a] <- total[a, a] + scale * d0
    total[b, b] <- total[b, b] - scale * d0
    half <- 0.5 * scale * v
    total[, a] <- total[, a] + half
    total[a, ] <- total[a, ] + half
    total[, b] <- total[, b] - half
    total[b, ] <- total[b, ] - half
  }
  total
}

# The free values of a clustered state as one vector (R's upper triangle with
# its diagonal, then A), and back, keeping the membership of `like`.
.to_vector <- function(state) {
  c(state$R[.upper_positions(length(state$A))], state$A)
}

.from_vector <- function(v, like) {
  K <- length(like$A)
  positions <- .upper_positions(K)
  R <- matrix(0, K, K)
  R[positions] <- v[seq_along(positions)]
  R <- R + t(R)
  diag(R) <- diag(R) / 2
  like$R <- R
  like$A <- v[length(positions) + seq_len(K)]
  like
}

# The positions of the upper triangle of a K x K matrix, diagonal included,
# in column order; kept for the last K asked for (a fit converts its state
# twice per sweep, always at the same K between fusions).
.upper_positions <- local({
  last_K <- -1L
  positions <- integer(0)
  function(K) {
    if (K != last_K) {
      positions <<- which(upper.tri(matrix(0, K, K), diag = TRUE))
      last_K <<- K
    }
    positions
  }
})

# Anderson mixing of the sweeps with inputs X and outputs G (one column each,
# oldest first): the outputs combined with the weights whose residual
# combination has the least norm, in the form of differences of consecutive
# sweeps. Columns that add nothing (a singular least-squares problem) get no
# weight.
.anderson_mix <- function(X, G) {
  n <- ncol(X)
  Fr <- G - X
  dF <- Fr[, -1L, drop = FALSE] - Fr[, -n, drop = FALSE]
  dG <- G[, -1L, drop = FALSE] - G[, -n, drop = FALSE]
  decomposition <- qr(dF, tol = 1e-10)
  gamma <- qr.coef(decomposition, Fr[, n])
  gamma[is.na(gamma)] <- 0
  as.numeric(G[, n] - dG %*% gamma)
}

# User-given values, each fitted from the solution of the previous one.
.given_path <- function(setup, state, lambda, progress) {
  bar <- .progress_bar(progress, length(lambda))
  on.exit(bar$close())
  solutions <- vector("list", length(lambda))
  for (i in seq_along(lambda)) {
    guess <- if (i > 1) .secant_guess(solutions[seq_len(i - 1L)], lambda[i])
             else .lasso_start(setup, state)
    solutions[[i]] <- .fit_value(setup, state, lambda[i], guess = guess, partial_guess = i > 1)
    state <- solutions[[i]]
    bar$set(i)
  }
  solutions
}

# The automatic path: 0, then a value estimated below the first fusion (halved
# while it fuses more than one pair), then geometric growth until `K_end`
# clusters remain. A step that fuses more than one pair is retried with half
# the logarithmic step (down to a factor of 1.01); a step without any fusion
# doubles it, up to a factor of 2. Weak links (the default weights decay
# exponentially with distance, and in the data's units they can be tiny) make
# the last fusions need penalties many orders of magnitude beyond the first:
# after every 4 steps in a row without a fusion the largest factor is squared
# (4, 16, 256, ...), and a step that fuses more than one pair brings it back
# to 2. Rejected steps cost one fit each, from the last accepted solution.
.automatic_path <- function(setup, state, K_end, progress) {
  state <- .fit_value(setup, state, 0, guess = .lasso_start(setup, state), partial_guess = FALSE)
  solutions <- list(state)
  P <- length(state$u)
  if (state$K <= K_end) return(solutions)

  bar <- .progress_bar(progress, P - K_end)
  on.exit(bar$close())
  base_step <- log(2)
  max_step <- base_step
  min_step <- log(1.01)
  step <- max_step
  first <- .first_lambda(setup, state)
  lambda <- first
  previous <- 0
  retried <- FALSE
  idle <- 0L
  # The smallest value tried from `state` that fused more than one pair.
  too_far <- Inf
  while (state$K > K_end) {
    guess <- if (length(solutions) == 1L) .first_guess(setup, state, lambda)
             else .secant_guess(solutions, lambda)
    # A step that fuses more than one pair is retried with a shorter one
    # while that is possible; its fit stops as soon as it has.
    can_retry <- (previous == 0 && lambda > first * 1e-3) || (previous > 0 && step > min_step)
    next_solution <- .fit_value(setup, state, lambda, guess = guess,
                                fewest_clusters = if (can_retry) state$K - 1L else 0L)
    merged <- state$K - next_solution$K
    if (merged > 1 && can_retry) too_far <- min(too_far, lambda)
    if (merged > 1) {
      max_step <- base_step
      if (previous == 0 && lambda > first * 1e-3) {
        lambda <- lambda / 2
        next
      }
      if (previous > 0 && step > min_step) {
        step <- min(step, max_step) / 2
        # Straight to the next fusion that the last two solutions foretell
        # when it comes before the halved step (and after the smallest step).
        # The step is rounded down to a multiple of half the smallest: the
        # forecast carries the solutions' tolerance, and the path's penalties
        # should not (rescaled data give the same path, rescaled).
        due <- .predicted_fusion(setup, solutions)
        if (!is.null(due) && due < previous * exp(step)) {
          grid <- min_step / 2
          step <- max(floor(log(due / previous) / grid) * grid, min_step)
        }
        lambda <- previous * exp(step)
        retried <- TRUE
        next
      }
    }
    solutions[[length(solutions) + 1L]] <- next_solution
    state <- next_solution
    if (merged > 0) too_far <- Inf
    previous <- lambda
    idle <- if (merged == 0) idle + 1L else 0L
    if (idle > 0 && idle %% 4L == 0L) max_step <- 2 * max_step
    # Grow the step only after a step without fusion that was not itself cut
    # back: just below a cascade of fusions, growing again would only be
    # retried.
    if (merged == 0 && !retried) step <- min(2 * step, max_step)
    retried <- FALSE
    bar$set(P - state$K)
    if (!is.finite(previous * exp(step) / setup$scale * 1e10)) {
      warning(sprintf(paste("the path stopped at lambda = %.3g with %d clusters, which do not",
                            "fuse; a larger `fusion_threshold` may help"), lambda, state$K),
              call. = FALSE)
      break
    }
    lambda <- previous * exp(step)
    # A step back to a value already found to fuse more than one pair would
    # only be retried: halfway there instead (in logarithms, on the grid of
    # half the smallest step), or to the forecast fusion when that comes
    # first.
    if (lambda >= too_far * (1 - 1e-9)) {
      grid <- min_step / 2
      step <- max(floor(log(too_far / previous) / 2 / grid) * grid, min_step)
      due <- .predicted_fusion(setup, solutions)
      if (!is.null(due) && due < previous * exp(step)) {
        step <- max(floor(log(due / previous) / grid) * grid, min_step)
      }
      lambda <- previous * exp(step)
      retried <- TRUE
    }
  }
  solutions
}

# The penalty at which the next fusion is due, from the last two solutions of
# the path when they share their clusters: each linked pair's distance,
# extrapolated along the secant through the two, reaches the fusion
# threshold; the smallest such penalty over the pairs that are closing in, or
# NULL. Along a stretch without fusions distances shrink smoothly with lambda,
# and the secant lands near the fusion; not so from the unpenalised solution,
# from which the solution first moves fastest (a secant from lambda = 0
# foretells fusions far too early, and each costs a whole fit).
.predicted_fusion <- function(setup, solutions) {
  n <- length(solutions)
  if (n < 2) return(NULL)
  a <- solutions[[n - 1L]]
  b <- solutions[[n]]
  if (a$K != b$K || !identical(a$u, b$u) || !(a$lambda > 0) || !(b$lambda > a$lambda) ||
      b$K < 2) {
    return(NULL)
  }
  links <- .cluster_weights(setup, b$u, b$K)$W$keys + 1L
  links <- links[, links[1, ] < links[2, ], drop = FALSE]
  if (ncol(links) == 0) return(NULL)
  before <- .cluster_distances(a, links[1, ], links[2, ])
  after <- .cluster_distances(b, links[1, ], links[2, ])
  closing <- before > after
  if (!any(closing)) return(NULL)
  due <- b$lambda + (after - setup$fusion_threshold) * (b$lambda - a$lambda) / (before - after)
  min(due[closing])
}

# A penalty below the first fusion, from the unpenalised solution Theta (the
# inverse of S). For a link between variables i and j at distance d, the
# penalty adds lambda * w * G to the gradient, G the gradient of the distance
# with respect to Theta; the likelihood's Hessian there is S (x) S, whose
# inverse maps G to Theta G Theta, so one Newton step closes the distance by
# lambda * w * tr(G Theta G Theta). The two meet near
# lambda = d / (w * tr(G Theta G Theta)). For nearly collinear variables
# Theta's entries are large and this is far below any guess from the entries
# of S alone. Several links pull on every variable, so the first fusion comes
# earlier (on simulated blocks near 0.8 of the smallest such value); 0.4 of it
# (computed in the units of the native fit, returned in those of the data)
# starts the path. A lower start spends fits on values far from any fusion, a
# higher one more sweeps on the first step and on steps rejected past the
# first fusion. Pairs already within the
# fusion threshold fuse at any positive penalty (duplicated columns, say) and
# say nothing about where the others fuse.
.first_lambda <- function(setup, state) {
  Theta <- .compute_Theta(state$R, state$A, state$u - 1L)
  W <- setup$weights
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  i <- pairs[, 1]
  j <- pairs[, 2]
  # v: the difference of the two rows, the entries of i and j left out.
  V <- Theta[, i, drop = FALSE] - Theta[, j, drop = FALSE]
  V[cbind(i, seq_along(i))] <- 0
  V[cbind(j, seq_along(j))] <- 0
  d0 <- Theta[cbind(i, i)] - Theta[cbind(j, j)]
  distance <- sqrt(d0^2 + colSums(V^2))
  TV <- Theta %*% V
  a_i <- TV[cbind(i, seq_along(i))]
  a_j <- TV[cbind(j, seq_along(j))]
  g_i <- Theta[cbind(i, i)] - Theta[cbind(i, j)]
  g_j <- Theta[cbind(i, j)] - Theta[cbind(j, j)]
  curvature <- (d0^2 * (Theta[cbind(i, i)]^2 - 2 * Theta[cbind(i, j)]^2 + Theta[cbind(j, j)]^2) +
                  2 * d0 * (a_i * g_i - a_j * g_j) +
                  0.5 * ((a_i - a_j)^2 + (g_i - g_j) * colSums(V * TV))) / distance^2
  balance <- distance / (W[pairs] * curvature)
  candidates <- balance[distance > setup$fusion_threshold & is.finite(balance) & balance > 0]
  if (length(candidates) == 0) return(setup$scale)
  0.4 * min(candidates) * setup$scale
}

# One warning for the penalty values whose fit did not converge, naming them.
.warn_unconverged <- function(solutions, max_iter) {
  converged <- vapply(solutions, function(s) s$converged, NA)
  breakdown <- vapply(solutions, function(s) s$breakdown, NA)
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
