# Fits on data kept in shards that the workers read: against the same fit in one process on
# all the rows (itself tested against integrate() elsewhere), the errors that name shards
# and rows, a worker lost mid-fit, and the methods that need the rows.

skip_shards <- function() {
  skip_on_cran()
  skip_on_os("windows")
}

# Writes the data frames `parts` as shards into a fresh directory and returns their paths.
write_shards <- function(parts, write = saveRDS, ext = ".rds") {
  dir <- tempfile("shards")
  dir.create(dir)
  paths <- file.path(dir, paste0(letters[seq_along(parts)], ext))
  for (i in seq_along(parts)) write(parts[[i]], paths[i])
  paths
}

shard_estimates <- function(fit) {
  # Every scale the structure reports (tau2 of nested levels, L of a vector term).
  scales <- fit$scales
  c(coef(fit), unlist(scales[setdiff(names(scales), "deeper")]), fit$loglik)
}

# The starts of the fits that `code` makes (the coefficients and log scales where the
# optimiser begins), in their order.
traced_starts <- function(code) {
  starts <- new.env()
  starts$theta <- list()
  suppressMessages(trace("start_values", where = asNamespace("VELOR"), print = FALSE,
                         exit = function() {
                           theta <- returnValue()$theta
                           starts$theta[[length(starts$theta) + 1L]] <- theta
                         }))
  on.exit(suppressMessages(untrace("start_values", where = asNamespace("VELOR"))))
  code
  starts$theta
}

held_shards <- function(cluster) {
  unlist(parallel::clusterEvalQ(cluster, length(ls(VELOR:::worker_shards, all.names = TRUE))))
}

grouped_counts <- function(n_groups = 60, per_group = 6, seed = 3) {
  set.seed(seed)
  g <- rep(seq_len(n_groups), each = per_group)
  n <- length(g)
  d <- data.frame(x = rnorm(n), g = factor(sprintf("g%03d", g)), N = rpois(n, 6) + 1,
                  site = factor(sprintf("s%02d", (g - 1) %/% 4)),
                  w = sample(1:3, n, TRUE), off = runif(n, -0.2, 0.2),
                  f = sample(c("lo", "mid", "hi"), n, TRUE), stringsAsFactors = FALSE)
  # The first third of the groups lacks the level "hi": a level absent from a shard.
  d$f[g <= n_groups / 3 & d$f == "hi"] <- "mid"
  d$kind <- factor(d$f, levels = c("mid", "lo", "hi"))
  # Rows without trials, which count towards no degree of freedom.
  d$N[c(20, 200)] <- 0
  u <- rnorm(n_groups, 0, 0.8)
  slope <- rnorm(n_groups, 0, 0.4)
  site <- rnorm(n_groups, 0, 0.7)[(g - 1) %/% 4 + 1]
  d$y <- rbinom(n, d$N, plogis(-0.4 + 0.5 * d$x + (d$f == "hi") * 0.3 + u[g] + site +
                                 slope[g] * d$x + rnorm(n, 0, 0.3)))
  d$yes <- as.numeric(d$y > d$N / 2)
  d$twice <- 2 * d$x
  # Missing values, which na.omit() drops in the shards as in one process.
  d$x[c(5, 70, 301)] <- NA
  d
}

