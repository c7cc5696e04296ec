# What a fit says as it goes (verbose = TRUE), and the progress updates for progressr.

# The messages of `expr`, muffled, with its value.
messages_of <- function(expr) {
  said <- character()
  value <- withCallingHandlers(expr, message = function(m) {
    said <<- c(said, sub("\n$", "", conditionMessage(m)))
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = said)
}

# The progressr updates that `expr` signals, with its value.
progress_of <- function(expr) {
  updates <- list()
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  value <- withCallingHandlers(expr, progression = function(p) {
    updates[[length(updates) + 1L]] <<- list(type = p$type, amount = p$amount,
                                             message = paste(p$message, collapse = ""))
  })
  list(value = value, updates = updates)
}

step_logliks <- function(lines) {
  steps <- grep("^(start|newton|nlminb|polish) ", lines, value = TRUE)
  as.numeric(sub(".*logLik (\\S+) .*", "\\1", steps))
}

test_that("a verbose fit reports each step, its log-likelihood rising to the fit's", {
  expect_silent(binom_logitnorm(seeds_formula, seeds))
  set.seed(5)
  g <- rep(1:60, each = 10)
  x <- rnorm(600)
  u0 <- rnorm(60, 0, 1)
  u1 <- rnorm(60, 0, 0.5)
  slope_rows <- data.frame(y = rbinom(600, 1, plogis(-0.5 + 0.7 * x + u0[g] + u1[g] * x)),
                           x = x, g = factor(g))
  cases <- list(
    seeds = list(formula = seeds_formula, data = seeds, order = 20L),
    auto = list(formula = seeds_formula, data = seeds, order = "auto"),
    herds = list(formula = cbind(incidence, size - incidence) ~ period + (1 | herd),
                 data = if (requireNamespace("lme4", quietly = TRUE)) lme4::cbpp, order = 20L),
    slopes = list(formula = y ~ x + (1 + x | g), data = slope_rows, order = 20L))
  coarse_cases <- c("herds", "slopes")
  for (name in names(cases)) {
    case <- cases[[name]]
    if (is.null(case$data)) next
    run <- messages_of(binom_logitnorm(case$formula, case$data, order = case$order,
                                       row_deviation = case$row_deviation, verbose = TRUE))
    # A fit of costly passes starts on coarse rules, its steps there on those rules'
    # log-likelihood: a vector of effects on a quarter of its order, then half; a group
    # beside the per-row deviation on half. From the note on, it rises on the fit's own.
    switch_at <- grep("^The fit goes on at its order", run$messages)
    if (name %in% coarse_cases) {
      expect_length(switch_at, 1L)
      coarse <- run$messages[seq_len(switch_at)]
      half_at <- grep("rules of half the order", coarse)
      expect_length(half_at, 1L)
      quarter <- coarse[seq_len(half_at - 1L)]
      half <- coarse[seq.int(half_at, switch_at)]
      expect_identical(any(grepl("^Starting on rules of a quarter of the order", quarter)),
                       name == "slopes", label = name)
      expect_true(all(diff(step_logliks(quarter)) >= -1e-8), label = name)
      expect_true(all(diff(step_logliks(half)) >= -1e-8), label = name)
      if (name == "slopes") {
        expect_match(grep("^(start|newton)", quarter, value = TRUE), "orders 5 ", label = name)
      }
      expect_match(grep("^(start|newton)", half, value = TRUE), "orders 10 ", label = name)
      run$messages <- run$messages[-seq_len(switch_at)]
      expect_match(grep("^newton", run$messages, value = TRUE), "orders 20 ", label = name)
    } else {
      expect_length(switch_at, 0L)
    }
    ll <- step_logliks(run$messages)
    expect_gte(length(ll), if (name %in% coarse_cases) 2L else 3L)
    expect_true(all(diff(ll) >= -1e-8), label = name)
    expect_equal(ll[length(ll)], c(logLik(run$value)), tolerance = 1e-9, label = name)
    expect_match(run$messages[length(run$messages)], "^Done: logLik .*, converged", label = name)
    expect_true(any(grepl("quadrature error", run$messages)), label = name)
    if (identical(case$order, "auto")) {
      expect_match(run$messages[1], "^Starting on the 20-point rule", label = name)
      expect_true(any(grepl("^Orders chosen near the optimum: ", run$messages)), label = name)
    }
  }
})

test_that("a verbose fit says when nlminb takes over and when the orders are raised", {
  # Single to triple trials with a wide latent spread: at 20 points the gradient and the
  # log-likelihood disagree by the quadrature error, Newton's line search stalls, and
  # nlminb takes over; the automatic orders instead are raised at the optimum.
  set.seed(3)
  for (k in 1:26) {
    x <- rnorm(60)
    N <- rep(1:3, 20)
    y <- rbinom_logitnorm(60, N, 0.2 + 0.5 * x, 0.05 * k)
  }
  d <- data.frame(y, N, x)
  run <- messages_of(suppressWarnings(binom_logitnorm(cbind(y, N - y) ~ x, d, order = 20L,
                                                      verbose = TRUE)))
  expect_true(any(grepl("^Newton's method stopped \\(.*\\): nlminb takes over", run$messages)))
  expect_true(any(grepl("^nlminb ", run$messages)))
  ll <- step_logliks(run$messages)
  expect_true(all(diff(ll) >= -1e-8))
  wide <- data.frame(y = c(0, 40, 1, 39, 20, 0, 40), N = 40)
  # Chosen at a small sigma, the orders are too low at the optimum, where sigma is large.
  run <- messages_of(binom_logitnorm(cbind(y, N - y) ~ 1, wide, order = "auto",
                                     start = c(0, 0.1), verbose = TRUE))
  expect_match(run$messages, "^Orders re-checked at the optimum: 6 raised, now 20-\\d+; the optimiser goes on",
               all = FALSE)
  expect_match(run$messages[length(run$messages) - 1L],
               "^Orders re-checked at the optimum: unchanged")
  expect_true(all(diff(step_logliks(run$messages)) >= -1e-8))
  expect_silent(suppressMessages(binom_logitnorm(seeds_formula, seeds, verbose = TRUE)))
})

test_that("a progressr handler sees the fit's steps", {
  skip_if_not_installed("progressr")
  run <- messages_of(progress_of(binom_logitnorm(seeds_formula, seeds, verbose = TRUE)))
  updates <- run$value$updates
  types <- vapply(updates, `[[`, "", "type")
  expect_identical(types[1], "initiate")
  expect_identical(types[length(types)], "finish")
  step_updates <- grep("^step \\d+, logLik", vapply(updates, `[[`, "", "message"))
  expect_identical(length(step_updates), length(step_logliks(run$messages)))
})

test_that("large inputs go to the core in chunks, each reported, with one pass's values", {
  skip_if_not_installed("progressr")
  skip_if(under_valgrind(), "R-level chunks of 3e5 rows; memcheck covers the passes elsewhere")
  n <- 300000
  set.seed(7)
  size <- sample(1:30, n, TRUE)
  x <- rbinom(n, size, 0.4)
  eta <- rnorm(n, -0.4, 0.3)
  updated <- function(run) Filter(function(u) u$type == "update", run$updates)
  whole <- progress_of(dbinom_logitnorm(x, size, eta, 0.8, log = TRUE))
  expect_identical(length(updated(whole)), 3L)
  expect_identical(sum(vapply(updated(whole), `[[`, 0, "amount")), n)
  pieces <- split(seq_len(n), rep(1:4, length.out = n))
  by_piece <- numeric(n)
  for (rows in pieces) {
    by_piece[rows] <- dbinom_logitnorm(x[rows], size[rows], eta[rows], 0.8, log = TRUE)
  }
  expect_identical(whole$value, by_piece)
  moments <- progress_of(latent_moments(x, size, eta, 0.8, order = "auto"))
  expect_gte(length(updated(moments)), 6L)
  rows <- pieces[[2]]
  expect_identical(moments$value$score_eta[rows],
                   latent_moments(x[rows], size[rows], eta[rows], 0.8, order = "auto")$score_eta)
})
