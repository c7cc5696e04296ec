# The random terms of a formula and the rows of each group.

test_that("random terms are split from the formula, nested ones expanded", {
  parts <- VELOR:::split_group_term(cbind(y, n - y) ~ x + (1 | herd) + z)
  expect_identical(parts$levels, list(quote(herd)))
  expect_identical(parts$kind, "group")
  expect_identical(deparse(parts$fixed), "cbind(y, n - y) ~ x + z")
  expect_identical(VELOR:::split_group_term(y ~ (1 | a:b))$levels, list(quote(a:b)))
  expect_identical(deparse(VELOR:::split_group_term(y ~ (1 | g))$fixed), "y ~ 1")
  expect_length(VELOR:::split_group_term(y ~ x)$levels, 0L)
  slopes <- VELOR:::split_group_term(y ~ x + (1 + x | g))
  expect_identical(slopes[c("kind", "levels", "effects")],
                   list(kind = "vector", levels = list(quote(g)), effects = quote(1 + x)))
  expect_identical(VELOR:::split_group_term(y ~ (0 + x | g))$kind, "vector")
  # a/b stands for (1 | a) + (1 | b:a), as lme4 expands it.
  cases <- list(list(y ~ (1 | a/b), quote(b:a)), list(y ~ (1 | a) + (1 | a:b), quote(a:b)),
                list(y ~ (1 | a:b) + (1 | a), quote(a:b)))
  for (case in cases) {
    nested <- VELOR:::split_group_term(case[[1L]])
    expect_identical(nested[c("kind", "levels")],
                     list(kind = "nested", levels = list(quote(a), case[[2L]])),
                     label = deparse(case[[1L]]))
  }
  three <- VELOR:::split_group_term(y ~ (1 | a/b/c))
  expect_identical(three[c("kind", "levels")],
                   list(kind = "nested", levels = list(quote(a), quote(b:a),
                                                       call(":", quote(c), quote(b:a)))))
  # As a fit writes its terms back (update(), drop1()), the innermost in parentheses.
  written_back <- VELOR:::split_group_term(y ~ (1 | a) + (1 | b:a) + (1 | c:(b:a)))
  expect_identical(written_back$levels[[3L]], quote(c:(b:a)))
})

test_that("terms that nested rules cannot integrate are read as terms integrated jointly", {
  cases <- list(
    list(y ~ (1 + x || a) + (1 | b), diagonal = c(TRUE, FALSE)),
    list(y ~ (1 + x | a) + (1 | b), diagonal = c(FALSE, FALSE)),
    list(y ~ (1 | a/b/c/d), diagonal = rep(FALSE, 4)))
  for (case in cases) {
    parts <- VELOR:::split_group_term(case[[1]])
    expect_identical(parts$kind, "joint", label = deparse(case[[1]]))
    expect_identical(parts$diagonal, case$diagonal, label = deparse(case[[1]]))
    expect_length(parts$effects, length(case$diagonal))
  }
  expect_identical(
    error_message(VELOR:::split_group_term(y ~ (x | g + h))),
    paste0("binom_logitnorm() takes random terms (effects | grouping); the grouping of ",
           "(x | g + h) is not a variable, an interaction a:b or a nesting a/b."))
})

test_that("crossed groups and terms of more than three effects go to the joint route on the data", {
  data <- data.frame(y = rbinom(24, 4, 0.5), n = 4, a = gl(4, 6), b = gl(6, 1, 24))
  crossed <- VELOR:::model_groups(VELOR:::split_group_term(y ~ (1 | a) + (1 | b)),
                                  data.frame(`(velor_level_1)` = data$a,
                                             `(velor_level_2)` = data$b, check.names = FALSE),
                                  character(0), NULL)
  expect_false(is.null(crossed$joint))
  expect_identical(vapply(crossed$levels, `[[`, "", "name"), c("a", "b"))
  # Nested groupings written in either order stay nested.
  nested <- VELOR:::model_groups(VELOR:::split_group_term(y ~ (1 | b) + (1 | a)),
                                 data.frame(`(velor_level_1)` = gl(4, 6),
                                            `(velor_level_2)` = gl(2, 12), check.names = FALSE),
                                 character(0), NULL)
  expect_null(nested$joint)
})

test_that("the rows of each group are laid out group by group", {
  layout <- VELOR:::group_layout(c(2L, 1L, 2L, 3L, 1L))
  expect_identical(layout$order, c(2L, 5L, 1L, 3L, 4L))
  expect_identical(as.integer(layout$start), c(0L, 2L, 4L, 5L))
})

test_that("the groups of a:b are interaction()'s, without forming every combination", {
  # interaction(drop = TRUE, lex.order = TRUE) is the truth: lme4's names and order.
  truth <- function(...) interaction(..., drop = TRUE, sep = ":", lex.order = TRUE)
  set.seed(1)
  a <- factor(sample(c("z", "b", "m"), 50, TRUE), levels = c("z", "m", "b", "unused"))
  b <- sample(c("x2", "x10", "x1"), 50, TRUE)
  b[3] <- NA
  wide <- function() factor(sample(5, 50, TRUE), levels = 1:10000)
  # Four factors of 10^4 levels: more combinations than a double counts exactly.
  w <- replicate(4, wide(), simplify = FALSE)
  w[[4]][7] <- NA
  cases <- list(list(a, b), list(a, b, sample(1:3, 50, TRUE)), list(c("a:b", "a"), c("c", "b:c")),
                list(a[0], b[0]), w)
  for (case in cases) {
    expected <- do.call(truth, lapply(case, function(x) if (is.factor(x)) droplevels(x) else x))
    expect_identical(do.call(VELOR:::group_interaction, case), expected)
  }
  # 1e5 rows in 2000 x 10000 possible groups: interaction() pastes all 2e7 labels first.
  # (memcheck runs R's own loops 50 times slower, and times nothing here.)
  skip_if(under_valgrind(), "a timing")
  n <- 1e5
  big <- system.time(VELOR:::group_interaction(sample(2000, n, TRUE), sample(10000, n, TRUE)))
  expect_lt(big[["elapsed"]], 2 * time_scale())
})
