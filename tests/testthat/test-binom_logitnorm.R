# The model fit, against lme4's adaptive quadrature and the binomial GLM.

test_that("the seeds fit has the published estimates and agrees with glmer", {
  expect_true(seeds_fit$converged)
  expect_equal(unname(coef(seeds_fit)), c(-0.548, 0.097, 1.337, -0.811), tolerance = 2e-3)
  expect_equal(sigma(seeds_fit), 0.236, tolerance = 3e-3)
  expect_lt(max(abs(seeds_fit$gradient)), 1e-6)
  skip_if_not_installed("lme4")
  expect_agrees_with_glmer(seeds_fit, seeds_formula, seeds)
})

test_that("a fit to simulated data agrees with glmer", {
  skip_if_not_installed("lme4")
  skip_on_cran()
  data <- simulated_rows()
  formula <- cbind(successes, trials - successes) ~ x1 + group
  fit <- binom_logitnorm(formula, data = data)
  expect_true(fit$converged)
  expect_agrees_with_glmer(fit, formula, data)
})

test_that("an offset enters the linear predictor", {
  shifted <- binom_logitnorm(seeds_formula, data = seeds, offset = rep(0.5, 21))
  expect_equal(coef(shifted)[1], coef(seeds_fit)[1] - 0.5, tolerance = 1e-6)
  expect_equal(coef(shifted)[-1], coef(seeds_fit)[-1], tolerance = 1e-6)
  in_formula <- binom_logitnorm(update(seeds_formula, . ~ . + offset(rep(0.5, 21))), seeds)
  expect_equal(coef(in_formula), coef(shifted), tolerance = 1e-8)
})

test_that("non-convergence warns and leaves the fit inspectable", {
  expect_warning(fit <- binom_logitnorm(seeds_formula, data = seeds, iter.max = 1),
                 "did not converge")
  expect_false(fit$converged)
  expect_s3_class(fit, "binom_logitnorm")
  expect_length(coef(fit), 4)
})

test_that("data without overdispersion give sigma at its boundary and the GLM estimates", {
  rows <- data.frame(s = c(10, 10, 11, 9, 10, 10, 30, 31), n = c(rep(20, 6), 40, 40),
                     x = c(rep(0, 6), 1, 1))
  expect_warning(fit <- binom_logitnorm(cbind(s, n - s) ~ x, rows), "boundary")
  reference <- glm(cbind(s, n - s) ~ x, binomial, rows)
  expect_lt(sigma(fit), 1e-3)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(reference))), tolerance = 1e-5)
  expect_true(is.na(vcov(fit, full = TRUE)["log(sigma)", "log(sigma)"]))
})

test_that("bad responses and starting values are refused with a clear message", {
  expect_identical(error_message(binom_logitnorm(germinated ~ seed, data = seeds)),
                   "The response must be a two-column matrix: cbind(successes, failures).")
  expect_identical(error_message(binom_logitnorm(seeds_formula, seeds, start = c(0, 0))),
                   "`start` must hold 4 finite coefficients, optionally followed by a positive sigma.")
  started <- binom_logitnorm(seeds_formula, seeds, start = c(coef(seeds_fit), 1))
  expect_equal(coef(started), coef(seeds_fit), tolerance = 1e-7)
})

test_that("fits report their quadrature error, and order = \"auto\" keeps it below tolerance", {
  # Wide latent spread and counts at 0 and N: the skewed posteriors need many points.
  set.seed(7)
  n <- 60
  rows <- data.frame(x = rnorm(n), trials = sample(5:40, n, TRUE))
  rows$s <- rbinom_logitnorm(n, rows$trials, -1 + 1.5 * rows$x, 3)
  formula <- cbind(s, trials - s) ~ x
  # So coarse a rule stalls the optimiser, and the warning says why.
  expect_warning(coarse <- binom_logitnorm(formula, rows, order = 5),
                 "quadrature error is .*: raise `order` or use order = \"auto\"")
  auto <- binom_logitnorm(formula, rows, order = "auto")
  fine <- binom_logitnorm(formula, rows, order = 200)
  expect_gt(abs(coarse$quadrature_error), 1e-4)
  expect_lt(abs(auto$quadrature_error), 1e-7)
  expect_gt(max(auto$orders), 20)
  expect_lt(max(abs(c(coef(auto), sigma(auto)) - c(coef(fine), sigma(fine)))), 1e-7)
  # The log-likelihood is the sum of the marginals at each observation's own order.
  marginal <- dbinom_logitnorm(rows$s, rows$trials, auto$linear.predictors, sigma(auto),
                               log = TRUE, order = "auto")
  expect_identical(attr(marginal, "order"), auto$orders)
  expect_equal(c(logLik(auto)), sum(marginal), tolerance = 1e-12)
  expect_output(print(summary(auto)), "Quadrature error .* doubled")
  expect_output(print(auto), "per observation \\(order = \"auto\", order_tol = 1e-08\\)")
})
