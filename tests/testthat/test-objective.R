# Fits spread over the workers of a cluster.

test_that("a fit on a two-worker cluster equals the fit in one process", {
  skip_on_cran()
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  data <- simulated_rows()
  formula <- cbind(successes, trials - successes) ~ x1 + group
  for (order in list(20L, "auto")) {
    alone <- binom_logitnorm(formula, data, order = order)
    spread <- binom_logitnorm(formula, data, order = order, cluster = cluster)
    expect_lt(max(abs(c(coef(spread), sigma(spread)) - c(coef(alone), sigma(alone)))), 1e-10)
    expect_equal(vcov(spread), vcov(alone), tolerance = 1e-8)
    expect_identical(spread$orders, alone$orders)
    expect_equal(spread$quadrature_error, alone$quadrature_error, tolerance = 1e-6)
  }
  # The workers let go of their blocks.
  expect_identical(held_blocks(cluster), c(0L, 0L))
  expect_identical(error_message(binom_logitnorm(formula, data, cluster = "localhost")),
                   "`cluster` must be a cluster made by parallel::makeCluster().")
})

test_that("clusters that cannot serve the fit are refused with what is wrong", {
  skip_on_cran()
  # R CMD check allows two processes; with fewer rows than workers, the rows go to as many
  # workers as there are rows.
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  one <- data.frame(s = 3, n = 10)
  # One row shows no overdispersion: sigma is at 0, and both fits say so.
  expect_warning(spread <- binom_logitnorm(cbind(s, n - s) ~ 1, one, start = c(0, 0.5),
                                           cluster = cluster), "boundary 0")
  expect_warning(alone <- binom_logitnorm(cbind(s, n - s) ~ 1, one, start = c(0, 0.5)),
                 "boundary 0")
  expect_equal(coef(spread), coef(alone), tolerance = 1e-10)
  expect_identical(error_message(binom_logitnorm(seeds_formula, seeds, cluster = cluster[c(1, 1)])),
                   "`cluster` lists one worker twice (workers 1 and 2).")
  expect_identical(error_message(binom_logitnorm(seeds_formula, seeds, cluster = cluster[0])),
                   "`cluster` has no workers.")
  parallel::stopCluster(cluster)
  expect_identical(error_message(binom_logitnorm(seeds_formula, seeds, cluster = cluster)),
                   "`cluster` cannot be used: the connection to worker 1 is closed (was the cluster stopped?).")
  on.exit()
})

test_that("workers that load another version of VELOR are refused", {
  skip_on_cran()
  library <- tempfile("other_velor")
  source_dir <- file.path(tempfile("other_velor_source"), "VELOR")
  dir.create(library)
  dir.create(file.path(source_dir, "R"), recursive = TRUE)
  writeLines(c("Package: VELOR", "Version: 0.0.1", "Title: Another VELOR",
               "Description: Another version.", "License: GPL-2", "Author: Nobody",
               "Maintainer: Nobody <nobody@example.org>"),
             file.path(source_dir, "DESCRIPTION"))
  writeLines("", file.path(source_dir, "NAMESPACE"))
  writeLines("other <- TRUE", file.path(source_dir, "R", "other.R"))
  system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load", "-l",
                                           shQuote(library), shQuote(source_dir)),
          stdout = FALSE, stderr = FALSE)
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  parallel::clusterCall(cluster[2], on_workers(function(path) .libPaths(c(path, .libPaths()))),
                        library)
  expect_identical(error_message(binom_logitnorm(seeds_formula, seeds, cluster = cluster)),
                   paste0("Worker 2 of `cluster` runs VELOR 0.0.1, not this session's ",
                          packageVersion("VELOR"), ": give the workers this session's ",
                          "library paths with parallel::clusterCall(cluster, function(paths) ",
                          ".libPaths(paths), .libPaths())."))
})

test_that("a worker without VELOR is refused before anything is sent to it", {
  skip_on_cran()
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  # Worker 2 cannot load VELOR: it stands for a worker whose library lacks it.
  parallel::clusterCall(cluster[2], on_workers(function() {
    assign("requireNamespace", function(...) FALSE, envir = globalenv())
  }))
  expect_identical(error_message(binom_logitnorm(seeds_formula, seeds, cluster = cluster)),
                   paste0("VELOR must be installed on every worker of `cluster`; it is missing ",
                          "on worker 2: give the workers this session's library paths with ",
                          "parallel::clusterCall(cluster, function(paths) .libPaths(paths), ",
                          ".libPaths())."))
  expect_identical(held_blocks(cluster), c(0L, 0L))
})

test_that("rows whose automatic order does not settle are named by the data's rows", {
  skip_on_cran()
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  set.seed(7)
  rows <- data.frame(x = rnorm(30), trials = 40)
  rows$s <- rbinom_logitnorm(30, 40, -1 + rows$x, 4)
  rownames(rows) <- paste0("plate", 1:30)
  alone <- error_message(binom_logitnorm(cbind(s, trials - s) ~ x, rows, order = "auto",
                                         max_order = 40, start = c(-1, 1, 4)))
  expect_match(alone, "^Adaptive quadrature did not settle within 40 points \\(order_tol = 1e-08\\) for rows plate")
  expect_identical(error_message(binom_logitnorm(cbind(s, trials - s) ~ x, rows,
                                                 order = "auto", max_order = 40,
                                                 start = c(-1, 1, 4), cluster = cluster)),
                   alone)
  expect_identical(held_blocks(cluster), c(0L, 0L))
})

