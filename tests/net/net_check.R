# Fits on shards whose workers run on other hosts, joined to the session by real sockets
# (scripts/net-check.sh makes the hosts and runs this on host 0). Each case fits the same
# shards on a new cluster of one worker per host, with a fault made on the host that reads
# shard c: none, its link taken down mid-fit and left down, its link down for a few
# seconds, the host slowed, or its worker killed in one pass. Every case must end within its bound with the
# estimates of one process on all the rows (1e-10), and name the host it lost. Prints a
# table of the cases and fails if any check failed.
suppressPackageStartupMessages(library(VELOR))

rsh <- Sys.getenv("NET_CHECK_RSH")
net <- Sys.getenv("NET_CHECK_NET")
n_hosts <- as.integer(Sys.getenv("NET_CHECK_HOSTS", "3"))
tag <- Sys.getenv("NET_CHECK_TAG")
delay <- as.numeric(Sys.getenv("NET_CHECK_DELAY", "0"))
stopifnot(nzchar(rsh), nzchar(net), nzchar(tag), n_hosts >= 2L)
hosts <- sprintf("%s.%d", net, 10L + seq_len(n_hosts))
session_host <- sprintf("%s.10", net)
deadline <- 10

set.seed(7)
n_groups <- 400L
g <- rep(seq_len(n_groups), each = 8L)
d <- data.frame(x = rnorm(length(g)), g = factor(sprintf("g%03d", g)),
                N = rpois(length(g), 6) + 1)
d$y <- rbinom(nrow(d), d$N, plogis(-0.4 + 0.6 * d$x + rnorm(n_groups, sd = 0.8)[g]))
dir <- tempfile("net-shards")
dir.create(dir)
# Five shards, each holding whole groups (a group's rows are integrated together).
parts <- split(d, ceiling(g / (n_groups / 5)))
paths <- file.path(dir, paste0(letters[seq_along(parts)], ".rds"))
for (i in seq_along(parts)) saveRDS(parts[[i]], paths[i])
formula <- cbind(y, N - y) ~ x + (1 | g)

estimates <- function(fit) c(coef(fit), unlist(fit$scales), fit$loglik)
started <- Sys.time()
one <- binom_logitnorm(formula, data = d)
one_time <- as.numeric(difftime(Sys.time(), started, units = "secs"))

# The reader of shard c arms the fault on the worker that reads it first: at the `at`-th
# call of the worker function `pass`, the host's shell runs `action` (or the worker is
# killed). The flag file makes it happen once, on one host.
reader <- function(path, flag, pass, at, action) {
  if (grepl("c.rds$", path) && nzchar(action) && !file.exists(flag)) {
    file.create(flag)
    calls <- 0L
    suppressMessages(trace(pass, where = asNamespace("VELOR"), print = FALSE,
                           tracer = function() {
                             calls <<- calls + 1L
                             # A slow host: every evaluation of a shard takes 0.1 s more.
                             if (action == "slow") return(Sys.sleep(0.1))
                             if (calls != at) return()
                             if (action == "kill") tools::pskill(Sys.getpid(), tools::SIGKILL)
                             system(action, wait = FALSE)
                             Sys.sleep(0.5)
                           }))
  }
  readRDS(path)
}
environment(reader) <- globalenv()

cases <- list(
  list(name = "no fault", pass = "block_evaluate", at = 0L, action = "", lost = FALSE),
  list(name = "link cut mid-fit, left cut", pass = "block_evaluate", at = 3L,
       action = "ip link set eth0 down", lost = TRUE),
  list(name = "link cut in the build pass, left cut", pass = "worker_build_shards", at = 1L,
       action = "ip link set eth0 down", lost = TRUE),
  list(name = "link cut for 3 s, healed", pass = "block_evaluate", at = 3L,
       action = "ip link set eth0 down; sleep 3; ip link set eth0 up", lost = FALSE),
  list(name = "slow host (0.1 s more per shard and pass)", pass = "block_evaluate", at = 1L,
       action = "slow", lost = FALSE),
  list(name = "worker killed in the build pass", pass = "worker_build_shards", at = 1L,
       action = "kill", lost = TRUE),
  list(name = "worker killed in the start's GLM", pass = "worker_start_glm", at = 2L,
       action = "kill", lost = TRUE),
  list(name = "worker killed mid-fit", pass = "block_evaluate", at = 3L,
       action = "kill", lost = TRUE))

failures <- character()
check <- function(ok, case, what) {
  if (!isTRUE(ok)) failures <<- c(failures, sprintf("%s: %s", case$name, what))
}

