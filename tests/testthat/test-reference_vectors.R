# The reference vectors: inputs of the four native routines with their exact results or
# error messages, doubles written in hexadecimal.

all_routines <- c("gh_log_weights", "mean_log_relative", "count_log_hy_adaptive",
                  "count_moments_adaptive")

test_that("all four routines reproduce the reference vectors bit for bit", {
  skip_if(under_valgrind(), "valgrind computes x87 long double in 64 bits")
  skip_if_not(extended_is_x87(), paste0(
    "long double here has ", VELOR:::core_numerics$long_double_digits,
    " significand digits, not the 64 of the x87 format that the reference values carry"))
  expect_reference_cases(all_routines, exact = TRUE)
})

test_that("all four routines reproduce the reference vectors to 1e-12 on any platform", {
  expect_reference_cases(all_routines, exact = FALSE)
})
