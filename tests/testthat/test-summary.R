# summary() and confint().

test_that("summary and confint use the inverse observed information", {
  s <- summary(seeds_fit)
  se <- sqrt(diag(vcov(seeds_fit)))
  expect_equal(s$coefficients[, "Std. Error"], se)
  expect_equal(s$coefficients[, "Pr(>|z|)"], 2 * pnorm(-abs(coef(seeds_fit) / se)))
  ci <- confint(seeds_fit)
  expect_equal(ci[1:4, 1], coef(seeds_fit) - qnorm(0.975) * se)
  expect_equal(unname(ci["sigma", ]), unname(s$sigma[1, 3:4]))
  expect_lt(ci["sigma", 1], sigma(seeds_fit))
  expect_gt(ci["sigma", 2], sigma(seeds_fit))
  expect_output(print(s), "Latent normal deviation")
  expect_output(print(seeds_fit), "sigma:")
})