test_that("a fit on shards equals the fit in one process on all their rows", {
  skip_shards()
  d <- grouped_counts()
  # Whole groups (and sites) per shard, cut where the groups change.
  parts <- split(d, rep(1:3, each = nrow(d) / 3))
  paths <- write_shards(parts)
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  cases <- list(
    list(formula = cbind(y, N - y) ~ x + f, args = list()),
    list(formula = cbind(y, N - y) ~ x + kind + offset(off),
         args = list(weights = quote(w), subset = quote(x > -1.5))),
    # An aliased column, where the first shard's design pivots a column of its own.
    list(formula = cbind(y, N - y) ~ x + twice + kind, args = list()),
    list(formula = yes ~ x + f + (1 | g), args = list()),
    list(formula = cbind(y, N - y) ~ x + (1 | g), args = list(weights = quote(w))),
    list(formula = yes ~ x + (1 + x | g), args = list()),
    list(formula = yes ~ x + (1 | site/g), args = list()))
  for (case in cases) {
    label <- deparse(case$formula)
    one <- suppressMessages(do.call(binom_logitnorm, c(list(case$formula, data = d),
                                                       case$args)))
    starts <- traced_starts(
      on_shards <- suppressMessages(do.call(binom_logitnorm,
                                            c(list(case$formula, data = velor_shards(paths),
                                                   cluster = cluster), case$args))))
    expect_gt(length(starts), 0L)
    expect_equal(starts, traced_starts(suppressMessages(
      do.call(binom_logitnorm, c(list(case$formula, data = d), case$args)))),
      tolerance = 1e-12, label = label)
    expect_s3_class(on_shards, "binom_logitnorm_shards")
    expect_equal(shard_estimates(on_shards), shard_estimates(one), tolerance = 1e-10,
                 label = label)
    expect_equal(vcov(on_shards, full = TRUE), vcov(one, full = TRUE), tolerance = 1e-7,
                 label = label)
    expect_equal(c(nobs(on_shards), df.residual(on_shards), attr(logLik(on_shards), "nobs")),
                 c(nobs(one), df.residual(one), attr(logLik(one), "nobs")), label = label)
    expect_equal(confint(on_shards), confint(one, method = "wald"), tolerance = 1e-7,
                 label = label)
    expect_equal(deviance(on_shards), deviance(one), tolerance = 1e-9, label = label)
    if (!is.null(one$groups)) {
      expect_equal(lapply(VarCorr(on_shards), c), lapply(VarCorr(one), c), tolerance = 1e-7,
                   label = label)
    }
    # The session kept no row: the design's columns only, no responses, no fitted values.
    expect_equal(nrow(on_shards$x), 0L)
    expect_null(on_shards$y)
    expect_null(on_shards$fitted.values)
    expect_equal(held_shards(cluster), c(0L, 0L), label = label)
  }
  # The group fit's log-likelihood is the integral itself at its estimates.
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), data = velor_shards(paths),
                         cluster = cluster, row_deviation = FALSE)
  kept <- d[!is.na(d$x), ]
  eta <- drop(model.matrix(~ x, kept) %*% coef(fit))
  expect_equal(fit$loglik, sum(integrated_groups(kept$y, kept$N, eta, kept$g, fit$tau)),
               tolerance = 1e-9)

  # Tests between fits on shards, and predictions for new rows, as in one process.
  # (Dropping x would bring back the rows where it is missing: other data, refused below.)
  one <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), data = d, row_deviation = FALSE)
  wider <- update(fit, row_deviation = TRUE)
  expect_equal(anova(fit, wider)[2L, "Chisq"],
               2 * (wider$loglik - fit$loglik), tolerance = 1e-12)
  expect_error(anova(update(fit, . ~ . - x), fit), "not all fitted to the same data")
  # Other groupings of the same rows are not nested models, on shards as in one process.
  by_site <- update(fit, . ~ x + (1 | site))
  heading <- attr(anova(by_site, fit), "heading")
  expect_equal(any(grepl("not nested", heading)),
               any(grepl("not nested", attr(anova(update(one, . ~ x + (1 | site)), one),
                                            "heading"))))
  expect_true(any(grepl("not nested", heading)))
  expect_equal(anova(fit, wider)$`Pr(>Chisq)`[2],
               anova(one, update(one, row_deviation = TRUE))$`Pr(>Chisq)`[2], tolerance = 1e-6)
  new <- data.frame(x = c(-1, 0, 2))
  expect_equal(predict(fit, new, type = "response"), predict(one, new, type = "response"),
               tolerance = 1e-9)
  expect_error(anova(fit, one), "not all fitted to the same data")
  # New rows in shards, read here or by the workers, returned or written beside each shard.
  new_paths <- write_shards(list(d[1:5, ], d[6:12, ]))
  expected <- list(predict(one, d[1:5, ], type = "response"),
                   predict(one, d[6:12, ], type = "response"))
  here <- predict(fit, velor_shards(new_paths), type = "response")
  expect_equal(unname(here), expected, tolerance = 1e-9)
  expect_equal(names(here), new_paths)
  written <- predict(fit, velor_shards(new_paths), type = "response", cluster = cluster,
                     write = TRUE)
  expect_equal(written, sub("\\.rds$", "-predicted.rds", new_paths))
  expect_equal(lapply(written, readRDS), expected, tolerance = 1e-9)
  # A file that is there is replaced only when asked, and whole: no partial file is left.
  expect_identical(
    error_message(predict(fit, velor_shards(new_paths), type = "response", write = TRUE)),
    paste0("The predictions of shard ", new_paths[1], " would replace ", written[1],
           ", which is there already (2 such files in all): remove it, or give ",
           "overwrite = TRUE."))
  writeLines("not ours", written[2])
  again <- predict(fit, velor_shards(new_paths), type = "link", write = TRUE, overwrite = TRUE)
  expect_equal(readRDS(again[2]), predict(one, d[6:12, ]), tolerance = 1e-9)
  expect_identical(sort(list.files(dirname(new_paths[1]), all.files = TRUE, no.. = TRUE)),
                   sort(basename(c(new_paths, written))))
  # Two shards that would write one file, and a file that is a shard, are refused.
  clash <- file.path(dirname(new_paths[1]), "a.csv")
  utils::write.csv(d[1:3, ], clash, row.names = FALSE)
  expect_identical(
    error_message(predict(fit, velor_shards(c(new_paths[1], clash), reader = utils::read.csv),
                          write = TRUE)),
    paste0("Shards ", new_paths[1], " and ", clash, " would both write their predictions to ",
           written[1], ": give the shards names that differ before their extensions, or ",
           "predict them with write = FALSE."))
  expect_match(error_message(predict(fit, velor_shards(c(new_paths[1], written[1])),
                                     write = TRUE, overwrite = TRUE)),
               "which is one of the shards", fixed = TRUE)
  # The groups' posteriors stayed with the workers: predictions given them are refused.
  for (given in list(list(conditional = TRUE), list(re.form = NULL))) {
    expect_match(error_message(do.call(predict, c(list(fit, new), given))),
                 "predict() given the groups' posteriors", fixed = TRUE)
  }
  expect_equal(predict(fit, new, re.form = NA), predict(one, new, re.form = NA),
               tolerance = 1e-9)
  expect_error(predict(fit, new, write = TRUE), "`cluster`, `write` and `overwrite` are for new data")
  if (requireNamespace("emmeans", quietly = TRUE)) {
    # emmeans needs rows that span its grid: given them, it answers as for the fit in one
    # process.
    together <- binom_logitnorm(cbind(y, N - y) ~ x + f + (1 | g), data = d,
                                row_deviation = FALSE)
    on_shards <- update(fit, . ~ . + f)
    # (emmeans reports our refusal, then asks for 'data' itself.)
    expect_error(utils::capture.output(emmeans::emmeans(on_shards, ~ f), type = "message"),
                 "'data'")
    expect_equal(summary(emmeans::emmeans(on_shards, ~ f, data = d))$emmean,
                 summary(emmeans::emmeans(together, ~ f))$emmean, tolerance = 1e-8)
  }
})

