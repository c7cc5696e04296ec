# fitted(), predict() and residuals().

test_that("predict, fitted and residuals agree with one another", {
  expect_equal(predict(seeds_fit, newdata = seeds), predict(seeds_fit))
  expect_equal(predict(seeds_fit, newdata = seeds, type = "response"), fitted(seeds_fit))
  # The marginal mean probability, by integrate().
  eta <- predict(seeds_fit)[1]
  truth <- integrate(function(b) plogis(eta + b) * dnorm(b, 0, sigma(seeds_fit)), -Inf, Inf,
                     rel.tol = 1e-12)$value
  expect_equal(unname(fitted(seeds_fit)[1]), truth, tolerance = 1e-10)
  expect_equal(residuals(seeds_fit, "response"),
               seeds$germinated / seeds$total - fitted(seeds_fit))
  expect_length(residuals(seeds_fit), 21)
  with_se <- predict(seeds_fit, seeds[1:2, ], se.fit = TRUE)
  expect_equal(unname(with_se$se.fit[1]), unname(sqrt(vcov(seeds_fit)[1, 1])))
})

test_that("Pearson and response residuals use the marginal moments of each count", {
  # The mean and variance of each count, summed over its support.
  fit <- seeds_fit
  moments <- t(vapply(seq_len(nrow(seeds)), function(i) {
    k <- 0:seeds$total[i]
    p <- dbinom_logitnorm(k, seeds$total[i], fit$linear.predictors[i], sigma(fit),
                          order = 100)
    mean <- sum(k * p)
    c(mean, sum((k - mean)^2 * p))
  }, numeric(2)))
  expect_equal(unname(residuals(fit, "pearson")),
               (seeds$germinated - moments[, 1]) / sqrt(moments[, 2]), tolerance = 1e-8)
  expect_equal(unname(residuals(fit, "response")),
               seeds$germinated / seeds$total - moments[, 1] / seeds$total, tolerance = 1e-8)
})

test_that("standard errors of predictions carry the covariances of the coefficients", {
  grid <- expand.grid(seed = levels(seeds$seed), extract = levels(seeds$extract))
  predicted <- predict(seeds_fit, grid, se.fit = TRUE)
  design <- model.matrix(~ seed * extract, grid)
  covariance <- vcov(seeds_fit)
  by_hand <- vapply(seq_len(nrow(design)), function(i) {
    sqrt(sum(outer(design[i, ], design[i, ]) * covariance))
  }, numeric(1))
  expect_equal(unname(predicted$se.fit), by_hand, tolerance = 1e-12)
  expect_gt(max(abs(by_hand - sqrt(design^2 %*% diag(covariance)))), 1e-3)
})

test_that("an offset given as an argument enters predictions on new data", {
  shifted <- binom_logitnorm(seeds_formula, seeds, offset = log(total))
  in_formula <- binom_logitnorm(update(seeds_formula, . ~ . + offset(log(total))), seeds)
  expect_equal(predict(shifted, seeds[1:4, ]), predict(shifted)[1:4], tolerance = 1e-12)
  expect_equal(predict(shifted, seeds[1:4, ]), predict(in_formula, seeds[1:4, ]),
               tolerance = 1e-8)
  glm_shifted <- glm(seeds_formula, binomial, seeds, offset = log(total))
  expect_equal(predict(shifted, seeds[1:4, ]) - predict(glm_shifted, seeds[1:4, ]),
               predict(shifted)[1:4] - predict(glm_shifted)[1:4], tolerance = 1e-12)
})

test_that("fitted values and residuals are padded under na.exclude as glm() pads them", {
  rows <- seeds
  rows$extract[c(2, 9)] <- NA
  fit <- binom_logitnorm(seeds_formula, rows, na.action = na.exclude)
  glm_fit <- glm(seeds_formula, binomial, rows, na.action = na.exclude)
  for (values in list(list(fitted(fit), fitted(glm_fit)),
                      list(residuals(fit), residuals(glm_fit)),
                      list(residuals(fit, "response"), residuals(glm_fit, "response")))) {
    expect_identical(names(values[[1]]), names(values[[2]]))
    expect_identical(is.na(values[[1]]), is.na(values[[2]]))
  }
  expect_identical(nobs(fit), 19L)
})

