#' Plot a fitted path
#'
#' `type = "path"` draws the number of clusters against the penalty (log
#' scale; the unpenalised solution at \eqn{\lambda = 0}{lambda = 0} is named
#' in the subtitle). `type = "heatmap"` draws the precision matrix of one
#' solution with the variables ordered by cluster and the clusters separated
#' by lines. Its colours run from blue (negative entries, that is positive
#' partial correlations) through white to red, on a scale set by the
#' off-diagonal entries; the diagonal is left blank so that it does not
#' dominate the scale. `type = "dendrogram"` draws the merge tree of the
#' path ([as.hclust()][as.hclust.pelivar]) with `lambda` on a log scale; a
#' solution chosen by `index` or `n_clusters` has its clusters boxed.
#'
#' @param x A `"pelivar"` object from [pelivar()].
#' @param type `"path"`, `"heatmap"` or `"dendrogram"`.
#' @param index,n_clusters The solution shown by the heatmap, as in
#'   [coef()][coef.pelivar]; by default the first solution with half as many
#'   clusters as variables (or the nearest count on the path). For the
#'   dendrogram, the solution whose clusters are boxed (none by default).
#' @param labels Write the variables' names on the heatmap's axes (the
#'   dendrogram's leaves); by default when there are at most 60 variables.
#' @param ... Graphical parameters passed to [plot.default()] (path),
#'   [image()] (heatmap) or the dendrogram's plot method, e.g. `main`.
#' @return Invisibly, the data drawn: for the path, the table of
#'   [summary()][summary.pelivar]; for the heatmap, the precision matrix in
#'   the order drawn; for the dendrogram, the tree of
#'   [as.hclust()][as.hclust.pelivar].
#' @examples
#' fit <- pelivar(Harman74.cor$cov[1:10, 1:10], covariance = TRUE)
#' plot(fit)
#' plot(fit, type = "heatmap", n_clusters = 4)
#' plot(fit, type = "dendrogram", n_clusters = 4)
#' @importFrom graphics abline axis box image mtext par plot.default points
#' @importFrom grDevices hcl.colors
#' @export
plot.pelivar <- function(x, type = c("path", "heatmap", "dendrogram"), index = NULL,
                         n_clusters = NULL, labels = NULL, ...) {
  type <- match.arg(type)
  if (type == "dendrogram") return(plot_dendrogram(x, index, n_clusters, labels, ...))
  if (type == "path") {
    if (!is.null(index) || !is.null(n_clusters)) {
      stop("`index` and `n_clusters` choose the solution of a heatmap; the path shows all",
           call. = FALSE)
    }
    return(invisible(plot_path(x, ...)))
  }
  if (is.null(index) && is.null(n_clusters)) {
    half <- nrow(x$clusters) / 2
    n_clusters <- x$n_clusters[which.min(abs(x$n_clusters - half))]
  }
  invisible(plot_heatmap(x, solution_index(x, index, n_clusters), labels, ...))
}

plot_path <- function(x, main = "Clusters along the path", xlab = "lambda (log scale)",
                      ylab = "number of clusters", ...) {
  table <- path_table(x)
  positive <- table$lambda > 0
  sub <- if (any(!positive)) sprintf("lambda = 0: %d clusters", table$clusters[!positive][1])
  if (!any(positive)) {
    plot.default(table$lambda, table$clusters, main = main, xlab = "lambda", ylab = ylab,
                 sub = sub, pch = 19, ...)
    return(table)
  }
  shown <- table[positive, ]
  plot.default(shown$lambda, shown$clusters, log = "x", type = "s", main = main, xlab = xlab,
               ylab = ylab, sub = sub, ylim = c(min(table$clusters), max(table$clusters)), ...)
  merged <- c(FALSE, diff(table$clusters) < 0)[positive]
  points(shown$lambda[merged], shown$clusters[merged], pch = 19, cex = 0.6)
  table
}

plot_heatmap <- function(x, j, labels, main = NULL, ...) {
  Theta <- coef(x, index = j)
  membership <- clusters(x, index = j)
  order_drawn <- order(membership, seq_along(membership))
  Theta <- Theta[order_drawn, order_drawn]
  membership <- membership[order_drawn]
  P <- nrow(Theta)
  if (is.null(labels)) labels <- P <= 60
  shown <- Theta
  diag(shown) <- NA
  limit <- max(abs(shown), na.rm = TRUE)
  if (!is.finite(limit) || limit == 0) limit <- 1
  if (is.null(main)) {
    main <- sprintf("Precision matrix, %d clusters (lambda = %s)", x$n_clusters[j],
                    format(signif(x$lambda[j], 3)))
  }
  size <- min(0.8, 16 / P)
  margins <- par("mar")
  if (labels) margins[1:2] <- 1 + max(nchar(rownames(Theta))) * size * 0.6
  old <- par(mar = margins)
  on.exit(par(old))
  # image() puts the first row at the bottom; reverse the columns so that the
  # matrix reads from the top left as printed.
  image(seq_len(P), seq_len(P), shown[, P:1, drop = FALSE], zlim = c(-limit, limit),
        col = hcl.colors(64, "Blue-Red 3"), axes = FALSE, xlab = "", ylab = "", main = main,
        ...)
  mtext(sprintf("colour scale: -%s (blue) to %s (red); diagonal blank",
                format(signif(limit, 3)), format(signif(limit, 3))), side = 3, line = 0.3,
        cex = 0.8)
  boundaries <- which(diff(membership) != 0) + 0.5
  abline(v = boundaries, h = P + 1 - boundaries, col = "grey30")
  box()
  if (labels) {
    axis(1, at = seq_len(P), labels = rownames(Theta), las = 2, cex.axis = size, tick = FALSE)
    axis(2, at = P:1, labels = rownames(Theta), las = 2, cex.axis = size, tick = FALSE)
  }
  Theta
}
