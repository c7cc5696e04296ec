# The design's estimable columns.

test_that("aliased columns get NA coefficients, as in glm(), and the rest are fitted", {
  set.seed(3)
  rows <- data.frame(x = rnorm(40), trials = 30)
  rows$x2 <- 2 * rows$x
  rows$k <- 1
  rows$s <- rbinom_logitnorm(40, 30, 0.3 * rows$x, 0.6)
  expect_message(fit <- binom_logitnorm(cbind(s, trials - s) ~ x + x2 + k, rows),
                 "Coefficients not estimable (aliased with others), set to NA: x2, k.",
                 fixed = TRUE)
  glm_fit <- glm(cbind(s, trials - s) ~ x + x2 + k, binomial, rows)
  expect_identical(is.na(coef(fit)), is.na(coef(glm_fit)))
  plain <- binom_logitnorm(cbind(s, trials - s) ~ x, rows)
  expect_equal(coef(fit)[c("(Intercept)", "x")], coef(plain), tolerance = 1e-10)
  expect_equal(c(logLik(fit)), c(logLik(plain)), tolerance = 1e-12)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(plain), "df"))
  expect_identical(fit$df.residual, plain$df.residual)
  expect_equal(predict(fit, rows), predict(plain, rows), tolerance = 1e-10)
  expect_true(fit$converged)
})

test_that("a tall design's aliased columns, found block by block, are those of its whole QR", {
  # Over 131072 rows the ranks come from a triangular factor folded from blocks of rows.
  set.seed(4)
  n <- 140000
  x <- rnorm(n)
  f <- rbinom(n, 1, 0.3)
  designs <- list(
    combination = cbind(1, x, f, x2 = 2 * x - f, z = rnorm(n)),
    constant = cbind(1, x, z = 3),
    # Aliased only in the first blocks: estimable over all rows.
    blockwise = cbind(1, x, f = c(rep(0, 7e4), f[-(1:7e4)]), one = c(rep(1, 7e4), rep(0, 7e4))),
    full = cbind(1, x, f))
  for (design in designs) {
    whole <- qr(design, tol = 1e-11)
    expected <- rep(TRUE, ncol(design))
    expected[whole$pivot[seq_len(ncol(design)) > whole$rank]] <- FALSE
    expect_identical(suppressMessages(VELOR:::estimable_columns(design)), expected)
    # The factor, of p rows, has the design's inner products.
    factor <- VELOR:::triangular_factor(design)
    expect_identical(dim(factor), c(ncol(design), ncol(design)))
    expect_equal(crossprod(factor), crossprod(design), tolerance = 1e-10)
  }
})
