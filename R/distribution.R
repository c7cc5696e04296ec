# distribution.R: the binomial-logit-normal distribution of a count: its probabilities,
# draws and the posterior moments of the latent deviation.

#' The binomial-logit-normal distribution
#'
#' `x` successes out of `size` trials, each with success probability
#' `plogis(eta + b)`, where `b` is a latent normal deviation with mean 0 and standard
#' deviation `sigma`. `dbinom_logitnorm()` gives the marginal probability of `x`, with `b`
#' integrated out by adaptive Gauss-Hermite quadrature (the rule centred and scaled at the
#' posterior mode of `eta + b`); `pbinom_logitnorm()` the distribution function,
#' `qbinom_logitnorm()` its quantiles and `rbinom_logitnorm()` draws, as R's `dbinom()`,
#' `pbinom()`, `qbinom()` and `rbinom()` give them for the binomial.
#'
#' Every argument is recycled to a common length, `sigma` included, as in [stats::dbinom()];
#' the result keeps the names and dimensions of the first argument. A missing value in any
#' argument gives `NA`. An `x` outside `0, 1, ..., size` has probability 0 (with a warning
#' if it is not a whole number, as `dbinom()` gives); `q` below 0 or from `size` on gives 0
#' or 1. An infinite `eta` puts all the probability on `size` (`+Inf`) or 0 (`-Inf`).
#' `size` must hold whole numbers >= 0 and `sigma` finite positive numbers (at most 1e150;
#' `rbinom_logitnorm()` also takes 0, the binomial distribution); the messages name the
#' first element that is not.
#'
#' The distribution function sums the probabilities of every count from either end in log
#' space for up to 20000 trials, so that a far tail keeps its digits; for more trials it
#' integrates the binomial distribution function over the latent deviation by
#' [stats::integrate()], in log form. `qbinom_logitnorm()` returns the smallest count whose
#' lower tail reaches `p`, with `qbinom()`'s allowance of 64 rounding units.
#'
#' More than 131072 observations go to the compiled core in chunks of that many, each
#' followed by a progress update of the progressr package (shown once its handlers are on);
#' the values are those of one pass. The same holds for [latent_moments()].
#'
#' @param x,q Vectors of counts.
#' @param p Vector of probabilities.
#' @param size Vector of numbers of trials.
#' @param eta Vector of linear predictors on the logit scale.
#' @param sigma Vector of standard deviations of the latent deviation.
#' @param log,log.p If `TRUE` (or 1), probabilities are given as their logarithms.
#' @param lower.tail If `TRUE` (or 1), probabilities are `P(Y <= q)`, otherwise `P(Y > q)`.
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
#' @param threads The number of threads of the compiled passes; see [velor_threads()]. The
#'   results are the same on any number.
#' @return `dbinom_logitnorm()`, `pbinom_logitnorm()`: numeric vectors of (log)
#'   probabilities; with `order = "auto"` the attribute `"order"` of `dbinom_logitnorm()`'s
#'   result holds each observation's order. `qbinom_logitnorm()`: a numeric vector of counts.
#'   `rbinom_logitnorm()`: an integer vector of counts.
#' @examples
#' dbinom_logitnorm(0:5, size = 5, eta = 0.3, sigma = 1)
#' # The probabilities of all outcomes sum to 1.
#' sum(dbinom_logitnorm(0:40, size = 40, eta = -1, sigma = 2))
#' # A tiny sigma gives the binomial distribution.
#' dbinom_logitnorm(3, 10, 0.2, sigma = 1e-8) - dbinom(3, 10, plogis(0.2))
#' # Outside the support, missing values, and sigma recycled with the rest.
#' dbinom_logitnorm(c(-1, 11, NA, 3), size = 10, eta = 0, sigma = c(1, 1, 1, 2))
#' # The distribution function and its quantiles, and a far tail in log form.
#' pbinom_logitnorm(c(2, 5, 8), size = 10, eta = 0, sigma = 1)
#' qbinom_logitnorm(c(0.1, 0.5, 0.9), size = 10, eta = 0, sigma = 1)
#' pbinom_logitnorm(3, size = 1e6, eta = -1, sigma = 0.5, log.p = TRUE)
#' # Each observation gets the order its accuracy needs.
#' dbinom_logitnorm(c(0, 20, 40), size = 40, eta = -1.5, sigma = 5, log = TRUE,
#'                  order = "auto")
#' set.seed(1)
#' rbinom_logitnorm(5, size = 20, eta = 0, sigma = 1.5)
#' @export
dbinom_logitnorm <- function(x, size, eta, sigma, log = FALSE, order = 20L,
                             control = velor_control(), order_tol = 1e-8,
                             max_order = 1280L, threads = velor_threads()) {
  args <- distribution_arguments(x, "x", size, eta, sigma)
  control <- with_threads(check_control(control), threads)
  quadrature <- check_quadrature(order, order_tol, max_order)
  log <- check_switch(log, "log")
  x <- args$x
  missing <- args$missing
  fractional <- !missing & is.finite(x) & !is_near_whole(x)
  if (any(fractional)) warning("non-integer `x` has probability 0", call. = FALSE)
  inside <- !missing & !fractional & is.finite(x) & x >= 0 & x <= args$size
  log_p <- rep(-Inf, args$n)
  log_p[missing] <- NA_real_
  computed <- log_probabilities(x[inside], args$size[inside], args$eta[inside],
                                args$sigma[inside], quadrature, control, which(inside),
                                pass_progress(sum(inside), quadrature))
  log_p[inside] <- computed$log_p
  value <- if (log) log_p else exp(log_p)
  attributes(value) <- args$attributes
  if (quadrature$auto) attr(value, "order") <- replace(rep(NA_integer_, args$n), inside,
                                                       computed$orders)
  value
}

