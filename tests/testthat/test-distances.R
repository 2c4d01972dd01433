# _pelivar_squared_norms, _pelivar_scaled_squared_norms, _pelivar_median_distance
# and _pelivar_k_largest.

# d2 from its definition: the diagonals compared with each other, the cross
# entries left out.
d2_direct <- function(M, a, b) {
  rest <- setdiff(seq_len(ncol(M)), c(a, b))
  (M[a, a] - M[b, b])^2 + sum((M[rest, a] - M[rest, b])^2)
}

d2_table <- function(M) {
  P <- ncol(M)
  D2 <- matrix(0, P, P)
  for (a in seq_len(P)) for (b in seq_len(P)) if (a != b) D2[a, b] <- d2_direct(M, a, b)
  D2
}

# Not symmetric; the extra rows must not be read.
random_matrix <- function(P) {
  rbind(matrix(rnorm(P * P), P, P), matrix(1e6, 2, P))
}

expect_invalid <- function(object, message) {
  condition <- tryCatch(object, error = identity)
  expect_identical(conditionMessage(condition), message)
  expect_s3_class(condition, c("std::invalid_argument", "C++Error", "error", "condition"),
                  exact = TRUE)
}

test_that("the distance tables agree with the definition", {
  set.seed(1)
  for (P in c(2, 3, 6)) {
    M <- random_matrix(P)
    expected <- d2_table(M[seq_len(P), ])
    expect_equal(.squared_norms(M), expected)
    expect_equal(.scaled_squared_norms(M), expected / mean(expected[upper.tri(expected)]))
    expect_equal(.median_distance(M), median(sqrt(expected[upper.tri(expected)])))
  }
})

test_that("worked examples and degenerate inputs", {
  M2 <- matrix(c(2, 1, 1, 3), 2, 2)
  expect_identical(.squared_norms(M2), matrix(c(0, 1, 1, 0), 2, 2))
  expect_identical(.scaled_squared_norms(M2), matrix(c(0, 1, 1, 0), 2, 2))
  expect_identical(.median_distance(M2), 1)

  M3 <- diag(c(0, 1, 4))
  D3 <- matrix(c(0, 1, 16, 1, 0, 9, 16, 9, 0), 3, 3)
  expect_identical(.squared_norms(M3), D3)
  expect_equal(.scaled_squared_norms(M3), D3 / (26 / 3), tolerance = 1e-15)
  expect_identical(.median_distance(M3), 3)
  # integer matrices are read as doubles
  expect_identical(.squared_norms(diag(c(0L, 1L, 4L))), D3)

  empty <- matrix(numeric(0), 0, 0)
  expect_identical(.squared_norms(empty), empty)
  expect_identical(.scaled_squared_norms(empty), empty)
  expect_identical(.squared_norms(matrix(7)), matrix(0))
  expect_identical(.scaled_squared_norms(matrix(7)), matrix(0))
  # every column alike: all distances 0 and no scaling
  for (M in list(2.5 * diag(4), matrix(-1, 4, 4))) {
    expect_identical(.squared_norms(M), matrix(0, 4, 4))
    expect_identical(.scaled_squared_norms(M), matrix(0, 4, 4))
  }
  # a missing value makes the median missing, as in R
  expect_true(is.na(.median_distance(matrix(c(NA, 2, 3, 4), 2, 2))))
})

test_that("k_largest follows the heap procedure, ties included", {
  cases <- list(
    list(x = c(0.5, 2.0, 1.0, 2.5), k = 2L, expected = c(4L, 2L)),
    list(x = c(0.5, 2.0, 1.0, 2.5), k = 4L, expected = c(4L, 2L, 3L, 1L)),
    list(x = c(0.5, 2.0, 1.0, 2.5), k = 0L, expected = integer(0)),
    list(x = numeric(0), k = 0L, expected = integer(0)),
    list(x = c(5, 5), k = 2L, expected = c(1L, 2L)),
    list(x = c(1, 7, 7), k = 2L, expected = c(3L, 2L)),
    list(x = c(9, 1, 9), k = 2L, expected = c(3L, 1L)),
    list(x = c(1, 7, 7), k = 1L, expected = 2L)
  )
  for (case in cases) expect_identical(.k_largest(case$x, case$k), case$expected)
})

test_that("k_largest returns the positions of the k largest values in decreasing order", {
  set.seed(2)
  for (n in c(1, 5, 20)) {
    x <- sample(0:3, n, replace = TRUE) + 0.5
    for (k in 0:n) {
      idx <- .k_largest(x, k)
      expect_type(idx, "integer")
      expect_false(anyDuplicated(idx) > 0)
      expect_identical(x[idx], sort(x, decreasing = TRUE)[seq_len(k)])
    }
  }
})

test_that("malformed calls are R errors naming the argument", {
  x <- c(3, 1, 2, 5)
  expect_invalid(.k_largest(x, -1L), "`k` is -1; expected a value in 0..4")
  expect_invalid(.k_largest(x, 5L), "`k` is 5; expected a value in 0..4")
  expect_invalid(.k_largest(x, NA_integer_), "`k` is NA; expected a value in 0..4")
  expect_invalid(.k_largest(x, NaN), "`k` is NA; expected a value in 0..4")
  expect_invalid(.k_largest(numeric(0), 1L), "`k` is 1; expected a value in 0..0")

  wide <- matrix(1, 2, 3)
  expect_invalid(.squared_norms(wide), "`M` is 2 x 3; expected at least as many rows as columns")
  expect_invalid(.scaled_squared_norms(wide),
                 "`M` is 2 x 3; expected at least as many rows as columns")
  expect_invalid(.median_distance(wide),
                 "`M` is 2 x 3; expected at least as many rows as columns")
  expect_invalid(.median_distance(matrix(1)),
                 "`M` is 1 x 1; expected at least two columns (one per variable)")
  expect_invalid(.median_distance(matrix(numeric(0), 0, 0)),
                 "`M` is 0 x 0; expected at least two columns (one per variable)")
  expect_error(.squared_norms(c(1, 2, 3, 4)), "Not a matrix.", fixed = TRUE)
  expect_error(.k_largest(x, 1:2), "Expecting a single value: [extent=2].", fixed = TRUE)
})

test_that("the routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("pelivar")$.Call
  counts <- vapply(routines, function(r) r$numParameters, integer(1))
  names(counts) <- vapply(routines, function(r) r$name, character(1))
  expected <- c(`_pelivar_median_distance` = 1L, `_pelivar_k_largest` = 2L,
                `_pelivar_scaled_squared_norms` = 1L, `_pelivar_squared_norms` = 1L)
  for (name in names(expected)) expect_identical(counts[[name]], expected[[name]])
})
