# velor_control().

test_that("velor_control() checks each control when made", {
  expect_identical(unclass(velor_control()),
                   list(max_iter = 50L, step_tol = 1e-8, bracket_tol = 1e-10, reply_timeout = 300))
  cases <- list(
    list(list(max_iter = 0), "`max_iter` must be a single whole number >= 1."),
    list(list(max_iter = 2.5), "`max_iter` must be a single whole number >= 1."),
    list(list(max_iter = NA), "`max_iter` must be a single whole number >= 1."),
    list(list(step_tol = 0), "`step_tol` must be a single finite number > 0."),
    list(list(step_tol = c(1, 2)), "`step_tol` must be a single finite number > 0."),
    list(list(bracket_tol = Inf), "`bracket_tol` must be a single finite number > 0."),
    list(list(reply_timeout = -1),
         "`reply_timeout` must be a single finite number of seconds > 0."))
  for (case in cases) {
    expect_identical(error_message(do.call(velor_control, case[[1]])), case[[2]])
  }
  expect_identical(error_message(dbinom_logitnorm(1, 2, 0, 1, control = list())),
                   "`control` must be made by velor_control().")
})
