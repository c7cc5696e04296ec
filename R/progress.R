# progress.R: what a long computation says while it runs.
#
# A fit with `verbose = TRUE` writes one message per optimiser step and one for each
# re-check of the automatic orders and each change of method. With the progressr package
# installed, fits and large passes of the distribution functions also signal progress
# updates, which progressr's handlers show once the user has switched them on, and which
# cost a condition signal per update otherwise. Every update is sent from this R layer
# between native passes, never from inside the compiled loops.

# Rows per native pass when a distribution function reports its progress: large enough that
# the split costs nothing against the quadrature, small enough for a few updates a second.
progress_chunk_rows <- 131072L

# A progressr progressor for `steps` steps, finished when `envir` (the caller's frame) is
# left, or a function that does nothing where progressr is not installed.
progress_updates <- function(steps, label, envir) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(...) invisible(NULL))
  progressr::progressor(steps = steps, label = label, envir = envir)
}

# The progress of the passes of a distribution function over `n` observations, or NULL for
# inputs small enough to need none. The budget is one step per row and pass; with automatic
# orders the first two passes cover every row and the later ones only the rows still open,
# so the budget is two passes and the rest are reported without advancing.
pass_progress <- function(n, quadrature, envir = parent.frame()) {
  if (n <= progress_chunk_rows) return(NULL)
  budget <- if (quadrature$auto) 2 * n else n
  update <- progress_updates(budget, "quadrature passes", envir)
  done <- 0
  function(rows, order) {
    amount <- min(rows, budget - done)
    done <<- done + amount
    update(amount = amount, message = sprintf("%d rows at %d points", rows, order))
  }
}

# A marginal pass (see order_search.R) over `n` observations that goes in chunks of rows,
# each followed by a progress update; the rows are independent, so the values are those
# of one pass.
chunked_pass <- function(n, marginal_pass, progress) {
  if (is.null(progress) || n <= progress_chunk_rows) return(marginal_pass)
  force(marginal_pass)  # the caller rebinds its name to the result
  function(rows, rule) {
    all_rows <- if (is.null(rows)) seq_len(n) else rows
    starts <- seq.int(1L, length(all_rows), by = progress_chunk_rows)
    pieces <- lapply(starts, function(start) {
      chunk <- all_rows[start:min(start + progress_chunk_rows - 1L, length(all_rows))]
      value <- marginal_pass(chunk, rule)
      progress(length(chunk), length(rule$node))
      value
    })
    lapply(stats::setNames(nm = names(pieces[[1L]])), function(element) {
      unlist(lapply(pieces, `[[`, element), use.names = FALSE)
    })
  }
}

# What a fit reports as it goes: `step()` after each accepted optimiser step, `note()` for
# the events between them, `orders()` to set the orders in use that the lines show. The
# quiet monitor, for the refits inside anova(), profile() and the like, does nothing.
fit_monitor <- function(verbose, envir) {
  started <- proc.time()[["elapsed"]]
  progress <- progress_updates(fit_progress_steps, "binom_logitnorm() fit", envir)
  iteration <- 0L
  orders_label <- ""
  seconds <- function() proc.time()[["elapsed"]] - started
  list(
    step = function(kind, loglik, gradient, step_length) {
      iteration <<- iteration + 1L
      line <- sprintf("%-6s %3d  logLik %.10g  max|gradient| %.3g  step %.3g  orders %s  %.2f s",
                      kind, iteration, loglik, max(abs(gradient)), step_length, orders_label,
                      seconds())
      if (verbose) message(line)
      progress(amount = if (iteration <= fit_progress_steps) 1 else 0,
               message = sprintf("step %d, logLik %.8g", iteration, loglik))
    },
    note = function(text) {
      if (verbose) message(sprintf("%s  %.2f s", text, seconds()))
      progress(amount = 0, message = text)
    },
    orders = function(orders) {
      orders_label <<- orders_range(orders)
    },
    verbose = verbose)
}

# `monitor` as it reports the steps of an optimiser that sees the log-likelihood divided by
# `scale` (the scale of the prior weights), with `prefix` before the kind of every step: a
# second try from other starting values is told apart from the first.
relabelled_monitor <- function(monitor, scale = 1, prefix = "") {
  list(step = function(kind, loglik, gradient, step_length) {
         monitor$step(paste0(prefix, kind), scale * loglik, scale * gradient, step_length)
       },
       note = monitor$note, orders = monitor$orders, verbose = monitor$verbose)
}

quiet_monitor <- function() {
  list(step = function(...) invisible(NULL), note = function(...) invisible(NULL),
       orders = function(...) invisible(NULL))
}

# A fit's steps as progressr counts them: most fits take fewer, and the bar completes when
# the fit returns.
fit_progress_steps <- 25L

# "20" or "20-80": the orders of the rows' rules.
orders_range <- function(orders) {
  if (!length(orders)) return("-")
  low <- min(orders)
  high <- max(orders)
  if (low == high) as.character(low) else paste0(low, "-", high)
}