test_that("shards read by another reader agree their levels as rbind() would", {
  skip_shards()
  d <- grouped_counts(seed = 5)
  # Characters in csv files: each shard's own levels of f, sorted over all of them.
  parts <- split(d[c("y", "N", "x", "f")], rep(1:3, each = nrow(d) / 3))
  paths <- write_shards(parts, function(part, path) utils::write.csv(part, path, row.names = FALSE),
                        ".csv")
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + f, cluster = cluster,
                         data = velor_shards(paths, utils::read.csv, stringsAsFactors = FALSE))
  together <- do.call(rbind, lapply(paths, utils::read.csv, stringsAsFactors = FALSE))
  one <- binom_logitnorm(cbind(y, N - y) ~ x + f, data = together)
  expect_equal(names(coef(fit)), c("(Intercept)", "x", "flo", "fmid"))
  expect_equal(shard_estimates(fit), shard_estimates(one), tolerance = 1e-10)
  expect_equal(fit$xlevels, one$xlevels)
})

test_that("mirai's clusters, as schedulers give them, serve a fit on shards", {
  skip_shards()
  skip_if_not_installed("mirai", minimum_version = "1.0.0")
  skip_if(under_sanitizer(), "mirai's daemons start outside the sanitizer's environment")
  d <- grouped_counts(seed = 11)
  paths <- write_shards(split(d, rep(1:3, each = nrow(d) / 3)))
  cluster <- mirai::make_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  invisible(parallel::clusterCall(cluster, on_workers(function(paths) .libPaths(paths)),
                                  .libPaths()))
  formula <- cbind(y, N - y) ~ x + (1 | g)
  one <- binom_logitnorm(formula, data = d)
  fit <- binom_logitnorm(formula, data = velor_shards(paths), cluster = cluster)
  expect_equal(shard_estimates(fit), shard_estimates(one), tolerance = 1e-10)
  # A daemon that dies mid-fit (at its third evaluation of a block) is a lost worker: its
  # node's shards go to the others, and the fit ends the same.
  flag <- tempfile("killed")
  reader <- on_workers(function(path, flag) {
    if (grepl("b.rds$", path) && !file.exists(flag)) {
      file.create(flag)
      calls <- 0L
      suppressMessages(trace("block_evaluate", where = asNamespace("VELOR"), print = FALSE,
                             tracer = function() {
                               calls <<- calls + 1L
                               if (calls == 3L) tools::pskill(Sys.getpid(), tools::SIGKILL)
                             }))
    }
    readRDS(path)
  })
  warnings <- character()
  fit <- withCallingHandlers(
    binom_logitnorm(formula, data = velor_shards(paths, reader, flag = flag), cluster = cluster),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(file.exists(flag))
  expect_match(warnings, "^The fit lost worker [12] \\(.+\\) of `cluster`; its shards were read again",
               all = FALSE)
  expect_equal(shard_estimates(fit), shard_estimates(one), tolerance = 1e-10)
})

test_that("a warning about rows names each row in its own shard", {
  skip_shards()
  # Counts separated by x > 1.5 (all successes there): glm()'s warning, naming the rows,
  # which the fit on shards finds in the start's rows of three shards.
  set.seed(4)
  d <- data.frame(x = rnorm(62), N = 5, g = factor(rep(1:31, each = 2)))
  d$y <- rbinom(62, 5, plogis(0.2 + 0.5 * d$x))
  d$y[d$x > 1.5] <- 5
  paths <- write_shards(split(d, rep(1:3, c(20, 20, 22))))
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  formula <- cbind(y, N - y) ~ x + I(x > 1.5) + (1 | g)
  rows <- which(d$x > 1.5)
  expect_warning(binom_logitnorm(formula, d, row_deviation = FALSE),
                 sprintf("numerically 0 or 1 occurred (rows %s)", paste(rows, collapse = ", ")),
                 fixed = TRUE)
  shard <- basename(paths)[findInterval(rows - 1, c(0, 20, 40))]
  expect_warning(binom_logitnorm(formula, velor_shards(paths), cluster = cluster,
                                 row_deviation = FALSE),
                 sprintf("numerically 0 or 1 occurred (rows %s)",
                         paste0(dirname(paths[1]), "/", shard, ":", rows, collapse = ", ")),
                 fixed = TRUE)
})

test_that("past 1e5 rows, each shard finds its own rows of the start's subset", {
  skip_shards()
  set.seed(12)
  n <- 120000
  # Prior weights whose scale differs from 1, and is another over the start's rows than
  # over all: the start's GLM scales them over its own rows.
  d <- data.frame(x = rnorm(n), N = rpois(n, 4) + 1, w = sample(c(3, 5, 9), n, TRUE))
  outside <- setdiff(seq_len(n), unique(round(seq(1, n, length.out = 1e5))))
  d$w[outside] <- 2^12
  d$y <- rbinom(n, d$N, plogis(0.3 - 0.5 * d$x + rnorm(n, sd = 0.6)))
  # Shards of unequal sizes, so that each begins at a row of its own among the 1e5.
  paths <- write_shards(split(d, rep(1:3, c(50000, 40000, 30000))))
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  formula <- cbind(y, N - y) ~ x
  traffic <- new.env()
  old <- options(VELOR.traffic = traffic)
  starts <- traced_starts({
    fit <- binom_logitnorm(formula, data = velor_shards(paths), cluster = cluster, weights = w)
    one <- binom_logitnorm(formula, data = d, weights = w)
  })
  options(old)
  expect_equal(shard_estimates(fit), shard_estimates(one), tolerance = 1e-10)
  # The optimiser starts where one process starts it.
  expect_equal(starts[[1L]], starts[[2L]], tolerance = 1e-12)
  # The start's GLM travels as sums: its 1e5 rows alone would be over 3 MB.
  expect_lt(traffic$received, 100e3)
  # Counts less spread than binomial in the start's rows, and far more in the others: the
  # GLM on all rows, summed over the shards, finds sigma inside, as one process does.
  d$y <- round(d$N * plogis(0.3 - 0.5 * d$x))
  d$y[outside] <- d$N[outside] * rbinom(length(outside), 1, plogis(0.3 - 0.5 * d$x[outside]))
  paths <- write_shards(split(d, rep(1:3, c(50000, 40000, 30000))))
  fit <- binom_logitnorm(formula, data = velor_shards(paths), cluster = cluster)
  one <- binom_logitnorm(formula, data = d)
  expect_gt(one$sigma, 0.1)
  expect_equal(shard_estimates(fit), shard_estimates(one), tolerance = 1e-10)
})

test_that("a fit's messages carry its rows' sums and settings, not the structure's functions", {
  skip_shards()
  d <- grouped_counts()
  paths <- write_shards(split(d, rep(1:3, each = nrow(d) / 3)))
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  # The bytes of every request and reply, serialized; a random structure with its
  # functions' environments is over 100 kB, and went in the blocks' settings and back in
  # each shard's model.
  bytes_of_fit <- function(data) {
    traffic <- new.env()
    old <- options(VELOR.traffic = traffic)
    on.exit(options(old))
    binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), data = data, cluster = cluster)
    c(sent = traffic$sent, received = traffic$received)
  }
  on_shards <- bytes_of_fit(velor_shards(paths))
  expect_lt(on_shards[["sent"]], 60e3)
  expect_lt(on_shards[["received"]], 60e3)
  # The rows themselves (360 of them) go to the workers of a cluster fit.
  expect_lt(bytes_of_fit(d)[["sent"]], 80e3)
})

