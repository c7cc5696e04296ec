# count_marginal.R: the binomial-logit-normal distribution of a count.

velor_count_log_hy_adaptive_cpp <- function(y, N, eta, sigma, node, log_raw_weight,
                                            max_iter, step_tol, bracket_tol) {
  .Call(`_VELOR_velor_count_log_hy_adaptive_cpp`, y, N, eta, sigma, node, log_raw_weight,
        max_iter, step_tol, bracket_tol)
}

velor_count_moments_adaptive_cpp <- function(y, N, eta, sigma, node, log_raw_weight,
                                             with_moments, max_iter, step_tol,
                                             bracket_tol) {
  .Call(`_VELOR_velor_count_moments_adaptive_cpp`, y, N, eta, sigma, node, log_raw_weight,
        with_moments, max_iter, step_tol, bracket_tol)
}

#' Controls of the latent-mode solver
#'
#' Each observation's posterior mode of the latent logit is found by a Newton iteration
#' safeguarded by a bracket. The iteration stops when the Newton step falls below
#' `step_tol * (1 + |u|)` or the bracket narrows below `bracket_tol * (1 + |u|)`; the point
#' reached is then accepted only if its Newton step is at most `1e-8 * (1 + |u|)`, so a
#' `step_tol` above `1e-8` can end in a convergence error.
#'
#' @param max_iter Iteration limit: a single whole number, at least 1.
#' @param step_tol Relative tolerance on the Newton step: a single positive number.
#' @param bracket_tol Relative tolerance on the bracket width: a single positive number.
#' @return An object of class `velor_control`: a list with the three controls.
#' @examples
#' velor_control()
#' velor_control(max_iter = 100)
#' try(velor_control(step_tol = 0))
#' @export
velor_control <- function(max_iter = 50L, step_tol = 1e-8, bracket_tol = 1e-10) {
  if (!is_whole_number(max_iter) || max_iter < 1 || max_iter > .Machine$integer.max) {
    stop("`max_iter` must be a single whole number >= 1.", call. = FALSE)
  }
  if (!is_positive_number(step_tol)) {
    stop("`step_tol` must be a single finite number > 0.", call. = FALSE)
  }
  if (!is_positive_number(bracket_tol)) {
    stop("`bracket_tol` must be a single finite number > 0.", call. = FALSE)
  }
  structure(list(max_iter = as.integer(max_iter), step_tol = as.numeric(step_tol),
                 bracket_tol = as.numeric(bracket_tol)),
            class = "velor_control")
}

#' @export
print.velor_control <- function(x, ...) {
  cat("Latent-mode solver controls: max_iter = ", x$max_iter, ", step_tol = ",
      format(x$step_tol), ", bracket_tol = ", format(x$bracket_tol), "\n", sep = "")
  invisible(x)
}

is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x == floor(x)
}

is_positive_number <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0
}

check_control <- function(control) {
  if (!inherits(control, "velor_control")) {
    stop("`control` must be made by velor_control().", call. = FALSE)
  }
  control
}

check_sigma <- function(sigma) {
  if (!is.numeric(sigma) || length(sigma) != 1L) {
    stop("`sigma` must be a single positive number.", call. = FALSE)
  }
  as.numeric(sigma)
}

# Recycles the count arguments to a common length, as dbinom() does.
recycle_counts <- function(x, size, eta) {
  for (arg in c("x", "size", "eta")) {
    value <- get(arg)
    if (!is.numeric(value) && !is.logical(value)) {
      stop("`", arg, "` must be numeric.", call. = FALSE)
    }
  }
  n <- if (length(x) && length(size) && length(eta)) max(length(x), length(size), length(eta)) else 0L
  # Vectors already of the common length are used as they are, without copies.
  fit_length <- function(value) {
    if (!is.double(value)) value <- as.double(value)
    if (length(value) != n) value <- rep_len(value, n)
    value
  }
  list(x = fit_length(x), size = fit_length(size), eta = fit_length(eta))
}

