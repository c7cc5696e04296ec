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

test_that("residuals scaled by simulation, as DHARMa makes them, are uniform on data from the model", {
  # DHARMa::simulateResiduals() sets each row's observed count among simulate()'s draws: a
  # value drawn uniformly between the share of draws below it and the share at or below it.
  # On data from the fitted model these are uniform; on overdispersed counts fitted without
  # the deviation they are not.
  scaled <- function(fit, observed, nsim = 250) {
    draws <- simulated_successes(simulate(fit, nsim = nsim, seed = 3))
    below <- rowMeans(draws < observed)
    at <- rowMeans(draws <= observed)
    set.seed(4)
    stats::runif(length(observed), below, at)
  }
  uniformity <- function(residuals) suppressWarnings(stats::ks.test(residuals, "punif"))$p.value
  set.seed(21)
  n <- 400
  rows <- data.frame(x = rnorm(n), N = rpois(n, 12) + 1)
  rows$y <- rbinom_logitnorm(n, rows$N, -0.3 + 0.6 * rows$x, 0.6)
  groups <- data.frame(x = rnorm(n), N = rpois(n, 12) + 1, g = factor(rep(1:100, each = 4)))
  groups$y <- rbinom_logitnorm(n, groups$N, -0.3 + 0.6 * groups$x + rnorm(100, 0, 0.7)[groups$g],
                               0.3)
  per_row <- binom_logitnorm(cbind(y, N - y) ~ x, rows)
  grouped <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), groups)
  expect_gt(uniformity(scaled(per_row, rows$y)), 0.05)
  expect_gt(uniformity(scaled(grouped, groups$y)), 0.05)
  wide <- rows
  wide$y <- rbinom_logitnorm(n, rows$N, -0.3 + 0.6 * rows$x, 1)
  binomial_only <- binom_logitnorm(cbind(y, N - y) ~ x, wide, row_deviation = FALSE)
  expect_lt(uniformity(scaled(binomial_only, wide$y)), 1e-4)
  expect_gt(uniformity(scaled(update(binomial_only, row_deviation = TRUE), wide$y)), 0.05)

})

test_that("DHARMa's simulated residuals and tests read the fits as they are", {
  # DHARMa needs qgam, and qgam mgcv >= 1.9, which this R takes only from the archive
  # (mgcv 1.9-1): scripts/install-dharma.sh puts the three in a scratch library of their
  # own, beside R's. It is not among the suggested packages: R CMD check would look an
  # unavailable one up in the repository's database. DHARMa runs in a fresh session on that
  # library, where the system's mgcv cannot have been loaded first.
  skip_on_cran()
  skip_if_not_installed("callr")
  library <- file.path(tools::R_user_dir("VELOR", "cache"), "dharma-library")
  skip_if(!file.exists(file.path(library, "DHARMa", "DESCRIPTION")),
          paste("DHARMa is not in", library, "(scripts/install-dharma.sh could not install it)"))
  set.seed(31)
  n <- 400
  rows <- data.frame(x = rnorm(n), N = rpois(n, 12) + 1, g = factor(rep(1:80, each = 5)))
  u <- matrix(rnorm(160), 80) %*% diag(c(0.7, 0.4))
  rows$y <- rbinom_logitnorm(n, rows$N, -0.3 + 0.6 * rows$x + u[rows$g, 1] + u[rows$g, 2] * rows$x,
                             0.4)
  rows$wide <- rbinom_logitnorm(n, rows$N, -0.3 + 0.6 * rows$x, 1.2)
  rows$zeros <- ifelse(seq_len(n) %% 4 == 0, 0, rows$y)
  fits <- list(
    per_row = binom_logitnorm(cbind(wide, N - wide) ~ x, rows),
    grouped = binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), rows),
    slope = binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g), rows),
    binomial_only = binom_logitnorm(cbind(wide, N - wide) ~ x, rows, row_deviation = FALSE),
    inflated = suppressWarnings(binom_logitnorm(cbind(zeros, N - zeros) ~ x + (1 | g), rows)))
  # (DHARMa's functions by name: R CMD check would take DHARMa:: for an undeclared import.)
  p <- callr::r(function(fits) {
    suppressPackageStartupMessages(library(VELOR))
    dharma <- function(name) getExportedValue("DHARMa", name)
    t(vapply(fits, function(fit) {
      simulated <- suppressWarnings(dharma("simulateResiduals")(fit, n = 250, seed = 5))
      c(uniformity = dharma("testUniformity")(simulated, plot = FALSE)$p.value,
        dispersion = dharma("testDispersion")(simulated, plot = FALSE)$p.value,
        zeros = dharma("testZeroInflation")(simulated, plot = FALSE)$p.value)
    }, numeric(3L)))
  }, list(fits), libpath = c(library, .libPaths()))
  for (fit in c("per_row", "grouped", "slope")) {
    expect_true(all(p[fit, ] > 0.05), label = fit)
  }
  # Overdispersed counts fitted without the deviation, and zeros the model does not have.
  expect_lt(p["binomial_only", "dispersion"], 1e-3)
  expect_lt(p["inflated", "zeros"], 1e-3)
})
