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
