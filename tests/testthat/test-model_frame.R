# The model frame of a fit, its response and the checks of its rows.

test_that("the frame is model.frame()'s under every action on missing values", {
  complete <- data.frame(s = c(3, 5, 2, 8, 4, 6), n = 10, x = c(0.1, 0.5, -0.2, 1, 0.3, 0),
                         f = factor(c("a", "b", "a", "c", "b", "a")))
  gappy <- complete
  gappy$x[2] <- NA
  gappy$f[5] <- NA
  named <- gappy
  rownames(named) <- paste0("plate", 1:6)
  own_action <- function(frame) frame[rev(seq_len(nrow(frame))), , drop = FALSE]
  cases <- list(
    list(quote(na.omit), NULL), list(quote(stats::na.exclude), NULL), list("na.omit", NULL),
    list("na.exclude", NULL), list(quote(na.fail), NULL), list(quote(na.pass), NULL),
    list(NULL, NULL), list(quote(own_action), NULL),
    # No argument: the option decides.
    list(NULL, "na.omit", missing = TRUE), list(NULL, "na.exclude", missing = TRUE),
    list(NULL, "na.fail", missing = TRUE))
  for (data in list(complete, gappy, named)) {
    for (case in cases) {
      call <- quote(stats::model.frame(formula = cbind(s, n - s) ~ x + f, data = data,
                                       subset = n > 0, weights = n, offset = x / 2,
                                       drop.unused.levels = TRUE))
      if (!isTRUE(case$missing)) call["na.action"] <- list(case[[1L]])
      old <- options(na.action = if (is.null(case[[2L]])) "na.omit" else case[[2L]])
      expected <- tryCatch(eval(call), error = conditionMessage)
      actual <- tryCatch(VELOR:::model_frame(call, environment()), error = conditionMessage)
      options(old)
      expect_identical(actual, expected,
                       label = paste(deparse(case[[1L]]), case[[2L]], anyNA(data)))
    }
  }
  # The data are evaluated once.
  evaluations <- 0
  data_of <- function() {
    evaluations <<- evaluations + 1
    gappy
  }
  frame <- VELOR:::model_frame(quote(stats::model.frame(formula = s ~ x, data = data_of())),
                               environment())
  expect_identical(evaluations, 1)
  expect_identical(frame, model.frame(s ~ x, gappy))
})

test_that("missing or infinite predictors and offsets are refused by their rows", {
  rows <- data.frame(s = c(3, 5, 2, 8, 4, 6, 7), n = 10, x = c(0.1, NA, -0.2, Inf, 0.3, 0, 1),
                     z = c(1, 2, 3, 4, NA, 6, 7))
  expect_identical(error_message(binom_logitnorm(cbind(s, n - s) ~ x, rows, na.action = NULL)),
                   "The predictors must be finite, with no missing values; rows 2, 4 are not.")
  expect_identical(error_message(binom_logitnorm(cbind(s, n - s) ~ x + z, rows,
                                                 na.action = na.pass)),
                   "The predictors must be finite, with no missing values; rows 2, 4, 5 are not.")
  expect_identical(error_message(binom_logitnorm(cbind(s, n - s) ~ 1, rows, offset = z,
                                                 na.action = na.pass)),
                   "The offset must be finite, with no missing values; row 5 is not.")
  # The default action drops the rows with missing values, as glm()'s does, and names the
  # rest by the data's rows.
  expect_identical(error_message(binom_logitnorm(cbind(s, n - s) ~ x + z, rows)),
                   "The predictors must be finite, with no missing values; row 4 is not.")
})
