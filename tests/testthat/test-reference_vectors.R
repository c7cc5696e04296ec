# The reference vectors: inputs of the four native routines with their exact results or
# error messages, doubles written in hexadecimal.

test_that("all four routines reproduce the reference vectors bit for bit", {
  expect_reference_cases(c("gh_log_weights", "mean_log_relative", "count_log_hy_adaptive",
                           "count_moments_adaptive"))
})
