#' Plot a fitted path
#'
#' `type = "path"` draws the number of clusters against the penalty (log
#' scale; the unpenalised solution at \eqn{\lambda = 0}{lambda = 0} is named
#' in the subtitle), and writes at each merge which groups of variables merged
#' there, each group named by its first variable and its size.
#'
#' `type = "heatmap"` draws the precision matrix of one solution with the
#' variables ordered by cluster and the clusters separated by lines (left out
#' when there are so many that they would hide the cells). Its colours run
#' from blue (negative entries, that is positive partial correlations)
#' through white to red, on the scale of the colour bar, which is set by the
#' off-diagonal entries; the diagonal is drawn in grey, off the scale, so
#' that it does not dominate it.
#'
#' `type = "network"` draws the partial correlations
#' \eqn{-\Theta_{ij} / \sqrt{\Theta_{ii}\Theta_{jj}}}{-Theta[i, j] /
#' sqrt(Theta[i, i] Theta[j, j])} of one solution as a network: the variables
#' are nodes on a circle, grouped by cluster, in a colour for each cluster of
#' several variables (grey for variables alone in their cluster); an edge
#' joins two variables whose partial correlation is not zero, blue and solid
#' when it is positive, red and dashed when it is negative, its width growing
#' with its absolute value. Edges between two clusters are curved towards the
#' centre, so that they run together. With the lasso on, the zeros are those
#' of [coef()][coef.pelivar] (exact zeros) and every other pair is drawn;
#' without it no entry is exactly zero, and edges whose absolute value is
#' below `threshold` times the largest (by default 0.1) are left out. Of the
#' edges left, at most `max_edges` are drawn, the strongest (by default
#' 100, or twice the number of variables when that is more): edges between
#' two clusters share their value and are drawn or left out together.
#'
#' In the heatmap and the network the variables are ordered so that the
#' clusters that merge later on the path lie next to each other.
#'
#' `type = "dendrogram"` draws the merge tree of the path
#' ([as.hclust()][as.hclust.pelivar]) with `lambda` on a log scale; a
#' solution chosen by `index` or `n_clusters` has its clusters boxed (one box
#' for 1 cluster, one per variable for as many clusters as variables).
#'
#' @param x A `"pelivar"` object from [pelivar()].
#' @param type `"path"`, `"heatmap"`, `"network"` or `"dendrogram"`.
#' @param index,n_clusters The solution shown by the heatmap or the network,
#'   as in [coef()][coef.pelivar]; by default the first solution with half as
#'   many clusters as variables (or the nearest count on the path). For the
#'   dendrogram, the solution whose clusters are boxed (none by default).
#' @param labels Write the variables' names: the merging groups on the path
#'   (by default when there are at most 30 variables), on the heatmap's axes,
#'   beside the network's nodes and at the dendrogram's leaves (by default
#'   when there are at most 60).
#' @param ... Graphical parameters passed to [plot.default()] (path),
#'   [image()] (heatmap), [title()] (network) or the dendrogram's plot
#'   method, e.g. `main`. The network
#'   also takes `threshold`, a number from 0 to 1: edges whose absolute
#'   partial correlation is below `threshold` times the largest are not drawn
#'   (by default 0 with the lasso, which draws every non-zero entry, and 0.1
#'   without it); and `max_edges`, the most edges drawn (a whole number, or
#'   `Inf` for all).
#' @return Invisibly, the data drawn: for the path, the table of
#'   [summary()][summary.pelivar]; for the heatmap, the precision matrix in
#'   the order drawn; for the network, a list with `layout` (the coordinates
#'   of the nodes, one row per variable), `edges` (a data frame with `from`,
#'   `to` and `partial_correlation`, one row per edge drawn) and `clusters`
#'   (the membership of the variables, as [variable_clusters()]); for the dendrogram,
#'   the tree of [as.hclust()][as.hclust.pelivar].
#' @examples
#' fit <- pelivar(Harman74.cor$cov[1:10, 1:10], covariance = TRUE)
#' plot(fit)
#' plot(fit, type = "heatmap", n_clusters = 3)
#' plot(fit, type = "network", n_clusters = 3)
#' plot(fit, type = "dendrogram", n_clusters = 3)
#'
#' # with the lasso, the network shows its zeros
#' sparse <- pelivar(Harman74.cor$cov[1:10, 1:10], covariance = TRUE, lasso = 0.1)
#' plot(sparse, type = "network")
#' @importFrom graphics axis image legend lines mtext par plot.default plot.new plot.window
#' @importFrom graphics points rect segments strheight strwidth text title
#' @importFrom grDevices hcl.colors
#' @export
plot.pelivar <- function(x, type = c("path", "heatmap", "network", "dendrogram"), index = NULL,
                         n_clusters = NULL, labels = NULL, ...) {
  type <- match.arg(type)
  if (!is.null(labels)) check_flag(labels, "labels")
  if (type == "dendrogram") return(plot_dendrogram(x, index, n_clusters, labels, ...))
  if (type == "path") {
    if (!is.null(index) || !is.null(n_clusters)) {
      stop(paste("`index` and `n_clusters` choose the solution of a heatmap or a network;",
                 "the path shows all"), call. = FALSE)
    }
    return(invisible(plot_path(x, labels, ...)))
  }
  if (is.null(index) && is.null(n_clusters)) {
    half <- nrow(x$clusters) / 2
    n_clusters <- x$n_clusters[which.min(abs(x$n_clusters - half))]
  }
  j <- solution_index(x, index, n_clusters)
  if (type == "network") return(invisible(plot_network(x, j, labels, ...)))
  invisible(plot_heatmap(x, j, labels, ...))
}

