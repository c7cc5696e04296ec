# dbinom_logitnorm(), rbinom_logitnorm() and latent_moments().

test_that("dbinom_logitnorm() sums to 1 over all outcomes", {
  # A wide latent spread puts mass on the extreme counts, whose skewed posteriors want
  # more points.
  for (case in list(c(N = 10, eta = 0.2, sigma = 1, order = 20), c(N = 1, eta = 3, sigma = 0.5, order = 20),
                    c(N = 150, eta = 0.4, sigma = 0.3, order = 20), c(N = 40, eta = -1, sigma = 2, order = 100))) {
    total <- sum(dbinom_logitnorm(0:case[["N"]], case[["N"]], case[["eta"]], case[["sigma"]],
                                  order = case[["order"]]))
    expect_lt(abs(total - 1), 1e-10, label = paste(case, collapse = " "))
  }
})

test_that("dbinom_logitnorm() recycles, handles the support and missing values", {
  rule <- gauss_hermite(20)
  # Each count is computed in the mirror image with x <= size - x.
  p <- dbinom_logitnorm(c(0, 3, 10), 10, c(0.2, -0.5, 1), 0.8)
  expect_identical(p, exp(log_hy(c(0, 3, 0), rep(10, 3), c(0.2, -0.5, -1), 0.8, rule)))
  expect_identical(dbinom_logitnorm(3, c(10, 5), 0, 1, log = TRUE),
                   log_hy(c(3, 2), c(10, 5), c(0, 0), 1, rule))
  expect_identical(dbinom_logitnorm(c(-1, 11, NA, 3), 10, c(0, 0, 0, NA), 1),
                   c(0, 0, NA, NA))
  expect_identical(dbinom_logitnorm(numeric(0), 10, 0, 1), numeric(0))
  expect_warning(value <- dbinom_logitnorm(2.5, 10, 0, 1), "non-integer")
  expect_identical(value, 0)
  # A tiny sigma is the binomial distribution.
  expect_equal(dbinom_logitnorm(0:6, 6, 0.3, 1e-7), dbinom(0:6, 6, plogis(0.3)),
               tolerance = 1e-9)
  # What the core refuses keeps the core's message.
  expect_identical(error_message(dbinom_logitnorm(1, -2, 0, 1)),
                   "y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be finite.")
  expect_identical(error_message(dbinom_logitnorm(1, 2, 0, 0)), "sigma must be finite and positive.")
  expect_identical(error_message(dbinom_logitnorm(1, 2, 0, c(1, 2))),
                   "`sigma` must be a single positive number.")
  expect_identical(error_message(dbinom_logitnorm("1", 2, 0, 1)), "`x` must be numeric.")
})

test_that("rbinom_logitnorm() draws with the marginal mean and variance", {
  set.seed(20261230)
  n <- 2e5
  draws <- rbinom_logitnorm(n, 12, 0.4, 1.2)
  probability <- dbinom_logitnorm(0:12, 12, 0.4, 1.2)
  expected_mean <- sum(0:12 * probability)
  expected_var <- sum((0:12)^2 * probability) - expected_mean^2
  expect_lt(abs(mean(draws) - expected_mean), 4 * sqrt(expected_var / n))
  expect_equal(var(draws), expected_var, tolerance = 0.02)
  expect_length(rbinom_logitnorm(1:7, 5, 0, 1), 7)
  expect_identical(error_message(rbinom_logitnorm(3, 5, 0, -1)),
                   "`sigma` must be a single number >= 0.")
})

test_that("latent_moments() returns the native list as a data frame", {
  frame <- latent_moments(c(0, 3), 10, 0.2, 1)
  expect_identical(frame, as.data.frame(moments(c(0, 3), c(10, 10), c(0.2, 0.2), 1,
                                                gauss_hermite(20))))
  expect_identical(names(frame),
                   c("log_h", "posterior_m1", "posterior_m2", "score_eta", "score_omega"))
})