#' The binomial-logit-normal distribution
#'
#' `x` successes out of `size` trials, each with success probability
#' `plogis(eta + b)`, where `b` is a latent normal deviation with mean 0 and standard
#' deviation `sigma`. `dbinom_logitnorm()` gives the marginal probability of `x`, with `b`
#' integrated out by adaptive Gauss-Hermite quadrature (the rule centred and scaled at the
#' posterior mode of `eta + b`); `rbinom_logitnorm()` draws from the model.
#'
#' `x`, `size` and `eta` are recycled to a common length, as in [stats::dbinom()]. An `x`
#' outside `0, 1, ..., size` has probability 0 (with a warning if it is not a whole number,
#' as `dbinom()` gives), and a missing value in `x`, `size` or `eta` gives `NA`. Every other
#' value is checked by the compiled core: `size` must be a whole number, `eta` finite and
#' `sigma` positive.
#'
#' @param x Vector of success counts.
#' @param size Vector of numbers of trials.
#' @param eta Vector of linear predictors on the logit scale.
#' @param sigma Standard deviation of the latent deviation: a single positive number
#'   (`rbinom_logitnorm()` also takes 0, the binomial distribution).
#' @param log If `TRUE`, log probabilities are returned.
#' @param order Number of Gauss-Hermite points (see [gauss_hermite()]), or `"auto"` to
#'   choose it for each observation: the order is doubled from 10 (10, 20, 40, ...) until
#'   two successive orders agree within `order_tol`, and the value at the higher one is
#'   returned. Observations that settle early are not computed again.
#' @param control Solver controls from [velor_control()].
#' @param order_tol With `order = "auto"`, the largest change between two successive
#'   orders accepted as settled, on each observation's log marginal (and, for
#'   `latent_moments()`, on its posterior moments).
#' @param max_order With `order = "auto"`, the largest order tried; observations still
#'   unsettled there end the call with an error that names them.
#' @param n Number of draws; if `length(n) > 1`, the length is taken.
#'   `rbinom_logitnorm()` recycles `size` and `eta` to `n`, which must be finite (`size` a
#'   whole number); an infinite `eta` gives the counts 0 or `size`.
#' @return `dbinom_logitnorm()`: a numeric vector of (log) probabilities; with
#'   `order = "auto"` its attribute `"order"` holds each observation's order.
#'   `rbinom_logitnorm()`: an integer vector of counts.
#' @examples
#' dbinom_logitnorm(0:5, size = 5, eta = 0.3, sigma = 1)
#' # The probabilities of all outcomes sum to 1.
#' sum(dbinom_logitnorm(0:40, size = 40, eta = -1, sigma = 2))
#' # A tiny sigma gives the binomial distribution.
#' dbinom_logitnorm(3, 10, 0.2, sigma = 1e-8) - dbinom(3, 10, plogis(0.2))
#' # Outside the support, and missing values.
#' dbinom_logitnorm(c(-1, 11, NA), size = 10, eta = 0, sigma = 1)
#' # Each observation gets the order its accuracy needs.
#' dbinom_logitnorm(c(0, 20, 40), size = 40, eta = -1.5, sigma = 5, log = TRUE,
#'                  order = "auto")
#' set.seed(1)
#' rbinom_logitnorm(5, size = 20, eta = 0, sigma = 1.5)
#' @export
dbinom_logitnorm <- function(x, size, eta, sigma, log = FALSE, order = 20L,
                             control = velor_control(), order_tol = 1e-8,
                             max_order = 1280L) {
  counts <- recycle_counts(x, size, eta)
  sigma <- check_sigma(sigma)
  control <- check_control(control)
  quadrature <- check_quadrature(order, order_tol, max_order)
  if (!is.logical(log) || length(log) != 1L || is.na(log)) {
    stop("`log` must be TRUE or FALSE.", call. = FALSE)
  }
  x <- counts$x
  missing <- is.na(x) | is.na(counts$size) | is.na(counts$eta)
  fractional <- is.finite(x) & abs(x - round(x)) > 1e-8
  if (any(fractional & !missing)) {
    warning("non-integer `x` has probability 0", call. = FALSE)
  }
  # The support is judged only for a valid size; a bad size is the core's to refuse.
  size <- counts$size
  valid_size <- is.finite(size) & size >= 0 & abs(size - round(size)) <= 1e-8
  off_support <- !missing & valid_size & (fractional | x < 0 | x > size)
  inside <- !missing & !off_support
  log_p <- rep(-Inf, length(x))
  log_p[missing] <- NA_real_
  pass <- native_pass(log_marginal_native, x[inside], size[inside], counts$eta[inside], sigma,
                      control)
  marginal <- quadrature_passes(sum(inside), pass, quadrature, "log_h")
  log_p[inside] <- marginal$values$log_h
  if (quadrature$auto) attr(log_p, "order") <- replace(rep(NA_integer_, length(x)), inside,
                                                       marginal$orders)
  if (log) log_p else exp(log_p)
}

