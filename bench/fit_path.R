# Benchmark: the whole automatic path of pelivar() on simulated block data.
# Not a test; run by hand with the package installed:
#   R_LIBS=.rlib Rscript bench/fit_path.R [P ...]
# Prints, for each P, the time of the fit and the number of solutions.
library(pelivar)

sizes <- as.integer(commandArgs(trailingOnly = TRUE))
if (!length(sizes)) sizes <- c(50L, 100L)

# The folder of this script, where the shared data functions are.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "data.R"))

for (P in sizes) {
  x <- simulate_blocks(P, blocks = 4, n = 5 * P, seed = P)
  elapsed <- system.time(fit <- pelivar(x))[["elapsed"]]
  cat(sprintf("P = %4d: %7.2f s for the whole path, %d solutions, from %d to %d clusters\n",
              P, elapsed, length(fit$lambda), max(fit$n_clusters), min(fit$n_clusters)))
}
