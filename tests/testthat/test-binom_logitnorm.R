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
  # The fit holds its offset as glm() does: NULL without one.
  expect_identical(seeds_fit$offset, glm(seeds_formula, binomial, seeds)$offset)
  expect_identical(shifted$offset, glm(seeds_formula, binomial, seeds, offset = rep(0.5, 21))$offset)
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
                   "A response of single trials must be 0 or 1; rows 1, 2, 3, 4, 5, ... (20 in all) are not; a proportion needs its numbers of trials as `weights`.")
  expect_identical(error_message(binom_logitnorm(as.character(seed) ~ extract, data = seeds)),
                   "The response must be a two-column matrix cbind(successes, failures), or single trials: 0/1, logical or a factor.")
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

test_that("arguments the fit does not use are refused by name", {
  cases <- list(
    list(list(REML = FALSE), "binom_logitnorm() has no argument `REML`."),
    list(list(family = quote(binomial)),
         "binom_logitnorm() has no argument `family`. The model is always binomial with the logit link."),
    list(list(nAGQ = 20), "binom_logitnorm() has no argument `nAGQ`. The number of quadrature points is `order`."),
    list(list(random = ~ 1 | plate),
         "binom_logitnorm() has no argument `random`. A random intercept per group is written in the formula, as (1 | group)."),
    list(list(foo = 1), "binom_logitnorm() has no argument `foo`."))
  for (case in cases) {
    call <- as.call(c(list(quote(binom_logitnorm), seeds_formula, data = quote(seeds)),
                      case[[1]]))
    expect_identical(error_message(eval(call)), case[[2]], label = names(case[[1]]))
  }
  # nlminb's controls are taken.
  expect_true(binom_logitnorm(seeds_formula, seeds, rel.tol = 1e-10)$converged)
})

test_that("bad responses are refused before the fit, naming the first rows", {
  rows <- data.frame(s = c(3, -1, 4, 2.5, 6, 1), f = c(7, 5, NA, 3, -2, Inf),
                     x = c(0.1, 0.5, -0.2, 1, 0.3, 0))
  rownames(rows) <- c("a", "b", "c", "d", "e", "g")
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, rows)),
                   "The response must hold whole numbers of successes and failures, both >= 0; rows b, d, e, g do not.")
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, rows[c(1, 6), ])),
                   "The response must hold whole numbers of successes and failures, both >= 0; row g does not.")
  # Kept by na.action = NULL, the missing count is named too; integer counts are checked
  # alike, and past five rows the message counts them.
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, rows, na.action = NULL)),
                   "The response must hold whole numbers of successes and failures, both >= 0; rows b, c, d, e, g do not.")
  many <- data.frame(s = c(1L, -2L, NA, 3L, -1L, -4L, NA, -5L), f = 4L, x = 1:8)
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, many, na.action = na.pass)),
                   "The response must hold whole numbers of successes and failures, both >= 0; rows 2, 3, 5, 6, 7, ... (6 in all) do not.")
})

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

