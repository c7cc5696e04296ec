# fitted(), predict() and residuals().

test_that("predict, fitted and residuals agree with one another", {
  expect_equal(predict(seeds_fit, newdata = seeds), predict(seeds_fit))
  expect_equal(predict(seeds_fit, newdata = seeds, type = "response"), fitted(seeds_fit))
  # The marginal mean probability, by integrate().
  eta <- predict(seeds_fit)[1]
  truth <- integrate(function(b) plogis(eta + b) * dnorm(b, 0, sigma(seeds_fit)), -Inf, Inf,
                     rel.tol = 1e-12)$value
  expect_equal(unname(fitted(seeds_fit)[1]), truth, tolerance = 1e-10)
  expect_equal(residuals(seeds_fit, "response"),
               seeds$germinated / seeds$total - fitted(seeds_fit))
  expect_length(residuals(seeds_fit), 21)
  with_se <- predict(seeds_fit, seeds[1:2, ], se.fit = TRUE)
  expect_equal(unname(with_se$se.fit[1]), unname(sqrt(vcov(seeds_fit)[1, 1])))
})
