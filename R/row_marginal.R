# row_marginal.R: the marginal of each count, with the posterior moments of its latent
# deviation, as every entry point of the package computes it.
#
# Two frames make every row exact. First the mirror image: a count y of N with predictor
# eta has the distribution of N - y with -eta, the latent deviation changing sign. Each row
# is computed in the image with y <= N - y, where the success probability at the mode is at
# most about one half and N p is not a difference of two large numbers.
#
# Then the frame of the posterior mode. The compiled core adapts its rule on the logit
# scale, A = m + s x, and forms log-gamma values and kernels of the order of N in double.
# That is exact for ordinary counts and spreads, but it loses the nodes when s is below the
# spacing of doubles at m (a tiny sigma, a huge |eta|), and about N * eps to cancellation
# when N is large. Such rows go to the mode frame below, which integrates the same
# posterior in offsets z = s x from the mode, each of which a double holds, with the
# binomial term at the mode in Loader's form and its change over the rule as a difference
# that does not cancel.

# The marginal pass over given counts (see order_search.R): `rows` and `rule` choose the
# observations and the quadrature.
count_pass <- function(x, size, eta, sigma, control, with_moments = TRUE) {
  if (isTRUE(sigma > 1e150)) {
    stop("`sigma` must be at most 1e150, so that sigma^2 is within the range of doubles.",
         call. = FALSE)
  }
  mirrored <- x > size - x
  mirrored[is.na(mirrored)] <- FALSE
  y <- x
  y[mirrored] <- size[mirrored] - x[mirrored]
  frame_eta <- eta
  frame_eta[mirrored] <- -eta[mirrored]
  function(rows, rule) {
    y_rows <- subset_rows(y, rows)
    size_rows <- subset_rows(size, rows)
    eta_rows <- subset_rows(frame_eta, rows)
    # What the core would refuse goes to the core, which says why.
    exact <- rep(TRUE, length(y_rows))
    if (isTRUE(sigma > 0)) {
      valid <- valid_counts(y_rows, size_rows, eta_rows)
      exact[valid] <- core_resolves(y_rows[valid], size_rows[valid], eta_rows[valid], sigma,
                                    max(abs(rule$node)))
    }
    value <- if (all(exact)) {
      core_rows(y_rows, size_rows, eta_rows, sigma, rule, control, with_moments)
    } else if (!any(exact)) {
      mode_frame_rows(y_rows, size_rows, eta_rows, sigma, rule, with_moments)
    } else {
      from_core <- core_rows(y_rows[exact], size_rows[exact], eta_rows[exact], sigma, rule,
                             control, with_moments)
      from_frame <- mode_frame_rows(y_rows[!exact], size_rows[!exact], eta_rows[!exact],
                                    sigma, rule, with_moments)
      lapply(stats::setNames(nm = names(from_core)), function(element) {
        combined <- numeric(length(exact))
        combined[exact] <- from_core[[element]]
        combined[!exact] <- from_frame[[element]]
        combined
      })
    }
    # Back to each row's own frame: the latent deviation changes sign.
    flip <- subset_rows(mirrored, rows)
    if (with_moments && any(flip)) {
      value$posterior_m1[flip] <- -value$posterior_m1[flip]
      value$score_eta[flip] <- -value$score_eta[flip]
    }
    value
  }
}

# The rows that pass the core's checks of counts and predictors.
valid_counts <- function(y, size, eta) {
  is.finite(y) & is.finite(size) & is.finite(eta) & y >= 0 & size >= y &
    is_near_whole(y) & is_near_whole(size)
}

core_rows <- function(y, size, eta, sigma, rule, control, with_moments) {
  if (with_moments) return(latent_moments_native(y, size, eta, sigma, rule, control))
  list(log_h = log_marginal_native(y, size, eta, sigma, rule, control))
}

# Whether the compiled core computes a row to full accuracy (for y <= N - y): its adapted
# nodes must stay apart at the mode, |m| * eps well below the smallest scale s of the rule,
# and its double sums of terms of the order of N must keep 1e-10 or better. The mode lies
# between eta and the logit of y / N (or, for y = 0, within log(1 + sigma^2 N e^eta) below
# eta), and s is at least sqrt(2 / (N / 4 + 1 / sigma^2)).
core_resolves <- function(y, size, eta, sigma, node_reach) {
  eps <- .Machine$double.eps
  sigma2 <- sigma * sigma
  mode_reach <- abs(eta) + ifelse(y > 0, abs(stats::qlogis(y / size)),
                                  log1p_exp(log(sigma2 * size) + eta))
  smallest_scale <- sigma * sqrt(2 / (1 + sigma2 * size / 4))
  collapse <- node_reach * eps * mode_reach / smallest_scale
  cancellation <- 4 * eps * (lgamma(size + 1) + size * (mode_reach + 1))
  collapse <= 1e-12 & cancellation <= 5e-11
}

