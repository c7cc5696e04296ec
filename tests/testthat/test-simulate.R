# simulate().

test_that("simulate is reproducible and draws within the trials", {
  first <- simulate(seeds_fit, nsim = 3, seed = 7)
  expect_identical(first, simulate(seeds_fit, nsim = 3, seed = 7))
  expect_identical(dim(first), c(21L, 3L))
  expect_true(all(first >= 0 & as.matrix(first) <= seeds$total))
})