# Log probabilities of whole counts x within 0..size, one sigma at a time; an infinite eta
# puts all the probability on x = size (+Inf) or x = 0 (-Inf). `labels` name the
# observations in the error of an automatic order that does not settle; `progress`, if
# given, hears of every pass (see progress.R).
log_probabilities <- function(x, size, eta, sigma, quadrature, control,
                              labels = seq_along(x), progress = NULL) {
  log_p <- numeric(length(x))
  orders <- rep(NA_integer_, length(x))
  degenerate <- is.infinite(eta)
  at_end <- ifelse(eta > 0, x == size, x == 0)
  log_p[degenerate] <- ifelse(at_end[degenerate], 0, -Inf)
  for (scale in unique(sigma[!degenerate])) {
    rows <- which(!degenerate & sigma == scale)
    marginal_pass <- count_pass(x[rows], size[rows], eta[rows], scale, control,
                                with_moments = FALSE)
    marginal <- tryCatch(quadrature_passes(length(rows), marginal_pass, quadrature, "log_h",
                                           progress),
                         velor_unsettled = function(e) {
                           stop(unsettled_condition(labels[rows[e$open]], e$max_order,
                                                    e$order_tol))
                         })
    log_p[rows] <- marginal$values$log_h
    orders[rows] <- marginal$orders
  }
  list(log_p = log_p, orders = orders)
}