# Nodes that send each request to the next of several processes in turn, as a scheduler's
# nodes (mirai's) send it to whichever daemon is free: every process sees each shard only
# every other pass, and must not answer from what it kept of it.
round_robin_cluster <- function(cluster) {
  parallel_fun <- function(name) utils::getFromNamespace(name, "parallel")
  registerS3method("sendData", "velor_round_robin", function(node, data) {
    node$turn <- node$turn %% length(node$targets) + 1L
    node$waiting <- c(node$waiting, node$turn)
    parallel_fun("sendData")(node$targets[[node$turn]], data)
  }, envir = asNamespace("parallel"))
  registerS3method("recvData", "velor_round_robin", function(node) {
    target <- node$waiting[1L]
    node$waiting <- node$waiting[-1L]
    parallel_fun("recvData")(node$targets[[target]])
  }, envir = asNamespace("parallel"))
  n <- length(cluster)
  structure(class = "cluster", lapply(seq_len(n), function(i) {
    node <- new.env()
    node$targets <- cluster[c(seq(i, n), seq_len(i - 1L))]
    node$turn <- n
    node$waiting <- integer()
    structure(node, class = "velor_round_robin")
  }))
}

test_that("nodes whose requests go to any process give the one-process fit", {
  skip_shards()
  d <- grouped_counts(seed = 5)
  paths <- write_shards(split(d, rep(1:3, each = nrow(d) / 3)))
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  formula <- cbind(y, N - y) ~ x + (1 | g)
  fit <- binom_logitnorm(formula, data = velor_shards(paths),
                         cluster = round_robin_cluster(cluster))
  expect_equal(shard_estimates(fit), shard_estimates(binom_logitnorm(formula, data = d)),
               tolerance = 1e-10)
})

