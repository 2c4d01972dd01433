# The native path fit of two installed versions of pelivar on the same inputs:
# whether every final loss and every partition agree. Not a test; run by hand
# to check that a change to the native core changed its speed and not its
# arithmetic:
#   Rscript bench/same_answers.R LIBRARY_BEFORE LIBRARY_AFTER
# Each library is an R library folder holding an installed pelivar. Four
# problems (simulated blocks of 5, P = 30 to 100, with and without the lasso)
# are fitted over nine penalty values with 40 sweeps at the most per value,
# from the inverse of S with every variable its own cluster; the fits reach
# fusions down to two clusters.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))

if (length(args) == 3 && args[1] == "--fit") {
  suppressPackageStartupMessages(library(pelivar, lib.loc = args[2]))
  source(file.path(bench_dir, "data.R"))
  cases <- list(list(P = 60, lasso = 0), list(P = 100, lasso = 0), list(P = 60, lasso = 0.05),
                list(P = 30, lasso = 0.02))
  fits <- lapply(cases, function(case) {
    P <- case$P
    S <- cor(simulate_blocks(P, blocks = 5, n = 5 * P, seed = P))
    R <- solve(S)
    A <- diag(R)
    W <- pelivar:::.default_weights(R, 5, 2)
    diag(R) <- 0
    links <- which(W > 0, arr.ind = TRUE)
    keys <- rbind(links[, 1] - 1, links[, 2] - 1) * 1
    L <- matrix(1, P, P)
    diag(L) <- 0
    lambdas <- c(0.01, 0.02, 0.04, 0.08, 0.1, 0.12, 0.14, 0.2, 0.4)
    fit <- pelivar:::.pelfit(keys, W[links], L, R, A, rep(1L, P), 0:(P - 1L), S, lambdas,
                             case$lasso, 1e-4, 0.01, 1, 1, 1e-4, 1e-7, 40L, TRUE, FALSE,
                             matrix(1L, P, P), 0L)
    list(name = sprintf("P = %d, lasso %g", P, case$lasso), losses = fit$losses,
         clusters = fit$clusters, counts = fit$cluster_counts)
  })
  saveRDS(fits, args[3])
  quit(save = "no")
}

if (length(args) != 2) stop("usage: Rscript bench/same_answers.R LIBRARY_BEFORE LIBRARY_AFTER")
script <- file.path(bench_dir, "same_answers.R")
results <- lapply(args, function(library_dir) {
  file <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--fit", library_dir, file))
  if (status != 0) stop("the fits with ", library_dir, " failed")
  readRDS(file)
})
for (i in seq_along(results[[1]])) {
  before <- results[[1]][[i]]
  after <- results[[2]][[i]]
  cat(sprintf("%-18s clusters %-32s largest relative loss difference %.2e, partitions %s\n",
              before$name, paste(before$counts, collapse = ","),
              max(abs(after$losses - before$losses) / abs(before$losses)),
              if (identical(after$clusters, before$clusters)) "identical" else "DIFFER"))
}
