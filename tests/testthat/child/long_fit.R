# A native fit that would run for days (conv_tol -1: every sweep passes the
# sweep test), started in a child R process by test-pelfit.R, which interrupts
# it. Prints "started" before the call and how the call ended after it.
suppressPackageStartupMessages(library(pelivar))
set.seed(1)
P <- 40
S <- crossprod(matrix(rnorm(4 * P * P), 4 * P)) / (4 * P)
R <- solve(S)
A <- diag(R)
diag(R) <- 0
keys <- rbind(0:(P - 2), 1:(P - 1))
keys <- cbind(keys, keys[2:1, ]) * 1
cat("started\n")
flush(stdout())
outcome <- tryCatch({
  pelivar:::.pelfit(keys, rep(1, ncol(keys)), matrix(0, P, P), R, A, rep(1L, P), 0:(P - 1L), S,
                    0.01, 0, 1, 0, 1, 1, 1e-4, -1, 2147483646L, FALSE, FALSE,
                    matrix(1L, P, P), 0L)
  "finished"
}, interrupt = function(condition) "interrupted")
cat(outcome, "\n")
