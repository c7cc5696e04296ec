# Likelihood-ratio tests.

test_that("likelihood-ratio tests compare nested fits and add terms in order", {
  additive <- update(seeds_fit, . ~ seed + extract)
  expect_identical(names(coef(additive)), c("(Intercept)", "seedO73", "extractcucumber"))
  table <- anova(additive, seeds_fit)
  expect_equal(table$Chisq[2], 2 * (c(logLik(seeds_fit)) - c(logLik(additive))))
  expect_identical(table$Df[2], 1L)
  expect_equal(table$`Pr(>Chisq)`[2], pchisq(table$Chisq[2], 1, lower.tail = FALSE))
  sequential <- anova(seeds_fit)
  expect_identical(rownames(sequential), c("NULL", "seed", "extract", "seed:extract"))
  expect_equal(sequential$Chisq[4], table$Chisq[2], tolerance = 1e-8)
  expect_identical(error_message(anova(seeds_fit, binom_logitnorm(seeds_formula, seeds[-1, ]))),
                   "The models were not all fitted to the same data.")
})

test_that("the likelihood-ratio test does not depend on the order of the fits", {
  additive <- update(seeds_fit, . ~ seed + extract)
  small <- update(seeds_fit, . ~ extract)
  forward <- anova(small, additive, seeds_fit)
  backward <- anova(seeds_fit, small, additive)
  expect_equal(forward$Chisq, backward$Chisq)
  expect_equal(forward$Df, backward$Df)
  expect_equal(forward$`Pr(>Chisq)`, backward$`Pr(>Chisq)`)
  expect_identical(forward$npar, c(3L, 4L, 5L))
  expect_equal(forward$Chisq[2:3], 2 * diff(c(c(logLik(small)), c(logLik(additive)),
                                             c(logLik(seeds_fit)))))
})

test_that("against the binomial glm, the test of sigma is on its boundary and BIC is glm's", {
  glm_fit <- glm(seeds_formula, binomial, seeds)
  for (table in list(anova(seeds_fit, glm_fit), anova(seeds_fit, glm_fit, test = "LRT"))) {
    expect_equal(table$logLik, c(c(logLik(glm_fit)), c(logLik(seeds_fit))))
    expect_equal(table$AIC[1], AIC(glm_fit))
    expect_equal(table$BIC[1], BIC(glm_fit))
    expect_equal(table$BIC[2], BIC(seeds_fit))
    chisq <- 2 * (c(logLik(seeds_fit)) - c(logLik(glm_fit)))
    expect_equal(table$Chisq[2], chisq)
    expect_equal(table$`Pr(>Chisq)`[2], 0.5 * pchisq(chisq, 1, lower.tail = FALSE))
  }
})

test_that("weights: the same counts under other weights are refused, weighted glm fits taken", {
  # (The weights are evaluated where the formula was made, as glm() evaluates them.)
  weighted <- binom_logitnorm(seeds_formula, seeds, weights = rep(1:3, 7))
  expect_identical(error_message(anova(weighted, seeds_fit)),
                   paste("The models were fitted with different prior weights (`weights`), so",
                         "their log-likelihoods cannot be compared."))
  # The documented test of overdispersion, with weights.
  glm_fit <- glm(seeds_formula, binomial, seeds, weights = rep(1:3, 7))
  table <- anova(weighted, glm_fit)
  expect_equal(table$logLik, c(c(logLik(glm_fit)), c(logLik(weighted))))
  expect_equal(table$AIC[1], AIC(glm_fit))
  # A proportion with its trials as weights is the same data as the counts.
  proportion <- glm(germinated / total ~ seed * extract, binomial, seeds, weights = total)
  expect_equal(anova(seeds_fit, proportion)$Chisq[2],
               2 * (c(logLik(seeds_fit)) - c(logLik(proportion))))
})

