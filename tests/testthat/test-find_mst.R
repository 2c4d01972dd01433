# _pelivar_find_mst: Kruskal's tree of the complete graph weighted by the
# strict upper triangle.

# Total weight of a minimum spanning tree by Prim's method on the symmetric
# completion of the upper triangle.
prim_weight <- function(X) {
  n <- ncol(X)
  W <- X[seq_len(n), ]
  W[lower.tri(W)] <- t(W)[lower.tri(W)]
  in_tree <- c(TRUE, rep(FALSE, n - 1))
  best <- W[1, ]
  total <- 0
  for (step in seq_len(n - 1)) {
    candidates <- which(!in_tree)
    v <- candidates[which.min(best[candidates])]
    total <- total + best[v]
    in_tree[v] <- TRUE
    best <- pmin(best, W[v, ])
  }
  total
}

expect_invalid <- function(object, message) {
  condition <- tryCatch(object, error = identity)
  expect_identical(conditionMessage(condition), message)
  expect_s3_class(condition, c("std::invalid_argument", "C++Error", "error", "condition"),
                  exact = TRUE)
}

test_that("small trees and the worked example", {
  expect_identical(.find_mst(matrix(4)), matrix(integer(0), 0, 2))
  expect_identical(.find_mst(matrix(c(0, 8, -3, 0), 2, 2)), matrix(c(0L, 1L), 1, 2))
  X <- matrix(c(0, 9, 9,
                3, 0, 9,
                1, 2, 0), 3, 3)
  expect_identical(.find_mst(X), matrix(c(0L, 1L, 2L, 2L), 2, 2))
})

test_that("the tree is a minimum spanning tree, rows ascending by weight", {
  set.seed(3)
  for (trial in 1:20) {
    n <- 2L + trial %% 7L
    X <- if (trial %% 2) matrix(runif((n + 1) * n), n + 1, n)
         else matrix(sample(1:3, (n + 1) * n, replace = TRUE), n + 1, n)
    tree <- .find_mst(X)
    expect_identical(dim(tree), c(n - 1L, 2L))
    expect_true(all(tree[, 1] < tree[, 2]) && all(tree >= 0) && all(tree < n))
    weights <- X[tree + 1]
    expect_false(is.unsorted(weights))
    expect_equal(sum(weights), prim_weight(X))
    expect_identical(.count_clusters(t(tree), n), 1L)
    # the diagonal, the lower triangle and the extra row are not read
    changed <- X
    changed[row(X) >= col(X)] <- -100
    expect_identical(.find_mst(changed), tree)
  }
})

test_that("malformed calls are R errors naming the argument", {
  expect_invalid(.find_mst(matrix(numeric(0), 0, 0)),
                 "`X` is 0 x 0; expected at least one column (one per vertex)")
  expect_invalid(.find_mst(matrix(numeric(0), 3, 0)),
                 "`X` is 3 x 0; expected at least one column (one per vertex)")
  expect_invalid(.find_mst(matrix(1, 2, 3)),
                 "`X` is 2 x 3; expected at least as many rows as columns")
  X <- matrix(1, 3, 3)
  X[2, 3] <- NA
  expect_invalid(.find_mst(X),
                 "`X` holds NaN at [2, 3]; edge weights (the strict upper triangle) must not be missing")
  # missing values outside the upper triangle are never read
  X <- matrix(1, 3, 3)
  X[3, 2] <- NA
  diag(X) <- NaN
  expect_identical(dim(.find_mst(X)), c(2L, 2L))
  expect_error(.find_mst(1:4), "Not a matrix.", fixed = TRUE)
})

test_that("the routine is registered with one argument", {
  routines <- getDLLRegisteredRoutines("pelivar")$.Call
  expect_identical(routines[["_pelivar_find_mst"]]$numParameters, 1L)
})
