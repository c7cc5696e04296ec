# plot().

test_that("plot draws both panels", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(seeds_fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})
