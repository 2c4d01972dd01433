# Study: how well pelivar recovers groups of variables, and how well it
# estimates the precision matrix, beside the tools users would pick instead,
# on the same data in one run. Not a test; run by hand with the package
# installed (tools/setup.sh bench installs psych, Hmisc, huge and glasso):
#   R_LIBS=.rlib Rscript bench/recovery.R [options]
#     --reps=N        replicates of the designs with P = 30 (default 5)
#     --reps-large=N  replicates of the designs with P = 60 (default 3)
#     --no-cv         leave out cross-validation
#     --cv-max-p=N    cross-validate data sets of at most N variables (30)
#     --only=REGEX    only the designs and data sets whose name matches
#     --seed=N        first seed of the simulations (default 1)
#     --quick         one replicate of the P = 30 designs and the real data,
#                     without cross-validation (about a minute)
# The default run takes about 8 minutes on one core of a shared machine:
# most of it the paths of the alternatives (the one by the inverse the
# slowest) and cross-validation.
#
# Every method is told the true number of groups K.
#   pelivar: the default path at K clusters (the nearest count above K when
#     the path skips K), the best solution anywhere on the path, the counts
#     chosen by BIC, extended BIC and the elbow of the log-likelihood of the
#     refitted solutions (information_criteria()), and by cv_pelivar() (5
#     folds, least loss and one-standard-error rule); the alternatives below
#     at K.
#   hclust on 1 - |cor| (complete and average linkage), Hmisc::varclus
#     (its default: complete linkage on squared Spearman correlations, or
#     squared correlations for a correlation matrix), psych::iclust,
#     psych::fa (each variable to the factor of its largest loading), each
#     cut at K.
# Groups are scored by the adjusted Rand index with the documented grouping.
# On simulated data the precision matrix of the standardised variables is
# known, and the estimates are scored by their relative Frobenius error and
# Kullback-Leibler loss: pelivar's refit at the counts chosen by BIC, EBIC
# and the elbow, at K, and at the true grouping (an oracle: the same model with the
# groups known); glasso chosen by EBIC (huge); the inverse of
# the sample correlation matrix.
suppressPackageStartupMessages(library(pelivar))
for (package in c("psych", "Hmisc", "huge")) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(sprintf("bench/recovery.R needs the package %s: bash tools/setup.sh bench", package))
  }
}

# Alternative settings of pelivar(), each fitted beside the default and
# scored at K; add an entry to compare another.
alternatives <- list(
  "distance=precision" = list(distance = "precision"),
  "phi=0" = list(phi = 0),
  "phi=5" = list(phi = 5),
  "k=1" = list(k = 1),
  "k=3" = list(k = 3),
  "k=5" = list(k = 5),
  "k=10" = list(k = 10)
)

usage <- "usage: Rscript bench/recovery.R [--reps=N] [--reps-large=N] [--no-cv] [--cv-max-p=N] [--only=REGEX] [--seed=N] [--quick]"
arguments <- commandArgs(trailingOnly = TRUE)
known <- "^--(reps|reps-large|cv-max-p|seed|only)=.+$|^--(no-cv|quick)$"
if (any(!grepl(known, arguments))) stop(usage, call. = FALSE)
option <- function(name, default) {
  given <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), arguments, value = TRUE))
  if (!length(given)) return(default)
  if (is.numeric(default)) {
    value <- suppressWarnings(as.integer(given[length(given)]))
    if (is.na(value) || value < 0) stop(sprintf("--%s needs a whole number", name), call. = FALSE)
    return(value)
  }
  given[length(given)]
}
quick <- "--quick" %in% arguments
reps <- option("reps", if (quick) 1L else 5L)
reps_large <- option("reps-large", if (quick) 0L else 3L)
cv_max_p <- if (quick || "--no-cv" %in% arguments) 0L else option("cv-max-p", 30L)
only <- option("only", "")
first_seed <- option("seed", 1L)