test_that("an interrupted or broken fit leaves the cluster answering and holding nothing", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if(under_valgrind() || under_sanitizer())
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  session$run(function() {
    library(VELOR)
    cluster <<- parallel::makePSOCKcluster(2)
    invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths()))
    set.seed(1)
    rows <<- data.frame(x = rnorm(4e5), trials = 20)
    rows$s <<- rbinom_logitnorm(4e5, 20, 0.3 * rows$x, 0.7)
    NULL
  })
  fit_on_cluster <- function() {
    # A 100-point rule keeps each worker busy for some seconds.
    withCallingHandlers(binom_logitnorm(cbind(s, trials - s) ~ x, rows, cluster = cluster,
                                        order = 100L, threads = 1),
                        warning = function(w) message("warning: ", conditionMessage(w)))
  }
  state_of_cluster <- function() {
    list(answers = unlist(parallel::clusterCall(cluster, function(i) 2 * i, 21)),
         held = unlist(parallel::clusterEvalQ(cluster,
                                              length(ls(VELOR:::worker_blocks, all.names = TRUE)))))
  }
  # Workers slow to say which VELOR they run: the fit is interrupted while it asks them.
  slow_identity <- function(on) {
    invisible(parallel::clusterCall(cluster, function(on) {
      if (on) {
        assign("requireNamespace", function(...) {
          Sys.sleep(3)
          base::requireNamespace(...)
        }, envir = globalenv())
      } else if (exists("requireNamespace", envir = globalenv(), inherits = FALSE)) {
        rm("requireNamespace", envir = globalenv())
      }
      NULL
    }, on))
  }
  # While the workers are asked who they are, while the blocks are sent, and while the fit
  # runs.
  cases <- list(list(slow = TRUE, wait = 1), list(slow = FALSE, wait = 0.3),
                list(slow = FALSE, wait = 2.5))
  for (case in cases) {
    session$run(slow_identity, list(case$slow))
    session$call(fit_on_cluster)
    Sys.sleep(case$wait * time_scale())
    session$interrupt()
    expect_identical(session$poll_process(30000 * time_scale()), "ready")
    expect_s3_class(session$read()$error$parent, "interrupt")
    session$run(slow_identity, list(FALSE))
    expect_identical(session$run(state_of_cluster), list(answers = c(42, 42), held = c(0L, 0L)))
  }
  # A worker that dies mid-fit.
  workers <- session$run(function() unlist(parallel::clusterCall(cluster, Sys.getpid)))
  session$call(fit_on_cluster)
  Sys.sleep(2 * time_scale())
  tools::pskill(workers[2])
  expect_identical(session$poll_process(30000 * time_scale()), "ready")
  outcome <- session$read()
  expect_match(conditionMessage(outcome$error$parent),
               "^The fit lost worker 2 \\(.*\\); the other workers hold nothing of the fit, but `cluster` cannot be used again as it is\\.$")
  expect_match(outcome$stderr, "warning: `cluster` cannot be used again", fixed = TRUE)
  expect_identical(session$run(function() {
    unlist(parallel::clusterEvalQ(cluster[1], length(ls(VELOR:::worker_blocks, all.names = TRUE))))
  }), 0L)
  # A worker that goes silent mid-fit, as one whose host is cut off by the network: its
  # connection stays established, and only the deadline ends the wait. Worker 2 is started
  # as on another host (127.0.0.2, through an rsh command that runs it here), which the
  # messages name.
  timeout <- 2 * time_scale()
  rsh <- tempfile("rsh")
  writeLines(c("#!/bin/sh", "[ \"$1\" = -l ] && shift 2", "shift", "exec sh -c \"$*\""), rsh)
  Sys.chmod(rsh, "0755")
  workers <- session$run(function(rsh) {
    parallel::stopCluster(cluster[1])
    cluster <<- parallel::makePSOCKcluster(c("localhost", "127.0.0.2"), master = "127.0.0.1",
                                           rshcmd = rsh, homogeneous = TRUE)
    invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths()))
    unlist(parallel::clusterCall(cluster, Sys.getpid))
  }, list(rsh))
  session$call(function(timeout) {
    withCallingHandlers(binom_logitnorm(cbind(s, trials - s) ~ x, rows, cluster = cluster,
                                        order = 100L, threads = 1,
                                        control = velor_control(reply_timeout = timeout)),
                        warning = function(w) message("warning: ", conditionMessage(w)))
  }, list(timeout))
  Sys.sleep(2 * time_scale())
  tools::pskill(workers[2], tools::SIGSTOP)
  stopped_at <- Sys.time()
  expect_identical(session$poll_process(30000 * time_scale()), "ready")
  expect_lt(as.numeric(difftime(Sys.time(), stopped_at, units = "secs")), timeout + 10 * time_scale())
  outcome <- session$read()
  tools::pskill(workers[2], tools::SIGKILL)
  expect_match(conditionMessage(outcome$error$parent),
               sprintf("^The fit lost worker 2 on 127.0.0.2 \\(no reply in %s s\\); the other workers hold nothing", format(timeout)))
  expect_match(outcome$stderr, "worker 2, which gave no reply in time, is closed: stop the others with parallel::stopCluster(cluster[-2])",
               fixed = TRUE)
  expect_identical(session$run(function() {
    held <- unlist(parallel::clusterEvalQ(cluster[1], length(ls(VELOR:::worker_blocks, all.names = TRUE))))
    parallel::stopCluster(cluster[-2])
    held
  }), 0L)
})