#' @rdname dbinom_logitnorm
#' @export
pbinom_logitnorm <- function(q, size, eta, sigma, lower.tail = TRUE, log.p = FALSE,
                             order = 20L, control = velor_control(), order_tol = 1e-8,
                             max_order = 1280L, threads = velor_threads()) {
  args <- distribution_arguments(q, "q", size, eta, sigma)
  control <- with_threads(check_control(control), threads)
  quadrature <- check_quadrature(order, order_tol, max_order)
  lower.tail <- check_switch(lower.tail, "lower.tail")
  log.p <- check_switch(log.p, "log.p")
  # As pbinom(), a count within 1e-7 below a whole number counts as that number.
  k <- floor(args$q + 1e-7)
  missing <- args$missing
  log_lower <- rep(NA_real_, args$n)
  log_upper <- rep(NA_real_, args$n)
  below <- !missing & k < 0
  beyond <- !missing & k >= args$size
  log_lower[below] <- -Inf
  log_upper[below] <- 0
  log_lower[beyond] <- 0
  log_upper[beyond] <- -Inf
  inside <- !missing & !below & !beyond
  degenerate <- inside & is.infinite(args$eta)
  log_lower[degenerate] <- ifelse(args$eta[degenerate] > 0, -Inf, 0)
  log_upper[degenerate] <- ifelse(args$eta[degenerate] > 0, 0, -Inf)
  inside <- inside & !degenerate
  tails <- log_tails(k[inside], args$size[inside], args$eta[inside], args$sigma[inside],
                     quadrature, control)
  # Sums of probabilities in log space can round above 0: no probability is above 1.
  log_lower[inside] <- pmin(tails$lower, 0)
  log_upper[inside] <- pmin(tails$upper, 0)
  log_value <- if (lower.tail) log_lower else log_upper
  value <- if (log.p) log_value else exp(log_value)
  attributes(value) <- args$attributes
  value
}

#' @rdname dbinom_logitnorm
#' @export
qbinom_logitnorm <- function(p, size, eta, sigma, lower.tail = TRUE, log.p = FALSE,
                             order = 20L, control = velor_control(), order_tol = 1e-8,
                             max_order = 1280L, threads = velor_threads()) {
  args <- distribution_arguments(p, "p", size, eta, sigma)
  control <- with_threads(check_control(control), threads)
  quadrature <- check_quadrature(order, order_tol, max_order)
  lower.tail <- check_switch(lower.tail, "lower.tail")
  log.p <- check_switch(log.p, "log.p")
  prob <- args$p
  missing <- args$missing
  outside <- !missing & (if (log.p) prob > 0 else prob < 0 | prob > 1)
  if (any(outside)) {
    warning("NaNs produced", call. = FALSE)
    prob[outside] <- NaN  # one warning, as qbinom() gives, not a second one from log()
  }
  # The target in log form, on the tail asked for: the smallest k whose lower tail reaches
  # it, or whose upper tail P(Y > k) falls to it, each with an allowance of 64 rounding
  # units (of the probability, or in logs of its log, whose digits near 0 are those of the
  # other tail), so that a probability from pbinom_logitnorm() gives its own count back.
  log_target <- if (log.p) prob else log(prob)
  fuzz <- 64 * .Machine$double.eps
  log_target <- if (log.p) log_target * (1 + if (lower.tail) fuzz else -fuzz) else
    log_target + log1p(if (lower.tail) -fuzz else fuzz)
  value <- rep(NA_real_, args$n)
  value[outside] <- NaN
  todo <- which(!missing & !outside)
  for (i in todo) {
    N <- args$size[i]
    target <- log_target[i]
    # As qbinom(), the probabilities 0 and 1 are the ends of the support, and an infinite
    # eta puts all the mass on one of them.
    if (target == -Inf || target == 0 || is.infinite(args$eta[i])) {
      at_top <- if (is.infinite(args$eta[i]) && !(target == -Inf || target == 0)) {
        args$eta[i] > 0
      } else (target == 0) == lower.tail
      value[i] <- if (at_top) N else 0
      next
    }
    reaches <- function(k) {
      tails <- log_tails(k, rep(N, length(k)), rep(args$eta[i], length(k)),
                         rep(args$sigma[i], length(k)), quadrature, control)
      if (lower.tail) tails$lower >= target else tails$upper <= target
    }
    if (N <= summed_trials) {
      value[i] <- c(which(reaches(seq.int(0, N - 1))), N + 1)[1L] - 1
      next
    }
    # By bisection on k: whether k reaches the target grows with k.
    low <- -1
    high <- N
    while (high - low > 1) {
      middle <- floor((low + high) / 2)
      if (reaches(middle)) high <- middle else low <- middle
    }
    value[i] <- high
  }
  attributes(value) <- args$attributes
  value
}

