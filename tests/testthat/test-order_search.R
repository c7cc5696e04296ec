# The automatic quadrature order.

test_that("order = \"auto\" meets its tolerance against integrate() up to sigma = 5", {
  cases <- expand.grid(yN = c("0/40", "40/40", "3/10", "20/40", "0/5", "7/7", "1/1"),
                       eta = c(-1.5, 0, 2), sigma = c(0.5, 2.5, 5), stringsAsFactors = FALSE)
  counts <- do.call(rbind, lapply(strsplit(cases$yN, "/"), as.numeric))
  for (sigma in unique(cases$sigma)) {
    rows <- which(cases$sigma == sigma)
    auto <- latent_moments(counts[rows, 1], counts[rows, 2], cases$eta[rows], sigma,
                           order = "auto")
    log_p <- dbinom_logitnorm(counts[rows, 1], counts[rows, 2], cases$eta[rows], sigma,
                              log = TRUE, order = "auto")
    for (i in seq_along(rows)) {
      truth <- integrated(counts[rows[i], 1], counts[rows[i], 2], cases$eta[rows[i]], sigma)
      label <- paste(cases$yN[rows[i]], "eta", cases$eta[rows[i]], "sigma", sigma)
      expect_lt(max(abs(unlist(auto[i, names(truth)]) - truth)), 1e-8, label = label)
      expect_lt(abs(log_p[i] - truth[["log_h"]]), 1e-8, label = label)
    }
  }
})

test_that("each observation gets the value of the order it settled at", {
  # A count of 0 under a wide prior, where 20 points are far off, among easy ones.
  x <- c(3, 0, 20, 0)
  size <- c(10, 40, 40, 40)
  eta <- c(0.2, -1.5, 0, -1.5)
  truth <- integrated(0, 40, -1.5, 2.5)[["log_h"]]
  expect_gt(abs(dbinom_logitnorm(0, 40, -1.5, 2.5, log = TRUE) - truth), 1e-6)
  log_p <- dbinom_logitnorm(x, size, eta, 2.5, log = TRUE, order = "auto")
  orders <- attr(log_p, "order")
  expect_true(orders[2] > 20 && orders[1] <= 40)
  for (i in seq_along(x)) {
    expect_identical(log_p[[i]], dbinom_logitnorm(x[i], size[i], eta[i], 2.5, log = TRUE,
                                                  order = orders[i]))
  }
  # Off the support and missing values take no order.
  edge <- dbinom_logitnorm(c(-1, NA, 2), 5, 0, 1, order = "auto")
  expect_identical(attr(edge, "order")[1:2], c(NA_integer_, NA_integer_))
  expect_identical(c(edge[1]), 0)
})

test_that("observations that do not settle are named in the error", {
  expect_identical(
    error_message(dbinom_logitnorm(c(20, 0, 20, 0), 40, c(0, -1.5, 0, -2), 5, order = "auto",
                                   max_order = 40)),
    "Adaptive quadrature did not settle within 40 points (order_tol = 1e-08) for observations 2, 4.")
  bad <- list(list(order = "20"), list(order = 0), list(order_tol = 0),
              list(order_tol = c(1e-8, 1e-6)), list(max_order = 10))
  expected <- c(rep("`order` must be a single whole number >= 1, or \"auto\".", 2),
                rep("`order_tol` must be a single finite number > 0.", 2),
                "`max_order` must be a single whole number >= 20.")
  for (i in seq_along(bad)) {
    arguments <- c(list(x = 1, size = 2, eta = 0, sigma = 1), bad[[i]])
    expect_identical(error_message(do.call(dbinom_logitnorm, arguments)), expected[i])
    expect_identical(error_message(do.call(latent_moments, arguments)), expected[i])
  }
})

test_that("the search goes up to max_order itself, and no further", {
  # A single trial at 0 under a spread of 10 settles at 640 points.
  value <- dbinom_logitnorm(0, 1, -2, 10, order = "auto", max_order = 640)
  expect_identical(attr(value, "order"), 640L)
  expect_identical(error_message(dbinom_logitnorm(0, 1, -2, 10, order = "auto",
                                                  max_order = 639)),
                   "Adaptive quadrature did not settle within 639 points (order_tol = 1e-08) for observation 1.")
})
