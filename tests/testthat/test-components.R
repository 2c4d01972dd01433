# _pelivar_count_clusters and _pelivar_find_subgraphs: connected components of
# a graph given one edge per column.

# Component labels by breadth-first search from every unlabelled node in
# increasing order (0-based nodes and labels).
bfs_labels <- function(E, n) {
  label <- rep(NA_integer_, n)
  next_label <- 0L
  for (start in seq_len(n)) {
    if (!is.na(label[start])) next
    label[start] <- next_label
    queue <- start
    while (length(queue) > 0) {
      v <- queue[1] - 1L
      queue <- queue[-1]
      neighbours <- c(E[2, E[1, ] == v], E[1, E[2, ] == v]) + 1L
      fresh <- unique(neighbours[is.na(label[neighbours])])
      label[fresh] <- next_label
      queue <- c(queue, fresh)
    }
    next_label <- next_label + 1L
  }
  label
}

edges <- function(...) matrix(as.integer(c(...)), nrow = 2)

expect_invalid <- function(object, message) {
  condition <- tryCatch(object, error = identity)
  expect_identical(conditionMessage(condition), message)
  expect_s3_class(condition, c("std::invalid_argument", "C++Error", "error", "condition"),
                  exact = TRUE)
}

test_that("worked examples", {
  cases <- list(
    list(E = matrix(integer(0), 2, 0), n = 0L, labels = integer(0)),
    list(E = matrix(integer(0), 0, 0), n = 4L, labels = 0:3),
    list(E = edges(3, 4, 1, 3), n = 5L, labels = c(0L, 1L, 2L, 1L, 1L)),
    # edge order and endpoint order do not matter
    list(E = edges(3, 1, 4, 3), n = 5L, labels = c(0L, 1L, 2L, 1L, 1L)),
    # self-loops, repeated edges and rows beyond the second change nothing
    list(E = rbind(edges(2, 2, 0, 4, 4, 0), 99L), n = 5L, labels = c(0L, 1L, 2L, 3L, 0L))
  )
  for (case in cases) {
    expect_identical(.find_subgraphs(case$E, case$n), case$labels)
    expect_identical(.count_clusters(case$E, case$n), length(unique(case$labels)))
  }
})

test_that("labels agree with a breadth-first search on random graphs", {
  set.seed(4)
  for (trial in 1:30) {
    n <- sample(1:15, 1)
    m <- sample(0:(n + 2), 1)
    E <- matrix(sample(0:(n - 1), 2 * m, replace = TRUE), 2, m)
    expected <- bfs_labels(E, n)
    expect_identical(.find_subgraphs(E, n), expected)
    expect_identical(.count_clusters(E, n), max(expected) + 1L)
  }
  # a double edge matrix is truncated into node indices
  expect_identical(.find_subgraphs(matrix(c(0.9, 2.2), 2, 1), 3), c(0L, 1L, 0L))
})

test_that("malformed calls are R errors naming the argument", {
  for (routine in list(.count_clusters, .find_subgraphs)) {
    expect_invalid(routine(edges(0, 1), -1L), "`n` is -1; expected a value in 0..100000000")
    expect_invalid(routine(edges(0, 1), NA_integer_),
                   "`n` is NA; expected a value in 0..100000000")
    # a bare node count cannot claim gigabytes of memory
    expect_invalid(routine(matrix(0L, 2, 0), .Machine$integer.max),
                   "`n` is 2147483647; expected a value in 0..100000000")
    expect_invalid(routine(matrix(0L, 1, 2), 3L),
                   "`E` is 1 x 2; expected at least 2 rows (the endpoints of one edge per column)")
    expect_invalid(routine(edges(0, 1, 1, 3), 3L),
                   "`E` holds 3 at [2, 2]; node indices must lie in 0..2")
    expect_invalid(routine(edges(-1, 1), 3L),
                   "`E` holds -1 at [1, 1]; node indices must lie in 0..2")
    expect_invalid(routine(edges(0, NA), 3L),
                   "`E` holds NA at [2, 1]; node indices must lie in 0..2")
    expect_invalid(routine(edges(0, 0), 0L),
                   "`E` holds 0 at [1, 1]; node indices must lie in 0..-1")
    expect_error(routine(c(0L, 1L), 2L), "Not a matrix.", fixed = TRUE)
    expect_error(routine(edges(0, 1), integer(0)), "Expecting a single value: [extent=0].",
                 fixed = TRUE)
  }
})

test_that("the routines are registered with two arguments", {
  routines <- getDLLRegisteredRoutines("pelivar")$.Call
  expect_identical(routines[["_pelivar_count_clusters"]]$numParameters, 2L)
  expect_identical(routines[["_pelivar_find_subgraphs"]]$numParameters, 2L)
})
