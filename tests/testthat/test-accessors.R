# logLik(), AIC(), BIC(), nobs() and vcov().

test_that("the log-likelihood is the sum of the marginals and feeds logLik, AIC and BIC", {
  ll <- logLik(seeds_fit)
  marginal <- dbinom_logitnorm(seeds$germinated, seeds$total, seeds_fit$linear.predictors,
                               sigma(seeds_fit), log = TRUE)
  expect_equal(c(ll), sum(marginal), tolerance = 1e-12)
  expect_identical(attr(ll, "df"), 5L)
  expect_identical(nobs(seeds_fit), 21L)
  expect_equal(AIC(seeds_fit), -2 * c(ll) + 10)
  expect_equal(BIC(seeds_fit), -2 * c(ll) + 5 * log(21))
  expect_identical(dim(vcov(seeds_fit, full = TRUE)), c(5L, 5L))
})

test_that("the residual degrees of freedom count sigma beside the coefficients", {
  glm_fit <- glm(seeds_formula, binomial, seeds)
  expect_identical(seeds_fit$df.residual, as.integer(glm_fit$df.residual) - 1L)
  expect_identical(nobs(seeds_fit), as.integer(nobs(glm_fit)))
  expect_identical(summary(seeds_fit)$df.residual, seeds_fit$df.residual)
})