bench_dir <- normalizePath(dirname(sub("^--file=", "",
                                       grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "data.R"))

# psych's oblimin needs GPArotation; without it fa() warns and returns the
# unrotated loadings under the name "oblimin", and its "promax" stops
# (Kaiser normalisation). Its own "Promax" needs nothing else.
fa_rotation <- if (requireNamespace("GPArotation", quietly = TRUE)) "oblimin" else "Promax"

progress <- function(...) message(sprintf(...))
started <- Sys.time()

# Adjusted Rand index (Hubert and Arabie, 1985) of two partitions given as
# labels.
adjusted_rand <- function(a, b) {
  pairs <- function(counts) sum(counts * (counts - 1) / 2)
  table <- table(a, b)
  together <- pairs(table)
  in_a <- pairs(rowSums(table))
  in_b <- pairs(colSums(table))
  expected <- in_a * in_b / pairs(length(a))
  largest <- (in_a + in_b) / 2
  # Both partitions all singletons or both one group: equal or not.
  if (largest == expected) return(as.numeric(together == largest))
  (together - expected) / (largest - expected)
}

# Relative Frobenius error and Kullback-Leibler loss of an estimate of the
# precision matrix Theta of the covariance Sigma.
estimation_errors <- function(estimate, Theta, Sigma) {
  estimate <- unname(estimate)
  c(frobenius = norm(estimate - Theta, "F") / norm(Theta, "F"),
    kl = sum(estimate * Sigma) - as.numeric(determinant(estimate)$modulus) -
      as.numeric(determinant(Sigma)$modulus) - ncol(Sigma))
}

# Warnings and errors of every method, kept for the report at the end.
events <- list()
current <- NULL
note_event <- function(method, type, text) {
  events[[length(events) + 1L]] <<- data.frame(data = current$name, replicate = current$replicate,
                                               seed = current$seed, method = method, type = type,
                                               message = gsub("\\s+", " ", text))
}

# Seconds spent in each method, over the whole run.
method_seconds <- numeric(0)

# The value of `expr`, with its warnings noted and muffled; NA (and the error
# noted) when it fails.
attempt <- function(method, expr) {
  start <- proc.time()[["elapsed"]]
  on.exit({
    spent <- proc.time()[["elapsed"]] - start
    method_seconds[method] <<- spent + if (is.na(method_seconds[method])) 0 else method_seconds[method]
  })
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    note_event(method, "warning", conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    note_event(method, "error", conditionMessage(e))
    NA
  })
}

# The data sets: name, data or correlation matrix with its number of
# observations, the documented groups, and for simulations the truth.
simulated <- function(kind, P, n, replicate) {
  seed <- first_seed + 1000L * replicate + 10L * P + n %/% P
  set.seed(seed)
  model <- if (kind == "blocks") random_block_model(P, 5) else random_factor_model(P, 5)
  x <- draw_normal(n, model$Sigma)
  # The fits standardise, so the truth is that of the standardised
  # variables: the correlation matrix and its inverse.
  Sigma <- cov2cor(model$Sigma)
  list(name = sprintf("%s P=%d n=%d", kind, P, n), x = x, n = n, R = cor(x),
       membership = model$membership, Sigma = Sigma, Theta = solve(Sigma), seed = seed,
       replicate = replicate)
}

# A data set of psych, from the file that holds it (bfi.keys is in bfi's).
psych_data <- function(name, file = name) {
  where <- new.env()
  utils::data(list = file, package = "psych", envir = where)
  get(name, envir = where)
}

