# cv_pelivar(): folds, held-out scores, the choice of the number of clusters,
# and the same result under every future plan.

# Three blocks of variables, equicorrelated within (0.3, 0.6, 0.8), 0.1
# between.
blocks_of <- function(n, sizes = c(3, 3, 4), rho = c(0.3, 0.6, 0.8), seed = 1) {
  u <- rep(seq_along(sizes), sizes)
  Sigma <- matrix(0.1, length(u), length(u))
  for (k in seq_along(sizes)) Sigma[u == k, u == k] <- rho[k]
  diag(Sigma) <- 1
  set.seed(seed)
  x <- matrix(rnorm(n * length(u)), n) %*% chol(Sigma)
  colnames(x) <- paste0("v", seq_along(u))
  list(x = x, u = u)
}

blocks <- blocks_of(240)
set.seed(7)
cv <- cv_pelivar(blocks$x, nfolds = 4)

test_that("cross-validation chooses about as many clusters as there are blocks", {
  expect_s3_class(cv, "cv_pelivar")
  expect_lte(abs(cv$n_clusters_min - 3), 1)
  expect_lte(abs(cv$n_clusters_1se - 3), 1)
  expect_lte(cv$n_clusters_1se, cv$n_clusters_min)
  # the choices are clusters of the fit of the whole data
  expect_identical(cv$table$clusters, unique(cv$fit$n_clusters))
  expect_identical(cv$fit$clusters, pelivar(blocks$x)$clusters)
  expect_identical(cv$fit$call, quote(pelivar(x = blocks$x)))
  expect_identical(clusters(cv, n_clusters = "min"),
                   clusters(cv$fit, n_clusters = cv$n_clusters_min))
  expect_equal(coef(cv), refit(cv$fit, n_clusters = cv$n_clusters_1se))
  expect_identical(clusters(cv, n_clusters = 2), clusters(cv$fit, n_clusters = 2))
})

test_that("a fold's loss is the held-out likelihood under the training fit's scale", {
  # Fold 2 by hand: the held-out rows standardised by the training means and
  # standard deviations (cov's), the loss the mean over held-out rows of
  # z' Theta z, less log det Theta; every count matched to the fold's first
  # solution with at most that many clusters.
  train <- blocks$x[cv$foldid != 2, ]
  test <- blocks$x[cv$foldid == 2, ]
  fold_fit <- pelivar(train)
  z <- sweep(sweep(test, 2, colMeans(train)), 2, apply(train, 2, sd), "/")
  for (score in c("refit", "penalized")) {
    scored <- if (score == "refit") cv else {
      set.seed(7)
      cv_pelivar(blocks$x, nfolds = 4, score = "penalized")
    }
    expect_identical(scored$foldid, cv$foldid)
    for (row in seq_len(nrow(cv$table))) {
      j <- which(fold_fit$n_clusters <= cv$table$clusters[row])[1]
      Theta <- if (score == "refit") refit(fold_fit, index = j) else coef(fold_fit, index = j)
      expected <- mean(apply(z, 1, function(r) sum(r * (Theta %*% r)))) -
        as.numeric(determinant(Theta)$modulus)
      expect_equal(scored$fold_loss[row, 2], expected, tolerance = 1e-10,
                   info = sprintf("%s, %d clusters", score, cv$table$clusters[row]))
    }
  }
  # the mean and standard error of the folds, weighted by their sizes
  w <- tabulate(cv$foldid) / length(cv$foldid)
  mean_loss <- as.numeric(cv$fold_loss %*% w)
  expect_equal(cv$table$loss, mean_loss)
  expect_equal(cv$table$se, sqrt(as.numeric((cv$fold_loss - mean_loss)^2 %*% w) / 3))
})