test_that("a fit to a trillion trials per row converges to the regression of the logits", {
  set.seed(11)
  rows <- data.frame(x = rnorm(40), trials = 1e12)
  rows$s <- rbinom_logitnorm(40, rows$trials, -1 + 0.5 * rows$x, 0.3)
  fit <- binom_logitnorm(cbind(s, trials - s) ~ x, rows)
  expect_true(fit$converged)
  # With so many trials each row's logit is observed: the fit is least squares on them.
  logits <- lm(qlogis(s / trials) ~ x, rows)
  expect_equal(coef(fit), coef(logits), tolerance = 1e-6)
  expect_equal(sigma(fit), sqrt(mean(residuals(logits)^2)), tolerance = 1e-5)
  # The log-likelihood keeps its digits at this many trials.
  truth <- sum(mapply(asymptotic_large, rows$s, rows$trials, fit$linear.predictors,
                      sigma(fit)))
  expect_lt(abs(c(logLik(fit)) - truth), 1e-8)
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

test_that("a likelihood rising with sigma stops at the largest sigma, quickly, with a warning", {
  # Probit data in single trials: the logit-normal likelihood climbs to its probit limit.
  set.seed(2)
  rows <- data.frame(x = rnorm(300))
  rows$y <- rbinom(300, 1, pnorm(0.3 + rows$x))
  elapsed <- system.time(
    fit <- with_warnings(binom_logitnorm(cbind(y, 1 - y) ~ x, rows, row_deviation = TRUE,
                                         order = "auto")))
  expect_identical(fit$warnings, "The log-likelihood still rises at sigma = 10, the largest the fit tries: the maximum, if there is one, lies beyond it, and the fit there is returned for inspection. With at most one trial per row, sigma only bends the link and is barely identified.")
  expect_equal(sigma(fit$value), 10)
  expect_false(fit$value$converged)
  expect_lt(elapsed[["elapsed"]], 10 * time_scale())
})

test_that("aliased columns get NA coefficients, as in glm(), and the rest are fitted", {
  set.seed(3)
  rows <- data.frame(x = rnorm(40), trials = 30)
  rows$x2 <- 2 * rows$x
  rows$k <- 1
  rows$s <- rbinom_logitnorm(40, 30, 0.3 * rows$x, 0.6)
  expect_message(fit <- binom_logitnorm(cbind(s, trials - s) ~ x + x2 + k, rows),
                 "Coefficients not estimable (aliased with others), set to NA: x2, k.",
                 fixed = TRUE)
  glm_fit <- glm(cbind(s, trials - s) ~ x + x2 + k, binomial, rows)
  expect_identical(is.na(coef(fit)), is.na(coef(glm_fit)))
  plain <- binom_logitnorm(cbind(s, trials - s) ~ x, rows)
  expect_equal(coef(fit)[c("(Intercept)", "x")], coef(plain), tolerance = 1e-10)
  expect_equal(c(logLik(fit)), c(logLik(plain)), tolerance = 1e-12)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(plain), "df"))
  expect_identical(fit$df.residual, plain$df.residual)
  expect_equal(predict(fit, rows), predict(plain, rows), tolerance = 1e-10)
  expect_true(fit$converged)
})

test_that("a tall design's aliased columns, found block by block, are those of its whole QR", {
  # Over 131072 rows the ranks come from a triangular factor folded from blocks of rows.
  set.seed(4)
  n <- 140000
  x <- rnorm(n)
  f <- rbinom(n, 1, 0.3)
  designs <- list(
    combination = cbind(1, x, f, x2 = 2 * x - f, z = rnorm(n)),
    constant = cbind(1, x, z = 3),
    # Aliased only in the first blocks: estimable over all rows.
    blockwise = cbind(1, x, f = c(rep(0, 7e4), f[-(1:7e4)]), one = c(rep(1, 7e4), rep(0, 7e4))),
    full = cbind(1, x, f))
  for (design in designs) {
    whole <- qr(design, tol = 1e-11)
    expected <- rep(TRUE, ncol(design))
    expected[whole$pivot[seq_len(ncol(design)) > whole$rank]] <- FALSE
    expect_identical(suppressMessages(VELOR:::estimable_columns(design)), expected)
    # The factor, of p rows, has the design's inner products.
    factor <- VELOR:::triangular_factor(design)
    expect_identical(dim(factor), c(ncol(design), ncol(design)))
    expect_equal(crossprod(factor), crossprod(design), tolerance = 1e-10)
  }
})