plot_path <- function(x, labels = NULL, main = "Clusters along the path",
                      xlab = "lambda (log scale)", ylab = "number of clusters", ...) {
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
  if (is.null(labels)) labels <- nrow(x$clusters) <= 30
  if (labels) label_merges(x, which(positive)[merged])
  table
}

# Writes at each merge point which groups merged there. The step curve falls
# from the top left to the bottom right, so the row of a merge point is free
# to the left of the point and, half a row up, to its right; a label goes
# left where it fits inside the plot, else right where it fits, else to the
# roomier side, shortened.
label_merges <- function(x, merges) {
  if (!length(merges)) return(invisible())
  text_labels <- vapply(merges, function(j) merge_label(x, j), character(1))
  usr <- par("usr")
  inches_per_row <- par("pin")[2] / diff(usr[3:4])
  # Rows at most half full, so that labels of neighbouring rows never touch.
  size <- min(0.7, 0.5 * inches_per_row / strheight("M", "inches"))
  at <- log10(x$lambda[merges])
  gap <- 0.01 * diff(usr[1:2])
  room_left <- at - gap - usr[1]
  room_right <- usr[2] - at - gap
  width <- strwidth(text_labels, "user", cex = size)
  left <- width <= room_left | (width > room_right & room_left >= room_right)
  room <- ifelse(left, room_left, room_right)
  for (i in which(width > room)) text_labels[i] <- shorten(text_labels[i], room[i], size)
  rows <- x$n_clusters[merges]
  if (any(left)) {
    text(10^(at[left] - gap), rows[left], text_labels[left], adj = c(1, 0.5), cex = size,
         col = "grey25")
  }
  if (any(!left)) {
    text(10^(at[!left] + gap), rows[!left] + 0.45, text_labels[!left], adj = c(0, 0.5),
         cex = size, col = "grey25")
  }
  mtext("groups named by their first variable, with their size", side = 3, line = 0.3,
        cex = 0.75, col = "grey25")
}

# The longest start of `label` that, closed by "...", is at most `room` wide.
shorten <- function(label, room, size) {
  for (n in rev(seq_len(nchar(label) - 1))) {
    candidate <- paste0(substr(label, 1, n), "...")
    if (strwidth(candidate, "user", cex = size) <= room) return(candidate)
  }
  ""
}

# "Cubes (4) + Flags; Addition + Code": the groups of solution j - 1 that
# solution j joins, each named by its first variable (and its size when it
# has more than one); of more than three groups joined at once, the first two
# and the count of the others.
merge_label <- function(x, j) {
  before <- x$clusters[, j - 1]
  after <- x$clusters[, j]
  variables <- rownames(x$clusters)
  merges <- lapply(unique(after), function(cluster) unique(before[after == cluster]))
  merges <- merges[lengths(merges) > 1]
  parts <- vapply(merges, function(groups) {
    names <- vapply(groups, function(g) {
      members <- which(before == g)
      if (length(members) == 1) variables[members]
      else sprintf("%s (%d)", variables[members[1]], length(members))
    }, character(1))
    if (length(names) > 3) names <- c(names[1:2], sprintf("%d others", length(names) - 2))
    paste(names, collapse = " + ")
  }, character(1))
  paste(parts, collapse = "; ")
}

# Variables ordered so that the clusters of solution j are contiguous, and
# clusters that merge later on the path lie next to each other: the order of
# the leaves of the path's tree of merges (fusions are final, so the
# partitions of later solutions are coarser).
path_order <- function(x, j) {
  N <- ncol(x$clusters)
  keys <- lapply(N:j, function(column) x$clusters[, column])
  do.call(order, c(keys, list(seq_len(nrow(x$clusters)))))
}