#' @rdname dbinom_logitnorm
#' @export
rbinom_logitnorm <- function(n, size, eta, sigma) {
  if (length(n) > 1L) n <- length(n)
  if (!is_whole_number(n) || n < 0 || n > .Machine$integer.max) {
    stop("`n` must be a single whole number >= 0, or a vector whose length is taken.",
         call. = FALSE)
  }
  if (!is.numeric(size) || length(size) == 0L ||
      !all(is.finite(size) & size >= 0 & size == round(size))) {
    stop("`size` must be whole numbers >= 0.", call. = FALSE)
  }
  if (!is.numeric(eta) || length(eta) == 0L || anyNA(eta)) {
    stop("`eta` must be numeric and not missing.", call. = FALSE)
  }
  if (!is.numeric(sigma) || length(sigma) != 1L || !is.finite(sigma) || sigma < 0) {
    stop("`sigma` must be a single number >= 0.", call. = FALSE)
  }
  eta <- rep_len(as.numeric(eta), n)
  stats::rbinom(n, size, stats::plogis(eta + stats::rnorm(n, 0, sigma)))
}

#' Posterior moments of the latent deviation
#'
#' For each observation, the marginal log-likelihood and the posterior mean and second
#' moment of the latent deviation `b` given `x` successes out of `size`, together with the
#' scores of the marginal log-likelihood: `score_eta = posterior_m1 / sigma^2` with respect
#' to `eta` and `score_omega = posterior_m2 / sigma^2 - 1` with respect to `log(sigma)`. All
#' come from one adaptive Gauss-Hermite pass per observation.
#'
#' @inheritParams dbinom_logitnorm
#' @return A data frame with one row per observation and the columns `log_h` (marginal
#'   log-likelihood), `posterior_m1` (posterior mean of `b`), `posterior_m2` (posterior
#'   second moment of `b`, about 0), `score_eta` and `score_omega`; with `order = "auto"`
#'   also `order`, the order each observation settled at.
#' @examples
#' latent_moments(c(0, 3, 10), size = 10, eta = 0.2, sigma = 1)
#' # Posterior standard deviation of b:
#' m <- latent_moments(3, 10, 0.2, 1)
#' sqrt(m$posterior_m2 - m$posterior_m1^2)
#' # A count of 0 under a wide latent distribution needs more points.
#' latent_moments(0, 40, -1.5, sigma = 2.5, order = "auto")
#' @export
latent_moments <- function(x, size, eta, sigma, order = 20L, control = velor_control(),
                           order_tol = 1e-8, max_order = 1280L) {
  counts <- recycle_counts(x, size, eta)
  sigma <- check_sigma(sigma)
  control <- check_control(control)
  quadrature <- check_quadrature(order, order_tol, max_order)
  pass <- native_pass(latent_moments_native, counts$x, counts$size, counts$eta, sigma, control)
  moments <- quadrature_passes(length(counts$x), pass, quadrature,
                               c("log_h", "posterior_m1", "posterior_m2"))
  result <- as.data.frame(moments$values)
  if (quadrature$auto) result$order <- moments$orders
  result
}

# The native routines with a rule from gauss_hermite() and controls from velor_control().
log_marginal_native <- function(x, size, eta, sigma, rule, control) {
  velor_count_log_hy_adaptive_cpp(x, size, eta, sigma, rule$node, rule$log_weight,
                                  control$max_iter, control$step_tol, control$bracket_tol)
}

latent_moments_native <- function(x, size, eta, sigma, rule, control) {
  velor_count_moments_adaptive_cpp(x, size, eta, sigma, rule$node, rule$log_weight, TRUE,
                                   control$max_iter, control$step_tol, control$bracket_tol)
}

# Rules are built once per order and session.
rule_cache <- new.env(parent = emptyenv())

rule_of_order <- function(order) {
  key <- as.character(order)
  rule <- rule_cache[[key]]
  if (is.null(rule)) {
    rule <- gauss_hermite(order)
    assign(key, rule, envir = rule_cache)
  }
  rule
}

# The first order of the automatic search; each step doubles it.
auto_start_order <- 10L

