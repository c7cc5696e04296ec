# plot().

test_that("plot draws both panels", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(seeds_fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})

test_that("plot draws the residual panels it is asked for, and refuses others", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1200)
  set.seed(1)
  expect_invisible(plot(seeds_fit, which = 1:4))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  expect_identical(error_message(plot(seeds_fit, which = 5)), "`which` must be a subset of 1:4.")
})

test_that("plot keeps a layout the user set up, and bins binary rows", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1000, height = 1000)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(2, 2))
  set.seed(1)
  # Two panels in the user's 2 x 2 grid fill its first row.
  plot(seeds_fit, which = 1:2)
  expect_identical(graphics::par("mfg"), c(1L, 2L, 2L, 2L))
  plot(seeds_fit, which = 3:4)
  expect_identical(graphics::par("mfrow"), c(2L, 2L))
  expect_identical(graphics::par("mfg"), c(2L, 2L, 2L, 2L))
  graphics::par(mfrow = c(1, 1))
  plot(seeds_fit, which = 1:2)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
  # Binary rows: bins of equal count by fitted proportion, as in a binned residual plot.
  set.seed(2)
  rows <- data.frame(x = rnorm(400))
  rows$y <- rbinom(400, 1, plogis(rows$x))
  fit <- binom_logitnorm(y ~ x, rows)
  bins <- VELOR:::binned_rows(fitted(fit), rows$y)
  by_rank <- split(order(fitted(fit)), rep(1:20, each = 20))
  expect_equal(bins$observed, unname(vapply(by_rank, function(i) mean(rows$y[i]), 0)))
  expect_equal(bins$fitted, unname(vapply(by_rank, function(i) mean(fitted(fit)[i]), 0)))
  expect_invisible(plot(fit, which = 1))
  # A panel whose rows share few fitted values: every row of a value in one bin, and with
  # fewer values than bins, one bin per value, whatever the rows' order.
  panel <- data.frame(id = rep(1:60, each = 4), visit = rep(0:3, 60),
                      arm = rep(c("a", "b"), each = 120))
  panel$y <- rbinom(nrow(panel), 1, plogis(-1 + 0.5 * panel$visit))
  fit <- binom_logitnorm(y ~ factor(visit) + arm + (1 | id), panel)
  for (order in list(seq_len(nrow(panel)), sample(nrow(panel)))) {
    bins <- VELOR:::binned_rows(fitted(fit)[order], panel$y[order])
    values <- signif(fitted(fit)[order], 12)
    expect_true(all(tapply(bins$bin, values, function(b) length(unique(b))) == 1L))
    expect_equal(sort(bins$fitted), sort(unique(unname(fitted(fit)))))
    expect_equal(bins$observed[order(bins$fitted)],
                 as.vector(tapply(panel$y[order], values, mean)))
    expect_identical(sum(bins$size), nrow(panel))
  }
  expect_invisible(plot(fit, which = 1))
})

test_that("the posterior panels are one per grouping and effect, labelled by them", {
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  cbpp$time <- as.numeric(cbpp$period) - 1
  trends <- binom_logitnorm(cbind(incidence, size - incidence) ~ time + (1 + time | herd),
                            cbpp, row_deviation = FALSE)
  panels <- VELOR:::plotted_posteriors(trends)
  expect_identical(vapply(panels, `[[`, "", "label"), c("Intercept of herd", "time of herd"))
  effects <- ranef(trends, condVar = TRUE)$herd
  expect_equal(unname(panels[[2]]$mean), effects$time)
  expect_equal(panels[[2]]$sd^2, attr(effects, "postVar")[2, 2, ])
  expect_equal(panels[[2]]$spread, unname(attr(VarCorr(trends)$herd, "stddev")[2]))
  # Drawn as two panels: in the user's 2 x 2 grid they fill its first row.
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1000, height = 1000)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(2, 2))
  plot(trends, which = 2)
  expect_identical(graphics::par("mfg"), c(1L, 2L, 2L, 2L))
})
