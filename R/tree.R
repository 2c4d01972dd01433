# The path as a merge tree: an "hclust" object, and its drawing.

#' The merge tree of a fitted path
#'
#' Along the path clusters only ever merge, so the path is a hierarchical
#' clustering of the variables. `as.hclust()` returns it as an `"hclust"`
#' object, with the penalty \eqn{\lambda}{lambda} at which clusters merged as
#' the height, so that [as.dendrogram()][stats::as.dendrogram()],
#' [cutree()][stats::cutree()], [cophenetic()][stats::cophenetic()],
#' [rect.hclust()][stats::rect.hclust()] and every tool built on `hclust`
#' work on the path. `cutree(as.hclust(fit), k)` gives the clusters of the
#' first solution with `k` clusters for every number of clusters on the path.
#'
#' Clusters that merge between two solutions of the path merge at the
#' `lambda` of the later solution. When several pairs merge there (a step of
#' the path that fused more than two clusters at once), the tree merges them
#' one after the other at that same height; cutting the tree at a number of
#' clusters that the path skipped then gives one of the ways to get there,
#' not a solution of the path. A path that starts above
#' \eqn{\lambda = 0}{lambda = 0} with clusters already merged has those
#' merges at its first `lambda`.
#'
#' A path that ends with more than one cluster (a weight graph in several
#' pieces, or penalty values given by the user that stop early) does not say
#' how its last clusters would merge. The tree then joins them, one after the
#' other, at twice the last `lambda` of the path (at 1 if the path has only
#' `lambda = 0`), so that it stays a tree; these joins are marked `TRUE` in
#' the component `joined` and drawn dashed by
#' [plot(fit, type = "dendrogram")][plot.pelivar].
#'
#' @param x A `"pelivar"` object from [pelivar()].
#' @param ... Not used: an argument given here is an error.
#' @return An object of class `"hclust"` (see [stats::hclust()]) with
#'   `merge`, `height` (the `lambda` of each merge), `order`, `labels` (the
#'   variables), `method` `"pelivar"`, `call` and `dist.method` `NULL`, and
#'   `joined`, a logical vector with one entry per merge: `TRUE` for joins
#'   added above the end of the path.
#' @examples
#' fit <- pelivar(Harman74.cor)
#' tree <- as.hclust(fit)
#' tree
#' # lambda grows geometrically along the path: drawn on a log scale
#' plot(fit, type = "dendrogram", n_clusters = 7)
#' # cutting the tree gives the solutions of the path
#' table(cutree(tree, k = 7), clusters(fit, n_clusters = 7))
#' @importFrom stats as.hclust
#' @export
as.hclust.pelivar <- function(x, ...) {
  check_dots_empty(..., method = "as.hclust() of a pelivar fit")
  P <- nrow(x$clusters)
  N <- length(x$lambda)
  merge <- matrix(0L, P - 1L, 2L)
  height <- numeric(P - 1L)
  # node[i]: the tree node that holds variable i's cluster so far, -i for a
  # variable still on its own, row r of `merge` for the cluster merged there.
  node <- -seq_len(P)
  row <- 0L
  join <- function(members, at) {
    parts <- unique(node[members])
    # One after the other, in the order of the first variable of each part,
    # so that the tree is the same whatever the labels of the fit.
    parts <- parts[order(match(parts, node[members]))]
    current <- parts[1]
    for (part in parts[-1]) {
      row <<- row + 1L
      pair <- c(current, part)
      merge[row, ] <<- pair[order(pair > 0, abs(pair))]
      height[row] <<- at
      current <- row
    }
    node[members] <<- current
  }
  for (j in seq_len(N)) {
    u <- x$clusters[, j]
    for (cluster in unique(u)) {
      members <- which(u == cluster)
      if (length(unique(node[members])) > 1L) join(members, x$lambda[j])
    }
  }
  fused <- row
  if (row < P - 1L) {
    last <- x$lambda[N]
    join(seq_len(P), if (last > 0) 2 * last else 1)
  }
  tree <- list(merge = merge, height = height, order = .tree_order(merge),
               labels = rownames(x$clusters), method = "pelivar", call = x$call,
               dist.method = NULL, joined = seq_len(P - 1L) > fused)
  structure(tree, class = "hclust")
}

