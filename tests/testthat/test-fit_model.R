# The optimum of a model at its boundaries, its warnings, and the weights' scale.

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

test_that("the boundary sigma = 0 is decided by the likelihood, and its fit is the GLM's", {
  # Binomial data: each fit is the GLM with sigma = 0 or an interior fit that beats it,
  # and none says it did not converge.
  for (seed in 1:12) {
    set.seed(seed)
    rows <- data.frame(x = rnorm(60), trials = sample(5:30, 60, TRUE))
    rows$s <- rbinom(60, rows$trials, plogis(0.2 + 0.5 * rows$x))
    fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ x, rows))
    glm_fit <- glm(cbind(s, trials - s) ~ x, binomial, rows)
    label <- paste("seed", seed)
    expect_false(any(grepl("converge", fit$warnings)), label = label)
    expect_true(fit$value$converged, label = label)
    if (sigma(fit$value) == 0) {
      expect_identical(fit$warnings,
                       "sigma is estimated at its boundary 0: the data show no overdispersion.")
      expect_lt(max(abs(coef(fit$value) - coef(glm_fit))), 1e-10, label = label)
      # glm() takes its covariance from the weights of its last iteration's start.
      expect_equal(vcov(fit$value), vcov(glm_fit), tolerance = 1e-4, label = label)
      expect_equal(c(logLik(fit$value)), c(logLik(glm_fit)), tolerance = 1e-12)
    } else {
      expect_identical(fit$warnings, character(0))
      expect_gt(c(logLik(fit$value)), c(logLik(glm_fit)), label = label)
    }
  }
  # A genuine optimum below 1e-3 is interior.
  set.seed(3)
  rows <- data.frame(x = rnorm(400), trials = 1e6)
  rows$s <- rbinom_logitnorm(400, 1e6, 0.2 * rows$x, 3e-4)
  fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ x, rows))
  expect_identical(fit$warnings, character(0))
  expect_gt(sigma(fit$value), 0)
  expect_lt(sigma(fit$value), 1e-3)
  glm_fit <- glm(cbind(s, trials - s) ~ x, binomial, rows)
  expect_gt(c(logLik(fit$value)), sum(dbinom(rows$s, rows$trials, fitted(glm_fit), log = TRUE)))
})

test_that("separated counts are warned of, as glm() warns, and the fit is not converged", {
  set.seed(1)
  rows <- data.frame(g = factor(rep(c("a", "b", "c"), each = 10)), trials = 20)
  rows$s <- rbinom_logitnorm(30, 20, 0, 0.5)
  # A group at no successes, or at all of them.
  for (end in c(0, 20)) {
    rows$s[rows$g == "c"] <- end
    fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ g, rows))
    expect_identical(fit$warnings, "Fitted probabilities numerically 0 or 1 occurred (rows 21, 22, 23, 24, 25, ... (10 in all)): the estimates behind them are at infinity, and their standard errors mean nothing.")
    expect_false(fit$value$converged)
    expect_gt(coef(fit$value)[["gc"]] * (if (end == 0) -1 else 1), 20)
  }
  rows$s <- 0
  fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ 1, rows))
  expect_true(any(grepl("^Fitted probabilities numerically 0 or 1 occurred", fit$warnings)))
  expect_false(fit$value$converged)
})

test_that("a likelihood rising with sigma stops where the rules resolve it, quickly, its log-likelihood that of integrate()", {
  # Probit data in single trials: the logit-normal likelihood climbs to its probit limit,
  # beyond the spread at which a binary row's rule of max_order points settles.
  set.seed(2)
  rows <- data.frame(x = rnorm(300))
  rows$y <- rbinom(300, 1, pnorm(0.3 + rows$x))
  elapsed <- system.time(
    fit <- with_warnings(binom_logitnorm(cbind(y, 1 - y) ~ x, rows, row_deviation = TRUE,
                                         order = "auto")))
  sigma <- sigma(fit$value)
  expect_identical(fit$warnings, paste0("The log-likelihood still rises at sigma = ", format(sigma, digits = 3L), ", the widest spread at which rules of max_order points integrate these counts: the maximum, if there is one, lies beyond it, and the fit there is returned for inspection. With at most one trial per row, sigma only bends the link and is barely identified."))
  expect_gt(sigma, 5)
  expect_false(fit$value$converged)
  # (memcheck runs each pass some fifty times slower.)
  if (!under_valgrind()) expect_lt(elapsed[["elapsed"]], 10 * time_scale())
  skip_if_integrated_truth()
  eta <- fit$value$linear.predictors
  truth <- sum(vapply(seq_len(300), function(j) {
    f <- function(b) dbinom(rows$y[j], 1, plogis(eta[j] + b)) * dnorm(b, 0, sigma)
    log(integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
  }, numeric(1L)))
  expect_equal(c(logLik(fit$value)), truth, tolerance = 1e-7)
})

test_that("prior weights of any scale give the same estimates, from any start", {
  # The optimiser's tolerances are absolute: unscaled, weights of 1e-12 ended "converged"
  # at a far start, and weights of 1e300 overflowed the start's GLM.
  set.seed(2)
  rows <- data.frame(n = 10, x = rnorm(40))
  rows$y <- rbinom_logitnorm(40, 10, 0.3, 0.8)
  unit <- binom_logitnorm(cbind(y, n - y) ~ x, rows)
  for (weight in c(1e-12, 1e300)) {
    weighted <- binom_logitnorm(cbind(y, n - y) ~ x, rows, weights = rep(weight, 40),
                                start = c(2, -1, 3))
    label <- paste("weight", weight)
    expect_true(weighted$converged, label = label)
    expect_equal(c(coef(weighted), sigma(weighted)), c(coef(unit), sigma(unit)),
                 tolerance = 1e-8, label = label)
    expect_equal(c(logLik(weighted)), weight * c(logLik(unit)), tolerance = 1e-10,
                 label = label)
    expect_equal(vcov(weighted), vcov(unit) / weight, tolerance = 1e-5, label = label)
  }
})

test_that("a default fit goes on with finer rules where its rule moves what matters", {
  # error: the log-likelihood's change with every order doubled; shift: the estimates', in
  # standard errors (NA where it could not be had).
  cases <- data.frame(
    error = c(1e-7, 1e-4, 1e-4, 1e-4, 0.01, 1e-4, -1e-4),
    shift = c(NA, 0.001, 0.05, NA, 0.001, 0.001, 0.02),
    converged = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE),
    finer = c(FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE))
  settings <- list(default_order = TRUE, quadrature = list(auto = FALSE))
  for (i in seq_len(nrow(cases))) {
    optimum <- list(converged = cases$converged[i], quadrature_shift = cases$shift[i])
    expect_identical(VELOR:::needs_finer_rule(optimum, cases$error[i], settings, list()),
                     cases$finer[i], label = paste("case", i))
  }
  # An order given, or the automatic orders, are kept whatever the error.
  optimum <- list(converged = TRUE, quadrature_shift = 1)
  expect_false(VELOR:::needs_finer_rule(optimum, 1, list(default_order = FALSE,
                                                          quadrature = list(auto = FALSE)), list()))
  expect_false(VELOR:::needs_finer_rule(optimum, 1, list(default_order = TRUE,
                                                          quadrature = list(auto = TRUE)), list()))
})
