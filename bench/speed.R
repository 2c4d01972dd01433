# Benchmark: pelivar beside glasso and huge on the same data, in one run.
# Not a test; run by hand with the package installed (tools/setup.sh bench
# installs huge and glasso):
#   R_LIBS=.rlib [PELIVAR_BEFORE_LIB=dir] [PELIVAR_BENCH_LASSO=0] Rscript bench/speed.R [P ...]
# For every P (default 50, 100, 200, 400; 800, 1000 and 2000 by hand), on ten
# correlated blocks of unequal sizes with n = 3 P observations
# (unequal_block_data() in data.R), it prints one table row as soon as it is
# done, and the whole table at the end:
#   - the default path of pelivar(): seconds, sweeps, fits (penalty values
#     fitted), calls of native routines, solutions, the largest relative
#     duality gap of its solutions (its certificate, where the version has
#     one) and the peak resident memory of the child R process that fits it
#     (path_mb); base_mb is the same reading in that child before the fit,
#     with the package and the data loaded. With PELIVAR_BEFORE_LIB set to a
#     library holding another version of pelivar, the same for that version,
#     side by side (each path is fitted in a child R process of its own, one
#     after the other, so both are timed alike);
#   - the path's time in inverses (path_inverses): its seconds divided by the
#     median time of one solve() of the P x P correlation matrix
#     (inverse_ms), timed in this process;
#   - huge's glasso path over 30 penalties, in a child process as well: its
#     seconds, peak memory and the reading before the fit (huge_base_mb);
#     and glassopath over 30 values, in this process;
#   - the time of one cluster update at K = P (a sweep over singletons
#     divided by K);
#   - unless PELIVAR_BENCH_LASSO=0 (glasso takes long from P = 800 on), the
#     lasso alone (lambda = 0, lasso rho, the correlation matrix) against
#     glasso(S, rho, penalize.diagonal = FALSE, thr = 1e-8) at rho = 0.02,
#     0.05 and 0.1: the ratio of their times, and the largest difference of
#     the two estimates. lasso_eps is 1e-8, so that both minimise about the
#     same objective: the smoothing of a larger lasso_eps moves the estimate
#     by more than 1e-5 where thousands of entries are near 0.
# After the table come the exponents of the growth of the path's time and
# huge's with P (the slope of log time on log P over the rows, and between
# P = 400 and 1000 when both were run), and of the cluster update with K.
# Times are the elapsed time of one run; on a shared machine ratios are what
# count. Memory is VmHWM of /proc/self/status, in MB.
suppressPackageStartupMessages(library(pelivar))
have_huge <- requireNamespace("huge", quietly = TRUE)
have_glasso <- requireNamespace("glasso", quietly = TRUE)

sizes <- as.integer(commandArgs(trailingOnly = TRUE))
if (!length(sizes)) sizes <- c(50L, 100L, 200L, 400L)
before_lib <- Sys.getenv("PELIVAR_BEFORE_LIB")
lasso_rhos <- if (Sys.getenv("PELIVAR_BENCH_LASSO") == "0") numeric() else c(0.02, 0.05, 0.1)

