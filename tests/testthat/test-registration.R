# The routine table and the behaviour of the call frame shared by all routines.

test_that("the eleven routines are registered in order with their argument counts", {
  routines <- getDLLRegisteredRoutines("pelivar")
  calls <- routines$.Call
  expected <- c(`_pelivar_pelfit` = 21L, `_pelivar_count_clusters` = 2L,
                `_pelivar_find_subgraphs` = 2L, `_pelivar_find_mst` = 1L,
                `_pelivar_median_distance` = 1L, `_pelivar_k_largest` = 2L,
                `_pelivar_compute_Theta` = 3L, `_pelivar_update_inverse` = 3L,
                `_pelivar_scaled_squared_norms` = 1L, `_pelivar_squared_norms` = 1L,
                `_pelivar_fit_path` = 12L)
  actual <- vapply(calls, function(r) r$numParameters, integer(1))
  names(actual) <- vapply(calls, function(r) r$name, character(1))
  expect_identical(actual, expected)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("a symbol outside the table is not found, since dynamic lookup is off", {
  # R_init_pelivar is defined in the library but not registered
  expect_error(.Call("R_init_pelivar", NULL, PACKAGE = "pelivar"), "not available")
})

test_that("scalar arguments must have exactly one element", {
  for (k in list(integer(0), c(1L, 2L))) {
    condition <- tryCatch(.k_largest(c(3, 1, 2), k), error = identity)
    expect_identical(conditionMessage(condition),
                     sprintf("Expecting a single value: [extent=%d].", length(k)))
    expect_s3_class(condition, c("C++Error", "error", "condition"))
  }
})
