# Estimated marginal means, and car's tests.

test_that("emmeans() gives glm()'s means at sigma = 0, and marginal probabilities", {
  skip_if_not_installed("emmeans")
  plain <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  glm_fit <- glm(seeds_formula, binomial, seeds)
  ours <- as.data.frame(suppressMessages(emmeans::emmeans(plain, ~ extract)))
  theirs <- as.data.frame(suppressMessages(emmeans::emmeans(glm_fit, ~ extract)))
  expect_equal(ours$emmean, theirs$emmean, tolerance = 1e-6)
  expect_equal(ours$SE, theirs$SE, tolerance = 1e-5)
  # On the response scale, the mean probability over the latent deviation.
  link <- as.data.frame(suppressMessages(emmeans::emmeans(seeds_fit, ~ extract)))
  response <- as.data.frame(suppressMessages(emmeans::emmeans(seeds_fit, ~ extract,
                                                              type = "response")))
  marginal <- vapply(link$emmean, function(eta) {
    integrate(function(b) plogis(eta + b) * dnorm(b, 0, sigma(seeds_fit)), -Inf, Inf,
              rel.tol = 1e-12)$value
  }, 0)
  expect_equal(response$prob, marginal, tolerance = 1e-9)
})

test_that("car's Anova() and linearHypothesis() give glm()'s Wald tests at sigma = 0", {
  skip_if_not_installed("car")
  plain <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  glm_fit <- glm(seeds_formula, binomial, seeds)
  ours <- car::Anova(plain)
  theirs <- car::Anova(glm_fit, test = "Wald")
  expect_equal(ours$Chisq, theirs$Chisq, tolerance = 1e-5)
  expect_equal(ours$`Pr(>Chisq)`, theirs$`Pr(>Chisq)`, tolerance = 1e-5)
  hypothesis <- car::linearHypothesis(seeds_fit, "extractcucumber = 0")
  wald <- coef(seeds_fit)[["extractcucumber"]]^2 / vcov(seeds_fit)["extractcucumber", "extractcucumber"]
  expect_equal(hypothesis$Chisq[2], wald, tolerance = 1e-10)
})

test_that("contrasts of the means are glm()'s at sigma = 0, without a word from emmeans", {
  skip_if_not_installed("emmeans")
  plain <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  glm_fit <- glm(seeds_formula, binomial, seeds)
  expect_silent(ours <- as.data.frame(pairs(emmeans::emmeans(plain, ~ extract | seed))))
  theirs <- as.data.frame(pairs(emmeans::emmeans(glm_fit, ~ extract | seed)))
  expect_equal(ours$estimate, theirs$estimate, tolerance = 1e-6)
  expect_equal(ours$SE, theirs$SE, tolerance = 1e-5)
})

test_that("contrasts on the response scale are glmer's odds ratios, and tau is averaged over", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  fit <- binom_logitnorm(formula, cbpp, row_deviation = FALSE, order = 30)
  reference <- lme4::glmer(formula, cbpp, binomial, nAGQ = 30)
  ours <- as.data.frame(pairs(emmeans::emmeans(fit, ~ period), type = "response"))
  theirs <- as.data.frame(pairs(emmeans::emmeans(reference, ~ period), type = "response"))
  expect_equal(ours$odds.ratio, theirs$odds.ratio, tolerance = 1e-4)
  expect_equal(ours$SE, theirs$SE, tolerance = 2e-3)
  # The odds ratio between rows at the same deviations: exp() of the coefficients.
  expect_equal(ours$odds.ratio[1], exp(-coef(fit)[["period2"]]), tolerance = 1e-10)
  # With both deviations the marginal mean is over u and b together, of variance
  # sigma^2 + tau^2.
  both <- binom_logitnorm(formula, cbpp)
  means <- as.data.frame(emmeans::emmeans(both, ~ period, type = "response"))
  link <- as.data.frame(emmeans::emmeans(both, ~ period))
  spread <- sqrt(sigma(both)^2 + both$tau^2)
  expect_gt(sigma(both), 0.1)
  expect_gt(both$tau, 0.1)
  expect_equal(means$prob, vapply(link$emmean, function(eta) {
    integrate(function(b) plogis(eta + b) * dnorm(b, 0, spread), -Inf, Inf,
              rel.tol = 1e-12)$value
  }, 0), tolerance = 1e-9)
  expect_identical(error_message(emmeans::emmeans(fit, ~ period, mode = "conditional")),
                   "`mode` is not an argument of emmeans() for a binom_logitnorm fit.")
  expect_silent(emmeans::emmeans(fit, ~ period, level = 0.9, adjust = "none"))
  # lme4's re.form = NA: the probability at every deviation 0, as emmeans gives glmer's.
  at_zero <- as.data.frame(emmeans::emmeans(fit, ~ period, type = "response", re.form = NA))
  glmer_means <- as.data.frame(emmeans::emmeans(reference, ~ period, type = "response"))
  expect_equal(at_zero$prob, glmer_means$prob, tolerance = 1e-5)
  expect_equal(at_zero$SE, glmer_means$SE, tolerance = 2e-3)
  expect_match(error_message(emmeans::emmeans(fit, ~ period, re.form = NULL)),
               "its response scale is marginal (re.form left out) or at every deviation 0",
               fixed = TRUE)
})