test_that("at sigma = 0 every residual, term and standard error is glm()'s", {
  plain <- binom_logitnorm(seeds_formula, seeds, row_deviation = FALSE)
  glm_fit <- glm(seeds_formula, binomial, seeds)
  for (type in c("deviance", "pearson", "working", "response")) {
    expect_equal(residuals(plain, type), residuals(glm_fit, type), tolerance = 1e-6,
                 label = type)
  }
  expect_equal(predict(plain, type = "terms"), predict(glm_fit, type = "terms"),
               tolerance = 1e-6)
  expect_equal(predict(plain, seeds[1:5, ], type = "response", se.fit = TRUE)$se.fit,
               predict(glm_fit, seeds[1:5, ], type = "response", se.fit = TRUE)$se.fit,
               tolerance = 1e-5)
  # Randomized quantile residuals, as statmod computes them for the glm.
  skip_if_not_installed("statmod")
  set.seed(3)
  ours <- residuals(plain, "quantile")
  set.seed(3)
  expect_equal(unname(ours), unname(statmod::qresid(glm_fit)), tolerance = 1e-7)
})

test_that("the response's standard error carries the uncertainty of sigma", {
  # The delta method by hand: the gradient of the marginal mean in (beta, log sigma) by
  # central differences of integrate(), against the full covariance.
  grid <- seeds[c(1, 6), ]
  predicted <- predict(seeds_fit, grid, type = "response", se.fit = TRUE)
  x <- model.matrix(~ seed * extract, grid)
  theta <- c(coef(seeds_fit), log(sigma(seeds_fit)))
  mean_at <- function(theta, i) {
    eta <- sum(x[i, ] * theta[1:4])
    integrate(function(b) plogis(eta + b) * dnorm(b, 0, exp(theta[5])), -Inf, Inf,
              rel.tol = 1e-12)$value
  }
  for (i in 1:2) {
    gradient <- vapply(1:5, function(j) {
      h <- replace(numeric(5), j, 1e-5)
      (mean_at(theta + h, i) - mean_at(theta - h, i)) / 2e-5
    }, 0)
    se <- sqrt(sum(gradient * (vcov(seeds_fit, full = TRUE) %*% gradient)))
    expect_equal(unname(predicted$se.fit[i]), se, tolerance = 1e-5)
    expect_equal(unname(predicted$fit[i]), mean_at(theta, i), tolerance = 1e-10)
  }
})

test_that("predictions, posteriors and draws are padded under na.exclude", {
  rows <- seeds
  rows$extract[c(2, 9)] <- NA
  fit <- binom_logitnorm(seeds_formula, rows, na.action = na.exclude)
  glm_fit <- glm(seeds_formula, binomial, rows, na.action = na.exclude)
  expect_identical(names(predict(fit)), names(predict(glm_fit)))
  expect_identical(is.na(predict(fit)), is.na(predict(glm_fit)))
  expect_identical(is.na(predict(fit, type = "response", se.fit = TRUE)$se.fit),
                   is.na(predict(glm_fit, type = "response", se.fit = TRUE)$se.fit))
  posterior <- latent_posterior(fit)
  expect_identical(rownames(posterior), names(predict(glm_fit)))
  expect_identical(is.na(posterior$mean), unname(is.na(predict(glm_fit))))
  expect_identical(is.na(simulate(fit, seed = 1)$sim_1[, 1]), is.na(predict(glm_fit)))
  expect_identical(is.na(residuals(fit, "quantile")), is.na(residuals(glm_fit)))
})

test_that("conditional predictions without the group's column say which column is missing", {
  skip_if_not_installed("lme4")
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                         lme4::cbpp, row_deviation = FALSE)
  expect_identical(error_message(predict(fit, data.frame(period = "1"), conditional = TRUE)),
                   "`newdata` must hold the grouping variable herd for `conditional = TRUE`.")
  # Without `conditional`, no group is needed.
  expect_equal(unname(predict(fit, data.frame(period = "1"))), unname(coef(fit)[1]))
})

