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