test_that("a worker that lags gives its shards to the others, and the fit is the same", {
  skip_shards()
  d <- grouped_counts(n_groups = 120, seed = 9)
  paths <- write_shards(split(d, rep(1:6, each = nrow(d) / 6)))
  formula <- cbind(y, N - y) ~ x + (1 | g)
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  undisturbed <- binom_logitnorm(formula, data = velor_shards(paths), cluster = cluster)
  # The reader of shard f (worker 2's, of d to f) makes its process take 0.1 s more for
  # each shard's evaluation.
  flag <- tempfile("slowed")
  reader <- on_workers(function(path, flag) {
    if (grepl("f.rds$", path) && !file.exists(flag)) {
      file.create(flag)
      suppressMessages(trace("block_evaluate", where = asNamespace("VELOR"), print = FALSE,
                             tracer = quote(Sys.sleep(0.1))))
    }
    readRDS(path)
  })
  notes <- character()
  fit <- withCallingHandlers(
    binom_logitnorm(formula, data = velor_shards(paths, reader, flag = flag), cluster = cluster,
                    verbose = TRUE),
    message = function(m) {
      notes <<- c(notes, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  moved <- grep("^shard [0-9] moved from worker 2 \\(.* s a pass\\) to worker 1", trimws(notes),
                value = TRUE)
  # Its three shards cost it 0.3 s a pass, the others' 0.01 s: at least two move.
  expect_gte(length(moved), 2L)
  expect_false(any(grepl("moved from worker 1", notes)))
  expect_identical(shard_estimates(fit), shard_estimates(undisturbed))
})

# A worker lost in each pass of a fit on shards, by its process's death (SIGKILL) or, as a
# host cut off by the network, by its silence (SIGSTOP: the connection stays established):
# the reader of shard c sets its worker to get `signal` at the `at`-th call there of the
# worker function `pass`. The shards taken over are brought to the state of the lost
# worker's by the calls made on their blocks, so the fit is the undisturbed one to the bit,
# also where the orders were searched and raised (order = "auto").
test_that("a worker lost in any pass hands its shards to the others, and the fit ends the same", {
  skip_shards()
  skip_if(under_sanitizer(), "the signal races the fit, which a sanitizer slows unevenly")
  d <- grouped_counts(n_groups = 300, per_group = 8, seed = 7)
  paths <- write_shards(split(d, rep(1:4, each = nrow(d) / 4)))
  formula <- cbind(y, N - y) ~ x + (1 | g)
  # The default order, and the searched one.
  orders <- list(default = list(), auto = list(order = "auto"))
  one <- lapply(orders, function(order) do.call(binom_logitnorm, c(list(formula, data = d), order)))
  undisturbed <- lapply(orders, function(order) {
    cluster <- local_cluster(2)
    on.exit(parallel::stopCluster(cluster))
    do.call(binom_logitnorm, c(list(formula, data = velor_shards(paths), cluster = cluster), order))
  })
  timeout <- 3 * time_scale()
  reader <- on_workers(function(path, flag, pass, at, signal) {
    if (grepl("c.rds$", path) && !file.exists(flag)) {
      file.create(flag)
      calls <- 0L
      suppressMessages(trace(pass, where = asNamespace("VELOR"), print = FALSE,
                             tracer = function() {
                               calls <<- calls + 1L
                               if (calls == at) tools::pskill(Sys.getpid(), signal)
                             }))
    }
    readRDS(path)
  })
  cases <- list(
    list(pass = "worker_build_shards", at = 1L, signal = tools::SIGKILL),
    list(pass = "worker_start_glm", at = 2L, signal = tools::SIGKILL),
    list(pass = "block_evaluate", at = 3L, signal = tools::SIGKILL),
    list(pass = "block_evaluate", at = 9L, signal = tools::SIGKILL, order = "auto"),
    list(pass = "worker_build_shards", at = 1L, signal = tools::SIGSTOP),
    list(pass = "block_evaluate", at = 3L, signal = tools::SIGSTOP))
  for (case in cases) {
    order <- if (is.null(case$order)) "default" else case$order
    label <- paste(case$pass, if (case$signal == tools::SIGSTOP) "silent" else "killed", order)
    cluster <- local_cluster(2)
    pids <- unlist(parallel::clusterCall(cluster, Sys.getpid))
    flag <- tempfile("signalled")
    warnings <- character()
    started <- Sys.time()
    fit <- withCallingHandlers(
      do.call(binom_logitnorm,
              c(list(formula, data = velor_shards(paths, reader, flag = flag, pass = case$pass,
                                                  at = case$at, signal = case$signal),
                     cluster = cluster, control = velor_control(reply_timeout = timeout)),
                orders[[order]])),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    tools::pskill(pids[2L], tools::SIGKILL)
    if (case$signal == tools::SIGSTOP) {
      parallel::stopCluster(cluster[-2L])
      expect_match(warnings, sprintf("lost worker 2 \\(no reply in %s s\\) of `cluster`; its shards were read again by the other workers, and the fit went on",
                                     format(timeout)), all = FALSE, label = label)
      expect_match(warnings, "worker 2, which gave no reply in time, is closed: stop the others with parallel::stopCluster(cluster[-2])",
                   fixed = TRUE, all = FALSE, label = label)
      expect_lt(elapsed, timeout + 20 * time_scale(), label = label)
    } else {
      parallel::stopCluster(cluster)
      expect_match(warnings, "lost worker 2 \\(.+\\) of `cluster`; its shards were read again by the other workers, and the fit went on",
                   all = FALSE, label = label)
    }
    expect_true(file.exists(flag), label = label)
    expect_equal(shard_estimates(fit), shard_estimates(one[[order]]), tolerance = 1e-10,
                 label = label)
    expect_identical(shard_estimates(fit), shard_estimates(undisturbed[[order]]), label = label)
  }
})

test_that("errors name the argument, the shard and its rows", {
  skip_shards()
  d <- grouped_counts()
  parts <- split(d, rep(1:3, each = nrow(d) / 3))
  bad <- parts
  bad[[2]]$y[3] <- bad[[2]]$N[3] + 1
  split_group <- parts
  split_group[[2]]$g[1] <- split_group[[1]]$g[1]
  paths <- write_shards(parts)
  bad_paths <- write_shards(bad)
  split_paths <- write_shards(split_group)
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  fit_on <- function(paths, formula = cbind(y, N - y) ~ x + (1 | g), ...) {
    binom_logitnorm(formula, data = velor_shards(paths, ...), cluster = cluster)
  }
  rows <- rownames(bad[[2]])[3]
  cases <- list(
    list(quote(binom_logitnorm(cbind(y, N - y) ~ x, data = velor_shards(paths))),
         "needs `cluster`"),
    list(quote(fit_on(bad_paths)),
         paste0("in shard ", bad_paths[2], ": The response must hold whole numbers.*row ",
                rows, " does not")),
    list(quote(fit_on(split_paths)),
         paste0("Group ", split_group[[1]]$g[1], " of \\(1 \\| g\\) lies in shards ",
                split_paths[1], " and ", split_paths[2])),
    list(quote(fit_on(paths, cbind(y, N - y) ~ nothing)), "in shard .*a.rds: .*nothing"),
    list(quote(fit_on(paths, cbind(y, N - y) ~ x + (1 | site/g/f))),
         "nests three levels of groups, which velor_shards\\(\\) does not fit"),
    list(quote(fit_on(paths, reader = function(path) 1)), "not a data frame"),
    list(quote(fit_on(c(paths[1], tempfile()))), "in shard "),
    list(quote(binom_logitnorm(cbind(y, N - y) ~ x, data = velor_shards(paths),
                               cluster = cluster, row_deviation = FALSE)), "binomial GLM"),
    list(quote(velor_shards(character())), "`paths`"),
    list(quote(velor_shards(c("a", "a"))), "`paths` names the file a twice"),
    list(quote(velor_shards("a", reader = "readRDS")), "`reader` must be a function"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  expect_equal(held_shards(cluster), c(0L, 0L))

  # The model's rules are the session's: the same refusals, word for word, and the same
  # default per-row deviation (none on single trials).
  d$obs <- factor(seq_len(nrow(d)))
  d$x[is.na(d$x)] <- 0
  whole <- split(d, rep(1:3, each = nrow(d) / 3))
  whole_paths <- write_shards(whole)
  same_model <- list(
    list(formula = cbind(y, N - y) ~ x + (1 | obs), row_deviation = NULL),
    list(formula = cbind(yes, 1 - yes) ~ x + (1 | g), row_deviation = TRUE))
  for (case in same_model) {
    in_session <- error_message(binom_logitnorm(case$formula, d, row_deviation = case$row_deviation))
    on_shards <- error_message(binom_logitnorm(case$formula, velor_shards(whole_paths),
                                               cluster = cluster,
                                               row_deviation = case$row_deviation))
    expect_identical(on_shards, in_session)
    expect_false(is.na(in_session))
  }
  binary <- binom_logitnorm(cbind(yes, 1 - yes) ~ x + (1 | g), velor_shards(whole_paths),
                            cluster = cluster)
  expect_identical(binary$structure$recipe$row,
                   binom_logitnorm(cbind(yes, 1 - yes) ~ x + (1 | g), d)$structure$recipe$row)
  expect_false(binary$structure$recipe$row)

  fit <- fit_on(paths)
  for (call in list(quote(fitted(fit)), quote(residuals(fit)), quote(predict(fit)),
                    quote(simulate(fit)), quote(plot(fit)), quote(profile(fit)),
                    quote(confint(fit, method = "profile")), quote(latent_posterior(fit)),
                    quote(ranef(fit)), quote(weights(fit)), quote(model.matrix(fit)),
                    quote(drop1(fit)), quote(step(fit, trace = 0)), quote(anova(fit)),
                    quote(add1(fit, ~ . + N)))) {
    expect_error(eval(call), "rows of the fit, and they are in its shards",
                 label = deparse(call))
  }
})
