# Data shared by the benchmarks: n observations of P variables in `blocks`
# blocks, whose precision matrix has 2 on the diagonal, 0.3 within a block and
# 0.05 between blocks.
simulate_blocks <- function(P, blocks, n, seed) {
  set.seed(seed)
  membership <- rep(seq_len(blocks), length.out = P)
  Theta <- outer(membership, membership, function(a, b) ifelse(a == b, 0.3, 0.05))
  diag(Theta) <- 2
  matrix(rnorm(n * P), n, P) %*% chol(solve(Theta))
}

# Random models with a known covariance matrix, for studies that score
# estimates against the truth. Each returns the covariance matrix `Sigma`
# (unit variances) and the group of every variable, `membership`; draw data
# from it with draw_normal(). They use the session's random numbers: call
# set.seed() first to repeat a draw.

# Groups of `sizes` variables (P / groups each by default), equicorrelated
# within each group (one correlation per group, drawn uniformly from `within`)
# and between each pair of groups (one per pair, uniformly from `between`).
# Its precision matrix has the same block pattern, so the groups are exactly
# the clusters of the model pelivar() fits. Redrawn until Sigma is positive
# definite.
random_block_model <- function(P, groups, within = c(0.2, 0.8), between = c(0, 0.15),
                               sizes = rep(P %/% groups, groups)) {
  membership <- rep(seq_len(groups), times = sizes)
  repeat {
    block <- matrix(0, groups, groups)
    block[upper.tri(block)] <- runif(groups * (groups - 1) / 2, between[1], between[2])
    block <- block + t(block)
    diag(block) <- runif(groups, within[1], within[2])
    Sigma <- block[membership, membership]
    diag(Sigma) <- 1
    if (min(eigen(Sigma, symmetric = TRUE, only.values = TRUE)$values) > 1e-3) break
  }
  list(Sigma = Sigma, membership = membership)
}

# A factor model in which each variable loads on one of `factors` factors
# (P / factors variables each), with its own loading drawn uniformly from
# `loadings`; the factors are correlated, each pair by a value drawn from
# `factor_cor`. Uniquenesses make the variances 1. Within a group the
# variables are not exchangeable, so its precision matrix is not clustered.
random_factor_model <- function(P, factors, loadings = c(0.3, 0.9), factor_cor = c(0, 0.2)) {
  membership <- rep(seq_len(factors), each = P / factors)
  Phi <- matrix(0, factors, factors)
  Phi[upper.tri(Phi)] <- runif(factors * (factors - 1) / 2, factor_cor[1], factor_cor[2])
  Phi <- Phi + t(Phi)
  diag(Phi) <- 1
  Lambda <- matrix(0, P, factors)
  Lambda[cbind(seq_len(P), membership)] <- runif(P, loadings[1], loadings[2])
  Sigma <- Lambda %*% Phi %*% t(Lambda)
  diag(Sigma) <- 1
  list(Sigma = Sigma, membership = membership)
}

# n observations from N(0, Sigma), named v1, v2, ...
draw_normal <- function(n, Sigma) {
  x <- matrix(rnorm(n * ncol(Sigma)), n) %*% chol(Sigma)
  colnames(x) <- paste0("v", seq_len(ncol(Sigma)))
  x
}

# n observations of P variables in `groups` correlated blocks of unequal
# sizes, the realistic case: every group has 2 variables and shares the other
# P - 2 groups in proportion to groups, groups - 1, ..., 1 (by largest
# remainders), with random_block_model()'s correlations.
unequal_block_data <- function(P, groups = 10, n = 3 * P, seed) {
  stopifnot(P >= 2 * groups)
  share <- (P - 2 * groups) * rev(seq_len(groups)) / sum(seq_len(groups))
  sizes <- 2 + floor(share)
  extra <- order(share - floor(share), decreasing = TRUE)[seq_len(P - sum(sizes))]
  sizes[extra] <- sizes[extra] + 1
  set.seed(seed)
  draw_normal(n, random_block_model(P, groups, sizes = sizes)$Sigma)
}