# Real data sets and where their groups are documented.
real_data_sets <- function() {
  sets <- list()
  add <- function(name, membership, x = NULL, R = NULL, n = NULL) {
    if (!is.null(x)) {
      R <- cor(x)
      n <- nrow(x)
    }
    membership <- as.integer(factor(membership, levels = unique(membership)))
    sets[[length(sets) + 1L]] <<- list(name = name, x = x, R = R, n = n, membership = membership,
                                       replicate = 1L, seed = NA)
  }
  # ?psych::bfi: the 25 items are organised by five factors, Agreeableness,
  # Conscientiousness, Extraversion, Neuroticism and Openness, named by the
  # items' first letter; psych::bfi.keys marks the reverse-keyed items with a
  # minus sign. Complete cases only; once as answered, once with the
  # reverse-keyed items reversed (7 - answer on the 1..6 scale).
  bfi <- psych_data("bfi")[, 1:25]
  bfi <- as.matrix(bfi[stats::complete.cases(bfi), ])
  traits <- substr(colnames(bfi), 1, 1)
  add("bfi raw", traits, x = bfi)
  keys <- psych_data("bfi.keys", file = "bfi")
  reversed <- sub("^-", "", grep("^-", unlist(keys), value = TRUE))
  keyed <- bfi
  keyed[, reversed] <- 7 - keyed[, reversed]
  add("bfi keyed", traits, x = keyed)
  # ?psych::Thurstone: nine tests (N = 213) grouped by Thurstone and
  # Thurstone (1941) into Verbal Comprehension (Sentences, Vocabulary,
  # Sent.Completion), Word Fluency (First.Letters, Four.Letter.Words,
  # Suffixes) and Reasoning (Letter.Series, Pedigrees, Letter.Group).
  add("Thurstone", rep(c("verbal", "fluency", "reasoning"), each = 3),
      R = psych_data("Thurstone"), n = 213)
  # ?psych::Holzinger: 14 tests (N = 355), "ordered to reflect 3 spatial
  # tests, 3 mental speed tests, 4 motor speed tests, and 4 verbal tests".
  add("Holzinger", rep(c("spatial", "mental speed", "motor speed", "verbal"), c(3, 3, 4, 4)),
      R = psych_data("Holzinger"), n = 355)
  # ?psych::Bechtoldt.1: 17 tests (N = 212); "the six proposed factors
  # reflect memory, verbal, words, space, number and reasoning with three
  # markers for all except the rote memory factor": First_Names and
  # Word_Number (memory), then three tests each in that order.
  add("Bechtoldt.1", rep(c("memory", "verbal", "words", "space", "number", "reasoning"),
                         c(2, 3, 3, 3, 3, 3)),
      R = psych_data("Bechtoldt.1"), n = 212)
  # ?psych::Reise: 16 health care survey items (N = 35,000 in the help
  # page); "the five factors from Reise et al. reflect Getting care quickly
  # (1-3), Doctor communicates well (4-7), Courteous and helpful staff (8,9),
  # Getting needed care (10-13), and Health plan customer service (14-16)".
  add("Reise", rep(1:5, c(3, 4, 2, 4, 3)), R = psych_data("Reise"), n = 35000)
  # ?datasets::Harman74.cor documents no groups, and no help page in R or
  # psych does. The 24 tests are those of Holzinger and Swineford (1939)
  # (Harman, 1976, Table 7.4), who chose them as markers of five abilities,
  # in the order of the matrix: spatial (4), verbal (5), perceptual speed
  # (4), memory (6), mathematical deduction (5). The one grouping here taken
  # from the literature rather than from a help page.
  add("Harman74.cor", rep(c("spatial", "verbal", "speed", "memory", "deduction"),
                          c(4, 5, 4, 6, 5)),
      R = Harman74.cor$cov, n = Harman74.cor$n.obs)
  sets
}

# The number of clusters on the path nearest K from above (K itself when the
# path has it).
count_at_or_above <- function(fit, K) min(fit$n_clusters[fit$n_clusters >= K])

