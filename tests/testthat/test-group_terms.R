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

test_that("terms that nested rules cannot integrate are refused, saying what can be", {
  supported <- paste0("binom_logitnorm() integrates a random intercept (1 | g), a vector of ",
                      "up to three effects per group (1 + x | g), or nested intercepts ",
                      "(1 | a/b) or (1 | a/b/c)")
  cases <- list(
    list(y ~ (1 + x || a) + (1 | b),
         paste0(supported, " (with || for uncorrelated effects); (1 + x || a) + (1 | b) has ",
                "uncorrelated effects beside another random term, which it does not fit.")),
    list(y ~ (x | g + h), paste0(supported, "; the grouping of (x | g + h) is not a variable, ",
                                 "an interaction a:b or a nesting a/b.")),
    list(y ~ (1 + x | a) + (1 | b), paste0(supported, "; (1 + x | a) + (1 | b) has effects ",
                                           "beside another random term, which it does not fit.")))
  for (case in cases) {
    expect_identical(error_message(VELOR:::split_group_term(case[[1]])), case[[2]],
                     label = deparse(case[[1]]))
  }
})

test_that("crossed groups are refused on the data, naming the terms", {
  data <- data.frame(y = rbinom(24, 4, 0.5), n = 4, a = gl(4, 6), b = gl(6, 1, 24))
  expect_identical(
    error_message(binom_logitnorm(cbind(y, n - y) ~ (1 | a) + (1 | b), data = data)),
    paste0("(1 | a) + (1 | b) are crossed, not nested: b 1 lies in more than one a, and no a ",
           "lies within one b either. Crossed terms cannot be integrated exactly by nested ",
           "rules, and binom_logitnorm() does not fit them."))
  expect_match(error_message(binom_logitnorm(cbind(y, n - y) ~ (1 + b | a), data = data)),
               "(1 + b | a) has 6 effects per group", fixed = TRUE)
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
