# as.hclust(): the path as a merge tree that stats' tools accept.

# Fits whose paths end in one cluster, start above lambda = 0 with clusters
# already merged, end early at user-given penalties, or end at the pieces of
# the weight graph.
pieces <- matrix(0, 24, 24)
pieces[1:12, 1:12] <- 1
pieces[13:24, 13:24] <- 1
diag(pieces) <- 0
fits <- list(
  "Harman74.cor" = pelivar(Harman74.cor),
  "mtcars from lambda = 0.05" = pelivar(mtcars, lambda = c(0.05, 0.3, 0.5)),
  "mtcars at lambda = 0 only" = pelivar(mtcars, lambda = 0),
  "weights in two pieces" = pelivar(Harman74.cor, weights = pieces)
)

# The cophenetic distance of a merge tree is the height at which two
# variables first share a cluster: on the path, the first lambda at which
# they do.
first_shared <- function(fit, joined_at) {
  P <- nrow(fit$clusters)
  D <- matrix(0, P, P)
  for (i in seq_len(P)) for (j in seq_len(P)) if (i != j) {
    together <- which(fit$clusters[i, ] == fit$clusters[j, ])
    D[i, j] <- if (length(together)) fit$lambda[together[1]] else joined_at
  }
  D
}

test_that("the tree's merges, heights and order are those of the path", {
  for (name in names(fits)) {
    fit <- fits[[name]]
    tree <- as.hclust(fit)
    P <- nrow(fit$clusters)
    N <- length(fit$lambda)
    expect_s3_class(tree, "hclust")
    expect_identical(tree$labels, rownames(fit$clusters), info = name)
    # merge: every leaf once, every earlier merge once, nothing else
    expect_identical(sort(as.integer(tree$merge)), c(-(P:1), seq_len(P - 2)), info = name)
    expect_false(is.unsorted(tree$height), info = name)
    expect_identical(sort(tree$order), seq_len(P), info = name)
    joined_at <- if (fit$lambda[N] > 0) 2 * fit$lambda[N] else 1
    expect_equal(unname(as.matrix(cophenetic(tree))), first_shared(fit, joined_at), info = name)
    expect_identical(sum(tree$joined), fit$n_clusters[N] - 1L, info = name)
    for (K in unique(fit$n_clusters)) {
      expect_true(same_partition(cutree(tree, k = K), clusters(fit, n_clusters = K)),
                  info = sprintf("%s, %d clusters", name, K))
    }
    # as.dendrogram draws the leaves in the tree's order and gives the tree back
    dendrogram <- as.dendrogram(tree)
    expect_identical(order.dendrogram(dendrogram), tree$order, info = name)
    expect_equal(cophenetic(as.hclust(dendrogram)), cophenetic(tree), info = name)
  }
})

test_that("plot(type = \"dendrogram\") draws the tree and boxes a chosen solution", {
  pdf(NULL)
  on.exit(dev.off())
  fit <- fits[["Harman74.cor"]]
  expect_equal(plot(fit, type = "dendrogram", n_clusters = 7), as.hclust(fit))
  expect_equal(plot(fits[["weights in two pieces"]], type = "dendrogram", labels = FALSE),
               as.hclust(fits[["weights in two pieces"]]))
  expect_error(plot(fit, type = "dendrogram", n_clusters = 0.5),
               "no solution on the path has 0.5 clusters")
})
