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