# Scores of every method on one data set: ARIs, pelivar's choices, and
# estimation errors where the truth is known.
score_data_set <- function(data) {
  current <<- data
  K <- length(unique(data$membership))
  truth <- data$membership
  P <- length(truth)
  has_x <- !is.null(data$x)
  input <- if (has_x) data$x else list(cov = data$R, n.obs = data$n)
  ari <- c()
  choice <- c()
  errors <- list()
  scored <- function(estimate) {
    if (is.null(data$Theta) || anyNA(estimate)) return(c(frobenius = NA, kl = NA))
    estimation_errors(estimate, data$Theta, data$Sigma)
  }

  seconds <- system.time(fit <- attempt("pelivar", pelivar(input, progress = FALSE)))[["elapsed"]]
  choice["seconds"] <- seconds
  if (inherits(fit, "pelivar")) {
    at <- count_at_or_above(fit, K)
    choice["skipped"] <- at != K
    choice["at"] <- at
    ari["pelivar"] <- attempt("pelivar at K",
                              adjusted_rand(variable_clusters(fit, n_clusters = at), truth))
    ari["best"] <- attempt("best on path", max(apply(fit$clusters, 2, adjusted_rand, b = truth)))
    errors[["refit K"]] <- scored(attempt("refit K", refit(fit, n_clusters = at)))
    best <- attempt("information_criteria", attr(information_criteria(fit), "best"))
    for (criterion in c("BIC", "EBIC", "elbow")) {
      count <- if (anyNA(best)) NA else best[[criterion]]
      choice[criterion] <- count
      ari[criterion] <- if (is.na(count)) NA else attempt(criterion,
        adjusted_rand(variable_clusters(fit, n_clusters = count), truth))
      errors[[paste("refit", criterion)]] <- scored(
        if (is.na(count)) NA else attempt(paste("refit", criterion), refit(fit, n_clusters = count)))
    }
    errors[["oracle"]] <- scored(attempt("refit oracle", refit(fit, membership = truth)))
  } else {
    ari[c("pelivar", "best", "BIC", "EBIC", "elbow")] <- NA
    choice[c("skipped", "at", "BIC", "EBIC", "elbow")] <- NA
    for (name in c("refit K", "refit BIC", "refit EBIC", "refit elbow", "oracle")) {
      errors[[name]] <- scored(NA)
    }
  }

  if (has_x && P <= cv_max_p) {
    set.seed(if (is.na(data$seed)) 1L else data$seed)
    cv <- attempt("cv_pelivar", cv_pelivar(data$x, nfolds = 5))
    for (rule in c("min", "1se")) {
      count <- if (inherits(cv, "cv_pelivar")) cv[[paste0("n_clusters_", rule)]] else NA
      choice[paste("cv", rule)] <- count
      ari[paste("cv", rule)] <- if (is.na(count)) NA else attempt(paste("cv", rule),
        adjusted_rand(variable_clusters(cv$fit, n_clusters = count), truth))
    }
  }

  for (name in names(alternatives)) {
    alternative <- attempt(name, do.call(pelivar, c(list(input, progress = FALSE),
                                                     alternatives[[name]])))
    ari[name] <- if (inherits(alternative, "pelivar")) attempt(name, adjusted_rand(
      variable_clusters(alternative, n_clusters = count_at_or_above(alternative, K)), truth)) else NA
  }

  R <- data$R
  ari["hclust complete"] <- attempt("hclust complete", adjusted_rand(
    cutree(hclust(as.dist(1 - abs(R)), method = "complete"), K), truth))
  ari["hclust average"] <- attempt("hclust average", adjusted_rand(
    cutree(hclust(as.dist(1 - abs(R)), method = "average"), K), truth))
  # varclus() of a similarity matrix needs `similarity` named: its default,
  # a vector of five, fails as an if() condition in R >= 4.2.
  ari["varclus"] <- attempt("varclus", adjusted_rand(cutree((
    if (has_x) Hmisc::varclus(data$x)
    else Hmisc::varclus(R^2, type = "similarity.matrix", similarity = "spearman"))$hclust, K),
    truth))
  ari["iclust"] <- attempt("iclust", {
    clusters <- psych::iclust(R, nclusters = K, plot = FALSE)$clusters
    adjusted_rand(max.col(abs(clusters), ties.method = "first"), truth)
  })
  ari["fa"] <- attempt("fa", {
    loadings <- unclass(psych::fa(R, nfactors = K, n.obs = data$n, rotate = fa_rotation)$loadings)
    adjusted_rand(max.col(abs(loadings), ties.method = "first"), truth)
  })

  if (!is.null(data$Theta)) {
    errors[["glasso EBIC"]] <- scored(attempt("glasso EBIC", {
      path <- huge::huge(data$x, method = "glasso", nlambda = 30, verbose = FALSE)
      huge::huge.select(path, criterion = "ebic", verbose = FALSE)$opt.icov
    }))
    errors[["sample inverse"]] <- scored(if (data$n > P) solve(R) else NA)
  }
  list(name = data$name, K = K, ari = ari, choice = choice,
       frobenius = vapply(errors, `[[`, 0, "frobenius"), kl = vapply(errors, `[[`, 0, "kl"))
}

