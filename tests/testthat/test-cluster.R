# The session's side of a cluster's messages.

test_that("a SIGINT during a held call is answered only once the call has ended", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  # The held call stands for a message to or from a worker; without the mask the signal
  # would cut the sleep short, as it cuts a socket's read or write short.
  seconds <- 3 * time_scale()
  # The signal is sent once the call holds it (the session says so in a file): on a
  # loaded machine the call may start late.
  holding <- tempfile()
  session$call(function(seconds, holding) {
    started <- NA_real_
    interrupted <- tryCatch({
      VELOR:::with_sigint_held({
        started <- proc.time()[["elapsed"]]
        file.create(holding)
        Sys.sleep(seconds)
      })
      # The held signal is answered at the next check, here.
      for (i in 1:100) Sys.sleep(0.05)
      FALSE
    }, interrupt = function(e) TRUE)
    list(interrupted = interrupted, elapsed = proc.time()[["elapsed"]] - started)
  }, list(seconds, holding))
  for (i in 1:600) if (!file.exists(holding)) Sys.sleep(0.05)
  expect_true(file.exists(holding))
  Sys.sleep(seconds / 3)
  session$interrupt()
  expect_identical(session$poll_process(30000 * time_scale()), "ready")
  outcome <- session$read()$result
  expect_true(outcome$interrupted)
  expect_gte(outcome$elapsed, seconds - 0.05)
  expect_lt(outcome$elapsed, seconds + 2.5)
  # The mask is restored: a later interrupt breaks a plain sleep at once.
  session$call(function() {
    started <- proc.time()[["elapsed"]]
    tryCatch(Sys.sleep(30), interrupt = function(e) NULL)
    proc.time()[["elapsed"]] - started
  })
  Sys.sleep(1)
  session$interrupt()
  expect_identical(session$poll_process(30000 * time_scale()), "ready")
  expect_lt(session$read()$result, 20)
  # An error inside the held call is the call's own, and leaves the mask restored too.
  expect_identical(session$run(function() {
    tryCatch(VELOR:::with_sigint_held(stop("worker message torn")),
             error = conditionMessage)
  }), "worker message torn")
})

test_that("a worker gone before a request is written to it is a lost worker, not SIGPIPE", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # In a session of its own: the write to the dead worker raises R's SIGPIPE error.
  outcome <- callr::r(function() {
    cluster <- parallel::makePSOCKcluster(2)
    workers <- unlist(parallel::clusterCall(cluster, Sys.getpid))
    tools::pskill(workers[2])
    Sys.sleep(1)
    state <- VELOR:::cluster_workers(cluster)
    # A request large enough that the kernel cannot take all of it for a dead peer.
    message <- tryCatch(VELOR:::workers_call(state, 1:2, function(x) length(x),
                                              list(runif(5e6))),
                        error = conditionMessage)
    list(message = message, alive = state$alive, unread = state$unread,
         answer = parallel::clusterCall(cluster[1], function() 42)[[1]])
  })
  # Lost once, at the write: named once.
  expect_match(outcome$message, paste0("^The fit lost worker 2 \\([^)]+\\); the other workers ",
                                       "hold nothing of the fit, but `cluster` cannot be used ",
                                       "again as it is\\.$"))
  expect_identical(outcome$alive, c(TRUE, FALSE))
  expect_identical(outcome$unread, c(0L, 0L))
  # Worker 1's reply was read: it answers the next call with its own.
  expect_identical(outcome$answer, 42)
})