# The posterior mode of b = u - eta for each row, by Newton's method on
# F(b) = sigma^2 (y - N plogis(eta + b)) - b, which is sigma^2 times the gradient of the log
# posterior and stays finite however small sigma is; a bracket [-sigma^2 (N - y), sigma^2 y]
# holds the root, and a step that leaves it or jumps past half its width is replaced by its
# midpoint. The iteration runs until the step is far below the posterior spread, where the
# error it leaves in the marginal (the square of the step times the curvature) is nil.
latent_mode_offset <- function(y, size, eta, sigma) {
  sigma2 <- sigma * sigma
  lower <- -sigma2 * (size - y)
  upper <- sigma2 * y
  p_hat <- pmin(pmax((y + 0.5) / (size + 1), 1e-12), 1 - 1e-12)
  b <- pmin(upper, pmax(lower, (stats::qlogis(p_hat) - eta) * (sigma2 / (1 + sigma2))))
  open <- seq_along(b)
  for (iteration in 1:200) {
    if (length(open) == 0L) break
    bo <- b[open]
    u <- eta[open] + bo
    p <- stats::plogis(u)
    slope <- 1 + sigma2 * size[open] * p * stats::plogis(-u)
    f <- sigma2 * (y[open] - size[open] * p) - bo
    rising <- f > 0
    lower[open][rising] <- bo[rising]
    upper[open][!rising] <- bo[!rising]
    step <- f / slope
    newton <- bo + step
    half_width <- 0.5 * (upper[open] - lower[open])
    midpoint <- lower[open] + half_width
    inside <- is.finite(newton) & newton > lower[open] & newton < upper[open] &
      abs(step) <= half_width
    settled <- abs(step) <= 1e-12 * sigma / sqrt(slope) |
      half_width <= 2 * .Machine$double.eps * abs(bo)
    b[open] <- ifelse(settled, bo, ifelse(inside, newton, midpoint))
    open <- open[!settled]
  }
  b
}

# The mode-frame quadrature. With b the mode of the latent deviation, p = plogis(eta + b),
# kappa = 1 + sigma^2 N p q the curvature in units of 1 / sigma^2, r = sqrt(2 / kappa) and
# the rule's offsets z = sigma r x from the mode, the log integrand at node x is, relative
# to the mode,
#   -N e(z) - r^2 x^2 / 2,  e(z) = log(1 - p + p e^z) - p z  (its linear part vanishes at the
# mode), so the term of node k is log w_k + x_k^2 (1 - r^2 / 2) - N e(z_k), and
#   log h = log Bin(y; N, p) - (b / sigma)^2 / 2 - log(2 pi) / 2 + log r + log sum exp(terms).
# For a small sigma the scores come from the identities E[b] / sigma^2 = E[y - N p(u)] and
# E[b^2] / sigma^2 - 1 = E[b (y - N p(u))], which do not cancel as sigma goes to 0; with
# d(z) = p(u) - p at the node, y - N p(u) = (y - N p) - N d(z).
mode_frame_rows <- function(y, size, eta, sigma, rule, with_moments) {
  b <- latent_mode_offset(y, size, eta, sigma)
  u <- eta + b
  p <- stats::plogis(u)
  q <- stats::plogis(-u)
  spread <- sigma * sigma * size * p * q
  kappa <- 1 + spread
  r <- sqrt(2 / kappa)
  scale <- sigma * r
  node_shrink <- spread / kappa
  # e(z) for p > 1/2 is that of q at -z, which keeps its argument at most one half.
  small <- p <= q
  a <- ifelse(small, p, q)
  direction <- ifelse(small, 1, -1)
  score_at_mode <- y - size * p
  n <- length(y)
  running_max <- rep(-Inf, n)
  sum0 <- sum_x <- sum_x2 <- sum_d <- sum_xd <- numeric(n)
  for (k in seq_along(rule$node)) {
    x <- rule$node[k]
    z <- scale * x
    term <- rule$log_weight[k] + x * x * node_shrink - size * bernoulli_excess(a, direction * z)
    new_max <- term > running_max
    rescale <- ifelse(new_max, exp(running_max - term), 1)
    weight <- ifelse(new_max, 1, exp(term - running_max))
    weight[!is.finite(term)] <- 0
    rescale[!is.finite(term)] <- 1
    running_max <- ifelse(new_max, term, running_max)
    sum0 <- sum0 * rescale + weight
    if (with_moments) {
      d <- probability_change(p, q, z)
      sum_x <- sum_x * rescale + weight * x
      sum_x2 <- sum_x2 * rescale + weight * x * x
      sum_d <- sum_d * rescale + weight * d
      sum_xd <- sum_xd * rescale + weight * x * d
    }
  }
  log_h <- log_binomial_at_logit(y, size, u) - 0.5 * (b / sigma)^2 - 0.5 * log(2 * pi) +
    log(r) + running_max + log(sum0)
  if (!with_moments) return(list(log_h = log_h))
  mean_x <- sum_x / sum0
  mean_d <- sum_d / sum0
  mean_z <- scale * mean_x
  posterior_m1 <- b + mean_z
  posterior_m2 <- b * b + 2 * b * mean_z + scale * scale * (sum_x2 / sum0)
  # Above the sigma where the rounding of the moments, about eps sigma, is still small
  # against sigma^2, the scores are the moments over sigma^2, as the core forms them.
  if (sigma >= 1e-4) {
    sigma2 <- sigma * sigma
    score_eta <- posterior_m1 / sigma2
    score_omega <- posterior_m2 / sigma2 - 1
  } else {
    score_eta <- score_at_mode - size * mean_d
    score_omega <- b * score_eta + scale * (score_at_mode * mean_x - size * (sum_xd / sum0))
  }
  list(log_h = log_h, posterior_m1 = posterior_m1, posterior_m2 = posterior_m2,
       score_eta = score_eta, score_omega = score_omega)
}

# plogis(u + z) - plogis(u), from p = plogis(u) and q = plogis(-u) without cancellation.
probability_change <- function(p, q, z) {
  ifelse(z > 0, p * q * -expm1(-z) / (p + q * exp(-z)), p * q * expm1(z) / (q + p * exp(z)))
}
