# Plots of a fitted path: the path, the heatmap and the network of a solution.

blocks <- three_blocks(n = 1000, seed = 2)
fit <- pelivar(blocks$x)
sparse <- pelivar(blocks$x, lasso = 0.05)

# Draws plot(...) into a PNG file; returns what the plot returned and whether
# it returned it visibly.
draw_png <- function(...) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 700, height = 700)
  drawn <- tryCatch(withVisible(plot(...)), finally = grDevices::dev.off())
  expect_gt(file.size(file), 1000)
  drawn
}

# Do the labels form one run each, in the order given?
runs_only <- function(labels) !anyDuplicated(rle(as.vector(labels))$values)

# Partial correlations of a precision matrix, through the correlation matrix.
partial_of <- function(Theta) {
  rho <- -stats::cov2cor(Theta)
  diag(rho) <- 0
  rho
}

test_that("the path draws to a file and returns the table of the path", {
  skip_if_not(capabilities("png"))
  for (labels in list(NULL, TRUE, FALSE)) {
    drawn <- draw_png(fit, labels = labels)
    expect_false(drawn$visible)
    expect_identical(drawn$value, summary(fit)$path)
  }
})

test_that("the heatmap draws to a file with clusters that merge later side by side", {
  skip_if_not(capabilities("png"))
  for (case in list(list(fit, 3), list(fit, 15), list(sparse, 3))) {
    object <- case[[1]]
    j <- match(case[[2]], object$n_clusters)
    drawn <- draw_png(object, type = "heatmap", n_clusters = case[[2]])
    expect_false(drawn$visible)
    heat <- drawn$value
    drawn_order <- rownames(heat)
    expect_setequal(drawn_order, colnames(blocks$x))
    expect_identical(heat, coef(object, index = j)[drawn_order, drawn_order])
    # every later, coarser solution has its clusters in runs too
    for (later in j:length(object$lambda)) {
      expect_true(runs_only(object$clusters[drawn_order, later]))
    }
  }
})

test_that("the network draws to a file with the non-zero partial correlations as edges", {
  skip_if_not(capabilities("png"))
  P <- ncol(blocks$x)
  cases <- list(
    list(name = "default threshold", object = fit, n_clusters = 3, threshold = NULL),
    list(name = "every pair", object = fit, n_clusters = 3, threshold = 0, max_edges = Inf),
    list(name = "the strongest", object = fit, n_clusters = 15, threshold = 0, max_edges = 20),
    list(name = "the strongest clusters", object = fit, n_clusters = 3, threshold = 0,
         max_edges = 20),
    list(name = "largest only", object = fit, n_clusters = 15, threshold = 1),
    list(name = "unpenalised", object = fit, n_clusters = 15, threshold = 0.2),
    list(name = "lasso zeros", object = sparse, n_clusters = 3, threshold = NULL),
    list(name = "lasso, threshold", object = sparse, n_clusters = 15, threshold = 0.5),
    list(name = "lasso, no edges", object = sparse, n_clusters = 1, threshold = NULL))
  for (case in cases) {
    j <- match(case$n_clusters, case$object$n_clusters)
    drawn <- draw_png(case$object, type = "network", n_clusters = case$n_clusters,
                      threshold = case$threshold, max_edges = case$max_edges)
    expect_false(drawn$visible)
    network <- drawn$value
    Theta <- coef(case$object, index = j)
    rho <- partial_of(Theta)
    threshold <- case$threshold
    if (is.null(threshold)) threshold <- if (case$object$settings$lasso > 0) 0 else 0.1
    # (cov2cor rounds the two triangles differently: the largest value is
    # taken over the pairs compared)
    largest <- max(abs(rho[upper.tri(rho)]))
    passing <- upper.tri(rho) & Theta != 0 & abs(rho) >= threshold * largest
    # past the most edges drawn, the strongest (edges of equal strength together)
    most <- if (is.null(case$max_edges)) max(100, 2 * P) else case$max_edges
    if (sum(passing) > most) {
      passing <- passing & abs(rho) >= sort(abs(rho[passing]), decreasing = TRUE)[most]
    }
    expected <- which(passing, arr.ind = TRUE)
    edges <- network$edges
    expect_setequal(paste(edges$from, edges$to),
                    paste(rownames(rho)[expected[, 1]], colnames(rho)[expected[, 2]]))
    expect_equal(edges$partial_correlation, rho[cbind(edges$from, edges$to)],
                 tolerance = 1e-12, info = case$name)
    expect_false(is.unsorted(-abs(edges$partial_correlation)))
    expect_identical(network$clusters, clusters(case$object, index = j))
    # nodes on the unit circle, each cluster on one stretch of it, clockwise from the top
    layout <- network$layout
    expect_identical(rownames(layout), colnames(blocks$x))
    expect_equal(unname(rowSums(layout^2)), rep(1, P), tolerance = 1e-12)
    clockwise <- order((pi / 2 - atan2(layout[, 2], layout[, 1])) %% (2 * pi))
    expect_true(runs_only(network$clusters[clockwise]), info = case$name)
  }
  # the lasso's exact zeros are what hides pairs in its network
  at_three <- draw_png(sparse, type = "network", n_clusters = 3)$value
  expect_lt(nrow(at_three$edges), P * (P - 1) / 2)
  expect_identical(nrow(draw_png(fit, type = "network", n_clusters = 3, threshold = 0,
                                max_edges = Inf)$value$edges),
                   as.integer(P * (P - 1) / 2))
})

