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
