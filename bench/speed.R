# Benchmark: pelivar beside glasso and huge on the same data, in one run.
# Not a test; run by hand with the package installed (tools/setup.sh bench
# installs huge and glasso):
#   R_LIBS=.rlib [PELIVAR_BEFORE_LIB=dir] Rscript bench/speed.R [P ...]
# For every P (default 50, 100, 200, 400), on five blocks of correlated
# variables with n = 5 P observations, it prints one table row:
#   - the default path of pelivar(): seconds, sweeps, calls of native
#     routines, solutions and the largest relative duality gap of its
#     solutions (its certificate, where the version has one); with
#     PELIVAR_BEFORE_LIB set to a library holding another version of pelivar,
#     the same for that version, side by side (each path is fitted in a child
#     R process of its own, one after the other, so both are timed alike);
#   - huge's glasso path over 30 penalties and glassopath over 30 values;
#   - the time of one cluster update at K = P (a sweep over singletons
#     divided by K); the exponent of its growth with K is printed after the
#     table;
#   - the lasso alone (lambda = 0, lasso rho, lasso_eps 1e-5, the correlation
#     matrix) against glasso(S, rho, penalize.diagonal = FALSE) at rho = 0.02,
#     0.05 and 0.1: the ratio of their times, and the largest difference of
#     the two estimates (their accuracies are matched when it is about
#     lasso_eps).
# Times are the elapsed time of one run; on a shared machine ratios are what
# count.
suppressPackageStartupMessages(library(pelivar))
have_huge <- requireNamespace("huge", quietly = TRUE)
have_glasso <- requireNamespace("glasso", quietly = TRUE)

sizes <- as.integer(commandArgs(trailingOnly = TRUE))
if (!length(sizes)) sizes <- c(50L, 100L, 200L, 400L)
before_lib <- Sys.getenv("PELIVAR_BEFORE_LIB")

# The folder of this script, where the shared data functions are.
bench_dir <- normalizePath(dirname(sub("^--file=", "",
                                       grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "data.R"))

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# The default path of the pelivar installed in `lib` (the first library of
# this process when empty) on the block data of size P, in a child R process:
# seconds, sweeps, calls of native routines (every wrapper of .Call in the
# namespace is counted), solutions and the largest relative gap.
child_path <- function(P, lib = "") {
  code <- sprintf('
    suppressPackageStartupMessages(library(pelivar))
    source(file.path("%s", "data.R"))
    x <- simulate_blocks(%d, blocks = 5, n = 5 * %d, seed = %d)
    ns <- asNamespace("pelivar")
    calls <- 0L
    for (name in ls(ns, all.names = TRUE)) {
      f <- get(name, ns)
      if (is.function(f) && any(grepl(".Call(", deparse(body(f)), fixed = TRUE))) {
        suppressMessages(trace(name, quote(calls <<- calls + 1L), print = FALSE, where = ns))
      }
    }
    seconds <- system.time(fit <- suppressWarnings(pelivar(x)))[["elapsed"]]
    gap <- if (is.null(fit$relative_gap)) NA else max(fit$relative_gap)
    sweeps <- if (is.null(fit$work)) sum(fit$sweeps) else fit$work[["sweeps"]]
    cat("RESULT", seconds, sweeps, calls, length(fit$lambda), gap, "\n")',
    bench_dir, P, P, P)
  env <- if (nzchar(lib)) paste0("R_LIBS=", lib) else character()
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = env)
  values <- suppressWarnings(as.numeric(strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]]))
  setNames(as.list(values), c("s", "sweeps", "native_calls", "solutions", "gap"))
}

# One sweep over K singletons at a small penalty from the inverse of S, three
# times (conv_tol -1 runs every sweep); the time of one cluster update.
update_time <- function(S) {
  K <- ncol(S)
  R <- solve(S)
  A <- diag(R)
  diag(R) <- 0
  keys <- rbind(0:(K - 2), 1:(K - 1))
  keys <- cbind(keys, keys[2:1, ]) * 1
  sweeps <- 3L
  seconds <- elapsed(pelivar:::.pelfit(keys, rep(1, ncol(keys)), matrix(0, K, K), R, A,
                                       rep(1L, K), 0:(K - 1L), S, 1e-3, 0, 1, 0, 1, 1, 1e-4,
                                       -1, sweeps, FALSE, FALSE, matrix(1L, K, K), 0L))
  seconds / (sweeps * K)
}

rows <- list()
for (P in sizes) {
  x <- simulate_blocks(P, blocks = 5, n = 5 * P, seed = P)
  S <- cor(x)
  row <- data.frame(P = P)
  if (nzchar(before_lib)) {
    before <- child_path(P, before_lib)
    row[paste0("before_", names(before)[1:4])] <- before[1:4]
  }
  after <- child_path(P)
  row[paste0("path_", names(after))] <- after
  row$huge_s <- if (have_huge) {
    elapsed(utils::capture.output(huge::huge(x, nlambda = 30, method = "glasso",
                                             verbose = FALSE)))
  } else NA
  row$glassopath_s <- if (have_glasso) {
    rho <- exp(seq(log(max(abs(S[upper.tri(S)]))), log(0.01), length.out = 30))
    elapsed(utils::capture.output(glasso::glassopath(S, rholist = rho, trace = 0,
                                                     penalize.diagonal = FALSE)))
  } else NA
  row$update_ms <- 1e3 * update_time(S)
  for (rho in c(0.02, 0.05, 0.1)) {
    lasso_seconds <- elapsed(lasso_fit <- pelivar(S, covariance = TRUE, lambda = 0,
                                                  lasso = rho, lasso_eps = 1e-5))
    if (have_glasso) {
      glasso_seconds <- elapsed(reference <- glasso::glasso(S, rho, penalize.diagonal = FALSE,
                                                            thr = 1e-7))
      difference <- max(abs(coef(lasso_fit, index = 1, exact_zeros = FALSE) - reference$wi))
    } else {
      glasso_seconds <- NA
      difference <- NA
    }
    row[[sprintf("lasso%g_x", rho)]] <- lasso_seconds / glasso_seconds
    row[[sprintf("lasso%g_diff", rho)]] <- difference
  }
  rows[[length(rows) + 1L]] <- row
  print(format(row, digits = 3), row.names = FALSE)
}

table <- do.call(rbind, rows)
cat("\n")
print(format(table, digits = 3), row.names = FALSE)
if (nrow(table) > 1) {
  exponent <- stats::coef(stats::lm(log(update_ms) ~ log(P), data = table))[[2]]
  cat(sprintf("\ncluster update time grows as K^%.2f\n", exponent))
}
