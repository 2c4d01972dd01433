# Randomised malformed calls of every registered routine, run in a child R
# process by test-boundary-fuzz.R. Every call must return or raise an R error;
# a crash ends this process, which the parent test sees. Prints the number of
# calls made and how many of them raised an error.
#   Rscript boundary.R SEED CALLS [TRACE_FILE]
# With TRACE_FILE, every call is written there before it is made, so that the
# call that ended a crashed run is the file's last entry.

args <- commandArgs(trailingOnly = TRUE)
seed <- as.integer(args[1])
calls <- as.integer(args[2])
trace_file <- if (length(args) >= 3) args[3] else ""
suppressPackageStartupMessages(library(pelivar))
options(warn = -1)
set.seed(seed)

# A pool of values that are wrong in every way a caller can be wrong.
scalar_pool <- function() {
  list(0L, 1L, 2L, -1L, 3L, 7L, NA_integer_, NA_real_, NaN, Inf, -Inf, 0.5, 1.7, -0.3,
       .Machine$integer.max, -.Machine$integer.max, 2^31, -2^31, 1e300, TRUE, FALSE, NA,
       integer(0), numeric(0), c(1, 2), c(0L, 1L), "a", NULL, list(1), 1i, as.raw(1),
       matrix(1, 1, 1))
}

random_matrix <- function(max_dim = 6) {
  r <- sample(0:max_dim, 1)
  c <- sample(0:max_dim, 1)
  values <- sample(c(-2, -1, 0, 0.5, 1, 2, 3, NA, NaN, Inf, -Inf, 1e308, 1.5, 7), r * c,
                   replace = TRUE)
  m <- matrix(values, r, c)
  switch(sample(1:6, 1),
         m,
         { storage.mode(m) <- "integer"; m },
         diag(r) + 0.1,
         matrix(runif(r * r), r, r),
         as.vector(m),
         crossprod(matrix(rnorm(4 * r), 4, r)) + diag(r))
}

random_vector <- function(max_len = 7) {
  n <- sample(0:max_len, 1)
  switch(sample(1:5, 1),
         sample(c(-3L, -1L, 0L, 1L, 2L, 3L, 5L, NA_integer_, .Machine$integer.max), n, replace = TRUE),
         sample(c(-1, 0, 0.5, 1, 2, NA, NaN, Inf, -Inf, 1e10), n, replace = TRUE),
         runif(n),
         sample(0:2, n, replace = TRUE),
         seq_len(n) - 1L)
}

random_argument <- function() {
  switch(sample(1:4, 1),
         sample(scalar_pool(), 1)[[1]],
         random_matrix(),
         random_vector(),
         random_matrix(3))
}

# A call of pelfit that is nearly right, with one or more arguments broken.
near_pelfit_args <- function() {
  K <- sample(1:4, 1)
  p <- rep(1L, K)
  u <- seq_len(K) - 1L
  pairs <- if (K >= 2) utils::combn(K, 2) - 1 else matrix(numeric(0), 2, 0)
  keys <- cbind(pairs, pairs[2:1, , drop = FALSE])
  args <- list(keys, rep(1, ncol(keys)), matrix(1, K, K), diag(K) * 0 + 0.1 * (1 - diag(K)),
               rep(2, K), p, u, diag(K) + 0.2, c(0, 0.5, 1), 0, 0.01, 1e-3, 1, 1, 1e-4, 1e-6,
               5L, FALSE, FALSE, matrix(1L, K, K), 0L)
  broken <- sample(seq_along(args), sample(1:3, 1))
  for (i in broken) args[i] <- list(random_argument())
  args
}

# A call of the path engine that is nearly right, with one or more arguments
# broken (settings included).
near_fit_path_args <- function() {
  P <- sample(1:4, 1)
  pairs <- if (P >= 2) utils::combn(P, 2) - 1 else matrix(numeric(0), 2, 0)
  settings <- list(max_iter = 5, gap_tol = 1e-6)
  if (runif(1) < 0.3) settings[[sample(c("max_iter", "gap_tol", "end_clusters", "bogus",
                                          "fusion_precision", "certify"), 1)]] <-
    sample(scalar_pool(), 1)[[1]]
  args <- list(diag(P) + 0.2, pairs, rep(1, ncol(pairs)), matrix(1, P, P), 0.1, 0.01,
               diag(P) * 0 + 0.1 * (1 - diag(P)), rep(2, P), seq_len(P) - 1L,
               c(0, 0.5), settings, NULL)
  broken <- sample(seq_along(args), sample(1:3, 1))
  for (i in broken) args[i] <- list(random_argument())
  args
}

routines <- list(
  list(name = "_pelivar_pelfit", n = 21),
  list(name = "_pelivar_fit_path", n = 12),
  list(name = "_pelivar_count_clusters", n = 2),
  list(name = "_pelivar_find_subgraphs", n = 2),
  list(name = "_pelivar_find_mst", n = 1),
  list(name = "_pelivar_median_distance", n = 1),
  list(name = "_pelivar_k_largest", n = 2),
  list(name = "_pelivar_compute_Theta", n = 3),
  list(name = "_pelivar_update_inverse", n = 3),
  list(name = "_pelivar_scaled_squared_norms", n = 1),
  list(name = "_pelivar_squared_norms", n = 1)
)

errors <- 0L
for (i in seq_len(calls)) {
  routine <- routines[[(i - 1L) %% length(routines) + 1L]]
  call_args <- if (routine$name == "_pelivar_pelfit" && runif(1) < 0.8) {
    near_pelfit_args()
  } else if (routine$name == "_pelivar_fit_path" && runif(1) < 0.8) {
    near_fit_path_args()
  } else {
    replicate(routine$n, random_argument(), simplify = FALSE)
  }
  if (nzchar(trace_file)) {
    cat(sprintf("call %d: %s\n", i, routine$name), file = trace_file)
    cat(deparse(call_args, control = "all"), sep = "\n", file = trace_file, append = TRUE)
  }
  outcome <- tryCatch({
    suppressWarnings(do.call(.Call, c(list(routine$name), call_args, list(PACKAGE = "pelivar"))))
    "returned"
  }, error = function(e) "error")
  if (outcome == "error") errors <- errors + 1L
}
cat(sprintf("calls: %d; errors: %d\n", calls, errors))
