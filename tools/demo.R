# Demonstration: the clustered precision matrix of the 24 psychological tests
# of R's Harman74.cor (145 seventh- and eighth-grade children), fitted along
# the whole penalty path. Writes the plots to a PNG file: the path given as
# the first argument, or pelivar-demo.png in the system's temporary directory.
#   Rscript tools/demo.R [file.png]
# The README's figure is this file:
#   R_LIBS=.rlib Rscript tools/demo.R man/figures/README-demo.png
library(pelivar)

arguments <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(arguments)) arguments[1] else
  file.path(dirname(tempdir()), "pelivar-demo.png")

cat(sprintf("Harman74.cor: correlations of %d tests, n = %d\n\n", ncol(Harman74.cor$cov),
            Harman74.cor$n.obs))

elapsed <- system.time(fit <- pelivar(Harman74.cor))[["elapsed"]]
cat(sprintf("Fitted the whole path in %.2f s.\n\n", elapsed))
print(fit)

# Which tests share a cluster at a few points along the path: the first
# solution with at most 20, 12, 6 and 3 clusters.
cat("\nTests that share a cluster (others are alone):\n")
shown <- unique(vapply(c(20, 12, 6, 3), function(K) which(fit$n_clusters <= K)[1], 1L))
for (j in shown) {
  membership <- clusters(fit, index = j)
  groups <- split(names(membership), membership)
  groups <- groups[lengths(groups) > 1]
  cat(sprintf("\n%d clusters (lambda = %.3g):\n", fit$n_clusters[j], fit$lambda[j]))
  for (group in groups) {
    cat(paste(strwrap(paste(group, collapse = ", "), width = 90, prefix = "    ",
                      initial = "  * "), collapse = "\n"), "\n", sep = "")
  }
}

heatmap_index <- shown[2]
png(png_file, width = 1500, height = 1500, res = 120)
layout(matrix(c(1, 1, 2, 3), 2, byrow = TRUE), heights = c(0.8, 1))
plot(fit)
plot(fit, type = "heatmap", index = heatmap_index)
plot(fit, type = "network", index = heatmap_index)
invisible(dev.off())
cat(sprintf(paste("\nPlots (clusters along the path; precision matrix and network of partial",
                  "correlations with %d clusters): %s\n"),
            fit$n_clusters[heatmap_index], normalizePath(png_file)))