check_quadrature <- function(order, order_tol = 1e-8, max_order = 1280L) {
  auto <- identical(order, "auto")
  if (!auto && (!is_whole_number(order) || order < 1 || order > .Machine$integer.max)) {
    stop("`order` must be a single whole number >= 1, or \"auto\".", call. = FALSE)
  }
  if (!is_positive_number(order_tol)) {
    stop("`order_tol` must be a single finite number > 0.", call. = FALSE)
  }
  if (!is_whole_number(max_order) || max_order < 2L * auto_start_order ||
      max_order > .Machine$integer.max) {
    stop("`max_order` must be a single whole number >= ", 2L * auto_start_order, ".",
         call. = FALSE)
  }
  list(auto = auto, order = if (auto) "auto" else as.integer(order),
       order_tol = as.numeric(order_tol), max_order = as.integer(max_order))
}

# `pass(index, rule)` gives a list of vectors over the observations `index`, or over all
# of them when `index` is NULL, which spares the copies of whole vectors.
pick <- function(value, index) if (is.null(index)) value else value[index]

# The pass of one native routine over given counts, as a list (the log-marginal routine's
# vector becomes its element log_h).
native_pass <- function(native, x, size, eta, sigma, control) {
  function(index, rule) {
    value <- native(pick(x, index), pick(size, index), pick(eta, index), sigma, rule, control)
    if (is.list(value)) value else list(log_h = value)
  }
}

# Two successive orders agree when their values are equal (infinite ones included) or
# within `order_tol`.
orders_agree <- function(previous, current, order_tol) {
  agree <- current == previous | abs(current - previous) <= order_tol
  agree & !is.na(agree)
}

# The values of `pass(index, rule)`
# for observations 1..n at the quadrature asked for: one pass at a fixed order, or the
# automatic search, which returns each observation's values at the order where the
# elements `compared` settled, together with the orders.
quadrature_passes <- function(n, pass, quadrature, compared) {
  if (!quadrature$auto) {
    return(list(values = pass(NULL, rule_of_order(quadrature$order)),
                orders = rep(quadrature$order, n)))
  }
  settle_orders(n, pass, compared, quadrature$order_tol, quadrature$max_order)
}

# Doubles each observation's order until two successive orders agree within `order_tol`
# in every element `compared`; one pass per order over the observations still open.
settle_orders <- function(n, pass, compared, order_tol, max_order) {
  order <- auto_start_order
  open <- seq_len(n)
  previous <- pass(NULL, rule_of_order(order))
  values <- previous
  orders <- rep(order, n)
  while (length(open) > 0L) {
    order <- 2L * order
    if (order > max_order) stop(unsettled_message(open, max_order, order_tol), call. = FALSE)
    current <- pass(open, rule_of_order(order))
    settled <- rep(TRUE, length(open))
    for (element in compared) {
      settled <- settled & orders_agree(previous[[element]], current[[element]], order_tol)
    }
    for (element in names(values)) values[[element]][open] <- current[[element]]
    orders[open] <- order
    open <- open[!settled]
    previous <- lapply(current, function(value) value[!settled])
  }
  list(values = values, orders = orders)
}

unsettled_message <- function(open, max_order, order_tol) {
  shown <- open[seq_len(min(10L, length(open)))]
  listed <- paste(shown, collapse = ", ")
  if (length(open) > length(shown)) listed <- paste0(listed, ", ... (", length(open), " in all)")
  sprintf("Adaptive quadrature did not settle within %d points (order_tol = %s) for observation%s %s.",
          max_order, format(order_tol), if (length(open) > 1L) "s" else "", listed)
}

# The values of `pass` for observations 1..length(orders), each at its own order: one pass
# per distinct order.
pass_by_order <- function(orders, pass) {
  distinct <- unique(orders)
  if (length(distinct) <= 1L) {
    return(pass(NULL, rule_of_order(if (length(distinct)) distinct else 20L)))
  }
  groups <- split(seq_along(orders), orders)
  pieces <- lapply(names(groups), function(order) pass(groups[[order]], rule_of_order(as.integer(order))))
  values <- lapply(names(pieces[[1L]]), function(element) {
    value <- numeric(length(orders))
    for (g in seq_along(groups)) value[groups[[g]]] <- pieces[[g]][[element]]
    value
  })
  stats::setNames(values, names(pieces[[1L]]))
}
