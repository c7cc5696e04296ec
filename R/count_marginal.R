# count_marginal.R: the marginal of each count, with the posterior moments of its latent
# deviation, as every entry point computes it.
#
# The compiled pass (count_marginal.cpp) takes each row in its mirror image with
# y <= N - y, and the rows that the core's adaptive rule does not resolve (a tiny sigma, a
# huge |eta|, counts whose log-gamma sums cancel) in the frame of their posterior mode;
# which rows those are is decided there, once, row by row.

# The marginal pass over given counts (see order_search.R): `rows` and `rule` choose the
# observations and the quadrature; `control` carries the threads.
count_pass <- function(y, N, eta, sigma, control, with_moments = TRUE) {
  if (isTRUE(sigma > 1e150)) {
    stop("`sigma` must be at most 1e150, so that sigma^2 is within the range of doubles.",
         call. = FALSE)
  }
  function(rows, rule) {
    velor_row_marginal_cpp(subset_rows(y, rows), subset_rows(N, rows), subset_rows(eta, rows),
                           sigma, rule$node, rule$log_weight, with_moments, control)
  }
}
