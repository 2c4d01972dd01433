# Study: which number of clusters each way of choosing picks, on data whose
# precision matrix has 5 clear blocks. Not a test; run by hand with the
# package installed (about a minute):
#   R_LIBS=.rlib Rscript bench/choose_clusters.R [data sets]
# 30 variables in 5 blocks of 6, equicorrelated within the blocks (0.2, 0.4,
# 0.6, 0.8, 0.5) and 0.1 between them, n = 300. Prints one table: for every
# simulated data set, whether the path has the true partition, and the
# number of clusters chosen by cross-validation (5 folds; least loss and
# one-standard-error rule) and by AIC, BIC, the extended BIC (gamma 0.5) and
# the elbow of the log-likelihood, each scoring the refitted and the
# penalised estimates.
library(pelivar)

count <- as.integer(commandArgs(trailingOnly = TRUE))
if (!length(count)) count <- 10L

blocks <- function(n, seed, rho = c(0.2, 0.4, 0.6, 0.8, 0.5), between = 0.1, size = 6) {
  u <- rep(seq_along(rho), each = size)
  Sigma <- matrix(between, length(u), length(u))
  for (k in seq_along(rho)) Sigma[u == k, u == k] <- rho[k]
  diag(Sigma) <- 1
  set.seed(seed)
  x <- matrix(rnorm(n * length(u)), n) %*% chol(Sigma)
  colnames(x) <- paste0("v", seq_along(u))
  list(x = x, u = u)
}

same_partition <- function(a, b) {
  length(unique(a)) == length(unique(b)) && length(unique(paste(a, b))) == length(unique(a))
}

rows <- lapply(seq_len(count), function(seed) {
  data <- blocks(300, seed)
  set.seed(100 + seed)
  refitted <- cv_pelivar(data$x, score = "refit")
  set.seed(100 + seed)
  penalised <- cv_pelivar(data$x, score = "penalized")
  fit <- refitted$fit
  ic_refit <- attr(information_criteria(fit), "best")
  ic_penalised <- attr(information_criteria(fit, estimate = "penalized"), "best")
  data.frame(seed = seed,
             on_path = any(apply(fit$clusters, 2, same_partition, b = data$u)),
             cv_refit_min = refitted$n_clusters_min, cv_refit_1se = refitted$n_clusters_1se,
             cv_pen_min = penalised$n_clusters_min, cv_pen_1se = penalised$n_clusters_1se,
             AIC_refit = ic_refit[["AIC"]], BIC_refit = ic_refit[["BIC"]],
             EBIC_refit = ic_refit[["EBIC"]], elbow_refit = ic_refit[["elbow"]],
             AIC_pen = ic_penalised[["AIC"]], BIC_pen = ic_penalised[["BIC"]],
             EBIC_pen = ic_penalised[["EBIC"]], elbow_pen = ic_penalised[["elbow"]])
})
table <- do.call(rbind, rows)
cat("Number of clusters chosen (truth: 5); on_path: the path has the true partition\n")
print(table, row.names = FALSE)
cat(sprintf("\nTimes the truth was chosen: %s\n",
            paste(sprintf("%s %d", names(table)[-(1:2)],
                          colSums(table[, -(1:2)] == 5)), collapse = ", ")))