rows <- list()
for (case in cases) {
  cluster <- parallel::makePSOCKcluster(hosts, master = session_host, rshcmd = rsh,
                                        homogeneous = TRUE, setup_timeout = 60)
  invisible(parallel::clusterCall(cluster, function(p) .libPaths(p), .libPaths()))
  # The network's round trip, as a request that does nothing takes it.
  trip <- system.time(for (k in 1:5) parallel::clusterCall(cluster, function() NULL))[["elapsed"]]
  flag <- tempfile("armed")
  warnings <- character()
  messages <- character()
  started <- Sys.time()
  fit <- tryCatch(withCallingHandlers(
    binom_logitnorm(formula, data = velor_shards(paths, reader, flag = flag, pass = case$pass,
                                                 at = case$at, action = case$action),
                    cluster = cluster, control = velor_control(reply_timeout = deadline),
                    verbose = TRUE),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    }), error = function(e) e)
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  if (inherits(fit, "error")) {
    check(FALSE, case, paste("the fit failed:", conditionMessage(fit)))
    difference <- NA_real_
  } else {
    difference <- max(abs(estimates(fit) - estimates(one)) / pmax(1, abs(estimates(one))))
    check(difference <= 1e-10, case, sprintf("estimates differ by %.3g", difference))
  }
  lost <- grep("^The fit lost ", warnings, value = TRUE)
  if (case$lost) {
    check(length(lost) == 1L && grepl(sprintf("worker [0-9]+ on %s\\.[0-9]+ \\(", net), lost),
          case, paste("no warning naming the lost host:", paste(warnings, collapse = " | ")))
    if (grepl("link", case$name)) {
      check(grepl(sprintf("no reply in %s s", format(deadline)), lost), case,
            "the warning does not say the host gave no reply in time")
    }
    check(elapsed <= deadline + 3 * one_time + 30, case, sprintf("took %.1f s", elapsed))
  } else {
    check(!length(lost), case, paste("a worker was lost:", paste(lost, collapse = " | ")))
  }
  if (case$action != "") check(file.exists(flag), case, "the fault was never armed")
  moves <- length(grep(" moved from ", messages))
  if (case$action == "slow") {
    check(moves > 0L, case, "no shard moved off the slow host")
  }
  told <- trimws(grep("the workers were sent", messages, value = TRUE)[1L])
  bytes <- sub("^.*the workers were sent (\\S+ \\S+) and sent back (\\S+ \\S+).*$", "\\1 / \\2",
                told)
  rows[[length(rows) + 1L]] <- data.frame(case = case$name, `round trip ms` = round(trip / 5 * 1000),
                                          seconds = round(elapsed, 1),
                                          difference = signif(difference, 2),
                                          lost = length(lost), `shards moved` = moves,
                                          `sent / received` = bytes,
                                          check.names = FALSE)
  # The cut host's worker may never answer again: only the others are stopped politely.
  closed <- grepl("is closed", warnings)
  try(if (any(closed)) {
    w <- as.integer(sub(".*stopCluster\\(cluster\\[-([0-9]+)\\]\\).*", "\\1",
                        warnings[closed][1L]))
    parallel::stopCluster(cluster[-w])
  } else if (!length(lost)) parallel::stopCluster(cluster) else {
    alive <- vapply(cluster, function(node) {
      isTRUE(tryCatch(isOpen(node$con), error = function(e) FALSE))
    }, logical(1L))
    for (node in cluster[alive]) try(close(node$con), silent = TRUE)
  }, silent = TRUE)
  # Every host's link up again, and whatever is left of this case's workers killed, so
  # that the next case starts on a whole network.
  for (i in seq_len(n_hosts)) {
    host_ns <- sprintf("%sh%d", tag, i)
    system2("ip", c("-n", host_ns, "link", "set", "eth0", "up"))
    for (pid in system2("ip", c("netns", "pids", host_ns), stdout = TRUE)) {
      tools::pskill(as.integer(pid), tools::SIGKILL)
    }
  }
}

table <- do.call(rbind, rows)
cat(sprintf(paste0("Fits of %d rows in %d shards on %d worker hosts (one thread each), %s ms of ",
                   "delay on each worker host's link, deadline %s s; one process: %.1f s\n"),
            nrow(d), length(paths), n_hosts, format(delay), format(deadline), one_time))
print(table, row.names = FALSE)
if (length(failures)) {
  cat("net-check failed:\n", paste0("  ", failures, "\n"), sep = "")
  quit(status = 1L)
}
cat("net-check: all", length(cases), "cases passed\n")
