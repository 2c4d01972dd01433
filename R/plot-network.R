# The network of one solution: variables as nodes on a circle, grouped by
# cluster, joined by their non-zero partial correlations.

# Partial correlations of a precision matrix, -Theta[i, j] / sqrt(Theta[i, i]
# Theta[j, j]), with 0 on the diagonal. They do not depend on the units of
# the variables.
partial_correlations <- function(Theta) {
  d <- sqrt(diag(Theta))
  rho <- -Theta / outer(d, d)
  diag(rho) <- 0
  rho
}

plot_network <- function(x, j, labels, threshold = NULL, max_edges = NULL, main = NULL, ...) {
  lasso <- x$settings$lasso > 0
  if (is.null(threshold)) threshold <- if (lasso) 0 else 0.1
  check_number(threshold, "threshold", lower = 0, upper = 1)
  variables <- rownames(x$clusters)
  P <- length(variables)
  if (is.null(max_edges)) max_edges <- default_max_edges(P)
  if (!identical(max_edges, Inf)) check_number(max_edges, "max_edges", lower = 0, whole = TRUE)
  if (is.null(labels)) labels <- P <= 60
  membership <- clusters(x, index = j)
  rho <- partial_correlations(coef(x, index = j))
  largest <- max(abs(rho))
  pairs <- which(upper.tri(rho), arr.ind = TRUE)
  values <- rho[pairs]
  # An exact 0 (the lasso's zeros) is never an edge, whatever the threshold.
  kept <- values != 0 & abs(values) >= threshold * largest
  # Past `max_edges`, the strongest; edges of equal strength (those between
  # two clusters) are kept or left out together.
  if (sum(kept) > max_edges) {
    cutoff <- if (max_edges == 0) Inf else sort(abs(values[kept]), decreasing = TRUE)[max_edges]
    kept <- kept & abs(values) >= cutoff
  }
  edges <- data.frame(from = variables[pairs[kept, 1]], to = variables[pairs[kept, 2]],
                      partial_correlation = values[kept], stringsAsFactors = FALSE)
  edges <- edges[order(-abs(edges$partial_correlation)), ]
  rownames(edges) <- NULL

  layout <- circle_layout(membership[path_order(x, j)])[variables, , drop = FALSE]
  if (is.null(main)) {
    main <- sprintf("Partial correlations, %s (lambda = %s)", clusters_text(x$n_clusters[j]),
                    format(signif(x$lambda[j], 3)))
  }
  size <- min(0.8, 18 / P)
  old <- par(mar = c(2.5, 1, 3, 1))
  on.exit(par(old))
  plot.new()
  # Room around the unit circle for the labels, which stand out from it: a
  # label that takes the fraction w of the plot's width takes 2 w reach in
  # user coordinates. Longer labels than 0.3 of the width run into the margin.
  reach <- 1.12
  if (labels) {
    label_width <- max(strwidth(variables, "inches", cex = size)) / min(par("pin"))
    reach <- reach / (1 - 2 * min(label_width, 0.3))
  }
  plot.window(c(-reach, reach), c(-reach, reach), asp = 1)
  title(main = main, ...)

  colours <- cluster_colours(membership)
  hubs <- draw_edges(layout, membership, edges, largest, colours)
  node_size <- max(0.9, min(2.4, 40 / P))
  shared <- tabulate(membership) > 1
  points(hubs[shared, 1], hubs[shared, 2], pch = 21,
         bg = colours[match(which(shared), membership)], col = "grey20",
         cex = 0.6 * node_size, lwd = 0.8)
  points(layout[, 1], layout[, 2], pch = 21, bg = colours, col = "grey20", cex = node_size,
         lwd = 0.8)
  if (labels) {
    angle <- atan2(layout[, 2], layout[, 1]) * 180 / pi
    flip <- abs(angle) > 90
    # Outside the node: a circle of pch 21 has the radius 0.375 cex times
    # the character height.
    inches_per_unit <- par("pin")[1] / diff(par("usr")[1:2])
    radius <- 0.375 * node_size * par("cin")[2] / inches_per_unit
    position <- layout * (1 + radius + 0.02)
    for (i in seq_len(P)) {
      text(position[i, 1], position[i, 2], variables[i], srt = if (flip[i]) angle[i] + 180
           else angle[i], adj = c(if (flip[i]) 1 else 0, 0.5), cex = size, xpd = NA)
    }
  }
  network_legend(edges, largest, threshold, lasso, P, sum(values != 0 &
                                                          abs(values) >= threshold * largest))
  list(layout = layout, edges = edges, clusters = membership)
}

# The most edges a network draws by default: beyond about two per variable
# the strands hide each other and the clusters.
default_max_edges <- function(P) max(100, 2 * P)

# Nodes on the unit circle in the order given, clockwise from the top, with a
# gap between clusters so that the clusters stand apart.
circle_layout <- function(membership) {
  P <- length(membership)
  boundary <- c(FALSE, membership[-1] != membership[-P])
  gaps <- if (any(boundary)) min(1, max(0.5, 0.3 * P / sum(boundary))) else 0
  step <- 1 + gaps * boundary
  position <- cumsum(step) - step[1]
  closing <- if (membership[1] != membership[P]) gaps else 0
  angle <- pi / 2 - 2 * pi * position / (position[P] + 1 + closing)
  layout <- cbind(x = cos(angle), y = sin(angle))
  rownames(layout) <- names(membership)
  layout
}

