# Profile likelihoods and their intervals, at the boundaries of the scales too.

test_that("the profile of sigma at its boundary 0 rises from 0, as the likelihood says", {
  set.seed(4)
  rows <- data.frame(n = sample(5:30, 40, TRUE))
  rows$y <- rbinom(40, rows$n, plogis(0.2))
  fit <- suppressWarnings(binom_logitnorm(cbind(y, n - y) ~ 1, rows))
  expect_identical(sigma(fit), 0)
  profiled <- profile(fit, "sigma")
  expect_identical(profiled$sigma$value[1], 0)
  expect_identical(profiled$sigma$z[1], 0)
  # The profile by the marginals of the core, maximised over the intercept by optimize().
  profile_loglik <- function(sigma) {
    optimize(function(beta) sum(dbinom_logitnorm(rows$y, rows$n, beta, sigma, log = TRUE,
                                                 order = 60)),
             c(-2, 2), maximum = TRUE, tol = 1e-10)$objective
  }
  upper <- uniroot(function(sigma) c(logLik(fit)) - profile_loglik(sigma) - qchisq(0.95, 1) / 2,
                   c(0.01, 2), tol = 1e-10)$root
  limits <- confint(fit, "sigma", method = "profile")
  expect_identical(limits[1, 1], 0)
  expect_equal(limits[1, 2], upper, tolerance = 1e-6)
  expect_equal(confint(profiled), limits, tolerance = 1e-6)
  z <- profiled$sigma
  expect_equal(z$z[4], sqrt(2 * (c(logLik(fit)) - profile_loglik(z$value[4]))), tolerance = 1e-6)
})

test_that("a coefficient's profile with tau at 0 is the binomial GLM's", {
  set.seed(4)
  rows <- data.frame(n = sample(5:30, 40, TRUE), x = rnorm(40), g = factor(rep(1:8, each = 5)))
  rows$y <- rbinom(40, rows$n, plogis(0.2 + 0.5 * rows$x))
  fit <- suppressWarnings(binom_logitnorm(cbind(y, n - y) ~ x + (1 | g), rows,
                                          row_deviation = FALSE))
  expect_identical(fit$tau, 0)
  glm_fit <- glm(cbind(y, n - y) ~ x, binomial, rows)
  expect_equal(confint(fit, "x", method = "profile")[1, ],
               suppressMessages(confint(glm_fit, "x")), tolerance = 1e-5, ignore_attr = TRUE)
  profiled <- profile(fit, "x")
  expect_equal(confint(profiled), confint(fit, "x", method = "profile"), tolerance = 1e-4)
})

test_that("profiles give intervals and plots of their own", {
  profiled <- profile(seeds_fit, c("extractcucumber", "sigma"))
  direct <- confint(seeds_fit, c("extractcucumber", "sigma"), method = "profile")
  expect_equal(confint(profiled), direct, tolerance = 1e-5)
  # A level beyond the profiled range has no limits to read off, but for the lower one of a
  # scale whose profile stays up down to 0.
  wider <- confint(profiled, level = 0.999)
  expect_true(all(is.na(wider[c(1, 3, 4)])))
  expect_identical(wider[2, 1], 0)
  expect_identical(error_message(confint(profiled, "seedO73")),
                   "`parm` names no profiled parameter: seedO73. The profile has extractcucumber, sigma.")
  expect_identical(error_message(profile(seeds_fit, "sigma", npoints = 0)),
                   "`npoints` must be a single whole number >= 1.")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(1, 2))
  expect_identical(plot(profiled), profiled)
  # The user's layout stands.
  expect_identical(graphics::par("mfrow"), c(1L, 2L))
})
