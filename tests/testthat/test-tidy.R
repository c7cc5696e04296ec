# broom's tidy(), glance() and augment().

test_that("tidy(), glance() and augment() give the fit's numbers, as broom gives glm()'s", {
  skip_if_not_installed("broom")
  skip_if_not_installed("generics")
  plain <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  glm_fit <- glm(seeds_formula, binomial, seeds)
  ours <- generics::tidy(plain, conf.int = TRUE)
  theirs <- broom::tidy(glm_fit)
  expect_identical(ours$term, theirs$term)
  for (column in c("estimate", "std.error", "statistic", "p.value")) {
    expect_equal(ours[[column]], theirs[[column]], tolerance = 1e-5, label = column)
  }
  with_sigma <- generics::tidy(seeds_fit, conf.int = TRUE)
  expect_identical(with_sigma$term[5], "sigma")
  expect_identical(with_sigma$effect, c(rep("fixed", 4), "ran_pars"))
  expect_equal(with_sigma$conf.low, unname(confint(seeds_fit)[, 1]))
  summary <- generics::glance(seeds_fit)
  expect_equal(summary$logLik, c(logLik(seeds_fit)))
  expect_equal(summary$AIC, AIC(seeds_fit))
  expect_identical(summary$nobs, nobs(seeds_fit))
  augmented <- generics::augment(seeds_fit, type.predict = "response")
  expect_equal(augmented$.fitted, unname(fitted(seeds_fit)))
  expect_equal(augmented$.resid, unname(residuals(seeds_fit)))
  expect_identical(nrow(augmented), 21L)
})

test_that("tidy() exponentiates and profiles as asked, and refuses what it does not know", {
  skip_if_not_installed("broom")
  skip_if_not_installed("generics")
  plain <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  glm_fit <- glm(seeds_formula, binomial, seeds)
  ours <- generics::tidy(plain, exponentiate = TRUE)
  theirs <- broom::tidy(glm_fit, exponentiate = TRUE)
  expect_equal(ours$estimate, theirs$estimate, tolerance = 1e-5)
  expect_equal(ours$std.error, theirs$std.error, tolerance = 1e-5)
  odds <- generics::tidy(seeds_fit, conf.int = TRUE, exponentiate = TRUE)
  wald <- confint(seeds_fit)
  expect_equal(odds$conf.low, unname(c(exp(wald[1:4, 1]), wald[5, 1])))
  expect_equal(odds$estimate[5], sigma(seeds_fit))
  profiled <- generics::tidy(seeds_fit, conf.int = TRUE, conf.method = "profile")
  expect_equal(profiled$conf.high, unname(confint(seeds_fit, method = "profile")[, 2]),
               tolerance = 1e-8)
  expect_error(generics::tidy(seeds_fit, conf.type = "profile"),
               "`conf.type` is not an argument of tidy()", fixed = TRUE)
  expect_error(generics::augment(seeds_fit, type.fitted = "response"),
               "`type.fitted` is not an argument of augment()", fixed = TRUE)
})

test_that("augment() of a grouped fit has the data's own columns, the group's among them", {
  skip_if_not_installed("broom")
  skip_if_not_installed("generics")
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp,
                         row_deviation = FALSE)
  augmented <- generics::augment(fit)
  expect_false(any(grepl("velor", names(augmented))))
  expect_identical(augmented$herd, cbpp$herd)
  expect_identical(augmented$period, cbpp$period)
})

test_that("tidy() takes broom.mixed's effects: fixed, ran_pars with their groups, ran_vals", {
  skip_if_not_installed("generics")
  skip_if_not_installed("lme4")
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), lme4::cbpp)
  all <- as.data.frame(generics::tidy(fit, effects = c("fixed", "ran_pars", "ran_vals"),
                                      conf.int = TRUE))
  expect_identical(names(all)[1:4], c("effect", "group", "level", "term"))
  expect_identical(table(all$effect)[c("fixed", "ran_pars", "ran_vals")],
                   table(c(rep("fixed", 4), rep("ran_pars", 2), rep("ran_vals", 15))))
  expect_identical(all$group[all$effect == "ran_pars"], c("Residual", "herd"))
  values <- all[all$effect == "ran_vals", ]
  posterior <- latent_posterior(fit)
  expect_equal(values$estimate, posterior$mean)
  expect_equal(values$conf.high - values$conf.low, 2 * qnorm(0.975) * posterior$sd)
  expect_identical(names(generics::tidy(fit, effects = "fixed"))[1:2], c("effect", "term"))
  expect_identical(error_message(generics::tidy(seeds_fit, effects = "ran_vals")),
                   "`effects = \"ran_vals\"` needs a fit with a group term.")
  expect_identical(error_message(generics::tidy(fit, effects = "random")),
                   "`effects` must hold some of \"fixed\", \"ran_pars\" and \"ran_vals\".")
})