# Variables alone in their cluster in grey, each cluster of several variables
# in a colour of its own.
cluster_colours <- function(membership) {
  sizes <- tabulate(membership)
  shared <- which(sizes > 1)
  palette <- rep("grey85", length(sizes))
  if (length(shared)) palette[shared] <- hcl.colors(length(shared), "Dark 3")
  palette[membership]
}

# The variables of a cluster share their partial correlations, so the edges
# between two clusters all have one value: they are drawn as one strand
# between the clusters' hubs, points inside the circle joined to the
# cluster's nodes by spokes in the cluster's colour (a variable alone in its
# cluster is its own hub). The edges within a cluster, which also share one
# value, are drawn as an arc along the circle through the cluster's nodes.
# Strands curve towards the centre; the weakest are drawn first, so that the
# strongest lie on top. `edges` is ordered from the strongest. Returns the
# hubs, one row per cluster.
draw_edges <- function(layout, membership, edges, largest, colours) {
  sizes <- tabulate(membership)
  hubs <- rowsum(layout, membership, reorder = TRUE) / sizes
  hubs[sizes > 1, ] <- 0.75 * hubs[sizes > 1, , drop = FALSE]
  hubs[sizes == 1, ] <- layout[match(which(sizes == 1), membership), , drop = FALSE]

  cluster_from <- membership[edges$from]
  cluster_to <- membership[edges$to]
  # One strand or arc for each pair of clusters: its edges all have the same
  # value. The weakest first.
  cluster_pair <- cbind(pmin(cluster_from, cluster_to), pmax(cluster_from, cluster_to))
  drawn <- edges[!duplicated(cluster_pair), , drop = FALSE]
  drawn <- drawn[rev(seq_len(nrow(drawn))), , drop = FALSE]
  from <- membership[drawn$from]
  to <- membership[drawn$to]
  positive <- drawn$partial_correlation > 0
  colour <- ifelse(positive, edge_colours[["positive"]], edge_colours[["negative"]])
  if (length(colour)) colour <- grDevices::adjustcolor(colour, alpha.f = 0.8)
  width <- edge_width(abs(drawn$partial_correlation) / largest)
  type <- ifelse(positive, 1, 2)

  for (k in which(sizes > 1)) {
    members <- which(membership == k)
    segments(hubs[k, 1], hubs[k, 2], layout[members, 1], layout[members, 2],
             col = grDevices::adjustcolor(colours[members], alpha.f = 0.7), lwd = 1.2)
  }
  t <- seq(0, 1, length.out = 40)
  angle <- atan2(layout[, 2], layout[, 1])
  for (e in seq_len(nrow(drawn))) {
    if (from[e] == to[e]) {
      # The nodes of a cluster lie on one stretch of the circle, clockwise
      # from the top with angles falling from pi / 2 to -3 pi / 2; angles
      # above pi / 2 belong at the end of that range.
      members <- angle[membership == from[e]]
      members <- ifelse(members > pi / 2, members - 2 * pi, members)
      along <- seq(min(members), max(members), length.out = 60)
      lines(cos(along), sin(along), col = colour[e], lwd = width[e], lty = type[e], lend = 1)
      next
    }
    # A quadratic Bezier curve whose control point is the midpoint of the
    # chord pulled towards the centre.
    start <- hubs[from[e], ]
    end <- hubs[to[e], ]
    control <- 0.5 * (start + end) / 2
    lines((1 - t)^2 * start[1] + 2 * (1 - t) * t * control[1] + t^2 * end[1],
          (1 - t)^2 * start[2] + 2 * (1 - t) * t * control[2] + t^2 * end[2],
          col = colour[e], lwd = width[e], lty = type[e], lend = 1)
  }
  hubs
}

edge_colours <- c(positive = "#2166AC", negative = "#B2182B")

edge_width <- function(strength) 0.6 + 4.4 * strength

network_legend <- function(edges, largest, threshold, lasso, P, passing) {
  legend("bottomleft", legend = c("positive", "negative"), title = "partial correlation",
         col = edge_colours, lty = c(1, 2), lwd = 2, bty = "n", cex = 0.7, seg.len = 2.5,
         xpd = NA)
  if (nrow(edges)) {
    reference <- signif(largest * c(1, 0.5), 2)
    legend("bottomright", legend = format(reference), title = "absolute value",
           col = "grey30", lwd = edge_width(reference / largest), bty = "n", cex = 0.7,
           seg.len = 2.5, xpd = NA)
  }
  rule <- if (threshold > 0) {
    sprintf("edges: |partial correlation| at least %s of the largest (%s)",
            format(threshold), format(signif(threshold * largest, 2)))
  } else if (lasso) {
    "edges: the non-zero entries of the lasso estimate"
  } else {
    "edges: every non-zero partial correlation"
  }
  if (nrow(edges) < passing) {
    rule <- sprintf("%s, the strongest %d of them", rule, nrow(edges))
  }
  mtext(sprintf("%s; %d of %d pairs", rule, nrow(edges), P * (P - 1) / 2), side = 1,
        line = 1, cex = 0.7, col = "grey30")
}
