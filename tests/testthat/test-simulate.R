# simulate().

test_that("simulate is reproducible and draws within the trials", {
  first <- simulate(seeds_fit, nsim = 3, seed = 7)
  expect_identical(first, simulate(seeds_fit, nsim = 3, seed = 7))
  expect_identical(dim(first), c(21L, 3L))
  expect_true(all(first >= 0 & as.matrix(first) <= seeds$total))
})

test_that("simulated counts have the marginal mean and variance of each row", {
  # The latent deviation adds variance to the binomial's; over 4000 draws the variance of
  # each row's counts, pooled over the rows, is within a few per cent of its marginal value.
  draws <- as.matrix(simulate(seeds_fit, nsim = 4000, seed = 11))
  moments <- VELOR:::marginal_probability_moments(seeds_fit$linear.predictors, sigma(seeds_fit))
  N <- seeds$total
  mean <- N * moments$mean
  variance <- N * moments$mean * (1 - moments$mean) +
    N * (N - 1) * (moments$second - moments$mean^2)
  expect_lt(max(abs(rowMeans(draws) - mean) / sqrt(variance / 4000)), 4.5)
  expect_equal(sum(apply(draws, 1, var)) / sum(variance), 1, tolerance = 0.04)
})