test_that("the one-standard-error rule takes the fewest clusters within one se of the least", {
  cases <- list(
    list(loss = c(9, 8, 7, 7.5, 10), se = c(1, 1, 0.6, 1, 1), choice = c(min = 3L, "1se" = 2L)),
    list(loss = c(9, 8, 7, 7.5, 10), se = c(1, 1, 0.2, 1, 1), choice = c(min = 3L, "1se" = 3L)),
    # ties go to fewer clusters; a count that some fold could not score is left out
    list(loss = c(6, 5, NA, 5, 5.5), se = c(0, 0, 0, 0, 0), choice = c(min = 2L, "1se" = 2L)))
  for (case in cases) {
    table <- data.frame(clusters = 5:1, loss = case$loss, se = case$se)
    expect_identical(.cv_choice(table), case$choice)
  }
})

test_that("foldid chooses the folds; wrong arguments are errors naming them", {
  foldid <- rep(1:3, length.out = nrow(blocks$x))
  given <- cv_pelivar(blocks$x, foldid = foldid, nfolds = 10, lambda = c(0, 0.1, 0.5, 2))
  expect_identical(given$foldid, foldid)
  expect_identical(ncol(given$fold_loss), 3L)
  expect_identical(given$fit$lambda, c(0, 0.1, 0.5, 2))
  x <- blocks$x
  cases <- list(
    list(quote(cv_pelivar(list(cov = cov(x), n.obs = 50))),
         "`x` is a list (a covariance matrix); cross-validation needs the observations"),
    list(quote(cv_pelivar(cov(x))),
         "`x` looks like a covariance or correlation matrix (square, symmetric, positive diagonal)"),
    list(quote(cv_pelivar(unname(cor(x)))), "`x` looks like a covariance or correlation matrix"),
    list(quote(cv_pelivar(as.data.frame(cov(x)))), "`x` looks like a covariance or correlation matrix"),
    list(quote(cv_pelivar(x, covariance = TRUE)), "`covariance` is for a covariance input"),
    list(quote(cv_pelivar(x, progress = TRUE)), "`progress` is not used by cv_pelivar()"),
    list(quote(cv_pelivar(x, lamda = 1)), "`lamda` is not an argument of pelivar()"),
    list(quote(cv_pelivar(x, 0.5)), "the arguments of pelivar() in `...` must be named"),
    list(quote(cv_pelivar(x, nfolds = 1)), "`nfolds` must be a whole number from 2 to 240"),
    list(quote(cv_pelivar(x, foldid = foldid[-1])),
         "`foldid` must hold the fold of each of the 240 observations"),
    list(quote(cv_pelivar(x, foldid = foldid * 2)),
         "`foldid` must use every fold from 1 to its largest, and at least 2; it has no observation in fold 1, 3, 5"),
    list(quote(cv_pelivar(x, foldid = rep(1, 240))),
         "`foldid` must use every fold from 1 to its largest, and at least 2; it has one fold"),
    list(quote(coef(cv, n_clusters = "best")),
         "`n_clusters` must be \"min\", \"1se\" or a number of clusters"))
  for (case in cases) {
    condition <- suppressWarnings(condition_of(eval(case[[1]])))
    expect_true(startsWith(conditionMessage(condition), case[[2]]), info = deparse(case[[1]]))
  }
})

test_that("warnings of the fits come with the fit they came from; progress is reported", {
  small <- blocks_of(60, seed = 2)$x
  # progressr signals nothing outside interactive sessions unless enabled
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  warnings <- character(0)
  withCallingHandlers(
    cv_pelivar(small, foldid = rep(1:2, 30), max_iter = 1),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount)
  expect_true(any(startsWith(warnings, "in the fit of the whole data: the fit did not converge")))
  expect_true(any(startsWith(warnings, "in fold 2: ")))
  # one step per fit, the last parts of a fold's over the scoring of its solutions
  expect_equal(steps, 3)
})

