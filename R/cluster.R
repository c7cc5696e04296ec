# cluster.R: the workers of a parallel cluster as a fit uses them.
#
# Every request and reply is counted worker by worker, so that nothing is left unread: a
# reply that an interrupt or an error kept the session from reading is read and dropped
# before the cluster is handed back. The session waits for a reply with socketSelect(),
# which an interrupt can break without touching the connection, and writes a request and
# reads a whole reply with interrupts held back and SIGINT blocked, so that no message is
# ever written or read in part. A worker that stops is taken out, and the others are left
# holding nothing of the fit. So is one that gives no reply within the deadline: a host cut
# off by the network (or powered off) leaves its connection established, so the kernel never
# fails it, and only a deadline tells such a worker from a slow one.

# parallel's own send and receive for one worker; clusterCall() is made of them. Each runs
# with SIGINT blocked: held-back interrupts still let the signal break the socket's system
# call, which would leave a message half written or half read and the worker's stream out
# of step. A SIGINT that comes meanwhile is answered once the message is whole.
send_call <- function(node, fun, args) {
  send <- utils::getFromNamespace("sendCall", "parallel")
  count_traffic("sent", list(fun, args))
  with_sigint_held(send(node, fun, args))
}
receive_result <- function(node) {
  receive <- utils::getFromNamespace("recvResult", "parallel")
  result <- with_sigint_held(receive(node))
  count_traffic("received", result)
  result
}

# The bytes of the calls and replies, counted where the option "VELOR.traffic" is an
# environment (the benchmark's): each message's serialized size, as the socket carries it.
count_traffic <- function(direction, value) {
  traffic <- getOption("VELOR.traffic")
  if (is.environment(traffic)) {
    traffic[[direction]] <- (if (is.null(traffic[[direction]])) 0 else traffic[[direction]]) +
      length(serialize(value, NULL, xdr = FALSE))
  }
  invisible(NULL)
}

# A socket worker's connection, or NULL for workers of other kinds.
node_connection <- function(node) {
  if (inherits(node, "SOCK0node") || inherits(node, "SOCKnode")) node$con else NULL
}

# Worker w as a message names it: with its host, where that is another machine, so that a
# host the network has cut off can be found.
worker_name <- function(workers, w) {
  host <- tryCatch(workers$cluster[[w]][["host"]], error = function(e) NULL)
  if (is.character(host) && length(host) == 1L && !host %in% c("localhost", "127.0.0.1")) {
    sprintf("worker %d on %s", w, host)
  } else sprintf("worker %d", w)
}

# Checks `cluster` and returns its workers: their count of unread replies, when each was
# last sent a request, whether each is still there (and why not), whether the cluster may be
# used again, and the seconds a reply is awaited.
cluster_workers <- function(cluster, reply_timeout = 300) {
  if (!inherits(cluster, "cluster")) {
    stop("`cluster` must be a cluster made by parallel::makeCluster().", call. = FALSE)
  }
  if (length(cluster) == 0L) stop("`cluster` has no workers.", call. = FALSE)
  for (w in seq_along(cluster)) {
    connection <- node_connection(cluster[[w]])
    open <- is.null(connection) || isTRUE(tryCatch(isOpen(connection), error = function(e) FALSE))
    if (!open) {
      stop("`cluster` cannot be used: the connection to worker ", w, " is closed (was the ",
           "cluster stopped?).", call. = FALSE)
    }
  }
  workers <- new.env(parent = emptyenv())
  workers$cluster <- cluster
  workers$unread <- integer(length(cluster))
  workers$sent_at <- rep(Sys.time(), length(cluster))
  workers$alive <- rep(TRUE, length(cluster))
  workers$lost_why <- rep(NA_character_, length(cluster))
  workers$usable <- TRUE
  workers$reply_timeout <- reply_timeout
  workers
}

