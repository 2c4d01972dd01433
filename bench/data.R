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