# The leaves in the order of a depth-first walk from the root, left branch
# first: every merge then holds a contiguous run of them, as plot.hclust and
# as.dendrogram need.
.tree_order <- function(merge) {
  n <- nrow(merge)
  if (n == 0) return(1L)
  leaves <- integer(0)
  stack <- n
  while (length(stack)) {
    top <- stack[1]
    stack <- stack[-1]
    if (top < 0) {
      leaves <- c(leaves, -top)
    } else {
      stack <- c(merge[top, ], stack)
    }
  }
  leaves
}

# plot(fit, type = "dendrogram"): the merge tree with lambda on a log scale
# (heights log10(lambda), drawn from the first merge down), the joins above
# the end of the path dashed, and the clusters of one solution boxed when
# chosen.
plot_dendrogram <- function(x, index = NULL, n_clusters = NULL, labels = NULL,
                            main = "Merge tree of the path", ylab = "lambda (log scale)",
                            ...) {
  tree <- as.hclust(x)
  P <- nrow(x$clusters)
  if (is.null(labels)) labels <- P <= 60
  # lambda grows geometrically along the path: on a linear scale every merge
  # but the last few would sit at the bottom. Leaves hang a little below the
  # first merge.
  merges <- tree$height
  bottom <- log10(min(merges)) - 0.1 * max(diff(range(log10(merges))), 1)
  drawn <- tree
  drawn$height <- log10(merges) - bottom
  dendrogram <- stats::as.dendrogram(drawn)
  if (any(tree$joined)) {
    # The joins all sit at one height above every fusion; the edges that
    # hang from them are dashed.
    joined_height <- log10(merges[tree$joined][1]) - bottom
    dash <- function(node) {
      if (stats::is.leaf(node) || attr(node, "height") < joined_height - 1e-12) return(node)
      for (i in seq_along(node)) {
        child <- dash(node[[i]])
        attr(child, "edgePar") <- list(lty = 2)
        node[[i]] <- child
      }
      node
    }
    dendrogram <- dash(dendrogram)
  }
  if (!labels) {
    dendrogram <- stats::dendrapply(dendrogram, function(node) {
      if (stats::is.leaf(node)) attr(node, "label") <- ""
      node
    })
  }
  size <- min(0.8, 16 / P)
  ticks <- grDevices::axisTicks(range(log10(merges)), log = TRUE, nint = 8)
  margins <- par("mar")
  margins[2] <- 2.5 + max(nchar(format(ticks))) * 0.5
  if (labels) margins[1] <- 1 + max(nchar(tree$labels)) * size * 0.6
  old <- par(mar = margins)
  on.exit(par(old))
  plot(dendrogram, main = main, yaxt = "n", nodePar = list(lab.cex = size, pch = NA), ...)
  axis(2, at = log10(ticks) - bottom, labels = format(ticks), las = 1)
  mtext(ylab, side = 2, line = margins[2] - 1.2)
  if (any(tree$joined)) {
    mtext(sprintf("dashed: the path ends at %d clusters (lambda = %s); joined here for the tree",
                  x$n_clusters[length(x$lambda)], format(signif(x$lambda[length(x$lambda)], 3))),
          side = 3, line = 0.3, cex = 0.8)
  }
  if (!is.null(index) || !is.null(n_clusters)) {
    box_clusters(x, solution_index(x, index, n_clusters), drawn)
  }
  invisible(tree)
}

# Boxes the clusters of solution j on a drawn merge tree (`drawn`, heights as
# drawn): each cluster's leaves, which the tree keeps side by side, up to
# between the last merge of the solution and the next (at 1 or P clusters,
# above the root or below the first merge), as rect.hclust() does for
# 2 .. P - 1.
box_clusters <- function(x, j, drawn) {
  P <- nrow(x$clusters)
  K <- x$n_clusters[j]
  height <- drawn$height
  top <- if (K == P) height[1] / 2
         else if (K == 1) height[P - 1] + 0.05 * max(height)
         else mean(height[P - K + 0:1])
  membership <- x$clusters[drawn$order, j]
  ends <- c(which(diff(membership) != 0), P)
  starts <- c(1, ends[-length(ends)] + 1)
  rect(starts - 0.4, par("usr")[3], ends + 0.4, top, border = "firebrick", xpd = NA,
       lwd = if (P > 100) 0.6 else 1)
}