test_that("the path names the groups that merge at each step", {
  # Five variables: a and b merge; then c joins them while d and e merge; then
  # the last four groups of a finer start merge at once.
  path <- list(clusters = matrix(c(1, 2, 3, 4, 5,
                                   1, 1, 3, 4, 5,
                                   1, 1, 1, 4, 4,
                                   1, 1, 1, 1, 1), 5,
                                 dimnames = list(c("a", "b", "c", "d", "e"), NULL)))
  expect_identical(pelivar:::merge_label(path, 2), "a + b")
  expect_identical(pelivar:::merge_label(path, 3), "a (2) + c; d + e")
  expect_identical(pelivar:::merge_label(path, 4), "a (3) + d (2)")
  path$clusters[, 2] <- 1:5
  path$clusters[, 3] <- 1:5
  expect_identical(pelivar:::merge_label(path, 4), "a + b + 3 others")
})

test_that("every plot draws at every number of clusters, 1 and P included", {
  skip_if_not(capabilities("png"))
  # A chain of 12 variables whose path ends at one cluster, and fits that
  # stop at every variable its own cluster, or start and end at one.
  set.seed(1)
  Theta <- diag(12)
  Theta[cbind(1:11, 2:12)] <- Theta[cbind(2:12, 1:11)] <- 0.4
  chain <- scale(matrix(rnorm(600 * 12), 600) %*% chol(solve(Theta)))
  colnames(chain) <- paste0("v", 1:12)
  fits <- list(chain = pelivar(chain), lasso = pelivar(chain, lasso = 0.2),
               unpenalised = pelivar(chain, lambda = 0),
               fused = pelivar(chain, lambda = 100))
  for (name in names(fits)) {
    object <- fits[[name]]
    for (K in unique(object$n_clusters)) {
      for (type in c("heatmap", "network", "dendrogram")) {
        drawn <- draw_png(object, type = type, n_clusters = K)
        expect_false(drawn$visible, info = sprintf("%s, %s, %d clusters", name, type, K))
      }
    }
    draw_png(object)
  }
  expect_true(all(c(1L, 12L) %in% fits$chain$n_clusters))
  # a cross-validation whose choices are 1 and 12 clusters
  set.seed(2)
  cv <- cv_pelivar(chain, nfolds = 3)
  for (choice in list(c(1L, 1L), c(12L, 1L), c(12L, 12L))) {
    cv$n_clusters_min <- choice[1]
    cv$n_clusters_1se <- choice[2]
    drawn <- draw_png(cv)
    expect_identical(drawn$value, cv$table)
    for (type in c("heatmap", "network", "dendrogram")) {
      draw_png(cv$fit, type = type, n_clusters = cv$n_clusters_min)
    }
  }
})

test_that("plot arguments that cannot be used are errors naming them", {
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(fit, type = "network", threshold = 2),
               "`threshold` must be a number from 0 to 1", fixed = TRUE)
  expect_error(plot(fit, type = "network", threshold = NA),
               "`threshold` must be a number from 0 to 1", fixed = TRUE)
  expect_error(plot(fit, type = "network", max_edges = -1),
               "`max_edges` must be a whole number at least 0", fixed = TRUE)
  expect_error(plot(fit, type = "heatmap", labels = "yes"), "`labels` must be TRUE or FALSE",
               fixed = TRUE)
  expect_error(plot(fit, type = "network", n_clusters = 3, index = 2),
               "give either `index` or `n_clusters`, not both", fixed = TRUE)
  expect_error(plot(fit, type = "bars"), "should be one of")
})
