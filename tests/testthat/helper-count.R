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