test_that("performance's checks: the overdispersion test and the indices are glm()'s without deviations", {
  skip_if_not_installed("performance")
  glm_fit <- glm(seeds_formula, binomial, seeds)
  fit <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  ours <- unclass(performance::check_overdispersion(fit))
  theirs <- unclass(performance::check_overdispersion(glm_fit))
  expect_equal(ours[c("chisq_statistic", "dispersion_ratio", "p_value")],
               theirs[c("chisq_statistic", "dispersion_ratio", "p_value")], tolerance = 1e-8)
  expect_equal(ours$residual_df, theirs$residual_df)
  indices <- performance::model_performance(fit)
  expect_equal(indices$AIC, AIC(glm_fit))
  expect_equal(indices$BIC, BIC(glm_fit))
  expect_equal(indices$RMSE, sqrt(mean(residuals(glm_fit, "response")^2)), tolerance = 1e-8)
  # With the per-row deviation the Pearson residuals are against the marginal variance.
  overdispersed <- performance::check_overdispersion(seeds_fit)
  expect_equal(overdispersed$chisq_statistic, sum(residuals(seeds_fit, "pearson")^2))
  expect_lt(overdispersed$dispersion_ratio, ours$dispersion_ratio)
})

test_that("glance() and r2() read the deviations of every structure; AICc is Hurvich and Tsai's", {
  skip_if_not_installed("generics")
  skip_if_not_installed("performance")
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  cbpp$time <- as.numeric(cbpp$period) - 1
  trends <- binom_logitnorm(cbind(incidence, size - incidence) ~ time + (1 + time | herd), cbpp,
                            row_deviation = FALSE)
  # tau of a vector term is its intercept's spread (it read 0).
  expect_equal(generics::glance(trends)$tau,
               unname(attr(VarCorr(trends)$herd, "stddev")[["(Intercept)"]]))
  slopes <- binom_logitnorm(cbind(incidence, size - incidence) ~ time + (0 + time | herd), cbpp,
                            row_deviation = FALSE)
  expect_true(is.na(generics::glance(slopes)$tau))
  # Nakagawa's R2 (it read 1): the fixed part's variance over the rows, the deviations' (a
  # row's z' Sigma z averaged over the rows), the logistic's pi^2 / 3; for the herds' model,
  # performance's numbers for glmer's fit of it, whose estimates are close.
  herds <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp,
                           row_deviation = FALSE)
  for (fit in list(herds, trends)) {
    fixed <- var(drop(model.matrix(fit) %*% coef(fit)))
    z <- cbind(1, cbpp$time)[, seq_len(if (is.null(fit$scales$covariance)) 1L else 2L), drop = FALSE]
    random <- if (is.null(fit$scales$covariance)) fit$tau^2 else
      mean(rowSums((z %*% fit$scales$covariance) * z))
    r2 <- performance::r2(fit)
    expect_equal(unname(r2$R2_marginal), fixed / (fixed + random + pi^2 / 3))
    expect_equal(unname(r2$R2_conditional), (fixed + random) / (fixed + random + pi^2 / 3))
  }
  reference <- performance::r2(lme4::glmer(cbind(incidence, size - incidence) ~ period +
                                             (1 | herd), cbpp, family = binomial, nAGQ = 25))
  expect_equal(unname(performance::r2(herds)$R2_conditional), unname(reference$R2_conditional),
               tolerance = 1e-4)
  expect_equal(unname(performance::r2(herds)$R2_marginal), unname(reference$R2_marginal),
               tolerance = 1e-4)
  indices <- performance::model_performance(herds)
  k <- 5
  n <- nrow(cbpp)
  expect_equal(indices$AICc, AIC(herds) + 2 * k * (k + 1) / (n - k - 1))
})
