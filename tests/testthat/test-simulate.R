# simulate().

test_that("simulate is reproducible, draws within the trials, and has glm()'s layout", {
  first <- simulate(seeds_fit, nsim = 3, seed = 7)
  expect_identical(first, simulate(seeds_fit, nsim = 3, seed = 7))
  expect_identical(dim(first), c(21L, 3L))
  successes <- simulated_successes(first)
  expect_true(all(successes >= 0 & successes <= seeds$total))
  # As glm()'s simulate(): each draw a matrix of successes and failures.
  reference <- simulate(glm(seeds_formula, binomial, seeds), nsim = 3, seed = 7)
  expect_identical(names(first), names(reference))
  expect_identical(dim(first$sim_1), dim(reference$sim_1))
  expect_identical(dimnames(first$sim_1), dimnames(reference$sim_1))
  expect_identical(rowSums(first$sim_1), seeds$total + 0 * rowSums(first$sim_1))
  expect_identical(dim(simulate(seeds_fit, nsim = 0)), c(21L, 0L))
  # Single trials come back as the response came: a factor stays a factor.
  rows <- data.frame(x = rnorm(40))
  rows$answer <- factor(ifelse(rows$x + rnorm(40) > 0, "yes", "no"))
  binary <- binom_logitnorm(answer ~ x, rows)
  expect_identical(levels(simulate(binary, seed = 1)$sim_1), c("no", "yes"))
})

test_that("simulated counts have the marginal mean and variance of each row", {
  # The latent deviation adds variance to the binomial's; over 4000 draws the variance of
  # each row's counts, pooled over the rows, is within a few per cent of its marginal value.
  draws <- simulated_successes(simulate(seeds_fit, nsim = 4000, seed = 11))
  moments <- VELOR:::marginal_probability_moments(seeds_fit$linear.predictors, sigma(seeds_fit))
  N <- seeds$total
  mean <- N * moments$mean
  variance <- N * moments$mean * (1 - moments$mean) +
    N * (N - 1) * (moments$second - moments$mean^2)
  expect_lt(max(abs(rowMeans(draws) - mean) / sqrt(variance / 4000)), 4.5)
  expect_equal(sum(apply(draws, 1, var)) / sum(variance), 1, tolerance = 0.04)
})
