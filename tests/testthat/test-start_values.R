# Where the optimiser starts.

test_that("a small sigma with many trials is found from the default start", {
  skip_if_not_installed("lme4")
  set.seed(2)
  n <- 200
  rows <- data.frame(x = rnorm(n), trials = 1e5)
  rows$s <- rbinom_logitnorm(n, rows$trials, -0.4 + 0.3 * rows$x, 0.002)
  fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ x, rows))
  expect_identical(fit$warnings, character(0))
  fit <- fit$value
  expect_true(fit$converged)
  expect_gt(sigma(fit), 5e-4)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  # Against glmer's estimates on our own likelihood, and the binomial GLM's.
  rows$row <- factor(seq_len(n))
  reference <- suppressWarnings(
    lme4::glmer(cbind(s, trials - s) ~ x + (1 | row), rows, binomial, nAGQ = 20))
  at_reference <- sum(dbinom_logitnorm(rows$s, rows$trials,
                                       drop(fit$x %*% lme4::fixef(reference)),
                                       unname(lme4::getME(reference, "theta")), log = TRUE))
  expect_gte(c(logLik(fit)), at_reference - 1e-8)
  glm_fit <- glm(cbind(s, trials - s) ~ x, binomial, rows)
  expect_gt(c(logLik(fit)), sum(dbinom(rows$s, rows$trials, fitted(glm_fit), log = TRUE)))
})
