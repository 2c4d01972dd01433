# Runs the R test suite against the installed package and fails on any
# failure or error.
library(testthat)
library(pelivar)
# PELIVAR_TEST_EXCLUDE, when set, is a regular expression of test files
# (without "test-" and ".R") to leave out.
exclude <- Sys.getenv("PELIVAR_TEST_EXCLUDE")
results <- as.data.frame(test_dir("tests/testthat", package = "pelivar",
                                  filter = if (nzchar(exclude)) exclude,
                                  invert = nzchar(exclude),
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed\n", passed, failed))
if (failed > 0) quit(status = 1)
