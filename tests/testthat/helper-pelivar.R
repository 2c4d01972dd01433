# Data and brute-force references shared by the tests of the R interface.

# n observations of variables whose precision matrix is clustered: cluster
# sizes `sizes`, values R between (and within) clusters, diagonal values A.
clustered_data <- function(n, sizes, R, A, seed) {
  set.seed(seed)
  u <- rep(seq_along(sizes), sizes)
  Theta <- R[u, u]
  diag(Theta) <- A[u]
  x <- matrix(rnorm(n * length(u)), n) %*% chol(solve(Theta))
  colnames(x) <- paste0("v", seq_along(u))
  list(x = x, u = u, Theta = Theta)
}

three_blocks <- function(n = 2000, seed = 1) {
  clustered_data(n, c(5, 4, 6),
                 R = matrix(c(0.3, -0.1, 0, -0.1, -0.2, 0.1, 0, 0.1, 0.25), 3, 3),
                 A = c(2, 3, 2.5), seed = seed)
}

# The full precision matrix of a clustered form, entry by entry.
expand_clustered <- function(R, A, u) {
  P <- length(u)
  Theta <- matrix(0, P, P)
  for (i in seq_len(P)) for (j in seq_len(P)) {
    Theta[i, j] <- if (i == j) A[u[i]] else R[u[i], u[j]]
  }
  Theta
}

# Squared distance between rows a and b of a square matrix: diagonal entries
# compared with each other, the two entries between a and b left out.
row_distance2 <- function(M, a, b) {
  others <- setdiff(seq_len(ncol(M)), c(a, b))
  (M[a, a] - M[b, b])^2 + sum((M[others, a] - M[others, b])^2)
}

# Number of connected components of the graph whose edges are the non-zero
# off-diagonal entries of a symmetric matrix, by breadth-first search.
component_count <- function(adjacency) {
  P <- ncol(adjacency)
  seen <- rep(FALSE, P)
  count <- 0
  for (start in seq_len(P)) {
    if (seen[start]) next
    count <- count + 1
    queue <- start
    seen[start] <- TRUE
    while (length(queue)) {
      v <- queue[1]
      queue <- queue[-1]
      new <- which(adjacency[, v] != 0 & !seen)
      seen[new] <- TRUE
      queue <- c(queue, new)
    }
  }
  count
}

# Do two membership vectors describe the same partition?
same_partition <- function(a, b) {
  length(unique(a)) == length(unique(b)) &&
    length(unique(paste(a, b))) == length(unique(a))
}

# The condition raised by `expr`, or NULL.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
}

# tools/valgrind.sh runs the suite under valgrind memcheck, some forty times
# slower, with PELIVAR_MEMCHECK=true. Cases that only repeat well-covered
# native code, for the sake of numerical accuracy, are left to the plain run.
under_memcheck <- function() identical(Sys.getenv("PELIVAR_MEMCHECK"), "true")
skip_under_memcheck <- function() {
  testthat::skip_if(under_memcheck(), "numerical accuracy; checked by the plain run")
}

# A child R process running tests/testthat/child/<script> with this
# session's libraries, its output piped for read_until().
start_child <- function(script) {
  processx::process$new(
    file.path(R.home("bin"), "Rscript"), testthat::test_path("child", script),
    stdout = "|", stderr = "|",
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
}

# `output` with what the child prints next, until it all matches `pattern`,
# the child ends or `seconds` pass.
read_until <- function(child, pattern, output = "", seconds = 60) {
  for (attempt in seq_len(10 * seconds)) {
    output <- paste0(output, child$read_output())
    if (grepl(pattern, output) || !child$is_alive()) break
    Sys.sleep(0.1)
  }
  output
}
