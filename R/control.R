# control.R: the latent-mode solver's controls and the package's named constants.

# What the compiled core was built with, read from it when the package is loaded: the
# tolerance within which a count is taken as a whole number (and used with its fraction),
# and the digits of the long double that carries its extended-precision sums (64 for the
# x87 format of x86-64, the only one whose results are the reference vectors bit for bit).
core_numerics <- new.env(parent = emptyenv())

# The automatic order starts here and doubles at every step; the least order a search ends
# at is the next one, where a fit with automatic orders starts.
auto_start_order <- 10L
least_auto_order <- 2L * auto_start_order

# Below this sigma a fit is reported at the boundary sigma = 0, where the data show no
# overdispersion; there, too, the two terms of order 1 / sigma^2 in the coefficient block of
# the Hessian cancel, and the block is differenced instead.
small_sigma <- 1e-3

# The order of the fixed rule for the marginal moments of the success probability, whose
# integrand is smooth and bounded.
probability_moment_order <- 64L

#' Controls of the latent-mode solver
#'
#' Each observation's posterior mode of the latent logit is found by a Newton iteration
#' safeguarded by a bracket. The iteration stops when the Newton step falls below
#' `step_tol * (1 + |u|)` or the bracket narrows below `bracket_tol * (1 + |u|)`; the point
#' reached is then accepted only if its Newton step is at most `1e-8 * (1 + |u|)`, so a
#' `step_tol` above `1e-8` can end in a convergence error. The last control, the wait for a
#' cluster's replies, is the fit's, not the solver's.
#'
#' @param max_iter Iteration limit: a single whole number, at least 1.
#' @param step_tol Relative tolerance on the Newton step: a single positive number.
#' @param bracket_tol Relative tolerance on the bracket width: a single positive number.
#' @param reply_timeout The seconds that a fit on a cluster waits for a worker's reply to
#'   one request: a single positive number. A worker that gives none in that time (its
#'   host cut off by the network, powered off or stopped) is taken as lost: its connection
#'   is closed and, on shards, its shards go to the other workers, with a warning that
#'   names it; without shards the fit stops with an error that names it. Raise it where
#'   one worker's pass over its rows takes longer.
#' @return An object of class `velor_control`: a list with the four controls.
#' @examples
#' velor_control()
#' velor_control(max_iter = 100)
#' try(velor_control(step_tol = 0))
#' @export
velor_control <- function(max_iter = 50L, step_tol = 1e-8, bracket_tol = 1e-10,
                          reply_timeout = 300) {
  if (!is_integer_from(max_iter, 1)) {
    stop("`max_iter` must be a single whole number >= 1.", call. = FALSE)
  }
  if (!is_positive_number(step_tol)) {
    stop("`step_tol` must be a single finite number > 0.", call. = FALSE)
  }
  if (!is_positive_number(bracket_tol)) {
    stop("`bracket_tol` must be a single finite number > 0.", call. = FALSE)
  }
  if (!is_positive_number(reply_timeout)) {
    stop("`reply_timeout` must be a single finite number of seconds > 0.", call. = FALSE)
  }
  structure(list(max_iter = as.integer(max_iter), step_tol = as.numeric(step_tol),
                 bracket_tol = as.numeric(bracket_tol),
                 reply_timeout = as.numeric(reply_timeout)),
            class = "velor_control")
}

#' Threads of the compiled passes
#'
#' The passes over rows (and groups) of the distribution functions and of the fit run on
#' `velor_threads()` threads unless a call's `threads` argument says otherwise. The default
#' is the option `VELOR.threads` where it is set, and otherwise 2, as R packages keep to
#' (CRAN's checks and examples allow two), never more than the cores that
#' [parallel::detectCores()] reports. Every result is bit for bit the same on any number of
#' threads: the rows are split into contiguous blocks computed by the same code, and sums
#' over rows are formed in fixed chunks of rows added in order. On a cluster, each worker
#' runs the fit's passes on this many threads of its own.
#'
#' @return A single whole number >= 1.
#' @examples
#' velor_threads()
#' old <- options(VELOR.threads = 1)
#' velor_threads()
#' options(old)
#' @export
velor_threads <- function() {
  option <- getOption("VELOR.threads")
  if (!is.null(option)) return(check_threads(option, "options(VELOR.threads)"))
  cores <- suppressWarnings(parallel::detectCores())
  as.integer(max(1L, min(2L, cores, na.rm = TRUE)))
}

check_threads <- function(threads, name = "threads") {
  if (!is_integer_from(threads, 1)) {
    stop("`", name, "` must be a single whole number >= 1.", call. = FALSE)
  }
  as.integer(threads)
}

# The controls with the threads of a call, as the passes read them.
with_threads <- function(control, threads) {
  control$threads <- check_threads(threads)
  control
}

# The seconds a cluster's reply is awaited (controls made before the setting: its default).
reply_timeout_of <- function(control) {
  if (is.null(control$reply_timeout)) 300 else control$reply_timeout
}

control_threads <- function(control) if (is.null(control$threads)) 1L else control$threads

#' @export
print.velor_control <- function(x, ...) {
  if (...length()) stop("print() of solver controls takes no further arguments.", call. = FALSE)
  cat("Latent-mode solver controls: max_iter = ", x$max_iter, ", step_tol = ",
      format(x$step_tol), ", bracket_tol = ", format(x$bracket_tol), "\n",
      "Cluster replies awaited for ", format(reply_timeout_of(x)), " s\n", sep = "")
  invisible(x)
}

# The largest sigma the fit tries: there the latent deviation already puts most rows'
# probabilities near 0 or 1, and the adaptive rule needs hundreds of points for a count at
# 0 or N.
sigma_limit <- 10
