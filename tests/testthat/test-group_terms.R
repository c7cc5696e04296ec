# The random intercept of a formula and the rows of each group.

test_that("one random intercept is split from the formula; other random terms are refused", {
  parts <- VELOR:::split_group_term(cbind(y, n - y) ~ x + (1 | herd) + z)
  expect_identical(parts$group, quote(herd))
  expect_identical(deparse(parts$fixed), "cbind(y, n - y) ~ x + z")
  expect_identical(VELOR:::split_group_term(y ~ (1 | a:b))$group, quote(a:b))
  expect_identical(deparse(VELOR:::split_group_term(y ~ (1 | g))$fixed), "y ~ 1")
  expect_null(VELOR:::split_group_term(y ~ x)$group)
  supported <- paste0("binom_logitnorm() fits one random intercept for one grouping factor, ",
                      "written (1 | group), beside the per-row deviation")
  cases <- list(
    list(y ~ x + (x | g), paste0(supported, "; (x | g) is not supported.")),
    list(y ~ x + (0 + x | g), paste0(supported, "; (0 + x | g) is not supported.")),
    list(y ~ (1 || g), paste0(supported, "; (1 || g) is not supported.")),
    list(y ~ (1 | g/h), paste0(supported, "; (1 | g/h) is not supported.")),
    list(y ~ (1 | g) + (1 | h),
         paste0(supported, "; this formula has 2 random terms: 1 | g, 1 | h.")))
  for (case in cases) {
    expect_identical(error_message(VELOR:::split_group_term(case[[1]])), case[[2]],
                     label = deparse(case[[1]]))
  }
})

test_that("the rows of each group are laid out group by group", {
  layout <- VELOR:::group_layout(c(2L, 1L, 2L, 3L, 1L))
  expect_identical(layout$order, c(2L, 5L, 1L, 3L, 4L))
  expect_identical(as.integer(layout$start), c(0L, 2L, 4L, 5L))
})