plot_heatmap <- function(x, j, labels, main = NULL, ...) {
  Theta <- coef(x, index = j)
  membership <- clusters(x, index = j)
  order_drawn <- path_order(x, j)
  Theta <- Theta[order_drawn, order_drawn]
  membership <- membership[order_drawn]
  P <- nrow(Theta)
  if (is.null(labels)) labels <- P <= 60
  shown <- Theta
  diag(shown) <- NA
  limit <- max(abs(shown), na.rm = TRUE)
  if (!is.finite(limit) || limit == 0) limit <- 1
  if (is.null(main)) {
    main <- sprintf("Precision matrix, %s (lambda = %s)", clusters_text(x$n_clusters[j]),
                    format(signif(x$lambda[j], 3)))
  }
  size <- min(0.8, 16 / P)
  margins <- par("mar")
  if (labels) margins[1:2] <- 1 + max(nchar(rownames(Theta))) * size * 0.6
  margins[4] <- max(margins[4], 6)
  old <- par(mar = margins)
  on.exit(par(old))
  plot.new()
  top_square()
  plot.window(c(0.5, P + 0.5), c(0.5, P + 0.5), xaxs = "i", yaxs = "i")
  title(main = main)
  colours <- hcl.colors(64, "Blue-Red 3")
  # image() puts the first row at the bottom; reverse the columns so that the
  # matrix reads from the top left as printed.
  image(seq_len(P), seq_len(P), shown[, P:1, drop = FALSE], zlim = c(-limit, limit),
        col = colours, add = TRUE, ...)
  # The diagonal in grey, apart from every value of the scale.
  rect(seq_len(P) - 0.5, P:1 - 0.5, seq_len(P) + 0.5, P:1 + 0.5, col = diagonal_colour,
       border = NA)
  # Lines between clusters, while they leave the cells visible: past about
  # one line per 12 points of the image's width they would hide it.
  boundaries <- which(diff(membership) != 0) + 0.5
  if (length(boundaries) && length(boundaries) <= 72 * par("pin")[1] / 12) {
    width <- min(1, 72 * par("pin")[1] / P / 4)
    segments(x0 = boundaries, y0 = 0.5, y1 = P + 0.5, col = "grey30", lwd = width)
    segments(x0 = 0.5, x1 = P + 0.5, y0 = P + 1 - boundaries, col = "grey30", lwd = width)
  }
  rect(0.5, 0.5, P + 0.5, P + 0.5, border = "black")
  if (labels) {
    axis(1, at = seq_len(P), labels = rownames(Theta), las = 2, cex.axis = size, tick = FALSE,
         line = -0.5)
    axis(2, at = P:1, labels = rownames(Theta), las = 2, cex.axis = size, tick = FALSE,
         line = -0.5)
  }
  colour_bar(colours, limit, P)
  Theta
}

# Makes the plot region of the current plot (after plot.new(), which moves to
# the next figure of a layout) the largest square inside the margins, at
# their top and centred across, so that the cells of a heatmap are square
# and its title sits where the titles of plots beside it do. The caller
# restores par("plt") (it is reset with par("mar")).
top_square <- function() {
  figure <- par("fin")
  margins <- par("mai")
  width <- figure[1] - margins[2] - margins[4]
  height <- figure[2] - margins[1] - margins[3]
  side <- max(min(width, height), 0.1)
  left <- margins[2] + (width - side) / 2
  top <- figure[2] - margins[3]
  par(plt = c(left / figure[1], (left + side) / figure[1], (top - side) / figure[2],
              top / figure[2]))
}

clusters_text <- function(K) if (K == 1) "1 cluster" else sprintf("%d clusters", K)

diagonal_colour <- "grey70"

# A vertical colour bar right of the square [0.5, P + 0.5]^2 drawn by image(),
# in the right margin, with the values of its colours and a note on the
# diagonal.
colour_bar <- function(colours, limit, P) {
  left <- P + 0.5 + 0.05 * P
  right <- left + 0.05 * P
  bottom <- 0.5 + 0.15 * P
  top <- P + 0.5 - 0.15 * P
  n <- length(colours)
  y <- bottom + (0:n) / n * (top - bottom)
  rect(left, y[-(n + 1)], right, y[-1], col = colours, border = NA, xpd = NA)
  rect(left, bottom, right, top, border = "grey30", xpd = NA)
  ticks <- pretty(c(-limit, limit), n = 4)
  ticks <- ticks[abs(ticks) <= limit * (1 + 1e-9)]
  at <- bottom + (ticks + limit) / (2 * limit) * (top - bottom)
  segments(right, at, right + 0.015 * P, at, xpd = NA)
  text(right + 0.025 * P, at, format(ticks), adj = c(0, 0.5), cex = 0.75, xpd = NA)
  text((left + right) / 2, top + 0.04 * P, expression(Theta[ij]), adj = c(0.5, 0), cex = 0.85,
       xpd = NA)
  size <- 0.03 * P
  rect(left, bottom - 0.04 * P - size, left + size, bottom - 0.04 * P, col = diagonal_colour,
       border = NA, xpd = NA)
  text(left + 1.3 * size, bottom - 0.04 * P - size / 2, "diagonal", adj = c(0, 0.5), cex = 0.65,
       col = "grey30", xpd = NA)
}
