# Clusterpath weights between variables, and their form for the native fit:
# cluster weights in key/value form (every linked pair in both orders, 0-based)
# and lasso weights summed over clusters, exactly as a fusion combines them.

# Default weight graph on the rows of a symmetric matrix `M` (the correlation
# matrix, or the starting estimate of the precision matrix):
# each variable is linked to its `k` nearest variables by the scaled squared
# distance d between rows (mean 1 over all pairs, so `phi` needs no data
# scale), the links of a minimum spanning tree are added so that the graph is
# connected, and a link carries the weight exp(-phi * d). Returns a symmetric
# P x P matrix with a zero diagonal; a positive entry is a link.
.default_weights <- function(M, k, phi) {
  P <- ncol(M)
  d <- .scaled_squared_norms(M)
  linked <- matrix(FALSE, P, P)
  for (i in seq_len(P)) {
    closeness <- -d[, i]
    closeness[i] <- -Inf
    linked[.k_largest(closeness, k), i] <- TRUE
  }
  tree <- .find_mst(d) + 1L
  linked[tree] <- TRUE
  linked <- linked | t(linked)
  diag(linked) <- FALSE
  edges <- which(linked & upper.tri(linked), arr.ind = TRUE) - 1L
  if (.count_clusters(t(edges), P) != 1L) {
    stop("internal error: the default weight graph is not connected", call. = FALSE)
  }
  # A weight that underflows to 0 would read as "no link"; keep it positive.
  W <- ifelse(linked, pmax(exp(-phi * d), .Machine$double.xmin), 0)
  dimnames(W) <- dimnames(M)
  W
}

# A user's weight matrix, checked before it reaches the native code. Zero
# entries are pairs without a link; the diagonal is ignored. Rows and columns
# that carry names are matched to the variables by name, whatever their order;
# without names they are taken in the order of the variables.
.check_weights <- function(weights, P, variables, what = "weights") {
  if (is.data.frame(weights)) weights <- as.matrix(weights)
  if (!is.matrix(weights) || !is.numeric(weights)) {
    stop(sprintf("`%s` must be a numeric %d x %d matrix (one row and column per variable)",
                 what, P, P), call. = FALSE)
  }
  if (nrow(weights) != P || ncol(weights) != P) {
    stop(sprintf("`%s` is %d x %d; expected %d x %d (one row and column per variable)",
                 what, nrow(weights), ncol(weights), P, P), call. = FALSE)
  }
  weights <- .match_names(weights, variables, what)
  storage.mode(weights) <- "double"
  if (anyNA(weights) || any(!is.finite(weights))) {
    stop(sprintf("`%s` has missing or infinite entries", what), call. = FALSE)
  }
  if (any(weights < 0)) {
    stop(sprintf("`%s` has negative entries; weights must be 0 or positive", what), call. = FALSE)
  }
  weights <- .symmetrised(weights, max(abs(weights)), what, "times the largest weight",
                          "the weight of a pair must not depend on its order")
  dimnames(weights) <- list(variables, variables)
  weights
}

# Rows and columns put in the order of `variables` by their names, where they
# have names; every name must be one of the variables, each once.
.match_names <- function(weights, variables, what) {
  for (side in c("rows", "columns")) {
    names <- if (side == "rows") rownames(weights) else colnames(weights)
    if (is.null(names)) next
    unknown <- setdiff(names, variables)
    if (length(unknown) > 0) {
      stop(sprintf("the %s of `%s` are named %s, which %s not among the variables (%s)",
                   side, what, paste(utils::head(unknown, 5), collapse = ", "),
                   if (length(unknown) == 1) "is" else "are",
                   paste(utils::head(variables, 5), collapse = ", ")), call. = FALSE)
    }
    if (anyDuplicated(names) || length(setdiff(variables, names)) > 0) {
      stop(sprintf("the %s of `%s` must name every variable once; missing: %s", side, what,
                   paste(utils::head(setdiff(variables, names), 5), collapse = ", ")),
           call. = FALSE)
    }
    position <- match(variables, names)
    weights <- if (side == "rows") weights[position, , drop = FALSE]
               else weights[, position, drop = FALSE]
  }
  weights
}

# Sums of a P x P matrix over the variable pairs of every pair of clusters;
# `u` holds 1-based labels 1..K, each in use.
.cluster_sums <- function(M, u) {
  rowsum(t(rowsum(M, u, reorder = TRUE)), u, reorder = TRUE)
}

# Key/value form of the cluster weights for membership `u`: cluster pairs that
# have at least one linked variable pair, each in both orders, with the sum of
# the weights of those variable pairs (what fusions would have produced).
.cluster_weight_keys <- function(weights, u) {
  values <- .cluster_sums(weights, u)
  links <- .cluster_sums((weights != 0) * 1, u)
  diag(links) <- 0
  at <- which(links > 0, arr.ind = TRUE)
  list(keys = rbind(as.double(at[, 1] - 1L), as.double(at[, 2] - 1L)),
       values = as.double(values[at]))
}

# Number of clusters that the weight graph allows at most to merge into: its
# connected components.
.weight_components <- function(weights) {
  edges <- which(weights != 0 & upper.tri(weights), arr.ind = TRUE) - 1L
  .count_clusters(t(edges), ncol(weights))
}
