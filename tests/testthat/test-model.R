# The model parsed from a formula and data: responses, rows and refusals.

test_that("bad responses are refused before the fit, naming the first rows", {
  rows <- data.frame(s = c(3, -1, 4, 2.5, 6, 1), f = c(7, 5, NA, 3, -2, Inf),
                     x = c(0.1, 0.5, -0.2, 1, 0.3, 0))
  rownames(rows) <- c("a", "b", "c", "d", "e", "g")
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, rows)),
                   "The response must hold whole numbers of successes and failures, both >= 0; rows b, d, e, g do not.")
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, rows[c(1, 6), ])),
                   "The response must hold whole numbers of successes and failures, both >= 0; row g does not.")
  # Kept by na.action = NULL, the missing count is named too; integer counts are checked
  # alike, and past five rows the message counts them.
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, rows, na.action = NULL)),
                   "The response must hold whole numbers of successes and failures, both >= 0; rows b, c, d, e, g do not.")
  many <- data.frame(s = c(1L, -2L, NA, 3L, -1L, -4L, NA, -5L), f = 4L, x = 1:8)
  expect_identical(error_message(binom_logitnorm(cbind(s, f) ~ x, many, na.action = na.pass)),
                   "The response must hold whole numbers of successes and failures, both >= 0; rows 2, 3, 5, 6, 7, ... (6 in all) do not.")
})

test_that("data with no rows, or no trials, are refused by name", {
  formula <- cbind(germinated, total - germinated) ~ extract
  expect_identical(error_message(binom_logitnorm(formula, seeds[0, ])),
                   "`data` has no rows to fit (after `subset` and `na.action`).")
  expect_identical(error_message(binom_logitnorm(formula, seeds, subset = total < 0)),
                   "`data` has no rows to fit (after `subset` and `na.action`).")
  none <- transform(seeds, germinated = 0, total = 0)
  message <- paste("No row has a trial (every row's number of trials, or its weight, is 0):",
                   "there is nothing to fit.")
  expect_identical(error_message(binom_logitnorm(formula, none)), message)
  expect_identical(error_message(binom_logitnorm(formula, seeds, weights = rep(0, 21))),
                   message)
})

test_that("weights spanning more than the sums can hold are refused, naming the rows at the ends", {
  # A weight of 1e300 beside weights of 1 left the other rows' counts in the rounding.
  weights <- rep(1, 21)
  weights[4] <- 1e300
  weights[9] <- 0.5
  expect_identical(
    error_message(binom_logitnorm(cbind(germinated, total - germinated) ~ extract, seeds,
                                  weights = weights)),
    paste("`weights` span more than 1e+12 (from 0.5 in row 9 to 1e+300 in row 4): the fit's",
          "sums would lose the rows of the smallest weights in their rounding. Rescale the",
          "weights, or leave those rows out."))
  # A common scale of any size is no span: those fits are the unweighted fit's.
  scaled <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, seeds,
                            weights = rep(1e300, 21))
  plain <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, seeds)
  expect_equal(coef(scaled), coef(plain), tolerance = 1e-8)
})

test_that("a formula without fixed effects, (1 | g) - 1 as update() writes it, has no intercept", {
  # As the formula says, and as glmer's 0 + (1 | g) (glmer keeps an intercept in
  # (1 | g) - 1). It was refused as "'|' not meaningful for factors".
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ (1 | herd) - 1, cbpp,
                         row_deviation = FALSE)
  expect_length(coef(fit), 0L)
  reference <- lme4::glmer(cbind(incidence, size - incidence) ~ 0 + (1 | herd), cbpp,
                           family = binomial, nAGQ = 25)
  expect_equal(fit$tau, unname(lme4::getME(reference, "theta")), tolerance = 1e-5)
  expect_identical(deparse(formula(fit)), "cbind(incidence, size - incidence) ~ -1 + (1 | herd)")
  # The same model again from update() of the fit with an intercept.
  with_intercept <- binom_logitnorm(cbind(incidence, size - incidence) ~ (1 | herd), cbpp,
                                    row_deviation = FALSE)
  expect_equal(update(with_intercept, . ~ . - 1)$loglik, fit$loglik, tolerance = 1e-10)
})
