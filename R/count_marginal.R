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
  list(x = rep_len(as.numeric(x), n), size = rep_len(as.numeric(size), n),
       eta = rep_len(as.numeric(eta), n))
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
#' @param order Number of Gauss-Hermite points (see [gauss_hermite()]).
#' @param control Solver controls from [velor_control()].
#' @param n Number of draws; if `length(n) > 1`, the length is taken.
#' @return `dbinom_logitnorm()`: a numeric vector of (log) probabilities.
#'   `rbinom_logitnorm()`: an integer vector of counts.
#' @examples
#' dbinom_logitnorm(0:5, size = 5, eta = 0.3, sigma = 1)
#' # The probabilities of all outcomes sum to 1.
#' sum(dbinom_logitnorm(0:40, size = 40, eta = -1, sigma = 2))
#' # A tiny sigma gives the binomial distribution.
#' dbinom_logitnorm(3, 10, 0.2, sigma = 1e-8) - dbinom(3, 10, plogis(0.2))
#' # Outside the support, and missing values.
#' dbinom_logitnorm(c(-1, 11, NA), size = 10, eta = 0, sigma = 1)
#' set.seed(1)
#' rbinom_logitnorm(5, size = 20, eta = 0, sigma = 1.5)
#' @export
dbinom_logitnorm <- function(x, size, eta, sigma, log = FALSE, order = 20L,
                             control = velor_control()) {
  counts <- recycle_counts(x, size, eta)
  sigma <- check_sigma(sigma)
  control <- check_control(control)
  rule <- gauss_hermite(order)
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
  log_p[inside] <- log_marginal_native(x[inside], size[inside], counts$eta[inside], sigma,
                                       rule, control)
  if (log) log_p else exp(log_p)
}

#' @rdname dbinom_logitnorm
#' @export
rbinom_logitnorm <- function(n, size, eta, sigma) {
  if (length(n) > 1L) n <- length(n)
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
#'   second moment of `b`, about 0), `score_eta` and `score_omega`.
#' @examples
#' latent_moments(c(0, 3, 10), size = 10, eta = 0.2, sigma = 1)
#' # Posterior standard deviation of b:
#' m <- latent_moments(3, 10, 0.2, 1)
#' sqrt(m$posterior_m2 - m$posterior_m1^2)
#' @export
latent_moments <- function(x, size, eta, sigma, order = 20L, control = velor_control()) {
  counts <- recycle_counts(x, size, eta)
  moments <- latent_moments_native(counts$x, counts$size, counts$eta, check_sigma(sigma),
                                   gauss_hermite(order), check_control(control))
  as.data.frame(moments)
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
