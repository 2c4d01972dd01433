# Benchmark: cross-validation of the automatic path (5 folds, refitted
# estimates scored) on simulated block data, one fit after the other and on
# two background R sessions, beside the time of the one fit of the whole
# data. Not a test; run by hand with the package installed:
#   R_LIBS=.rlib Rscript bench/cv.R [P ...]
# Prints one table: for each P, the seconds of the fit of the whole data, of
# the cross-validation under future's sequential plan and under
# multisession with 2 workers (started and warmed up before the clock
# starts), their ratios, and whether the two cross-validations agree. The
# machine's load average is printed beside it: the workers share the cores
# with whatever else runs.
library(pelivar)

load_average <- function() {
  if (file.exists("/proc/loadavg")) scan("/proc/loadavg", n = 1, quiet = TRUE) else NA
}
load_before <- load_average()

sizes <- as.integer(commandArgs(trailingOnly = TRUE))
if (!length(sizes)) sizes <- c(50L, 100L)

# The folder of this script, where the shared data functions are.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "data.R"))

timed <- function(expr) {
  elapsed <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = elapsed)
}

started <- timed({
  future::plan("multisession", workers = 2)
  # load pelivar on both workers, so that the clock measures the fits
  future.apply::future_lapply(1:2, function(i) requireNamespace("pelivar", quietly = TRUE))
})

rows <- lapply(sizes, function(P) {
  x <- simulate_blocks(P, blocks = 4, n = 5 * P, seed = P)
  full <- timed(pelivar(x))
  future::plan("sequential")
  set.seed(1)
  sequential <- timed(cv_pelivar(x, nfolds = 5))
  future::plan("multisession", workers = 2)
  set.seed(1)
  parallel <- timed(cv_pelivar(x, nfolds = 5))
  data.frame(P = P, n = nrow(x), solutions = length(full$value$lambda),
             full_fit_s = full$seconds, cv_sequential_s = sequential$seconds,
             cv_multisession2_s = parallel$seconds,
             sequential_per_fit = sequential$seconds / full$seconds,
             multisession_per_fit = parallel$seconds / full$seconds,
             speedup = sequential$seconds / parallel$seconds,
             identical = identical(sequential$value, parallel$value))
})
future::plan("sequential")
table <- do.call(rbind, rows)
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf(paste("(starting the 2 workers and loading pelivar on them took %.1f s, not",
                  "counted above; cores on this machine: %d; load average %.2f before,",
                  "%.2f after)\n"),
            started$seconds, parallel::detectCores(), load_before, load_average()))
