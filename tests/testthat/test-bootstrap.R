# The parametric bootstrap of a fit: the replicates of any statistic, the boot package's
# object, and the same replicates from the workers of a cluster.

test_that("velor_boot() refits draws from the fit, as a bootstrap by hand, in boot's object", {
  skip_if_not_installed("lme4")
  fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
  boots <- velor_boot(fit, nsim = 30, seed = 4)
  expect_s3_class(boots, "boot")
  expect_identical(boots$t0, c(coef(fit), sigma = sigma(fit)))
  # Against the draws of simulate() with the seed, each refitted with lme4's refit().
  draws <- simulate(fit, nsim = 30, seed = 4)
  by_hand <- t(vapply(draws, function(response) {
    refitted <- suppressWarnings(lme4::refit(fit, response))
    c(coef(refitted), sigma = sigma(refitted))
  }, numeric(3L)))
  expect_equal(boots$t, unname(by_hand), tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(attr(boots, "bootFail"), 0L)
  # confint()'s percentile intervals are those of the same replicates.
  expect_equal(unname(confint(fit, method = "boot", nsim = 30, seed = 4)),
               unname(t(apply(boots$t, 2L, quantile, c(0.025, 0.975)))), tolerance = 1e-12)
  # boot's intervals and print work on it; the percentile interval lies within the
  # replicates.
  skip_if_not_installed("boot")
  expect_output(expect_warning(print(boots), NA), "PARAMETRIC BOOTSTRAP")
  # (Thirty replicates put the percentiles at the extreme ones, as boot warns.)
  interval <- suppressWarnings(boot::boot.ci(boots, type = c("perc", "norm"), index = 3L))
  expect_true(all(interval$percent[4:5] >= min(boots$t[, 3L]) &
                  interval$percent[4:5] <= max(boots$t[, 3L])))
  expect_equal(mean(interval$normal[2:3]), 2 * boots$t0[[3L]] - mean(boots$t[, 3L]))
  # Any statistic of a fit, of the same length on every refit.
  herds <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                           data = lme4::cbpp, row_deviation = FALSE)
  predicted <- velor_boot(herds, function(f) predict(f, lme4::cbpp[1:2, ], type = "response"),
                          nsim = 12, seed = 1)
  expect_equal(dim(predicted$t), c(12L, 2L))
  # Each draw takes new herds' deviations, as bootMer's use.u = FALSE.
  first <- suppressWarnings(lme4::refit(herds, simulate(herds, nsim = 12, seed = 1,
                                                         groups = "new")[[1L]]))
  expect_equal(predicted$t[1L, ], unname(predict(first, lme4::cbpp[1:2, ], type = "response")),
               tolerance = 1e-12)
  expect_true(all(predicted$t > 0 & predicted$t < 1))
  expect_error(velor_boot(fit, function(f) if (identical(f, fit)) 1 else 1:2, nsim = 2),
               "`FUN` returned 2 values on a refit, 1 on the fit.")
  expect_error(velor_boot(fit, function(f) "a"), "`FUN` must return a numeric vector")
  expect_error(velor_boot(fit, nsim = 0), "`nsim` must be a single whole number >= 1.")
  expect_error(velor_boot(fit, nsim = 2, bogus = 1), "bogus")
})

test_that("a cluster's workers give the same replicates as this session", {
  skip_on_cran()
  fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract, data = seeds)
  cluster <- local_cluster(2)
  on.exit(parallel::stopCluster(cluster))
  here <- velor_boot(fit, nsim = 9, seed = 3)
  there <- velor_boot(fit, nsim = 9, seed = 3, cluster = cluster)
  expect_identical(there$t, here$t)
  expect_identical(confint(fit, method = "boot", nsim = 10, seed = 2, cluster = cluster),
                   confint(fit, method = "boot", nsim = 10, seed = 2))
  expect_error(confint(fit, cluster = cluster),
               "`nsim`, `seed` and `cluster` are used only by method = \"boot\".")
})
