# The insight and performance packages on our fits: the variance components behind icc()
# and r2_nakagawa(), the groupings, and the pieces of check_model(), against glmer's fits
# of the same models and against direct computations from the estimates.

cbpp_panel <- function() {
  cbpp <- lme4::cbpp
  cbpp$time <- as.numeric(cbpp$period) - 1
  cbpp$pen <- factor(rep(1:2, length.out = nrow(cbpp)))
  cbpp
}

test_that("icc() and r2_nakagawa() read the variance components of glmer's fit of the same model", {
  skip_if_not_installed("performance")
  skip_if_not_installed("insight")
  skip_if_not_installed("lme4")
  cbpp <- cbpp_panel()
  cases <- list(
    intercept = list(formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
                     nAGQ = 25, tolerance = 1e-3),
    # glmer's Laplace fits of these are a few per cent from the likelihood's maximum.
    slope = list(formula = cbind(incidence, size - incidence) ~ time + (1 + time | herd),
                 nAGQ = 1, tolerance = 3e-2),
    nested = list(formula = cbind(incidence, size - incidence) ~ period + (1 | herd/pen),
                  nAGQ = 1, tolerance = 3e-2))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- binom_logitnorm(case$formula, cbpp, row_deviation = FALSE)
    reference <- suppressWarnings(lme4::glmer(case$formula, cbpp, family = binomial,
                                              nAGQ = case$nAGQ))
    ours <- insight::get_variance(fit)
    theirs <- insight::get_variance(reference)
    expect_named(ours, names(theirs), label = name)
    expect_equal(lapply(ours, names), lapply(theirs, names), label = name)
    expect_equal(ours, theirs, tolerance = case$tolerance, label = name)
    # The components from the estimates directly: the fixed part's variance over the rows,
    # and each row's z' Sigma z summed over the terms and averaged over the rows.
    fixed <- drop(model.matrix(fit) %*% coef(fit))
    z <- cbind(1, cbpp$time)
    random <- sum(vapply(VarCorr(fit), function(covariance) {
      q <- nrow(covariance)
      mean(rowSums((z[, seq_len(q), drop = FALSE] %*% covariance) * z[, seq_len(q), drop = FALSE]))
    }, numeric(1L)))
    expect_equal(ours$var.fixed, var(fixed), label = name)
    expect_equal(ours$var.random, random, label = name)
    icc <- performance::icc(fit)
    expect_equal(icc$ICC_adjusted, random / (random + pi^2 / 3), label = name)
    expect_equal(unlist(icc), unlist(performance::icc(reference)), tolerance = case$tolerance,
                 label = name)
    expect_equal(unlist(performance::r2_nakagawa(fit)),
                 unlist(performance::r2_nakagawa(reference)), tolerance = case$tolerance,
                 label = name)
  }
  # The groupings by glmer's names, nested ones split into their variables on request.
  nested <- binom_logitnorm(cases$nested$formula, cbpp, row_deviation = FALSE)
  reference <- lme4::glmer(cases$nested$formula, cbpp, family = binomial)
  for (split in c(FALSE, TRUE)) {
    expect_identical(insight::find_random(nested, split_nested = split),
                     insight::find_random(reference, split_nested = split))
  }
  expect_equal(performance::icc(nested, by_group = TRUE)$Group, c("pen:herd", "herd"))
  # The per-row deviation is a term of its own, glmer's (1 | obs); without any deviation the
  # model has no random effects to speak of.
  rows <- binom_logitnorm(cbind(incidence, size - incidence) ~ period, cbpp)
  expect_equal(insight::get_variance(rows)$var.intercept, c(`(row)` = rows$sigma^2))
  expect_null(insight::find_random(rows))
  expect_true(insight::is_mixed_model(rows))
  expect_false(insight::is_mixed_model(binom_logitnorm(cbind(incidence, size - incidence) ~
                                                         period, cbpp, row_deviation = FALSE)))
  expect_equal(insight::get_variance(rows, "fixed"), insight::get_variance(rows)["var.fixed"])
  expect_error(insight::get_variance(rows, bogus = 1), "bogus")
})

