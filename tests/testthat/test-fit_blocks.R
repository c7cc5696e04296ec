# What a block of a fit's rows computes.

test_that("a block's rows at their own orders are their marginals at those orders", {
  set.seed(9)
  n <- 12
  rows <- list(design = cbind(1, rnorm(n)), y = rbinom(n, 30, 0.4), N = rep(30, n),
               offset = NULL, prior = NULL)
  block <- row_block(rows)
  theta <- c(-0.3, 0.5, log(1.5))
  at_orders <- attr(VELOR:::row_log_pass(block, theta), "at_orders")
  eta <- drop(rows$design %*% theta[1:2])
  marginal <- function(orders) {
    vapply(seq_len(n), function(j) {
      if (is.na(orders[j])) NA_real_ else
        dbinom_logitnorm(rows$y[j], 30, eta[j], 1.5, log = TRUE, order = orders[j])
    }, numeric(1L))
  }
  # One order throughout, several, and rows left out.
  for (orders in list(rep(7L, n), rep(c(5L, 40L, 9L), 4L), c(NA, 5L, NA, rep(30L, 9L)))) {
    expect_equal(at_orders(orders)$log_h, marginal(orders), tolerance = 1e-14,
                 label = paste(orders, collapse = " "))
  }
})

