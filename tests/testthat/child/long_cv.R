# A cross-validation on two background R sessions (future's multisession
# plan) whose fits would take minutes, started in a child R process by
# test-cv.R, which interrupts it. Prints the process ids of the two workers,
# "started" before the call and how the call ended after it.
suppressPackageStartupMessages(library(pelivar))
future::plan("multisession", workers = 2)
workers <- unique(unlist(future.apply::future_lapply(1:2, function(i) {
  Sys.sleep(1)
  Sys.getpid()
})))
cat("workers", workers, "\n")
set.seed(1)
P <- 200
x <- matrix(rnorm(2 * P * P), 2 * P) %*% chol(0.4 + diag(0.6, P))
cat("started\n")
flush(stdout())
outcome <- tryCatch({
  cv_pelivar(x, nfolds = 2)
  "finished"
}, interrupt = function(condition) "interrupted")
cat(outcome, "\n")
flush(stdout())
# The test reads the workers' state while this session lives.
Sys.sleep(30)
