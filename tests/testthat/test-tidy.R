# broom's tidy(), glance() and augment().

test_that("tidy(), glance() and augment() give the fit's numbers, as broom gives glm()'s", {
  skip_if_not_installed("broom")
  plain <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  glm_fit <- glm(seeds_formula, binomial, seeds)
  ours <- generics::tidy(plain, conf.int = TRUE)
  theirs <- broom::tidy(glm_fit)
  expect_identical(ours$term, theirs$term)
  for (column in c("estimate", "std.error", "statistic", "p.value")) {
    expect_equal(ours[[column]], theirs[[column]], tolerance = 1e-5, label = column)
  }
  with_sigma <- generics::tidy(seeds_fit, conf.int = TRUE)
  expect_identical(with_sigma$term[5], "sigma")
  expect_identical(with_sigma$effect, c(rep("fixed", 4), "ran_pars"))
  expect_equal(with_sigma$conf.low, unname(confint(seeds_fit)[, 1]))
  summary <- generics::glance(seeds_fit)
  expect_equal(summary$logLik, c(logLik(seeds_fit)))
  expect_equal(summary$AIC, AIC(seeds_fit))
  expect_identical(summary$nobs, nobs(seeds_fit))
  augmented <- generics::augment(seeds_fit, type.predict = "response")
  expect_equal(augmented$.fitted, unname(fitted(seeds_fit)))
  expect_equal(augmented$.resid, unname(residuals(seeds_fit)))
  expect_identical(nrow(augmented), 21L)
})