test_that("check_model()'s pieces: variance inflation as car's, predictive checks in proportions, residuals binned by tie", {
  skip_if_not_installed("performance")
  skip_if_not_installed("lme4")
  cbpp <- cbpp_panel()
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp)
  checks <- performance::check_model(fit, verbose = FALSE)
  expect_s3_class(checks, "check_model")
  expect_setequal(names(checks), c("REQQ", "PP_CHECK", "BINNED_RESID"))
  # The predictive check: proportions, observed beside simulated.
  pp <- checks$PP_CHECK
  expect_equal(ncol(pp), 51L)
  expect_equal(pp$y, cbpp$incidence / cbpp$size)
  expect_true(all(unlist(pp) >= 0 & unlist(pp) <= 1))
  # Four periods, four fitted values: a bin each, none split, residuals' means as computed.
  binned <- checks$BINNED_RESID
  residual <- cbpp$incidence / cbpp$size - fitted(fit)
  means <- tapply(residual, cbpp$period, mean)
  expect_equal(binned$x.lo, binned$x.hi)
  expect_equal(binned$ybar, unname(as.numeric(means[order(tapply(fitted(fit), cbpp$period, mean))])))
  expect_equal(binned$n, as.vector(table(cbpp$period))[order(tapply(fitted(fit), cbpp$period, mean))])
  # The groups' posterior means in order against normal quantiles, with their intervals.
  reqq <- checks$REQQ$herd
  posterior <- as.data.frame(ranef(fit))
  expect_equal(reqq$y, sort(posterior$condval))
  expect_equal(reqq$conf.high - reqq$y, qnorm(0.975) * posterior$condsd[order(posterior$condval)])
  # Variance inflation: without deviations the fit is glm()'s, and car's generalized VIFs of it.
  skip_if_not_installed("car")
  seeds_fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract, seeds,
                               row_deviation = FALSE)
  glm_fit <- glm(cbind(germinated, total - germinated) ~ seed * extract, binomial, seeds)
  vif <- performance::check_model(seeds_fit)$VIF
  expect_equal(vif$y, unname(suppressMessages(car::vif(glm_fit))), tolerance = 1e-6)
  expect_equal(vif$x, c("seed", "extract", "seed:extract"))
  expect_error(performance::check_model(fit, bogus = 1), "bogus")
})

test_that("coef(groups = TRUE) is lme4's table of each group's coefficients", {
  skip_if_not_installed("lme4")
  cbpp <- cbpp_panel()
  formulas <- list(cbind(incidence, size - incidence) ~ period + (1 | herd),
                   cbind(incidence, size - incidence) ~ time + (1 + time | herd),
                   cbind(incidence, size - incidence) ~ period + (1 | herd/pen))
  for (formula in formulas) {
    fit <- binom_logitnorm(formula, cbpp, row_deviation = FALSE)
    reference <- suppressWarnings(lme4::glmer(formula, cbpp, family = binomial))
    ours <- coef(fit, groups = TRUE)
    theirs <- coef(reference)
    expect_s3_class(ours, "coef.mer")
    expect_identical(lapply(ours, dimnames), lapply(theirs, dimnames))
    # Posterior means, where glmer has its conditional modes: close, not equal.
    expect_equal(ours, theirs, tolerance = 0.1, ignore_attr = TRUE)
    for (grouping in names(ours)) {
      effects <- ranef(fit)[[grouping]]
      fixed_only <- setdiff(names(coef(fit)), names(effects))
      for (name in fixed_only) expect_identical(unique(ours[[grouping]][[name]]), coef(fit)[[name]])
      for (name in names(effects)) {
        expect_equal(ours[[grouping]][[name]], coef(fit)[[name]] + effects[[name]])
      }
    }
  }
  # Without a grouping there are no groups' coefficients; the default is glm()'s.
  rows <- binom_logitnorm(cbind(incidence, size - incidence) ~ period, cbpp)
  expect_identical(coef(rows), rows$coefficients)
  expect_error(coef(rows, groups = TRUE), "`groups = TRUE` needs a fit with a group term")
  expect_error(coef(rows, groups = NA), "groups")
})