# The designs: simulations (replicated) and real data sets (once each).
designs <- list()
for (P in c(30L, 60L)) {
  for (multiple in c(2L, 5L, 10L)) {
    designs[[length(designs) + 1L]] <- list(kind = "blocks", P = P, n = multiple * P,
                                            reps = if (P > 30) reps_large else reps)
  }
}
for (multiple in c(2L, 10L)) {
  designs[[length(designs) + 1L]] <- list(kind = "factor", P = 30L, n = multiple * 30L, reps = reps)
}
names(designs) <- vapply(designs, function(d) sprintf("%s P=%d n=%d", d$kind, d$P, d$n), "")
designs <- designs[grepl(only, names(designs)) & vapply(designs, `[[`, 0L, "reps") > 0]
real <- Filter(function(data) grepl(only, data$name), real_data_sets())

results <- list()
total <- sum(vapply(designs, `[[`, 0L, "reps")) + length(real)
done <- 0L
run <- function(data) {
  seconds <- system.time(result <- score_data_set(data))[["elapsed"]]
  done <<- done + 1L
  progress("[%d/%d] %s%s: %.0f s (pelivar path %.1f s), %.1f min in all", done, total, data$name,
           if (data$replicate > 1 || data$name %in% names(designs))
             sprintf(" replicate %d", data$replicate) else "",
           seconds, result$choice[["seconds"]],
           as.numeric(difftime(Sys.time(), started, units = "mins")))
  result
}
for (design in designs) {
  for (replicate in seq_len(design$reps)) {
    results[[length(results) + 1L]] <- run(simulated(design$kind, design$P, design$n, replicate))
  }
}
for (data in real) results[[length(results) + 1L]] <- run(data)

# Tables: one row per design or data set, the mean (and standard deviation)
# over its replicates. A method not run on a data set shows "-", one that
# failed on some replicate is averaged over the others and marked "!" (see
# the failures below the tables).
row_names <- unique(vapply(results, `[[`, "", "name"))
is_real <- row_names %in% vapply(real, `[[`, "", "name")
collect <- function(name, part, column) {
  values <- lapply(Filter(function(r) r$name == name, results), `[[`, part)
  vapply(values, function(v) if (column %in% names(v)) v[[column]] else NaN, 0)
}
summarise <- function(values, digits = 2) {
  if (all(is.nan(values))) return("-")
  failed <- any(is.na(values) & !is.nan(values))
  values <- values[!is.na(values)]
  if (!length(values)) return("NA")
  text <- formatC(mean(values), format = "f", digits = digits)
  if (length(values) > 1) {
    text <- sprintf("%s (%s)", text, formatC(sd(values), format = "f", digits = digits))
  }
  paste0(text, if (failed) "!")
}
columns_of <- function(part) unique(unlist(lapply(results, function(r) names(r[[part]]))))
table_of <- function(part, columns, rows = row_names, digits = 2, value = identity) {
  cells <- vapply(columns, function(column) vapply(rows, function(name) {
    summarise(value(collect(name, part, column)), digits)
  }, ""), character(length(rows)))
  table <- data.frame(data = rows, matrix(cells, nrow = length(rows)), check.names = FALSE)
  names(table) <- c("data", columns)
  table
}
replicates <- vapply(row_names, function(name) sum(vapply(results, `[[`, "", "name") == name), 0L)
show <- function(table) {
  print(cbind(table[1], reps = replicates[table$data], table[-1]), row.names = FALSE, right = FALSE)
}
options(width = 250)

