# _pelivar_update_inverse: the held inverse moved from one cluster to the next.

# A symmetric, comfortably positive definite R_star.
random_R_star <- function(K, seed) {
  set.seed(seed)
  X <- matrix(rnorm((K + 3) * K), K + 3, K)
  crossprod(X) / (K + 3) + diag(0.5, K)
}

# The inverse held before the update for k: that for the cluster before k in
# cyclic order, with its rows and columns in ascending cluster order.
held_before <- function(R_star, k) {
  K <- nrow(R_star)
  j <- if (k == 0) K - 1 else k - 1
  solve(R_star[-(j + 1), -(j + 1), drop = FALSE])
}

test_that("the update matches solve() of the reduced matrix for every cluster", {
  R_star <- random_R_star(5, 1)
  for (k in 0:4) {
    expected <- solve(R_star[-(k + 1), -(k + 1)])
    expect_equal(.update_inverse(held_before(R_star, k), R_star, k), expected,
                 tolerance = 1e-10, label = paste("k =", k))
  }
})

test_that("the inverse carried through two sweeps stays the inverse", {
  K <- 6
  R_star <- random_R_star(K, 2)
  M <- solve(R_star[-1, -1])
  j <- 0
  for (step in seq_len(2 * K)) {
    # the update of cluster j changes only its row and column
    change <- runif(K, -0.05, 0.05)
    R_star[j + 1, ] <- R_star[j + 1, ] + change
    R_star[, j + 1] <- R_star[, j + 1] + change
    k <- (j + 1) %% K
    M <- .update_inverse(M, R_star, k)
    expect_equal(M, solve(R_star[-(k + 1), -(k + 1)]), tolerance = 1e-10,
                 label = paste("step", step, "k =", k))
    j <- k
  }
})

test_that("with two clusters the single entry is the reciprocal of the other diagonal", {
  R_star <- matrix(c(2, 0.3, 0.3, 5), 2, 2)
  expect_equal(.update_inverse(matrix(1 / 2), R_star, 0L), matrix(1 / 5))
  expect_equal(.update_inverse(matrix(1 / 5), R_star, 1L), matrix(1 / 2))
})

test_that("a held matrix that is not the previous inverse is replaced by the recomputed one", {
  R_star <- random_R_star(4, 3)
  expected <- solve(R_star[-3, -3])
  for (held in list(diag(3), matrix(0, 3, 3), matrix(NaN, 3, 3), expected)) {
    expect_equal(.update_inverse(held, R_star, 2L), expected, tolerance = 1e-12)
  }
})

test_that("a single cluster has the empty inverse", {
  expect_identical(.update_inverse(matrix(numeric(0), 0, 0), matrix(3), 0L),
                   matrix(numeric(0), 0, 0))
})

test_that("malformed shapes and indices are R errors naming the argument", {
  R3 <- random_R_star(3, 4)
  M2 <- diag(2)
  cases <- list(
    list(args = list(M2, matrix(1, 3, 2), 0L),
         message = "`R_star` is 3 x 2; expected a square matrix"),
    list(args = list(matrix(numeric(0), 0, 0), matrix(numeric(0), 0, 0), 0L),
         message = "`R_star` is 0 x 0; expected at least one cluster"),
    list(args = list(diag(3), R3, 0L), message = "`M` is 3 x 3; expected 2 x 2"),
    list(args = list(matrix(1, 2, 1), R3, 0L), message = "`M` is 2 x 1; expected 2 x 2"),
    list(args = list(matrix(1), matrix(3), 0L), message = "`M` is 1 x 1; expected 0 x 0"),
    list(args = list(M2, R3, 3L), message = "`k` is 3; expected a value in 0..2"),
    list(args = list(M2, R3, -1L), message = "`k` is -1; expected a value in 0..2"),
    list(args = list(M2, R3, NA_integer_), message = "`k` is NA; expected a value in 0..2"),
    list(args = list(M2, R3, NaN), message = "`k` is NA; expected a value in 0..2"),
    list(args = list(matrix(numeric(0), 0, 0), matrix(3), 1L),
         message = "`k` is 1; expected a value in 0..0")
  )
  for (case in cases) {
    condition <- tryCatch(do.call(.update_inverse, case$args), error = identity)
    expect_identical(conditionMessage(condition), case$message)
    expect_s3_class(condition, c("std::invalid_argument", "C++Error", "error", "condition"),
                    exact = TRUE)
  }
  expect_error(.update_inverse(M2, R3, c(0L, 1L)), "Expecting a single value: [extent=2].",
               fixed = TRUE)
})

test_that("the routine is registered with three arguments", {
  routines <- getDLLRegisteredRoutines("pelivar")$.Call
  expect_identical(routines[["_pelivar_update_inverse"]]$numParameters, 3L)
})