#' @rdname dbinom_logitnorm
#' @export
rbinom_logitnorm <- function(n, size, eta, sigma) {
  if (length(n) > 1L) n <- length(n)
  if (!is_integer_from(n, 0)) {
    stop("`n` must be a single whole number >= 0, or a vector whose length is taken.",
         call. = FALSE)
  }
  for (name in c("size", "eta", "sigma")) {
    if (length(get(name)) == 0L && n > 0) {
      stop("`", name, "` must not be empty.", call. = FALSE)
    }
  }
  args <- distribution_arguments(rep_len(0, n), "x", size, eta, sigma, zero_sigma = TRUE)
  missing <- args$missing
  if (any(missing)) warning("NAs produced", call. = FALSE)
  draws <- rep(NA_integer_, n)
  keep <- which(!missing)
  draws[keep] <- stats::rbinom(length(keep), args$size[keep],
                               stats::plogis(args$eta[keep] +
                                               stats::rnorm(length(keep), 0, args$sigma[keep])))
  draws
}

#' Posterior moments of the latent deviation
#'
#' For each observation, the marginal log-likelihood and the posterior mean and second
#' moment of the latent deviation `b` given `x` successes out of `size`, together with the
#' scores of the marginal log-likelihood: `score_eta = posterior_m1 / sigma^2` with respect
#' to `eta` and `score_omega = posterior_m2 / sigma^2 - 1` with respect to
#' `omega = log(sigma)`. All come from one adaptive Gauss-Hermite pass per observation.
#'
#' @param x Vector of counts of successes.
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
                           order_tol = 1e-8, max_order = 1280L, threads = velor_threads()) {
  args <- distribution_arguments(x, "x", size, eta, sigma)
  control <- with_threads(check_control(control), threads)
  quadrature <- check_quadrature(order, order_tol, max_order)
  elements <- c("log_h", "posterior_m1", "posterior_m2", "score_eta", "score_omega")
  result <- as.data.frame(stats::setNames(rep(list(rep(NA_real_, args$n)), 5L), elements))
  orders <- rep(NA_integer_, args$n)
  keep <- !args$missing
  progress <- pass_progress(sum(keep), quadrature)
  for (scale in unique(args$sigma[keep])) {
    rows <- which(keep & args$sigma == scale)
    marginal_pass <- count_pass(args$x[rows], args$size[rows], args$eta[rows], scale, control)
    moments <- tryCatch(
      quadrature_passes(length(rows), marginal_pass, quadrature,
                        c("log_h", "posterior_m1", "posterior_m2"), progress),
      velor_unsettled = function(e) {
        stop(unsettled_condition(rows[e$open], e$max_order, e$order_tol))
      })
    for (element in elements) result[[element]][rows] <- moments$values[[element]]
    orders[rows] <- moments$orders
  }
  if (quadrature$auto) result$order <- orders
  result
}

# E[p] and E[p^2] for p = plogis(eta + b), b ~ N(0, sigma^2): the marginal mean
# probability and what the marginal variance of a count needs, by a fixed rule mapped to
# the standard normal; the integrand is smooth and bounded.
marginal_probability_moments <- function(eta, sigma, second = TRUE, threads = velor_threads()) {
  probability_sums(eta, sigma, second, FALSE, threads)
}

# The slopes of the marginal mean E[plogis(eta + s Z)] in eta, E[p (1 - p)], and in the
# spread s, E[Z p (1 - p)], by the same fixed rule.
marginal_mean_slopes <- function(eta, spread, threads = velor_threads()) {
  probability_sums(eta, spread, FALSE, TRUE, threads)
}

probability_sums <- function(eta, spread, second, slopes, threads) {
  rule <- rule_of_order(probability_moment_order)
  z <- sqrt(2) * rule$node
  weight <- exp(rule$log_weight) / sqrt(pi)
  sums <- velor_probability_moments_cpp(as.numeric(eta), as.numeric(spread), z, weight, second,
                                        slopes, threads)
  # With the names and dimensions of eta, as arithmetic on it would keep them.
  if (is.null(attributes(eta))) return(sums)
  lapply(sums, function(value) {
    attributes(value) <- attributes(eta)
    value
  })
}