ari_columns <- columns_of("ari")
cat("\nAdjusted Rand index with the documented groups, every method told the true K:",
    "mean (sd) over replicates\n")
cat(sprintf(paste("pelivar: default path at K; best solution on the path; counts chosen by BIC,",
                  "EBIC and the elbow of the log-likelihood (refits)%s; alternatives at K.",
                  "fa rotation: %s\n\n"),
            if (cv_max_p > 0) sprintf(", cv min and 1se (5 folds, data with at most %d variables)",
                                      cv_max_p) else "",
            fa_rotation))
show(table_of("ari", ari_columns))

mean_ari <- function(rows) {
  vapply(ari_columns, function(column) {
    per_row <- vapply(rows, function(name) mean(collect(name, "ari", column), na.rm = TRUE), 0)
    mean(per_row[!is.nan(per_row)])
  }, 0)
}
for (group in list(list("simulated designs", row_names[!is_real]),
                   list("real data sets", row_names[is_real]))) {
  if (!length(group[[2]])) next
  means <- mean_ari(group[[2]])
  cat(sprintf("\nMean ARI over the %d %s: %s\n", length(group[[2]]), group[[1]],
              paste(sprintf("%s %.2f", names(means), means), collapse = ", ")))
}

cat("\npelivar's choices: how often the path skipped K, the count used at K, the counts",
    "chosen, and seconds per default path\n\n")
choice_columns <- intersect(c("skipped", "at", "BIC", "EBIC", "elbow", "cv min", "cv 1se", "seconds"),
                            columns_of("choice"))
choices <- table_of("choice", choice_columns, digits = 1)
choices$skipped <- vapply(row_names, function(name) {
  skipped <- collect(name, "choice", "skipped")
  sprintf("%d/%d", sum(skipped == 1, na.rm = TRUE), length(skipped))
}, "")
choices <- cbind(choices[1], K = vapply(row_names, function(name) {
  Filter(function(r) r$name == name, results)[[1]]$K
}, 0L), choices[-1])
show(choices)

simulated_rows <- row_names[!is_real]
if (length(simulated_rows)) {
  cat("\nRelative Frobenius error ||estimate - Theta|| / ||Theta|| of the precision matrix of",
      "the standardised variables: mean (sd)\n\n")
  show(table_of("frobenius", columns_of("frobenius"), rows = simulated_rows, digits = 3))
  cat("\nKullback-Leibler loss tr(estimate Sigma) - log det(estimate Sigma) - P: mean (sd)\n\n")
  show(table_of("kl", columns_of("kl"), rows = simulated_rows))
}

if (length(events)) {
  events <- do.call(rbind, events)
  # Messages differ in their numbers from one data set to the next; one line
  # per kind, with the first data set that showed it.
  events$kind <- gsub("[0-9][0-9.e+-]*", "#", events$message)
  cat("\nWarnings and errors (count, method, first data set with its seed, message):\n")
  for (kind in unique(paste(events$method, events$type, events$kind))) {
    these <- events[paste(events$method, events$type, events$kind) == kind, ]
    cat(sprintf("  %3d x %s %s, first on %s (replicate %d, seed %s): %s\n", nrow(these),
                these$method[1], these$type[1], these$data[1], these$replicate[1],
                these$seed[1], these$message[1]))
  }
}
spent <- sort(method_seconds[method_seconds >= 0.5], decreasing = TRUE)
cat("\nSeconds in each method, all data sets together (those of at least half a second):",
    paste(sprintf("%s %.0f", names(spent), spent), collapse = ", "), "\n")
cat(sprintf("\nTotal elapsed time: %.1f min\n",
            as.numeric(difftime(Sys.time(), started, units = "mins"))))
