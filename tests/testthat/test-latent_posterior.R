# latent_posterior().

test_that("latent_posterior matches latent_moments", {
  posterior <- latent_posterior(seeds_fit)
  moments <- latent_moments(seeds$germinated, seeds$total, seeds_fit$linear.predictors,
                            sigma(seeds_fit))
  expect_equal(posterior$mean, moments$posterior_m1)
  expect_equal(posterior$sd^2, moments$posterior_m2 - moments$posterior_m1^2)
})
