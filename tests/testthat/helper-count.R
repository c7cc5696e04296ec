# The count routines on a 20-point rule with the usual controls, and the truth they are
# held to.

ref <- reference_cases("count_moments_adaptive")[[1]]$args
rule20 <- list(node = ref$node, log_weight = ref$log_raw_weight)

# Both count routines on the same arguments; controls default to the usual ones.
log_hy <- function(y, N, eta, sigma, rule = rule20, max_iter = 50L, step_tol = 1e-8,
                   bracket_tol = 1e-10) {
  native$count_log_hy_adaptive(y, N, eta, sigma, rule$node, rule$log_weight, max_iter,
                               step_tol, bracket_tol)
}
moments <- function(y, N, eta, sigma, rule = rule20, with_moments = TRUE, max_iter = 50L,
                    step_tol = 1e-8, bracket_tol = 1e-10) {
  native$count_moments_adaptive(y, N, eta, sigma, rule$node, rule$log_weight, with_moments,
                                max_iter, step_tol, bracket_tol)
}

# Direct numerical integration over the latent deviation b. The integrand is scaled by its
# value at the posterior mode and the range is split there, so that integrate()'s tolerance
# is relative to the marginal however small it is, and a long tail on either side (a count
# at 0 or N under a wide prior) is integrated to infinity.
integrated <- function(y, N, eta, sigma) {
  log_kernel <- function(b) {
    u <- eta + b
    lchoose(N, y) + y * plogis(u, log.p = TRUE) + (N - y) * plogis(-u, log.p = TRUE) +
      dnorm(b, 0, sigma, log = TRUE)
  }
  mode <- optimize(log_kernel, c(-30, 30) * sigma, maximum = TRUE, tol = 1e-12)
  peak <- mode$objective
  moment <- function(k) {
    piece <- function(lower, upper) {
      integrate(function(b) b^k * exp(log_kernel(b) - peak), lower, upper,
                rel.tol = 1e-13, subdivisions = 1000L)$value
    }
    piece(-Inf, mode$maximum) + piece(mode$maximum, Inf)
  }
  h0 <- moment(0)
  c(log_h = log(h0) + peak, posterior_m1 = moment(1) / h0, posterior_m2 = moment(2) / h0)
}


# The log marginal of a count with many trials, for an independent truth: integrate() of
# R's dbinom() (Loader's form, exact in p for p <= 1/2, so the count is taken in its mirror
# image) times the normal density, over 40 posterior standard deviations either side of
# the posterior mode, scaled by the integrand there.
integrated_large <- function(y, N, eta, sigma) {
  if (y > N - y) {
    y <- N - y
    eta <- -eta
  }
  log_kernel <- function(b) {
    dbinom(y, N, plogis(eta + b), log = TRUE) + dnorm(b, 0, sigma, log = TRUE)
  }
  gradient <- function(b) (y - N * plogis(eta + b)) - b / sigma^2
  mode <- uniroot(gradient, c(-sigma^2 * (N - y), sigma^2 * y) + c(-1, 1) * 1e-300,
                  tol = 1e-15 * sigma)$root
  p <- plogis(eta + mode)
  spread <- 1 / sqrt(N * p * (1 - p) + 1 / sigma^2)
  peak <- log_kernel(mode)
  area <- integrate(function(b) exp(log_kernel(b) - peak), mode - 40 * spread,
                    mode + 40 * spread, rel.tol = 1e-13, subdivisions = 1000L)$value
  log(area) + peak
}

# For N beyond what integrate() resolves, the log marginal to O(1 / N): P(y) is
# E[f(P)] / (N + 1) for P ~ Beta(y + 1, N - y + 1), f the logit-normal density of the
# success probability, and E[f(P)] = f(E[P]) up to O(1 / N).
asymptotic_large <- function(y, N, eta, sigma) {
  p <- (y + 1) / (N + 2)
  -log(N + 1) + dnorm(qlogis(p), eta, sigma, log = TRUE) - log(p) - log1p(-p)
}