test_that("weights, contrasts and response forms follow glm()", {
  formula <- cbind(germinated, total - germinated) ~ seed * extract
  # Prior weights multiply each row's log-likelihood: weights of 2 are the data twice.
  weighted <- binom_logitnorm(formula, seeds, weights = rep(2, 21))
  doubled <- binom_logitnorm(formula, rbind(seeds, seeds))
  expect_equal(coef(weighted), coef(doubled), tolerance = 1e-10)
  expect_equal(sigma(weighted), sigma(doubled), tolerance = 1e-10)
  expect_equal(c(logLik(weighted)), c(logLik(doubled)), tolerance = 1e-12)
  # A proportion with its trials as weights, as glm() takes it.
  proportion <- binom_logitnorm(germinated / total ~ seed * extract, seeds, weights = total)
  expect_equal(coef(proportion), coef(seeds_fit), tolerance = 1e-10)
  expect_identical(error_message(binom_logitnorm(germinated / total ~ seed, seeds,
                                                 weights = total + 0.5)),
                   "A proportion times its `weights` (the trials) must be a whole number of successes; rows 1, 2, 3, 4, 5, ... (20 in all) are not.")
  # The binomial GLM as glm() fits it: deviance, df and AIC, with sum contrasts.
  contrasts <- list(seed = "contr.sum")
  glm_fit <- glm(formula, binomial, seeds, contrasts = contrasts)
  plain <- binom_logitnorm(formula, seeds, contrasts = contrasts, row_deviation = FALSE)
  expect_identical(names(coef(plain)), names(coef(glm_fit)))
  expect_equal(coef(plain), coef(glm_fit), tolerance = 1e-8)
  expect_equal(deviance(plain), deviance(glm_fit), tolerance = 1e-10)
  expect_identical(df.residual(plain), as.integer(df.residual(glm_fit)))
  expect_equal(extractAIC(plain), extractAIC(glm_fit), tolerance = 1e-10)
  expect_equal(AIC(plain), AIC(glm_fit), tolerance = 1e-10)
  expect_identical(family(plain)$family, "binomial")
  expect_identical(model.matrix(plain), model.matrix(glm_fit))
  # Rows with no trials do not count, as in glm().
  empty <- rbind(seeds, transform(seeds[1:2, ], germinated = 0, total = 0))
  expect_identical(nobs(binom_logitnorm(formula, empty)), nobs(glm(formula, binomial, empty)))
  # drop1() and step() through extractAIC() and update(): the likelihood-ratio test.
  dropped <- drop1(seeds_fit, test = "Chisq")
  additive <- update(seeds_fit, . ~ seed + extract)
  expect_equal(dropped["seed:extract", "LRT"],
               2 * (c(logLik(seeds_fit)) - c(logLik(additive))), tolerance = 1e-8)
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

test_that("a model without coefficients is fitted, with its deviations", {
  set.seed(5)
  rows <- data.frame(n = sample(5:15, 30, TRUE), o = rnorm(30, 0, 0.3))
  rows$y <- rbinom_logitnorm(30, rows$n, -0.2 + rows$o, 0.9)
  fit <- binom_logitnorm(cbind(y, n - y) ~ 0 + offset(o), rows)
  expect_length(coef(fit), 0L)
  expect_true(fit$converged)
  # The likelihood in sigma alone, by integrate(), has its maximum there.
  loglik <- function(sigma) {
    sum(vapply(seq_len(nrow(rows)), function(j) {
      log(integrate(function(b) dbinom(rows$y[j], rows$n[j], plogis(rows$o[j] + b)) *
                      dnorm(b, 0, sigma), -Inf, Inf, rel.tol = 1e-12)$value)
    }, 0))
  }
  best <- optimize(loglik, c(0.1, 3), maximum = TRUE, tol = 1e-9)
  expect_equal(sigma(fit), best$maximum, tolerance = 1e-5)
  expect_equal(c(logLik(fit)), best$objective, tolerance = 1e-9)
  expect_output(print(fit), "No coefficients")
  expect_output(print(summary(fit)), "No coefficients")
  expect_identical(rownames(anova(fit)), "NULL")
  expect_identical(dim(vcov(fit)), c(0L, 0L))
})

test_that("data with no rows, or no trials, are refused by name", {
  formula <- cbind(germinated, total - germinated) ~ extract
  expect_identical(error_message(binom_logitnorm(formula, seeds[0, ])),
                   "`data` has no rows to fit (after `subset` and `na.action`).")
  expect_identical(error_message(binom_logitnorm(formula, seeds, subset = total < 0)),
                   "`data` has no rows to fit (after `subset` and `na.action`).")
  none <- transform(seeds, germinated = 0, total = 0)
  message <- paste("No row has a trial (every row's number of trials, or its weight, is 0):",
                   "there is nothing to fit.")
  expect_identical(error_message(binom_logitnorm(formula, none)), message)
  expect_identical(error_message(binom_logitnorm(formula, seeds, weights = rep(0, 21))),
                   message)
})

test_that("weights count in the deviance residuals, nobs() and the quadrature error", {
  formula <- cbind(germinated, total - germinated) ~ seed * extract
  prior <- c(rep(2, 10), rep(1, 10), 0)
  weighted <- binom_logitnorm(formula, cbind(seeds, prior), weights = prior)
  repeated <- binom_logitnorm(formula, seeds[rep(1:21, prior), ])
  expect_equal(weighted$quadrature_error, repeated$quadrature_error, tolerance = 1e-6)
  expect_identical(nobs(weighted), 20L)
  plain <- binom_logitnorm(formula, cbind(seeds, prior), weights = prior, row_deviation = FALSE)
  glm_fit <- glm(formula, binomial, cbind(seeds, prior), weights = prior)
  expect_identical(nobs(plain), nobs(glm_fit))
  expect_equal(residuals(plain, "deviance"), residuals(glm_fit, "deviance"), tolerance = 1e-6)
  expect_equal(residuals(plain, "pearson")[prior > 0], residuals(glm_fit, "pearson")[prior > 0],
               tolerance = 1e-6)
})