# Sends `fun(...)` to the workers `which` (each with its own arguments when
# `per_worker_args` is a list of argument lists) and returns their values, in order. A
# worker's error becomes an error here, after every reply has been read. A lost worker is an
# error too, unless `lost_ok`: then the values come with the attribute "lost", the positions
# in `which` of the workers lost, for the caller to give their work to others.
workers_call <- function(workers, which, fun, args = list(), per_worker_args = NULL,
                         lost_ok = FALSE) {
  lost <- character()
  lost_at <- integer()
  for (i in seq_along(which)) {
    w <- which[i]
    # A worker that has gone fails the write (R raises an error from its SIGPIPE handler):
    # it is lost as one whose reply cannot be read, and the others still answer.
    failure <- suspendInterrupts(tryCatch({
      send_call(workers$cluster[[w]], fun, if (is.null(per_worker_args)) args else
        per_worker_args[[i]])
      workers$unread[w] <- workers$unread[w] + 1L
      workers$sent_at[w] <- Sys.time()
      NULL
    }, error = function(e) conditionMessage(e)))
    if (!is.null(failure)) {
      lose_worker(workers, w, failure)
      lost <- c(lost, sprintf("%s (%s)", worker_name(workers, w), failure))
      lost_at <- c(lost_at, i)
    }
  }
  values <- vector("list", length(which))
  for (i in seq_along(which)) {
    w <- which[i]
    if (!workers$alive[w]) next
    reply <- read_reply(workers, w)
    if (inherits(reply, "velor_lost_worker")) {
      lost <- c(lost, sprintf("%s (%s)", worker_name(workers, w), conditionMessage(reply)))
      lost_at <- c(lost_at, i)
    } else {
      values[i] <- list(reply)
    }
  }
  if (length(lost) && lost_ok) {
    failed <- vapply(values, inherits, logical(1L), "try-error")
    if (any(failed)) {
      stop("Worker ", which[failed][1L], " of `cluster` failed: ",
           trimws(as.character(values[failed][[1L]])), call. = FALSE)
    }
    return(structure(values, lost = sort(lost_at)))
  }
  if (length(lost)) {
    workers$usable <- FALSE
    stop("The fit lost ", paste(lost, collapse = ", "), "; the other workers hold nothing ",
         "of the fit, but `cluster` cannot be used again as it is.", call. = FALSE)
  }
  failed <- vapply(values, inherits, logical(1L), "try-error")
  if (any(failed)) {
    stop("Worker ", which[failed][1L], " of `cluster` failed: ",
         trimws(as.character(values[failed][[1L]])), call. = FALSE)
  }
  values
}

# Waits for the next reply of worker w, at most the workers' `reply_timeout` seconds from
# its last request, and reads it whole; a worker that has gone, or gives no reply in time,
# is marked lost and gives a "velor_lost_worker" condition instead of a value.
read_reply <- function(workers, w) {
  node <- workers$cluster[[w]]
  connection <- node_connection(node)
  if (!is.null(connection)) {
    deadline <- workers$sent_at[w] + workers$reply_timeout
    repeat {
      left <- as.numeric(difftime(deadline, Sys.time(), units = "secs"))
      if (isTRUE(socketSelect(list(connection), timeout = max(0, min(0.5, left))))) break
      if (left <= 0) {
        why <- sprintf("no reply in %s s", format(workers$reply_timeout))
        suspendInterrupts(lose_worker(workers, w, why, close = TRUE))
        return(lost_worker_condition(why))
      }
    }
  }
  suspendInterrupts({
    reply <- tryCatch(receive_result(node), error = function(e) {
      lost_worker_condition(conditionMessage(e))
    })
    workers$unread[w] <- workers$unread[w] - 1L
    # mirai's nodes give a transport failure (a daemon gone) as an "errorValue" reply.
    if (inherits(reply, "errorValue")) {
      reply <- lost_worker_condition(paste("its daemon failed, error value", as.integer(reply)))
    }
    if (inherits(reply, "velor_lost_worker")) lose_worker(workers, w, conditionMessage(reply))
  })
  reply
}

lost_worker_condition <- function(why) {
  structure(class = c("velor_lost_worker", "condition"), list(message = why, call = NULL))
}

# Worker w is lost, for the reason `why`: nothing more is read from it. A worker that gave
# no reply in time may yet answer (a cut that heals): its connection is closed (`close`), so
# that its late reply is never read as the answer to a later request, by this fit or
# another, and the worker, finding it closed, stops.
lose_worker <- function(workers, w, why, close = FALSE) {
  workers$alive[w] <- FALSE
  workers$unread[w] <- 0L
  workers$usable <- FALSE
  workers$lost_why[w] <- why
  connection <- node_connection(workers$cluster[[w]])
  if (close && !is.null(connection)) {
    try(base::close(connection), silent = TRUE)
    workers$closed <- c(workers$closed, w)
  }
  invisible(NULL)
}

