# An independent minimiser of the variable-level objective, sharing nothing
# with the package: no clusters, no native code. For a symmetric positive
# definite Theta (P x P),
#
#   F(Theta) = tr(S Theta) - log det Theta
#              + lambda * sum over linked pairs a < b of W[a, b] * d_ab(Theta)
#              + lasso * sum over a != b of L[a, b] * h(Theta[a, b]),
#
# d_ab the distance between rows a and b of Theta (diagonal entries compared
# with each other, the two entries between a and b left out) and h the
# absolute value smoothed by a parabola on [-eps, eps]. F is convex; its
# minimiser is found by damped Newton steps on the upper triangle of Theta
# with the distances smoothed as sqrt(d^2 + mu^2), mu lowered tenfold at a
# time to 1e-10 (each level started from the last). The smoothing moves the
# minimum by at most lambda * mu * (the sum of W over the pairs), which the result
# reports as `bound`: the minimum of F lies in [value - bound, value].

oracle_objective <- function(Theta, S, W, lambda, lasso = 0, L = NULL, eps = 1e-3) {
  factor <- tryCatch(chol(Theta), error = function(e) NULL)
  if (is.null(factor)) return(Inf)
  value <- sum(S * Theta) - 2 * sum(log(diag(factor)))
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  for (m in seq_len(nrow(pairs))) {
    a <- pairs[m, 1]
    b <- pairs[m, 2]
    keep <- -c(a, b)
    d2 <- (Theta[a, a] - Theta[b, b])^2 + sum((Theta[keep, a] - Theta[keep, b])^2)
    value <- value + lambda * W[a, b] * sqrt(d2)
  }
  if (lasso > 0) {
    off <- row(Theta) != col(Theta)
    x <- Theta[off]
    value <- value + lasso * sum(L[off] * ifelse(abs(x) <= eps, x^2 / (2 * eps) + eps / 2, abs(x)))
  }
  value
}

# The sums of `values` at the positions `index` of a vector of length n.
scatter <- function(index, values, n) {
  out <- numeric(n)
  sums <- rowsum(values, index)
  out[as.integer(rownames(sums))] <- sums
  out
}

oracle_minimum <- function(S, W, lambda, lasso = 0, L = NULL, eps = 1e-3,
                           start = solve(S), mu_final = 1e-10) {
  P <- ncol(S)
  upper <- which(upper.tri(diag(P), diag = TRUE))
  n <- length(upper)
  rows <- row(diag(P))[upper]
  cols <- col(diag(P))[upper]
  # vec(Theta) = D x: the coordinates of the entries of Theta.
  position <- matrix(0L, P, P)
  position[upper] <- seq_len(n)
  position[lower.tri(position)] <- t(position)[lower.tri(position)]
  D <- matrix(0, P * P, n)
  D[cbind(seq_len(P * P), as.vector(position))] <- 1
  to_matrix <- function(x) matrix(D %*% x, P, P)
  # Each linked pair's distance vector is J x, one +1 and one -1 per row:
  # the coordinates of (a, a) and (b, b), then of (m, a) and (m, b).
  pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
  plus <- minus <- weight <- pair_of <- NULL
  for (m in seq_len(nrow(pairs))) {
    a <- pairs[m, 1]
    b <- pairs[m, 2]
    others <- setdiff(seq_len(P), c(a, b))
    plus <- c(plus, position[a, a], position[others, a])
    minus <- c(minus, position[b, b], position[others, b])
    pair_of <- c(pair_of, rep(m, P - 1L))
  }
  w <- if (nrow(pairs)) lambda * W[pairs] else numeric(0)
  off <- rows != cols
  l <- if (lasso > 0) 2 * lasso * L[cbind(rows, cols)] * off else numeric(n)
  smooth_value <- function(x, mu) {
    Theta <- to_matrix(x)
    factor <- tryCatch(chol(Theta), error = function(e) NULL)
    if (is.null(factor)) return(Inf)
    r <- x[plus] - x[minus]
    s <- sqrt(rowsum(r^2, pair_of, reorder = TRUE) + mu^2)
    h <- ifelse(abs(x) <= eps, x^2 / (2 * eps) + eps / 2, abs(x))
    sum(S * Theta) - 2 * sum(log(diag(factor))) + sum(w * s) + sum(l * h)
  }
  x <- start[upper]
  spread <- if (nrow(pairs)) max(abs(start)) else 1
  mu <- 0.1 * spread
  repeat {
    for (iteration in 1:200) {
      Theta <- to_matrix(x)
      Sigma <- chol2inv(chol(Theta))
      gradient <- as.numeric(crossprod(D, as.vector(S - Sigma)))
      H <- crossprod(D, kronecker(Sigma, Sigma) %*% D)
      if (length(w)) {
        r <- x[plus] - x[minus]
        s <- as.numeric(sqrt(rowsum(r^2, pair_of, reorder = TRUE) + mu^2))
        c1 <- (w / s)[pair_of]
        g <- c1 * r
        gradient <- gradient + scatter(c(plus, minus), c(g, -g), n)
        # sum over the rows of J of c1 (e_plus - e_minus)(e_plus - e_minus)^T ...
        H <- H + matrix(scatter(c((plus - 1) * n + plus, (minus - 1) * n + minus,
                                  (plus - 1) * n + minus, (minus - 1) * n + plus),
                                c(c1, c1, -c1, -c1), n * n), n, n)
        # ... minus w / s^3 (J^T r)(J^T r)^T per pair.
        Q <- matrix(0, n, nrow(pairs))
        Q[] <- scatter(c((pair_of - 1) * n + plus, (pair_of - 1) * n + minus), c(r, -r),
                       n * nrow(pairs))
        Q <- Q * rep(sqrt(w / s^3), each = n)
        H <- H - tcrossprod(Q)
      }
      if (lasso > 0) {
        inside <- abs(x) <= eps
        gradient <- gradient + l * ifelse(inside, x / eps, sign(x))
        diag(H) <- diag(H) + l * inside / eps
      }
      step <- -solve(H, gradient)
      decrement <- -sum(step * gradient)
      if (!is.finite(decrement) || decrement < 1e-22) break
      f0 <- smooth_value(x, mu)
      t <- 1
      while (t > 1e-12 && !(smooth_value(x + t * step, mu) <= f0 - 1e-4 * t * decrement)) {
        t <- t / 2
      }
      if (t <= 1e-12) break
      x <- x + t * step
    }
    if (mu <= mu_final) break
    mu <- max(mu / 10, mu_final)
  }
  Theta <- to_matrix(x)
  list(Theta = Theta, value = oracle_objective(Theta, S, W, lambda, lasso, L, eps),
       bound = sum(w) * mu)
}