test_that("a vector term's marginal response: each grid row at its own spread, and refused where a mean of eta would lose it", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("lme4")
  sleep <- transform(lme4::sleepstudy, y = as.integer(Reaction > 300), days = Days / 10,
                     late = factor(Days > 4))
  fit <- binom_logitnorm(y ~ late + days + (1 + days | Subject), sleep, row_deviation = FALSE)
  # At the grid's one value of days (its mean), the marginal probability there, as predict()
  # gives it for new subjects.
  link <- emmeans::emmeans(fit, ~ late)
  response <- as.data.frame(emmeans::emmeans(fit, ~ late, type = "response"))
  at_mean <- data.frame(late = factor(c(FALSE, TRUE)), days = mean(sleep$days))
  expect_equal(response$prob, unname(predict(fit, at_mean, type = "response")), tolerance = 1e-12)
  # Several values of days: regrid() takes each row at its spread sqrt(z' Sigma z), and the
  # delta method's slope E[p (1 - p)] (here by integrate()).
  grid <- emmeans::emmeans(fit, ~ days | late, at = list(days = c(0, 0.45, 0.9)))
  regridded <- as.data.frame(emmeans::regrid(grid))
  rows <- as.data.frame(grid)
  expect_equal(regridded$prob, unname(predict(fit, rows[c("late", "days")], type = "response")),
               tolerance = 1e-12)
  covariance <- VarCorr(fit)$Subject
  for (i in seq_len(nrow(rows))) {
    z <- c(1, rows$days[i])
    spread <- sqrt(drop(z %*% covariance %*% z))
    slope <- integrate(function(b) {
      p <- plogis(rows$emmean[i] + b)
      p * (1 - p) * dnorm(b, sd = spread)
    }, -Inf, Inf, rel.tol = 1e-12)$value
    expect_equal(regridded$SE[i], slope * rows$SE[i], tolerance = 1e-9)
  }
  # In any order of the grid's rows, the same.
  swapped <- as.data.frame(emmeans::emmeans(fit, ~ late * days, at = list(days = c(0, 0.45, 0.9)),
                                            regrid = "response"))
  expect_equal(swapped$prob[order(swapped$days, swapped$late)],
               regridded$prob[order(regridded$days, regridded$late)], tolerance = 1e-12)
  # A mean of eta over rows of different spreads, or its limits on the link scale, has no one
  # spread: refused, naming the way that has; averaging the probabilities is that way.
  refusal <- "depends on the covariates of its effects, which differ between the reference grid's rows"
  expect_match(error_message(as.data.frame(emmeans::emmeans(fit, ~ late, type = "response",
                                                            at = list(days = c(0, 0.9))))),
               refusal, fixed = TRUE)
  expect_match(error_message(summary(grid, type = "response")), refusal, fixed = TRUE)
  averaged <- as.data.frame(emmeans::emmeans(fit, ~ late, at = list(days = c(0, 0.9)),
                                             regrid = "response"))
  expect_equal(averaged$prob, as.vector(tapply(
    predict(fit, expand.grid(days = c(0, 0.9), late = factor(c(FALSE, TRUE))), type = "response"),
    rep(1:2, each = 2), mean)), tolerance = 1e-12)
  at_zero <- emmeans::emmeans(fit, ~ late, re.form = NA)
  expect_equal(as.data.frame(emmeans::regrid(at_zero))$prob,
               stats::plogis(as.data.frame(link)$emmean), tolerance = 1e-12)
})
