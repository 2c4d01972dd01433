# Malformed calls from R must never take the R session down: a child process
# makes a few thousand randomised calls of every registered routine and must
# finish normally.

test_that("randomised malformed calls of every routine return or raise an R error", {
  script <- test_path("fuzz", "boundary.R")
  rscript <- file.path(R.home("bin"), "Rscript")
  calls <- 3000L
  output <- suppressWarnings(system2(
    rscript, c(shQuote(script), "20261216", calls),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))))
  status <- attr(output, "status")
  expect_true(is.null(status) || status == 0, info = paste(utils::tail(output, 20), collapse = "\n"))
  expect_true(any(grepl(sprintf("^calls: %d; errors: [0-9]+$", calls), output)),
              info = paste(utils::tail(output, 20), collapse = "\n"))
})
