# _pelivar_compute_Theta and the call frame around it.

R2 <- matrix(c(1, 0.5, 0.5, 3), 2, 2)
A2 <- c(4, 5)

test_that("the expansion places R off the diagonal and A on it", {
  u <- c(1L, 0L, 0L)
  expected <- matrix(c(5, 0.5, 0.5,
                       0.5, 4, 1,
                       0.5, 1, 4), 3, 3, byrow = TRUE)
  expect_identical(.Call("_pelivar_compute_Theta", R2, A2, u, PACKAGE = "pelivar"), expected)
  expect_identical(.Call("_pelivar_compute_Theta", R2, A2, integer(0), PACKAGE = "pelivar"),
                   matrix(numeric(0), 0, 0))
})

test_that("arguments are coerced as the frame documents", {
  u <- c(0L, 1L)
  base <- .compute_Theta(R2, A2, u)
  # integer and logical matrices are read as doubles; doubles are truncated into integer indices
  expect_identical(.compute_Theta(matrix(1:4, 2, 2), c(1L, 2L), u),
                   .compute_Theta(matrix(as.double(1:4), 2, 2), c(1, 2), u))
  expect_identical(.compute_Theta(R2, A2, c(0.9, 1.7)), base)
  # a matrix where a vector is read is taken in column-major order
  expect_identical(.compute_Theta(R2, matrix(A2, 1, 2), u), base)
})

test_that("conversion failures carry Rcpp's messages and condition classes", {
  cases <- list(
    list(args = list(c(1, 2, 3, 4), A2, 0L), message = "Not a matrix."),
    list(args = list(array(1, c(2, 2, 1)), A2, 0L), message = "Not a matrix."),
    list(args = list(matrix("a", 2, 2), A2, 0L),
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(R2, c("a", "b"), 0L),
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(R2, A2, "0"),
         message = "Not compatible with requested type: [type=character; target=integer].")
  )
  for (case in cases) {
    condition <- tryCatch(do.call(.compute_Theta, case$args), error = identity)
    expect_identical(conditionMessage(condition), case$message)
    expect_s3_class(condition, c("C++Error", "error", "condition"))
    expect_true(inherits(condition, "Rcpp::not_a_matrix") ||
                inherits(condition, "Rcpp::not_compatible"))
  }
})

test_that("malformed shapes and indices are R errors naming the argument", {
  cases <- list(
    list(args = list(matrix(1, 2, 3), A2, 0L),
         message = "`R` is 2 x 3; expected a square matrix"),
    list(args = list(R2, c(1, 2, 3), 0L),
         message = "`A` has length 3; expected 2 (one entry per cluster)"),
    list(args = list(R2, 1, 0L),
         message = "`A` has length 1; expected 2 (one entry per cluster)"),
    list(args = list(R2, A2, c(0L, 2L)),
         message = "`u` holds 2 at position 2; cluster indices must lie in 0..1"),
    list(args = list(R2, A2, c(-1L, 0L)),
         message = "`u` holds -1 at position 1; cluster indices must lie in 0..1"),
    list(args = list(R2, A2, c(0L, NA)),
         message = "`u` holds NA at position 2; cluster indices must lie in 0..1"),
    list(args = list(R2, A2, c(0, NaN)),
         message = "`u` holds NA at position 2; cluster indices must lie in 0..1"),
    list(args = list(matrix(numeric(0), 0, 0), numeric(0), 0L),
         message = "`u` holds 0 at position 1; cluster indices must lie in 0..-1")
  )
  for (case in cases) {
    condition <- tryCatch(do.call(.compute_Theta, case$args), error = identity)
    expect_identical(conditionMessage(condition), case$message)
    expect_s3_class(condition, c("std::invalid_argument", "C++Error", "error", "condition"),
                    exact = TRUE)
  }
})

test_that("memory exhaustion surfaces as an R error of class std::bad_alloc", {
  # 100000 variables expand to an 80 GB matrix, more than any test machine has
  condition <- tryCatch(.compute_Theta(matrix(1), 1, integer(1e5)), error = identity)
  expect_s3_class(condition, c("std::bad_alloc", "C++Error", "error", "condition"), exact = TRUE)
  expect_identical(conditionMessage(condition), "std::bad_alloc")
})
