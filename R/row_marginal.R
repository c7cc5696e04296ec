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
  # What does not depend on the rule is worked out once, for all the passes at these
  # parameters; what the core would refuse goes to the core, which says why.
  reach <- NULL
  function(rows, rule) {
    y_rows <- subset_rows(y, rows)
    size_rows <- subset_rows(size, rows)
    eta_rows <- subset_rows(frame_eta, rows)
    exact <- rep(TRUE, length(y_rows))
    if (isTRUE(sigma > 0)) {
      if (is.null(reach)) reach <<- resolving_reach(y, size, frame_eta, sigma)
      exact <- core_resolves(subset_rows(reach, rows), max(abs(rule$node)))
    }
    value <- if (all(exact)) {
      core_rows(y_rows, size_rows, eta_rows, sigma, rule, control, with_moments)
    } else if (!any(exact)) {
      mode_frame_rows(y_rows, size_rows, eta_rows, sigma, rule, with_moments,
                      control_threads(control))
    } else {
      from_core <- core_rows(y_rows[exact], size_rows[exact], eta_rows[exact], sigma, rule,
                             control, with_moments)
      from_frame <- mode_frame_rows(y_rows[!exact], size_rows[!exact], eta_rows[!exact],
                                    sigma, rule, with_moments, control_threads(control))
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
  count_pass_native(y, size, eta, sigma, rule, control, with_moments)
}

# Whether the compiled core computes a row to full accuracy (for y <= N - y): its adapted
# nodes must stay apart at the mode, |m| * eps well below the smallest scale s of the rule,
# and its double sums of terms of the order of N must keep 1e-10 or better. The mode lies
# between eta and the logit of y / N (or, for y = 0, within log(1 + sigma^2 N e^eta) below
# eta), and s is at least sqrt(2 / (N / 4 + 1 / sigma^2)). resolving_reach() gives, per row,
# the reach of the mode over s (Inf where the sums would lose digits, and for the rows the
# core refuses, 0: they go to it), and core_resolves() compares it with the rule's nodes.
resolving_reach <- function(y, size, eta, sigma) {
  eps <- .Machine$double.eps
  sigma2 <- sigma * sigma
  valid <- valid_counts(y, size, eta)
  reach <- numeric(length(y))
  y <- y[valid]
  size <- size[valid]
  eta <- eta[valid]
  # Each branch on its own rows only: ifelse() would work both out on every row.
  observed <- y > 0
  mode_reach <- abs(eta)
  mode_reach[observed] <- mode_reach[observed] + abs(stats::qlogis(y[observed] / size[observed]))
  mode_reach[!observed] <- mode_reach[!observed] +
    log1p_exp(log(sigma2 * size[!observed]) + eta[!observed])
  smallest_scale <- sigma * sqrt(2 / (1 + sigma2 * size / 4))
  cancellation <- 4 * eps * (lgamma(size + 1) + size * (mode_reach + 1))
  # Below about 1e-154, 1 / sigma^2 overflows and the core's solver cannot start.
  resolved <- cancellation <= 5e-11 & is.finite(1 / sigma2)
  scaled <- eps * mode_reach / smallest_scale
  scaled[!resolved] <- Inf
  reach[valid] <- scaled
  reach
}

core_resolves <- function(reach, node_reach) is.finite(reach) & reach * node_reach <= 1e-12

# The mode frame for rows the core cannot resolve: each row a group of its own, with the
# latent deviation's scale sigma, in the native pass that integrates in offsets from the
# posterior mode. Above the sigma where the rounding of the moments, about eps sigma, is
# still small against sigma^2, the scores are the moments over sigma^2, as the core forms
# them; below it they come from the likelihood identities E[b] / sigma^2 = E[y - N p] and
# E[b^2] / sigma^2 - 1 = E[b (y - N p)], which do not cancel as sigma goes to 0.
mode_frame_rows <- function(y, size, eta, sigma, rule, with_moments, threads = 1L) {
  n <- length(y)
  out <- velor_group_binomial_cpp(y, size, eta, seq.int(0L, n), rep(NaN, n),
                                  matrix(0, 0L, 0L), sigma, rule$node, rule$log_weight, FALSE,
                                  threads)
  if (!with_moments) return(list(log_h = out$log_h))
  if (sigma >= 1e-4) {
    sigma2 <- sigma * sigma
    score_eta <- out$posterior_m1 / sigma2
    score_omega <- out$posterior_m2 / sigma2 - 1
  } else {
    score_eta <- out$score_eta
    score_omega <- out$score_omega
  }
  list(log_h = out$log_h, posterior_m1 = out$posterior_m1,
       posterior_m2 = out$posterior_m2, score_eta = score_eta, score_omega = score_omega)
}