# The folder of this script, where the shared data functions are.
bench_dir <- normalizePath(dirname(sub("^--file=", "",
                                       grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "data.R"))

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Runs `code` in a child R process with the pelivar of library `lib` (this
# process's libraries when empty) and returns the numbers of the line it
# prints after "RESULT", named. The code reads the data from `data_file`
# and has peak_mb(), the high-water mark of its resident memory in MB.
child <- function(code, data_file, names, lib = "") {
  code <- paste0('
    peak_mb <- function() {
      line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    data_file <- "', data_file, '"\n', code)
  env <- if (nzchar(lib)) paste0("R_LIBS=", lib) else character()
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  stdout = TRUE, env = env))
  result <- grep("^RESULT", out, value = TRUE)
  if (!length(result)) {
    message("a child process ended without its result (status ", attr(out, "status"), ")")
    return(setNames(as.list(rep(NA_real_, length(names))), names))
  }
  values <- suppressWarnings(as.numeric(strsplit(sub("^RESULT ", "", result), " ")[[1]]))
  setNames(as.list(values), names)
}

# The default path of pelivar() (every wrapper of .Call in the namespace is
# counted as a call of a native routine); versions without `work` count no
# fits.
path_code <- '
  suppressPackageStartupMessages(library(pelivar))
  ns <- asNamespace("pelivar")
  calls <- 0L
  for (name in ls(ns, all.names = TRUE)) {
    f <- get(name, ns)
    if (is.function(f) && any(grepl(".Call(", deparse(body(f)), fixed = TRUE))) {
      suppressMessages(trace(name, quote(calls <<- calls + 1L), print = FALSE, where = ns))
    }
  }
  x <- readRDS(data_file)
  base <- peak_mb()
  seconds <- system.time(fit <- suppressWarnings(pelivar(x)))[["elapsed"]]
  gap <- if (is.null(fit$relative_gap)) NA else max(fit$relative_gap)
  sweeps <- if (is.null(fit$work)) sum(fit$sweeps) else fit$work[["sweeps"]]
  fits <- if (is.null(fit$work)) NA else fit$work[["fits"]]
  cat("RESULT", seconds, sweeps, fits, calls, length(fit$lambda), gap, peak_mb(), base, "\n")'
path_names <- c("s", "sweeps", "fits", "native_calls", "solutions", "gap", "mb", "base_mb")

# huge's glasso path over 30 penalties.
huge_code <- '
  loadNamespace("huge")
  x <- readRDS(data_file)
  base <- peak_mb()
  seconds <- system.time(utils::capture.output(
    huge::huge(x, nlambda = 30, method = "glasso", verbose = FALSE)))[["elapsed"]]
  cat("RESULT", seconds, peak_mb(), base, "\n")'

# The median time of one inverse of S, from seven batches (of many inverses
# at small P, where one is below the clock's step).
inverse_time <- function(S) {
  batch <- max(1L, round(1e8 / ncol(S)^3))
  median(replicate(7, elapsed(for (i in seq_len(batch)) solve(S)) / batch))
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
  x <- unequal_block_data(P, seed = P)
  S <- cor(x)
  data_file <- tempfile(fileext = ".rds")
  saveRDS(x, data_file, compress = FALSE)
  row <- data.frame(P = P)
  if (nzchar(before_lib)) {
    before <- child(path_code, data_file, path_names, before_lib)
    row[paste0("before_", c("s", "sweeps", "fits", "native_calls", "mb"))] <-
      before[c("s", "sweeps", "fits", "native_calls", "mb")]
  }
  after <- child(path_code, data_file, path_names)
  row[paste0("path_", path_names[1:7])] <- after[1:7]
  row$base_mb <- after$base_mb
  row$inverse_ms <- 1e3 * inverse_time(S)
  row$path_inverses <- row$path_s / (row$inverse_ms / 1e3)
  huge_run <- if (have_huge) child(huge_code, data_file, c("s", "mb", "base_mb")) else
    list(s = NA, mb = NA, base_mb = NA)
  row[c("huge_s", "huge_mb", "huge_base_mb")] <- huge_run
  unlink(data_file)
  row$glassopath_s <- if (have_glasso) {
    rho <- exp(seq(log(max(abs(S[upper.tri(S)]))), log(0.01), length.out = 30))
    elapsed(utils::capture.output(glasso::glassopath(S, rholist = rho, trace = 0,
                                                     penalize.diagonal = FALSE)))
  } else NA
  row$update_ms <- 1e3 * update_time(S)
  for (rho in lasso_rhos) {
    lasso_seconds <- elapsed(lasso_fit <- pelivar(S, covariance = TRUE, lambda = 0,
                                                  lasso = rho, lasso_eps = 1e-8))
    if (have_glasso) {
      glasso_seconds <- elapsed(reference <- glasso::glasso(S, rho, penalize.diagonal = FALSE,
                                                            thr = 1e-8))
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
  flush(stdout())
}

table <- do.call(rbind, rows)
cat("\n")
print(format(table, digits = 3), row.names = FALSE)

# The exponent of the growth of a column with P: the slope of log time on
# log P over the rows, and between P = 400 and 1000 when both were run.
growth <- function(column, label) {
  seconds <- table[[column]]
  if (!any(is.finite(seconds))) return(invisible())
  line <- sprintf("%s grows as P^%.2f", label,
                  stats::coef(stats::lm(log(seconds) ~ log(table$P)))[[2]])
  ends <- match(c(400, 1000), table$P)
  if (!anyNA(ends)) {
    line <- sprintf("%s (P^%.2f from 400 to 1000)", line,
                    log(seconds[ends[2]] / seconds[ends[1]]) / log(1000 / 400))
  }
  cat(line, "\n")
}
if (nrow(table) > 1) {
  cat("\n")
  if (nzchar(before_lib)) growth("before_s", "the path's time (before)")
  growth("path_s", "the path's time")
  growth("huge_s", "huge's time")
  exponent <- stats::coef(stats::lm(log(update_ms) ~ log(P), data = table))[[2]]
  cat(sprintf("cluster update time grows as K^%.2f\n", exponent))
}
