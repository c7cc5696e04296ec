# doubling_check.R: the change in a per-row fit's log-likelihood at its estimate when every
# order is doubled, the fit's measure of its quadrature error (see block_recheck()).
#
# For fixed counts and sigma, a row's change from order K to 2K is a smooth function of its
# eta. Rows that share their counts (y and N, each row in its mirror image y <= N - y) share
# that function: it is resolved on the Chebyshev points of their range of eta, and each
# row's change is read off the series (velor_chebyshev_sum_cpp()), a few multiplications a
# row instead of quadratures at 3K points. A pair of counts whose series does not resolve
# to the rounding of the log marginals, and the rows of pairs too rare for a series to pay,
# are computed row by row at both orders. On a fit of 3e5 rows with N about 20 the series
# hold 99% of the rows, and the change they give agrees with the sum of every row's own (by
# the density) to 8e-12 of -4.8e-9.

# The terms of a series (as many Chebyshev points), the least rows of a pair for a series to
# pay (the points cost two quadratures each), and the size of the last three terms below
# which a series is taken as resolved, relative to the log marginals (at least 1) that it
# is built from: they are rounded at about 1e-16 of their size, and their change with them.
doubling_terms <- 24L
doubling_least_rows <- 4L * doubling_terms
doubling_tail <- 1e-15

# The values of T_k at the Chebyshev points of the first kind, k = 0..terms - 1 by column,
# scaled so that values %*% chebyshev_transform(terms) are the series' coefficients.
chebyshev_transform <- function(terms) {
  k <- seq_len(terms) - 1
  transform <- cos(outer(k + 0.5, k) * pi / terms) * (2 / terms)
  transform[, 1L] <- transform[, 1L] / 2
  transform
}

chebyshev_points <- function(terms) cos(pi * (seq_len(terms) - 0.5) / terms)

# The change sum_j w_j (log h_j at 2K - log h_j at K) over a per-row block's rows at theta,
# all at the fixed order K; NULL where fewer than half the rows lie in pairs of counts whose
# series resolves, where the rows' own quadratures cost about as much.
row_doubling_change <- function(block, theta) {
  orders <- block$orders
  if (block$quadrature$auto || !length(orders) || anyNA(orders) ||
      min(orders) != max(orders)) {
    return(NULL)
  }
  order <- orders[[1L]]
  n_coef <- ncol(block$design)
  beta <- theta[seq_len(n_coef)]
  sigma <- block_scales(block, theta)[["sigma"]]
  eta <- linear_predictor(block$design, beta, block$offset)
  pairs <- velor_count_pairs_cpp(block$y, block$N, eta)
  at <- which(pairs$count >= doubling_least_rows & pairs$hi > pairs$lo & pairs$N > 0)
  if (2 * sum(pairs$count[at]) < length(block$y)) return(NULL)
  terms <- doubling_terms
  points <- chebyshev_points(terms)
  # Each pair's points as rows of a pass with eta as its one covariate.
  grid_eta <- rep((pairs$lo[at] + pairs$hi[at]) / 2, each = terms) +
    rep((pairs$hi[at] - pairs$lo[at]) / 2, each = terms) * points
  grid <- list(y = rep(pairs$y[at], each = terms), N = rep(pairs$N[at], each = terms),
               offset = numeric(0), design = matrix(grid_eta, ncol = 1L), prior = numeric(0))
  grid_log_h <- function(k) {
    velor_count_fit_cpp(grid, 1, sigma, rule_set(rep(k, length(grid$y))), block$control,
                        0L)$log_h
  }
  at_order <- grid_log_h(order)
  change <- matrix(grid_log_h(2L * order) - at_order, ncol = terms, byrow = TRUE)
  coefficients <- change %*% chebyshev_transform(terms)
  last <- abs(coefficients[, terms - 0:2, drop = FALSE])
  # The log marginals are rounded in proportion to their size.
  size <- apply(matrix(abs(at_order), ncol = terms, byrow = TRUE), 1L, max)
  resolved <- pmax(last[, 1L], last[, 2L], last[, 3L]) <= doubling_tail * pmax(1, size)
  if (2 * sum(pairs$count[at[resolved]]) < length(block$y)) return(NULL)
  series <- matrix(NA_real_, length(pairs$y), terms)
  series[at[resolved], ] <- coefficients[resolved, ]
  summed <- velor_chebyshev_sum_cpp(block$y, block$N, eta, pairs$pair, pairs$lo, pairs$hi,
                                    series, or_empty(block$prior))
  rest <- summed$rest
  if (!length(rest)) return(summed$sum)
  rest_log_h <- function(k) {
    rest_orders <- rep(NA_integer_, length(block$y))
    rest_orders[rest] <- k
    velor_count_fit_cpp(block_rows(block), beta, sigma, rule_set(rest_orders), block$control,
                        0L)$log_h[rest]
  }
  rest_change <- rest_log_h(2L * order) - rest_log_h(order)
  summed$sum + weighted_sum(rest_change, if (!is.null(block$prior)) block$prior[rest])
}
