# Fits spread over the workers of a cluster.

test_that("a fit on a two-worker cluster equals the fit in one process", {
  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths()))
  data <- simulated_rows()
  formula <- cbind(successes, trials - successes) ~ x1 + group
  for (order in list(20L, "auto")) {
    alone <- binom_logitnorm(formula, data, order = order)
    spread <- binom_logitnorm(formula, data, order = order, cluster = cluster)
    expect_lt(max(abs(c(coef(spread), sigma(spread)) - c(coef(alone), sigma(alone)))), 1e-10)
    expect_equal(vcov(spread), vcov(alone), tolerance = 1e-8)
    expect_identical(spread$orders, alone$orders)
    expect_equal(spread$quadrature_error, alone$quadrature_error, tolerance = 1e-6)
  }
  # The workers let go of their blocks.
  held <- parallel::clusterEvalQ(cluster, length(ls(VELOR:::worker_blocks, all.names = TRUE)))
  expect_identical(unlist(held), c(0L, 0L))
  expect_identical(error_message(binom_logitnorm(formula, data, cluster = "localhost")),
                   "`cluster` must be a cluster made by parallel::makeCluster().")
})