# The package's function `name` as a request carries it: by name, to be found in the
# worker's VELOR (which is checked to be this session's), rather than as the function with
# its byte code (15 kB for some), which every optimiser step would send again.
on_worker <- function(name) {
  f <- function(...) NULL
  body(f) <- substitute(get(name, envir = asNamespace("VELOR"))(...), list(name = name))
  environment(f) <- globalenv()
  f
}

# What each worker runs first: its VELOR version (NA without VELOR) and who it is. Defined
# in the global environment, so that a worker without VELOR can still run it.
worker_identity <- function() {
  list(version = if (requireNamespace("VELOR", quietly = TRUE)) {
         as.character(utils::packageVersion("VELOR"))
       } else NA_character_,
       process = paste(Sys.info()[["nodename"]], Sys.getpid()))
}
environment(worker_identity) <- globalenv()

# Refuses workers without this session's VELOR, and a worker listed twice. A mirai cluster's
# daemons connect after make_cluster() returns, and until they have, one daemon may answer
# for several nodes: its nodes are asked again for a few seconds.
check_worker_identities <- function(workers) {
  identities <- workers_call(workers, seq_along(workers$cluster), worker_identity)
  tries <- if (inherits(workers$cluster, "miraiCluster")) 20L else 0L
  while (tries > 0L && anyDuplicated(vapply(identities, `[[`, character(1L), "process"))) {
    Sys.sleep(0.5)
    tries <- tries - 1L
    identities <- workers_call(workers, seq_along(workers$cluster), worker_identity)
  }
  versions <- vapply(identities, `[[`, character(1L), "version")
  session_version <- as.character(utils::packageVersion("VELOR"))
  paths <- paste0("give the workers this session's library paths with ",
                  "parallel::clusterCall(cluster, function(paths) .libPaths(paths), ",
                  ".libPaths()).")
  missing <- which(is.na(versions))
  if (length(missing)) {
    stop("VELOR must be installed on every worker of `cluster`; it is missing on worker ",
         paste(missing, collapse = ", "), ": ", paths, call. = FALSE)
  }
  other <- which(versions != session_version)
  if (length(other)) {
    stop("Worker ", other[1L], " of `cluster` runs VELOR ", versions[other[1L]], ", not ",
         "this session's ", session_version, ": ", paths, call. = FALSE)
  }
  processes <- vapply(identities, `[[`, character(1L), "process")
  twice <- which(duplicated(processes))
  if (length(twice)) {
    first <- match(processes[twice[1L]], processes)
    stop("`cluster` lists one worker twice (workers ", first, " and ", twice[1L], ").",
         call. = FALSE)
  }
  invisible(NULL)
}

# Reads and drops every reply not yet read, then runs `fun(...)` on the workers still there
# (the fit's cleanup), unless `fun` is NULL. An interrupt or a failure here leaves the
# cluster unusable, and the warning says so.
workers_release <- function(workers, fun, args) {
  outcome <- tryCatch({
    for (w in which(workers$alive)) {
      while (workers$unread[w] > 0L) read_reply(workers, w)
    }
    alive <- which(workers$alive)
    if (length(alive) && !is.null(fun)) workers_call(workers, alive, fun, args)
    NULL
  }, interrupt = function(e) "it was interrupted", error = function(e) conditionMessage(e))
  if (!is.null(outcome) || !workers$usable) {
    closed <- sort(unique(workers$closed))
    warning("`cluster` cannot be used again: ",
            if (is.null(outcome)) "a worker stopped during the fit" else
              paste("releasing its workers failed:", outcome),
            if (length(closed)) {
              paste0("; its connection to worker ", paste(closed, collapse = ", "),
                     ", which gave no reply in time, is closed: stop the others with ",
                     "parallel::stopCluster(cluster[-",
                     if (length(closed) == 1L) closed else
                       paste0("c(", paste(closed, collapse = ", "), ")"), "]).")
            } else "; stop it with parallel::stopCluster().", call. = FALSE)
  }
  invisible(NULL)
}
