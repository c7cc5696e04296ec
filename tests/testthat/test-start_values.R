# Where the optimiser starts.

test_that("a small sigma with many trials is found from the default start", {
  skip_if_not_installed("lme4")
  set.seed(2)
  n <- 200
  rows <- data.frame(x = rnorm(n), trials = 1e5)
  rows$s <- rbinom_logitnorm(n, rows$trials, -0.4 + 0.3 * rows$x, 0.002)
  fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ x, rows))
  expect_identical(fit$warnings, character(0))
  fit <- fit$value
  expect_true(fit$converged)
  expect_gt(sigma(fit), 5e-4)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  # Against glmer's estimates on our own likelihood, and the binomial GLM's.
  rows$row <- factor(seq_len(n))
  reference <- suppressWarnings(
    lme4::glmer(cbind(s, trials - s) ~ x + (1 | row), rows, binomial, nAGQ = 20))
  at_reference <- sum(dbinom_logitnorm(rows$s, rows$trials,
                                       drop(fit$x %*% lme4::fixef(reference)),
                                       unname(lme4::getME(reference, "theta")), log = TRUE))
  expect_gte(c(logLik(fit)), at_reference - 1e-8)
  glm_fit <- glm(cbind(s, trials - s) ~ x, binomial, rows)
  expect_gt(c(logLik(fit)), sum(dbinom(rows$s, rows$trials, fitted(glm_fit), log = TRUE)))
})

test_that("a grouped fit's lean GLM iterations are glm.fit()'s, or hand over to it", {
  set.seed(4)
  n <- 300
  x <- rnorm(n)
  h <- factor(sample(c("a", "b", "c"), n, TRUE))
  design <- cbind(1, x, h == "b", h == "c")
  cases <- list(
    binary = list(size = rep(1, n), offset = NULL, prior = rep(1, n)),
    counts = list(size = rpois(n, 8) + 1, offset = rnorm(n, 0, 0.3), prior = rep(1, n)),
    weighted = list(size = rpois(n, 8) + 1, offset = NULL, prior = runif(n, 0.2, 3)))
  for (name in names(cases)) {
    case <- cases[[name]]
    eta <- c(design %*% c(-0.3, 0.5, 0.4, -0.6)) + (if (is.null(case$offset)) 0 else case$offset)
    proportion <- rbinom(n, case$size, plogis(eta)) / case$size
    weights <- case$size * case$prior
    lean <- VELOR:::logit_irls(design, proportion, weights, case$offset)
    reference <- suppressWarnings(stats::glm.fit(design, proportion, weights = weights,
                                                 offset = case$offset, family = binomial()))
    expect_equal(unname(lean$coefficients), unname(reference$coefficients), tolerance = 1e-10,
                 label = name)
    expect_equal(lean$fitted.values, unname(reference$fitted.values), tolerance = 1e-10,
                 label = name)
    expect_identical(lean$converged, reference$converged, label = name)
  }
  # A design whose information is singular: glm.fit() takes over.
  expect_null(VELOR:::logit_irls(cbind(1, x, 2 * x), rbinom(n, 1, 0.5), rep(1, n), NULL))
  # A group of a factor's level at no successes is separated, as glm.fit() finds it.
  rows <- data.frame(h = h, g = factor(sample(1:6, n, TRUE)), trials = 10)
  rows$s <- rbinom_logitnorm(n, 10, 0, 0.5)
  rows$s[rows$h == "c"] <- 0
  fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ h + (1 | g), rows,
                                       row_deviation = FALSE))
  expect_match(fit$warnings, "^Fitted probabilities numerically 0 or 1 occurred \\(rows ")
  expect_false(fit$value$converged)
})

test_that("a per-row fit of many rows starts on a sample and ends at the maximum over all", {
  skip_on_cran()
  set.seed(5)
  n <- 1e5
  rows <- data.frame(x = rnorm(n), trials = rpois(n, 12) + 1)
  rows$s <- rbinom_logitnorm(n, rows$trials, -0.3 + 0.6 * rows$x, 0.7)
  said <- character()
  fit <- withCallingHandlers(
    binom_logitnorm(cbind(s, trials - s) ~ x, rows, verbose = TRUE),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_true(fit$converged)
  expect_true(any(grepl("^Starting on an evenly spread sample of 10000 rows", said)))
  on_all <- grep("^The fit goes on over all rows", said)
  expect_length(on_all, 1L)
  # From the sample's optimum one pass over all rows on rules of a third of the points and
  # its full step; then two passes at the fit's order, and the last step, unevaluated.
  after <- said[-seq_len(on_all)]
  steps <- grepl("^(start|newton|polish) ", after)
  expect_identical(sum(steps & grepl(" orders 6 ", after)), 1L)
  expect_lte(sum(steps & grepl(" orders 20 ", after)), 3L)
  expect_identical(sum(steps), sum(steps & grepl(" orders (6|20) ", after)))
  # Flat there on the log-likelihood summed by the density, in every parameter.
  theta <- c(coef(fit), log(sigma(fit)))
  loglik <- function(theta) {
    sum(dbinom_logitnorm(rows$s, rows$trials, theta[1] + theta[2] * rows$x, exp(theta[3]),
                         log = TRUE))
  }
  h <- 1e-4
  slope <- vapply(1:3, function(j) {
    step <- replace(numeric(3), j, h)
    (loglik(theta + step) - loglik(theta - step)) / (2 * h)
  }, 0)
  expect_lt(max(abs(slope)), 0.05)
})
