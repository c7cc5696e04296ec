# distribution_tails.R: the tails of the binomial-logit-normal distribution, P(Y <= k) and
# P(Y > k), in log form, for the distribution function and its quantiles.

# log(exp(a) + exp(b)) and log(1 - exp(a)) for a <= 0, without overflow or loss.
log_add <- function(a, b) {
  high <- pmax(a, b)
  ifelse(high == -Inf, -Inf, high + log1p(exp(-abs(a - b))))
}
log_one_minus <- function(a) ifelse(a > -log(2), log(-expm1(a)), log1p(-exp(a)))

# Up to this many trials, a distribution function sums its probabilities; beyond it, it
# integrates the binomial distribution function over the latent deviation.
summed_trials <- 20000

# log P(Y <= k) and log P(Y > k) for whole k in 0..size - 1. For up to summed_trials trials
# the probabilities of every count are summed from either end in log space, so that a far
# tail keeps its digits; beyond, the binomial tail of each count is integrated over
# b ~ N(0, sigma^2) by integrate(), split where it turns from 0 to 1.
log_tails <- function(k, size, eta, sigma, quadrature, control) {
  lower <- upper <- numeric(length(k))
  key <- paste(size, eta, sigma)
  for (case in unique(key)) {
    rows <- which(key == case)
    N <- size[rows[1L]]
    if (N <= summed_trials) {
      counts <- seq.int(0, N)
      log_p <- log_probabilities(counts, rep(N, N + 1), rep(eta[rows[1L]], N + 1),
                                 rep(sigma[rows[1L]], N + 1), quadrature, control)$log_p
      below <- above <- numeric(N + 1)
      below[1L] <- log_p[1L]
      for (j in seq_len(N) + 1L) below[j] <- log_add(below[j - 1L], log_p[j])
      above[N + 1] <- -Inf
      for (j in rev(seq_len(N))) above[j] <- log_add(above[j + 1L], log_p[j + 1L])
      lower[rows] <- below[k[rows] + 1]
      upper[rows] <- above[k[rows] + 1]
    } else {
      for (i in rows) {
        lower[i] <- integrated_tail(k[i], N, eta[i], sigma[i], TRUE)
        upper[i] <- integrated_tail(k[i], N, eta[i], sigma[i], FALSE)
      }
    }
  }
  # Each tail keeps its relative precision where it is small; where it is near 1, its log
  # is of the order of the other tail, which only the complement of the other gives.
  small_lower <- lower < -log(2)
  small_upper <- upper < -log(2)
  lower[small_upper] <- log_one_minus(upper[small_upper])
  upper[small_lower] <- log_one_minus(lower[small_lower])
  list(lower = lower, upper = upper)
}

# log P(Y <= k) (or P(Y > k)) for many trials, by integrate() over z ~ N(0, 1) of the
# binomial tail at logit eta + sigma z, both in log form. The binomial tail is log-concave in
# the logit (it is the survival function of the logit of a Beta variable) and so is the
# normal density: the integrand has one mode, found by golden-section search, and the
# integral is taken on either side of it in units of its width there, scaled by its value
# at the mode, so that a far tail keeps its relative precision and a narrow peak is not
# missed.
integrated_tail <- function(k, N, eta, sigma, lower_tail) {
  log_integrand <- function(z) {
    log_binomial_tail(k, N, eta + sigma * z, lower_tail) + stats::dnorm(z, log = TRUE)
  }
  # The tail turns from 0 to 1 near the logit of k / N; the mode lies between there and 0.
  turn <- (stats::qlogis(min(max((k + 0.5) / N, 1e-300), 1 - 1e-16)) - eta) / sigma
  range <- c(min(turn, 0), max(turn, 0)) + c(-40, 40)
  mode <- stats::optimize(log_integrand, range, maximum = TRUE,
                          tol = 1e-10 * diff(range))
  top <- mode$objective
  # The width: the curvature of the log integrand at the mode, by a difference whose step
  # shrinks with the width.
  width <- 1
  for (attempt in 1:8) {
    h <- 1e-3 * width
    curvature <- (log_integrand(mode$maximum + h) - 2 * top + log_integrand(mode$maximum - h)) / h^2
    narrower <- if (is.finite(curvature) && curvature < 0) 1 / sqrt(-curvature) else width
    if (narrower > 0.5 * width) break
    width <- narrower
  }
  if (narrower < width) width <- narrower
  scaled <- function(s) exp(log_integrand(mode$maximum + width * s) - top)
  area <- stats::integrate(scaled, -Inf, 0, rel.tol = 1e-12, subdivisions = 1000L)$value +
    stats::integrate(scaled, 0, Inf, rel.tol = 1e-12, subdivisions = 1000L)$value
  log(area) + log(width) + top
}

# log P(Y <= k) (or P(Y > k)) for Y binomial of N trials at success probability plogis(v),
# elementwise in v. Computed in the frame where the success probability is the smaller of
# p and q, which keeps both to their relative precision (P(Y <= k | p) = P(Y' >= N - k | q)
# for Y' = N - Y). pbinom() serves where it can; where it warns or its log underflows (the
# far tails of millions of trials), the tail's probabilities are summed in log space from
# its end inwards, until the next ones no longer count.
log_binomial_tail <- function(k, N, v, lower_tail) {
  flip <- v > 0
  count <- ifelse(flip, N - k - 1, k)
  lower <- xor(flip, lower_tail)
  log_p <- -log1p_exp(abs(v))
  failed <- FALSE
  value <- withCallingHandlers(
    stats::pbinom(count, N, exp(log_p), lower.tail = lower, log.p = TRUE),
    warning = function(w) {
      failed <<- TRUE
      invokeRestart("muffleWarning")
    })
  redo <- if (failed) seq_along(value) else which(!is.finite(value))
  for (i in redo) value[i] <- summed_binomial_tail(count[i], N, log_p[i], lower[i])
  value
}

# log P(Y <= k) (or P(Y > k)) for Y binomial of N trials, log success probability log_p
# (p <= 1/2), by the sum of the tail's log probabilities in chunks from k (or k + 1)
# outwards; from the mode outwards they fall, so the sum ends once a chunk's largest is
# below the total by more than the double precision.
summed_binomial_tail <- function(k, N, log_p, lower_tail) {
  log_q <- log1p(-exp(log_p))
  log_terms <- function(j) {
    if (exp(log_p) > 0) return(stats::dbinom(j, N, exp(log_p), log = TRUE))
    lchoose(N, j) + j * log_p + (N - j) * log_q
  }
  total <- -Inf
  first <- if (lower_tail) k else k + 1
  repeat {
    j <- if (lower_tail) seq(first, max(0, first - 255)) else seq(first, min(N, first + 255))
    if (!length(j) || (lower_tail && first < 0) || (!lower_tail && first > N)) break
    terms <- log_terms(j)
    high <- max(terms, total)
    if (high == -Inf) break
    chunk <- high + log(sum(exp(terms - high)) + exp(total - high))
    settled <- max(terms) < chunk - 40
    total <- chunk
    if (settled) break
    first <- if (lower_tail) min(j) - 1 else max(j) + 1
  }
  total
}