test_that("BIC counts the rows as glm()'s BIC does, zero-trial rows and all", {
  empty <- rbind(seeds, transform(seeds[1:3, ], germinated = 0, total = 0))
  fit <- binom_logitnorm(seeds_formula, empty)
  glm_fit <- glm(seeds_formula, binomial, empty)
  table <- anova(fit, glm_fit)
  expect_equal(table$BIC, c(BIC(glm_fit), -2 * c(logLik(fit)) + 5 * log(24)))
  expect_equal(BIC(fit), table$BIC[2])
  expect_identical(nobs(fit), nobs(glm_fit))
})

test_that("the boundary mixture only where one model is the other with one scale at 0", {
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  # Another grouping of the same rows: by period, not nested in the herds' model. Beside
  # the per-row deviation the herds vary no more than their rows (glmmTMB's Laplace fit of
  # (1 | herd) + (1 | obs) puts the herds' sd at 9e-5).
  expect_warning(both <- binom_logitnorm(cbind(incidence, size - incidence) ~ 1 + (1 | herd),
                                         cbpp), "tau is estimated at its boundary 0")
  other <- binom_logitnorm(cbind(incidence, size - incidence) ~ 1 + (1 | period), cbpp,
                           row_deviation = FALSE)
  table <- anova(other, both)
  expect_equal(table$`Pr(>Chisq)`[2], pchisq(table$Chisq[2], 1, lower.tail = FALSE))
  expect_match(paste(attr(table, "heading"), collapse = "\n"), "not nested")
  expect_false(grepl("50:50", paste(attr(table, "heading"), collapse = "\n")))
  # The same herds without the per-row deviation: sigma at 0, on the boundary.
  herds <- binom_logitnorm(cbind(incidence, size - incidence) ~ 1 + (1 | herd), cbpp,
                           row_deviation = FALSE)
  nested <- anova(herds, both)
  expect_equal(nested$`Pr(>Chisq)`[2], 0.5 * pchisq(nested$Chisq[2], 1, lower.tail = FALSE))
  # Two scales at 0 at once are not one boundary.
  glm_fit <- glm(cbind(incidence, size - incidence) ~ 1, binomial, cbpp)
  two <- anova(both, glm_fit)
  # (As a ratio: the p-value is far below expect_equal()'s absolute tolerance.)
  expect_equal(two$`Pr(>Chisq)`[2] / pchisq(two$Chisq[2], 2, lower.tail = FALSE), 1)
})

test_that("update() drops a nested term as written, and anova() refuses two fits of one model", {
  # The fit kept its terms expanded, so `- (1 | a/b)` found nothing to drop, and anova() of
  # the refit against the fit printed Chisq 0 on 0 df.
  skip_if_not_installed("lme4")
  ticks <- lme4::grouseticks
  ticks$ticked <- as.integer(ticks$TICKS > 0)
  nested <- binom_logitnorm(ticked ~ YEAR + (1 | LOCATION/BROOD), ticks)
  outer <- update(nested, . ~ . - (1 | LOCATION/BROOD) + (1 | LOCATION))
  direct <- binom_logitnorm(ticked ~ YEAR + (1 | LOCATION), ticks)
  expect_equal(outer$loglik, direct$loglik, tolerance = 1e-10)
  expect_identical(deparse(formula(outer)), "ticked ~ YEAR + (1 | LOCATION)")
  expect_identical(deparse(formula(nested)), "ticked ~ YEAR + (1 | LOCATION/BROOD)")
  table <- anova(outer, nested)
  expect_identical(table$Df[2], 1L)
  expect_equal(table$`Pr(>Chisq)`[2], 0.5 * pchisq(table$Chisq[2], 1, lower.tail = FALSE))
  expect_identical(error_message(anova(nested, update(nested, . ~ .))), paste(
    "`nested` and `update(nested, . ~ .)` are the same model (the same coefficients, latent",
    "deviations and groupings, on the same rows): anova() has nothing to test between them."))
  # The same terms on another offset are another model.
  shifted <- update(direct, offset = rep(0.1, nrow(ticks)))
  expect_silent(anova(direct, shifted))
})
