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
