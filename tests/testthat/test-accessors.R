# logLik(), AIC(), BIC(), nobs() and vcov().

test_that("the log-likelihood is the sum of the marginals and feeds logLik, AIC and BIC", {
  ll <- logLik(seeds_fit)
  marginal <- dbinom_logitnorm(seeds$germinated, seeds$total, seeds_fit$linear.predictors,
                               sigma(seeds_fit), log = TRUE)
  expect_equal(c(ll), sum(marginal), tolerance = 1e-12)
  expect_identical(attr(ll, "df"), 5L)
  expect_identical(nobs(seeds_fit), 21L)
  expect_equal(AIC(seeds_fit), -2 * c(ll) + 10)
  expect_equal(BIC(seeds_fit), -2 * c(ll) + 5 * log(21))
  expect_identical(dim(vcov(seeds_fit, full = TRUE)), c(5L, 5L))
})

test_that("the residual degrees of freedom count sigma beside the coefficients", {
  glm_fit <- glm(seeds_formula, binomial, seeds)
  expect_identical(seeds_fit$df.residual, as.integer(glm_fit$df.residual) - 1L)
  expect_identical(nobs(seeds_fit), as.integer(nobs(glm_fit)))
  expect_identical(summary(seeds_fit)$df.residual, seeds_fit$df.residual)
})

test_that("vcov(complete = ) and weights() answer as for a glm", {
  aliased <- transform(seeds, also_seed = as.numeric(seed == "O73"))
  aliased$total[3] <- NA
  formula <- cbind(germinated, total - germinated) ~ seed + also_seed + extract
  prior <- rep(1:3, 7)
  expect_message(fit <- binom_logitnorm(formula, aliased, weights = prior,
                                        row_deviation = FALSE, na.action = na.exclude),
                 "not estimable")
  glm_fit <- glm(formula, binomial, aliased, weights = prior, na.action = na.exclude)
  for (complete in c(TRUE, FALSE)) {
    expect_equal(vcov(fit, complete = complete), vcov(glm_fit, complete = complete),
                 tolerance = 1e-5, label = paste("complete =", complete))
  }
  expect_identical(rownames(vcov(fit, full = TRUE, complete = FALSE)),
                   c("(Intercept)", "seedO73", "extractcucumber"))
  expect_equal(weights(fit), weights(glm_fit))
  expect_error(weights(fit, "working"), "`type` must be \"prior\"", fixed = TRUE)
})

test_that("an argument that a method does not use is refused by name", {
  calls <- list(
    coef = function() coef(seeds_fit, complete = FALSE),
    vcov = function() vcov(seeds_fit, dispersion = 1),
    summary = function() summary(seeds_fit, correlation = TRUE),
    predict = function() predict(seeds_fit, new_data = seeds),
    residuals = function() residuals(seeds_fit, kind = "deviance"),
    confint = function() confint(seeds_fit, levels = 0.9),
    anova = function() anova(seeds_fit, tests = "Chisq"),
    simulate = function() simulate(seeds_fit, 1, 1, levels = "seen"),
    fitted = function() fitted(seeds_fit, "response"),
    nobs = function() nobs(seeds_fit, TRUE, 2)
  )
  argument <- c(coef = "complete", vcov = "dispersion", summary = "correlation",
                predict = "new_data", residuals = "kind", confint = "levels",
                anova = "tests", simulate = "levels")
  for (method in names(calls)) {
    message <- error_message(calls[[method]]())
    expected <- if (method %in% names(argument)) {
      paste0("`", argument[[method]], "` is not an argument of ", method,
             "() for a binom_logitnorm fit.")
    } else {
      paste0(method, "() for a binom_logitnorm fit takes no further unnamed arguments.")
    }
    expect_identical(message, expected, label = method)
  }
  # What the tools of other packages pass is taken.
  expect_identical(nobs(seeds_fit, use.fallback = TRUE), 21L)
  expect_identical(names(drop1(seeds_fit)), names(drop1(glm(seeds_formula, binomial, seeds))))
})

test_that("rows are named as glm() names them, whether the data's row names are 1 to n or not", {
  formula <- cbind(germinated, total - germinated) ~ seed
  named <- seeds
  rownames(named) <- paste0("plate", seq_len(nrow(seeds)))
  cases <- list(plain = list(data = seeds), named = list(data = named),
                subset = list(data = seeds, subset = seeds$total > 10))
  for (case in cases) {
    fit <- do.call(binom_logitnorm, c(list(formula), case))
    reference <- do.call(glm, c(list(formula, family = binomial), case))
    expect_identical(names(fitted(fit)), names(fitted(reference)))
    expect_identical(names(residuals(fit)), names(residuals(reference)))
    expect_identical(names(predict(fit)), names(predict(reference)))
    expect_identical(names(weights(fit)), names(weights(reference)))
    expect_identical(rownames(model.matrix(fit)), rownames(model.matrix(reference)))
    expect_identical(rownames(simulate(fit, 1, seed = 1)), names(fitted(reference)))
  }
})