test_that("names made unique and arguments ignored are said once, not by every fit", {
  x <- blocks$x
  colnames(x)[c(2, 5)] <- c("dup", "dup")
  warnings <- character(0)
  set.seed(7)
  renamed <- withCallingHandlers(
    cv_pelivar(x, nfolds = 3, lambda = c(0, 0.5), lasso_eps = 0.01),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warnings, c(
    "the variables' names are not unique; renamed with make.unique(): column 5 (\"dup\") is now \"dup.1\"",
    "`lasso_eps` is used only with the lasso (`lasso` > 0); ignored"))
  expect_identical(rownames(renamed$fit$clusters)[c(2, 5)], c("dup", "dup.1"))
})

test_that("counts that a fold cannot score are named in a warning", {
  # Folds 2 and 3 end their paths at 4 and 3 clusters; the whole data's path
  # goes on to 1.
  fold_loss <- matrix(c(1, 2, 3, 4, 5,
                        1, 2, NA, NA, NA,
                        1, 2, 3, NA, NA), 5, dimnames = list(5:1, paste0("fold", 1:3)))
  expect_warning(.warn_unscored(fold_loss, c(1L, 4L, 3L)),
                 paste("no held-out loss for 3-1 clusters (left out of the choice): the path of",
                       "folds 2, 3 ends at 4, 3 clusters, with no solution that fine"), fixed = TRUE)
  expect_silent(.warn_unscored(fold_loss[1:2, ], c(1L, 4L, 3L)))
})

test_that("print and plot show the curve and both choices", {
  printed <- capture.output(print(cv))
  expect_match(printed[1], "Cross-validation of a pelivar path: 10 variables, 240 observations, 4 folds")
  expect_match(printed[2], "the refitted estimates")
  expect_match(paste(printed, collapse = "\n"), sprintf("min +%d ", cv$n_clusters_min))
  expect_match(paste(printed, collapse = "\n"), sprintf("1se +%d ", cv$n_clusters_1se))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(cv), cv$table)
})

test_that("the result is the same whatever the future plan", {
  skip_if_not_installed("future")
  small <- blocks_of(100, sizes = c(3, 5), rho = c(0.4, 0.7), seed = 3)$x
  set.seed(11)
  sequential <- cv_pelivar(small, nfolds = 3)
  old_plan <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old_plan))
  set.seed(11)
  parallel <- cv_pelivar(small, nfolds = 3)
  expect_identical(parallel$foldid, sequential$foldid)
  expect_identical(parallel[c("n_clusters_min", "n_clusters_1se")],
                   sequential[c("n_clusters_min", "n_clusters_1se")])
  # Under valgrind this process runs on valgrind's emulated processor, whose
  # floating point differs from the workers' real one in the last bits, and
  # the fits' stopping tests carry that to about 1e-9. Elsewhere both run the
  # same code on the same processor.
  if (grepl("vgpreload", Sys.getenv("LD_PRELOAD"))) {
    expect_equal(parallel, sequential, tolerance = 1e-6)
  } else {
    expect_identical(parallel, sequential)
  }
})

test_that("an interrupt stops the workers of a multisession plan", {
  skip_if_not_installed("processx")
  skip_if_not_installed("future")
  child <- start_child("long_cv.R")
  workers <- integer(0)
  alive <- function() {
    vapply(workers, function(pid) isTRUE(tools::pskill(pid, 0L)), NA)
  }
  on.exit({
    child$kill()
    # (workers that outlived the test: its own child's)
    for (pid in workers[alive()]) tools::pskill(pid, tools::SIGKILL)
  })
  output <- read_until(child, "started")
  expect_match(output, "started")
  workers <- as.integer(strsplit(sub(".*workers ([0-9 ]+) \n.*", "\\1", output), " ")[[1]])
  expect_length(workers, 2)
  # both workers well inside their fits, which take minutes
  Sys.sleep(3)
  expect_true(all(alive()))
  child$interrupt()
  output <- read_until(child, "interrupted", output, seconds = 30)
  expect_match(output, "interrupted", info = child$read_error())
  for (attempt in 1:100) {
    if (!any(alive())) break
    Sys.sleep(0.1)
  }
  expect_false(any(alive()))
})
