# distribution.R: the binomial-logit-normal distribution of a count: its probabilities,
# draws and the posterior moments of the latent deviation.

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
  check_flag(log, "log")
  x <- counts$x
  missing <- is.na(x) | is.na(counts$size) | is.na(counts$eta)
  fractional <- is.finite(x) & !is_near_whole(x)
  if (any(fractional & !missing)) {
    warning("non-integer `x` has probability 0", call. = FALSE)
  }
  # The support is judged only for a valid size; a bad size is the core's to refuse.
  size <- counts$size
  valid_size <- is.finite(size) & size >= 0 & is_near_whole(size)
  off_support <- !missing & valid_size & (fractional | x < 0 | x > size)
  inside <- !missing & !off_support
  log_p <- rep(-Inf, length(x))
  log_p[missing] <- NA_real_
  marginal_pass <- count_pass(x[inside], size[inside], counts$eta[inside], sigma, control,
                              with_moments = FALSE)
  marginal <- quadrature_passes(sum(inside), marginal_pass, quadrature, "log_h")
  log_p[inside] <- marginal$values$log_h
  if (quadrature$auto) attr(log_p, "order") <- replace(rep(NA_integer_, length(x)), inside,
                                                       marginal$orders)
  if (log) log_p else exp(log_p)
}

#' @rdname dbinom_logitnorm
#' @export
rbinom_logitnorm <- function(n, size, eta, sigma) {
  if (length(n) > 1L) n <- length(n)
  if (!is_integer_from(n, 0)) {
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
#' to `eta` and `score_omega = posterior_m2 / sigma^2 - 1` with respect to
#' `omega = log(sigma)`. All come from one adaptive Gauss-Hermite pass per observation.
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
  marginal_pass <- count_pass(counts$x, counts$size, counts$eta, sigma, control)
  moments <- quadrature_passes(length(counts$x), marginal_pass, quadrature,
                               c("log_h", "posterior_m1", "posterior_m2"))
  result <- as.data.frame(moments$values)
  if (quadrature$auto) result$order <- moments$orders
  result
}

# E[p] and E[p^2] for p = plogis(eta + b), b ~ N(0, sigma^2): the marginal mean
# probability and what the marginal variance of a count needs, by a fixed rule mapped to
# the standard normal; the integrand is smooth and bounded.
marginal_probability_moments <- function(eta, sigma) {
  rule <- rule_of_order(probability_moment_order)
  z <- sqrt(2) * rule$node
  weight <- exp(rule$log_weight) / sqrt(pi)
  # Node by node, so that memory stays a few vectors as long as eta.
  mean <- second <- numeric(length(eta))
  for (k in seq_along(z)) {
    p <- stats::plogis(eta + sigma * z[k])
    mean <- mean + weight[k] * p
    second <- second + weight[k] * p^2
  }
  list(mean = mean, second = second)
}