test_that("quantile residuals stand between the marginal distribution function at y - 1 and y", {
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp)
  spread <- sqrt(sigma(fit)^2 + fit$tau^2)
  y <- cbpp$incidence
  # Rows on either side of half their trials, so both tails are summed.
  expect_true(any(y > cbpp$size - y) && any(y <= cbpp$size - y))
  below <- pbinom_logitnorm(y - 1, cbpp$size, fit$linear.predictors, spread)
  at <- pbinom_logitnorm(y, cbpp$size, fit$linear.predictors, spread)
  set.seed(5)
  residual <- residuals(fit, "quantile")
  # (Each tail is a sum of probabilities at the fit's quadrature, whose error here is 4e-11,
  # and either tail gives the other by its complement.)
  set.seed(5)
  expect_equal(unname(residual), qnorm(runif(length(y), below, at)), tolerance = 1e-8)
})

test_that("lme4's re.form: NA is every deviation at 0, as glmer predicts; NULL is conditional", {
  skip_if_not_installed("lme4")
  data <- lme4::cbpp
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), data,
                         row_deviation = FALSE)
  glmer_fit <- lme4::glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), data,
                           family = binomial, nAGQ = 20)
  at_zero <- predict(fit, re.form = NA, type = "response")
  expect_equal(at_zero, predict(glmer_fit, re.form = NA, type = "response"), tolerance = 1e-5)
  expect_equal(at_zero, plogis(predict(fit)))
  expect_equal(predict(fit, re.form = ~ 0, type = "response", se.fit = TRUE)$se.fit,
               predict(fit, se.fit = TRUE)$se.fit * at_zero * (1 - at_zero))
  for (form in list(NULL, ~ (1 | herd))) {
    expect_identical(predict(fit, re.form = form, type = "response"),
                     predict(fit, conditional = TRUE, type = "response"))
  }
  expect_identical(simulate(fit, seed = 2, re.form = NULL), simulate(fit, seed = 2, groups = "seen"))
  expect_identical(simulate(fit, seed = 2, re.form = NA), simulate(fit, seed = 2))
  messages <- c(
    error_message(predict(fit, re.form = ~ (1 | period))),
    error_message(predict(fit, re.form = NA, conditional = TRUE)),
    error_message(predict(seeds_fit, re.form = NULL)))
  expect_identical(messages, c(
    paste("`re.form` must be NULL, NA, ~ 0 or the fit's random terms ((1 | herd)):",
          "predictions condition on all of them or on none."),
    "Give `conditional` or lme4's `re.form`, not both.",
    "`re.form` other than NA or ~ 0 needs a fit with a group term."))
})

test_that("lme4's arguments that the methods do not take are refused with what to use", {
  skip_if_not_installed("lme4")
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                         lme4::cbpp, row_deviation = FALSE)
  expect_identical(error_message(predict(fit, allow.new.levels = TRUE)),
                   paste("`allow.new.levels` is not an argument of predict() for a binom_logitnorm",
                         "fit (rows of groups not in the fit get the marginal prediction)."))
  expect_identical(error_message(simulate(fit, use.u = TRUE)),
                   paste("`use.u` is not an argument of simulate() for a binom_logitnorm fit",
                         "(draws given the groups' posteriors are groups = \"seen\")."))
})

test_that("a conditional response with both deviations averages over the group's posterior and sigma^2", {
  # E[plogis(eta + u + b)] with u from the group's posterior (as normal) and b ~ N(0,
  # sigma^2): by integrate() over the sum, whose variance is Var(u | y) + sigma^2.
  set.seed(21)
  rows <- data.frame(g = factor(rep(1:20, each = 5)), x = rnorm(100), N = 20)
  rows$y <- rbinom(100, 20, plogis(-0.4 + 0.5 * rows$x + rnorm(20, 0, 0.8)[rows$g] +
                                     rnorm(100, 0, 0.6)))
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), rows)
  expect_gt(fit$sigma, 0.2)
  expect_false(isTRUE(all.equal(fit$sigma, 1, tolerance = 0.1)))
  new <- data.frame(x = c(-1, 0.5), g = factor(c("3", "17")))
  posterior <- fit$group_posterior
  at <- match(c(3, 17), posterior$level[posterior$depth == 1L])
  link <- predict(fit, new, conditional = TRUE)
  spread <- sqrt(posterior$sd[at]^2 + fit$sigma^2)
  truth <- vapply(1:2, function(i) {
    integrate(function(b) plogis(link[[i]] + b) * dnorm(b, 0, spread[i]), -Inf, Inf,
              rel.tol = 1e-12)$value
  }, numeric(1L))
  expect_equal(unname(predict(fit, new, type = "response", conditional = TRUE)), truth,
               tolerance = 1e-8)
})
