# The change in a per-row fit's log-likelihood when every order is doubled, through the rows
# that share their counts, against every row's own change by the density.

# sum_j w_j (log h_j at 2K - log h_j at K) by the density, row by row.
density_change <- function(rows, theta, order = 20L) {
  p <- ncol(rows$design)
  eta <- drop(rows$design %*% theta[seq_len(p)]) + (if (is.null(rows$offset)) 0 else rows$offset)
  sigma <- exp(theta[[p + 1L]])
  change <- dbinom_logitnorm(rows$y, rows$N, eta, sigma, log = TRUE, order = 2L * order) -
    dbinom_logitnorm(rows$y, rows$N, eta, sigma, log = TRUE, order = order)
  sum(if (is.null(rows$prior)) change else rows$prior * change)
}

test_that("the change through shared counts is every row's own change", {
  skip_on_cran()
  set.seed(31)
  n <- 3e4
  x <- rnorm(n)
  design <- cbind(1, x)
  trials <- rpois(n, 12) + 1
  binary <- seq_len(n) %% 3 == 0
  cases <- list(
    # Counts shared by many rows, each in its mirror image, with an offset and weights; a
    # few rare counts are computed row by row.
    counts = list(N = trials, sigma = 0.7, offset = rnorm(n, 0, 0.2),
                  prior = runif(n, 0.5, 2), order = 20L, series = TRUE),
    # A third of the rows binary: their change is far above rounding, and row by row.
    mixed = list(N = ifelse(binary, 1, trials), sigma = 1.2, offset = NULL, prior = NULL,
                 order = 12L, series = TRUE),
    # A coarse rule, whose change few series resolve: every row's own quadratures.
    coarse = list(N = trials, sigma = 1.5, offset = NULL, prior = NULL, order = 5L,
                  series = FALSE))
  for (name in names(cases)) {
    case <- cases[[name]]
    theta <- c(-0.4, 0.8, log(case$sigma))
    eta <- drop(design %*% theta[1:2]) + (if (is.null(case$offset)) 0 else case$offset)
    rows <- list(design = design, N = case$N, offset = case$offset, prior = case$prior)
    rows$y <- rbinom_logitnorm(n, case$N, eta, case$sigma)
    change <- VELOR:::row_doubling_change(row_block(rows, case$order), theta)
    if (!case$series) {
      expect_null(change, label = name)
      next
    }
    truth <- density_change(rows, theta, case$order)
    expect_false(is.null(change), label = name)
    expect_lt(abs(change - truth), 1e-11 + 1e-9 * abs(truth), label = name)
    # The block's check at the optimum gives that change itself.
    check <- VELOR:::block_recheck(row_block(rows, case$order), theta)
    expect_false(is.null(check$change), label = name)
    expect_lt(abs(check$change - truth), 1e-11 + 1e-9 * abs(truth), label = name)
  }
  # Counts that few rows share: the rows' own quadratures, as before.
  rows <- list(design = design, N = round(runif(n, 1, 5000)), offset = NULL, prior = NULL)
  rows$y <- rbinom_logitnorm(n, rows$N, drop(design %*% c(-0.4, 0.8)), 0.7)
  expect_null(VELOR:::row_doubling_change(row_block(rows), c(-0.4, 0.8, log(0.7))))
})

test_that("a per-row fit reports the change at its estimate, also from shared counts", {
  skip_on_cran()
  set.seed(32)
  n <- 2e4
  rows <- data.frame(x = rnorm(n), trials = rpois(n, 6) + 1, w = runif(n, 0.5, 2))
  rows$s <- rbinom_logitnorm(n, rows$trials, -0.3 + 0.6 * rows$x, 1.2)
  for (order in c(8L, 20L)) {
    # (A rule of 8 points is too coarse for these counts, as the fit warns.)
    fit <- with_warnings(binom_logitnorm(cbind(s, trials - s) ~ x, rows, weights = w,
                                         order = order))
    expect_equal(length(fit$warnings), if (order == 8L) 1L else 0L)
    fit <- fit$value
    theta <- c(coef(fit), log(sigma(fit)))
    truth <- density_change(list(design = cbind(1, rows$x), y = rows$s, N = rows$trials,
                                 prior = rows$w), theta, order)
    # At 8 points few counts' series resolve, and the change is the log-likelihood at 16
    # points less the fit's, Newton's model of it at the last step (its error ~1e-7 there).
    expect_lt(abs(fit$quadrature_error - truth), 1e-10 + 1e-6 * abs(truth), label = order)
  }
})

test_that("the rows' constants from the table of log factorials are R's own", {
  # Rows in their mirror image (y > N - y), one whose coefficient is rounded differently
  # unmirrored (5 of 8), a count within the tolerance of a whole one, and a large count.
  y <- c(0, 3, 17, 20, 5, 2 + 1e-10, 0, 1e6 - 3)
  N <- c(0, 20, 20, 20, 8, 9, 1, 1e6)
  constants <- VELOR:::velor_row_constants_cpp(y, N, 1L)
  small <- pmin(y, N - y)
  expect_identical(constants$lgamma_N, lgamma(N + 1))
  expect_identical(constants$log_choose,
                   (lgamma(N + 1) - lgamma(small + 1)) - lgamma((N - small) + 1))
  # A table as long as the rows, and none: the same bits.
  many <- rep(y[2:6], 1e3)
  expect_identical(VELOR:::velor_row_constants_cpp(many, rep(N[2:6], 1e3), 2L),
                   list(lgamma_N = rep(constants$lgamma_N[2:6], 1e3),
                        log_choose = rep(constants$log_choose[2:6], 1e3)))
})

test_that("a per-row fit of many rows, with zero-trial rows and y = N, ends at the maximum", {
  skip_on_cran()
  set.seed(33)
  n <- 1e5
  rows <- data.frame(x = rnorm(n), trials = rpois(n, 3), w = runif(n, 0.5, 2))
  rows$s <- rbinom_logitnorm(n, rows$trials, 0.8 + 0.6 * rows$x, 0.9)
  expect_gt(sum(rows$trials == 0), 1000)
  expect_gt(sum(rows$s == rows$trials & rows$trials > 0), 10000)
  said <- character()
  fit <- withCallingHandlers(
    binom_logitnorm(cbind(s, trials - s) ~ x, rows, weights = w, verbose = TRUE),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  # The sample's start and the step on rules of a third of the points were taken.
  expect_true(any(grepl("^A Newton step on rules of a third of the order", said)))
  expect_true(fit$converged)
  theta <- c(coef(fit), log(sigma(fit)))
  loglik <- function(theta) {
    sum(rows$w * dbinom_logitnorm(rows$s, rows$trials, theta[1] + theta[2] * rows$x,
                                  exp(theta[3]), log = TRUE))
  }
  expect_equal(c(logLik(fit)), loglik(theta), tolerance = 1e-10)
  h <- 1e-4
  slope <- vapply(1:3, function(j) {
    step <- replace(numeric(3), j, h)
    (loglik(theta + step) - loglik(theta - step)) / (2 * h)
  }, 0)
  expect_lt(max(abs(slope)), 0.05)
  truth <- density_change(list(design = cbind(1, rows$x), y = rows$s, N = rows$trials,
                               prior = rows$w), theta)
  expect_lt(abs(fit$quadrature_error - truth), 1e-10 + 1e-6 * abs(truth))
})
