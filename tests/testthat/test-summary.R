# summary() and confint().

test_that("summary and confint use the inverse observed information", {
  s <- summary(seeds_fit)
  se <- sqrt(diag(vcov(seeds_fit)))
  expect_equal(s$coefficients[, "Std. Error"], se)
  expect_equal(s$coefficients[, "Pr(>|z|)"], 2 * pnorm(-abs(coef(seeds_fit) / se)))
  ci <- confint(seeds_fit)
  expect_equal(ci[1:4, 1], coef(seeds_fit) - qnorm(0.975) * se)
  expect_equal(unname(ci["sigma", ]), unname(s$deviations["sigma", 3:4]))
  expect_lt(ci["sigma", 1], sigma(seeds_fit))
  expect_gt(ci["sigma", 2], sigma(seeds_fit))
  expect_output(print(s), "Latent normal deviation")
  expect_output(print(seeds_fit), "sigma:")
})

test_that("the standard errors are those of an observed information from dbinom_logitnorm()", {
  # The Hessian of the log-likelihood in (beta, log sigma), by central differences of the
  # sum of the marginals, inverted: the covariance, and sigma's standard error by the delta
  # method.
  fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract, seeds)
  theta <- c(coef(fit), log(sigma(fit)))
  loglik <- function(theta) {
    sum(dbinom_logitnorm(seeds$germinated, seeds$total, drop(fit$x %*% theta[1:3]),
                         exp(theta[4]), log = TRUE))
  }
  h <- 1e-4
  k <- length(theta)
  hessian <- matrix(0, k, k)
  for (i in seq_len(k)) for (j in seq_len(k)) {
    step <- function(a, b) {
      moved <- theta
      moved[i] <- moved[i] + a * h
      moved[j] <- moved[j] + b * h
      loglik(moved)
    }
    hessian[i, j] <- (step(1, 1) - step(1, -1) - step(-1, 1) + step(-1, -1)) / (4 * h^2)
  }
  covariance <- solve(-hessian)
  expect_equal(unname(vcov(fit, full = TRUE)), covariance, tolerance = 1e-5)
  s <- summary(fit)
  expect_equal(unname(s$coefficients[, "Std. Error"]), sqrt(diag(covariance))[1:3],
               tolerance = 1e-5)
  expect_equal(unname(s$deviations["sigma", "Std. Error"]), sigma(fit) * sqrt(covariance[4, 4]),
               tolerance = 1e-5)
})

test_that("summary() gives the deviations' intervals at its level, as confint() at the same level", {
  grouped <- binom_logitnorm(cbind(successes, trials - successes) ~ x1 + (1 | group),
                             data = simulated_rows(), row_deviation = FALSE)
  for (fit in list(seeds_fit, grouped)) {
    table <- summary(fit, level = 0.8)$deviations
    expect_identical(colnames(table)[3:4], c("10 %", "90 %"))
    scales <- rownames(table)
    expect_equal(unname(table[, 3:4, drop = FALSE]), unname(confint(fit, scales, level = 0.8)))
    expect_lt(table[1, 4] - table[1, 3], diff(confint(fit, scales[1])[1, ]))
  }
})
