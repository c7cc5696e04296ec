# drop1(), add1() and step() on fits with a group term, against refits by hand.

# The herds with a covariate of no effect: step() drops it.
herds_with_covariate <- function() {
  cbpp <- lme4::cbpp
  set.seed(2)
  cbpp$x <- rnorm(nrow(cbpp))
  cbpp
}

test_that("formula(), terms() and update() carry the random term", {
  skip_if_not_installed("lme4")
  cbpp <- herds_with_covariate()
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + x + (1 | herd), cbpp,
                         row_deviation = FALSE)
  expect_identical(deparse(formula(fit)),
                   "cbind(incidence, size - incidence) ~ period + x + (1 | herd)")
  # The terms are the fixed part's, for car and emmeans, written as the whole model.
  expect_identical(attr(terms(fit), "term.labels"), c("period", "x"))
  expect_identical(deparse(terms(fit)[[3L]]), "period + x + (1 | herd)")
  smaller <- update(fit, . ~ . - x)
  expect_identical(smaller$groups$levels[[1L]]$name, "herd")
  expect_identical(as.formula(fit), formula(fit))
})

test_that("drop1() and add1() give the likelihood-ratio statistics of refits by hand", {
  skip_if_not_installed("lme4")
  cbpp <- herds_with_covariate()
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + x + (1 | herd), cbpp,
                         row_deviation = FALSE)
  without_period <- binom_logitnorm(cbind(incidence, size - incidence) ~ x + (1 | herd), cbpp,
                                    row_deviation = FALSE)
  without_x <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp,
                               row_deviation = FALSE)
  dropped <- drop1(fit, test = "Chisq")
  expect_identical(rownames(dropped), c("<none>", "period", "x"))
  expect_equal(dropped$LRT[-1], 2 * (c(logLik(fit)) - c(c(logLik(without_period)),
                                                         c(logLik(without_x)))),
               tolerance = 1e-8)
  expect_equal(dropped$AIC, c(AIC(fit), AIC(without_period), AIC(without_x)),
               tolerance = 1e-10)
  expect_identical(dropped$Df, c(NA, 3L, 1L))
  expect_equal(dropped$`Pr(>Chi)`[2], pchisq(dropped$LRT[2], 3, lower.tail = FALSE))
  one <- drop1(fit, ~ period, test = "LRT")
  expect_equal(one["period", "LRT"], dropped["period", "LRT"])
  added <- add1(without_period, ~ . + period, test = "Chisq")
  expect_equal(added["period", "LRT"], dropped["period", "LRT"], tolerance = 1e-8)
  expect_equal(added["period", "AIC"], AIC(fit), tolerance = 1e-10)
  expect_identical(error_message(drop1(fit, ~ herd)),
                   "`scope` must name terms of the fit's fixed part: herd is not one.")
  expect_identical(error_message(drop1(fit, scale = 2)),
                   "`scale` must be 0: the binomial has no dispersion to scale by.")
})

test_that("step() keeps the random term in every candidate and in its choice", {
  skip_if_not_installed("lme4")
  cbpp <- herds_with_covariate()
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + x + (1 | herd), cbpp,
                         row_deviation = FALSE)
  chosen <- step(fit, trace = 0)
  by_hand <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp,
                             row_deviation = FALSE)
  expect_identical(deparse(formula(chosen)),
                   "cbind(incidence, size - incidence) ~ period + (1 | herd)")
  expect_match(paste(deparse(chosen$call), collapse = ""), "(1 | herd)", fixed = TRUE)
  expect_equal(c(coef(chosen), chosen$tau), c(coef(by_hand), by_hand$tau), tolerance = 1e-10)
  # The step's AICs are the refits', not the plain GLM's.
  expect_equal(chosen$anova$AIC, c(AIC(fit), AIC(by_hand)), tolerance = 1e-10)
  # A start that is already best is returned with the random term in its call.
  kept <- step(by_hand, trace = 0)
  expect_match(paste(deparse(kept$call), collapse = ""), "(1 | herd)", fixed = TRUE)
  expect_equal(c(logLik(eval(kept$call))), c(logLik(by_hand)), tolerance = 1e-12)
})
