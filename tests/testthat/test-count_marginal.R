# The count routines: validation, the latent-mode solver, the adaptive log marginal and
# the moments routine.

# ---- argument checks ---------------------------------------------------------------------

test_that("the checks fire in their order, with the same message from both routines", {
  msg <- list(
    length = "y, N, and eta must have the same length.",
    sigma = "sigma must be finite and positive.",
    data = "y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be finite.",
    controls = "Invalid latent-mode solver controls.",
    rule_length = "node and log_raw_weight must have the same positive length.",
    rule = "Quadrature nodes and log weights are invalid.")
  bad_rule <- list(node = numeric(0), log_weight = numeric(0))
  cases <- list(
    # an earlier step wins over everything that follows
    list(list(y = 1:3, N = 1:3, eta = c(0, 0), sigma = 0, rule = bad_rule, max_iter = 0L), "length"),
    list(list(y = 1, N = 1:2, eta = 0, sigma = 1), "length"),
    list(list(y = NA, N = 1, eta = 0, sigma = 0, max_iter = 0L), "sigma"),
    list(list(y = 1, N = 1, eta = 0, sigma = -0), "sigma"),
    list(list(y = 1, N = 1, eta = 0, sigma = NaN), "sigma"),
    list(list(y = 1, N = 1, eta = 0, sigma = Inf), "sigma"),
    list(list(y = 2.5, N = 10, eta = 0, sigma = 1, max_iter = 0L, rule = bad_rule), "data"),
    list(list(y = c(1, NA), N = c(2, 2), eta = c(0, 0), sigma = 1, step_tol = NaN), "data"),
    list(list(y = 0, N = 1, eta = Inf, sigma = 1), "data"),
    list(list(y = 0, N = -1, eta = 0, sigma = 1), "data"),
    list(list(y = -1e-9, N = 1, eta = 0, sigma = 1), "data"),
    list(list(y = 11, N = 10, eta = 0, sigma = 1), "data"),
    list(list(y = 3, N = 10.5, eta = 0, sigma = 1), "data"),
    list(list(y = 3, N = 10 + 2e-8, eta = 0, sigma = 1), "data"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, max_iter = 0L, rule = bad_rule), "controls"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, max_iter = NA_integer_), "controls"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, step_tol = 0), "controls"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, step_tol = Inf), "controls"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, bracket_tol = -1), "controls"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, bracket_tol = NaN), "controls"),
    list(list(y = numeric(0), N = numeric(0), eta = numeric(0), sigma = 1, rule = bad_rule), "rule_length"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, rule = list(node = c(0, 1), log_weight = 0)), "rule_length"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, rule = list(node = c(0, Inf), log_weight = c(0, 0))), "rule"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, rule = list(node = c(0, 1), log_weight = c(-Inf, Inf))), "rule"),
    list(list(y = 1, N = 1, eta = 0, sigma = 1, rule = list(node = c(0, 1), log_weight = c(0, NA))), "rule"),
    list(list(y = numeric(0), N = numeric(0), eta = numeric(0), sigma = 1, rule = list(node = NaN, log_weight = 0)), "rule")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    expected <- msg[[case[[2]]]]
    expect_identical(error_message(do.call(log_hy, case[[1]])), expected, label = label)
    for (with_moments in c(TRUE, FALSE)) {
      expect_identical(error_message(do.call(moments, c(case[[1]], list(with_moments = with_moments)))),
                       expected, label = label)
    }
  }
})

test_that("values that pass the checks are used as they are", {
  # Within 1e-8 of a whole number passes and keeps its fraction; so do -0, y = N and
  # max_iter = 1; a log weight of -Inf passes.
  near <- log_hy(3 + 5e-9, 10, 0.2, 1)
  expect_true(is.finite(near))
  expect_false(identical(near, log_hy(3, 10, 0.2, 1)))
  expect_true(is.finite(log_hy(c(-0, 10), c(-0, 10), c(0, 0), 1)[2]))
  expect_true(is.finite(log_hy(0, 0, 0, 1, max_iter = 1L)))
  expect_identical(log_hy(numeric(0), numeric(0), numeric(0), 1), numeric(0))
  empty <- moments(numeric(0), numeric(0), numeric(0), 1)
  expect_identical(names(empty), c("log_h", "posterior_m1", "posterior_m2", "score_eta", "score_omega"))
  expect_true(all(lengths(empty) == 0))
  expect_identical(moments(numeric(0), numeric(0), numeric(0), 1, with_moments = FALSE),
                   list(log_h = numeric(0)))
})

# ---- results -----------------------------------------------------------------------------

test_that("the typical observation has its stated marginal, moments and scores", {
  m <- moments(3, 10, 0.2, 1)
  expected <- list(log_h = -2.28780593487, posterior_m1 = -0.74900352639,
                   posterior_m2 = 0.87588888743, score_eta = -0.74900352639,
                   score_omega = -0.12411111257)
  for (name in names(expected)) {
    expect_lt(abs(m[[name]] - expected[[name]]), 1e-10)
  }
  expect_lt(abs(log_hy(3, 10, 0.2, 1) - expected$log_h), 1e-11)
})

test_that("the marginal and posterior moments agree with integrate()", {
  # Ordinary data take the usual 20 points. Counts at or near 0 and N under a wide prior
  # have skewed posteriors, which need more points for the same accuracy.
  cases <- rbind(
    expand.grid(y = 3, N = 10, eta = 0.2, sigma = c(0.1, 0.5, 1), order = 20L),
    expand.grid(y = 1, N = 1, eta = -3.5, sigma = c(0.1, 0.5, 1), order = 20L),
    expand.grid(y = 20, N = 40, eta = c(0, 0.8), sigma = c(0.1, 1, 2, 3), order = 20L),
    expand.grid(y = 45, N = 60, eta = c(0, 0.8), sigma = c(0.1, 1, 2, 3), order = 20L),
    expand.grid(y = c(0, 7), N = 7, eta = c(-1, 2), sigma = c(0.1, 1, 3), order = 150L),
    expand.grid(y = 2, N = 25, eta = -1, sigma = c(0.5, 3), order = 150L))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    truth <- integrated(case$y, case$N, case$eta, case$sigma)
    rule <- gauss_hermite(case$order)
    m <- moments(case$y, case$N, case$eta, case$sigma, rule)
    label <- paste(names(case), unlist(case), collapse = " ")
    expect_lt(max(abs(unlist(m[names(truth)]) - truth)), 1e-10, label = label)
    expect_lt(abs(log_hy(case$y, case$N, case$eta, case$sigma, rule) - truth[["log_h"]]),
              1e-10, label = label)
  }
})

test_that("the scores are the moments over sigma^2, exactly", {
  sigma <- 0.7
  m <- moments(c(0, 3, 9), c(5, 10, 12), c(-1, 0.2, 1.5), sigma)
  expect_identical(m$score_eta, m$posterior_m1 / (sigma * sigma))
  expect_identical(m$score_omega, m$posterior_m2 / (sigma * sigma) - 1)
  # The score of eta is the derivative of the marginal log-likelihood.
  h <- 1e-5
  slope <- (log_hy(3, 10, 0.2 + h, sigma) - log_hy(3, 10, 0.2 - h, sigma)) / (2 * h)
  expect_equal(moments(3, 10, 0.2, sigma)$score_eta, slope, tolerance = 1e-8)
  slope <- (log_hy(3, 10, 0.2, sigma * exp(h)) - log_hy(3, 10, 0.2, sigma * exp(-h))) / (2 * h)
  expect_equal(moments(3, 10, 0.2, sigma)$score_omega, slope, tolerance = 1e-8)
})

test_that("nodes with log weight -Inf drop out bit for bit", {
  drop <- c(1, 4, 10, 11, 20)
  masked <- rule20
  masked$log_weight[drop] <- -Inf
  kept <- list(node = rule20$node[-drop], log_weight = rule20$log_weight[-drop])
  y <- c(0, 3, 7, 20)
  N <- c(5, 10, 7, 40)
  eta <- c(-1, 0.2, 2, 0)
  expect_identical(log_hy(y, N, eta, 1.3, masked), log_hy(y, N, eta, 1.3, kept))
  expect_identical(moments(y, N, eta, 1.3, masked), moments(y, N, eta, 1.3, kept))
  all_gone <- list(node = rule20$node, log_weight = rep(-Inf, 20))
  expect_identical(log_hy(c(3, 0), c(10, 0), c(0, 0), 1, all_gone), c(-Inf, -Inf))
  for (with_moments in c(TRUE, FALSE)) {
    expect_identical(error_message(moments(3, 10, 0, 1, all_gone, with_moments)),
                     "Adaptive quadrature produced a non-finite marginal.")
  }
})

test_that("without moments the list holds log_h alone, bit for bit the same", {
  y <- c(0, 3, 7, 20)
  N <- c(5, 10, 7, 40)
  eta <- c(-1, 0.2, 2, 0)
  full <- moments(y, N, eta, 0.8)
  expect_identical(moments(y, N, eta, 0.8, with_moments = FALSE), full["log_h"])
  expect_identical(attributes(full), list(names = names(full)))
  # Each observation is computed on its own.
  expect_identical(moments(y[3], N[3], eta[3], 0.8), lapply(full, `[`, 3))
})

test_that("N = 0 gives the prior: log_h 0, mean 0, second moment sigma^2", {
  for (sigma in c(0.1, 1, 10)) {
    m <- moments(c(0, 0), c(0, 0), c(-10, 4), sigma)
    expect_lt(max(abs(m$log_h)), 1e-14)
    expect_lt(max(abs(m$posterior_m1)), 1e-13 * sigma)
    expect_equal(m$posterior_m2, rep(sigma^2, 2), tolerance = 1e-13)
    expect_lt(max(abs(c(m$score_eta, m$score_omega))), 1e-12)
  }
})

test_that("the one-point rule is the Laplace approximation", {
  one_point <- list(node = 0, log_weight = 0.5 * log(pi))
  y <- c(0, 3, 7, 20)
  N <- c(5, 10, 7, 40)
  eta <- c(-1, 0.2, 2, 0)
  sigma <- 0.8
  m <- moments(y, N, eta, sigma, one_point)
  mode <- eta + m$posterior_m1
  expect_identical(m$posterior_m2, m$posterior_m1 * m$posterior_m1)
  p <- plogis(mode)
  curvature <- N * p * (1 - p) + 1 / sigma^2
  laplace <- lchoose(N, y) + y * mode - N * log1p(exp(mode)) -
    (mode - eta)^2 / (2 * sigma^2) - log(sigma) - 0.5 * log(curvature)
  expect_equal(m$log_h, laplace, tolerance = 1e-13)
  expect_equal(log_hy(y, N, eta, sigma, one_point), laplace, tolerance = 1e-13)
  # The mode is where the gradient of the log posterior vanishes.
  gradient <- (y - N * p) - (mode - eta) / sigma^2
  expect_lt(max(abs(gradient / curvature)), 1e-8 * (1 + max(abs(mode))))
})

test_that("a tiny sigma gives the binomial log-probability", {
  for (rule in list(rule20, list(node = 0, log_weight = 0.5 * log(pi)))) {
    expect_lt(abs(log_hy(3, 10, 0.2, 1e-6, rule) - dbinom(3, 10, plogis(0.2), log = TRUE)),
              1e-10)
  }
  expect_identical(error_message(log_hy(3, 10, 0.2, 1e-160)),
                   "Safeguarded latent-mode solver failed to converge.")
})

test_that("a loose step tolerance or a short budget is refused by the final test", {
  # No success in 1000 trials under a wide prior takes four Newton steps.
  tight <- list(step_tol = 1e-13, bracket_tol = 1e-13)
  expect_identical(error_message(do.call(log_hy, c(list(0, 1000, 5, 3, max_iter = 3L), tight))),
                   "Safeguarded latent-mode solver failed to converge.")
  expect_true(is.finite(do.call(log_hy, c(list(0, 1000, 5, 3, max_iter = 4L), tight))))
  # A stop on the step rule at 1e-2 is not accepted when the step is above 1e-8.
  expect_identical(error_message(log_hy(4, 9, 1.5, 0.6, step_tol = 0.5)),
                   "Safeguarded latent-mode solver failed to converge.")
})

test_that("a failure at the last observation leaves no result", {
  n <- 65
  y <- c(rep(3, n - 1), 0)
  N <- c(rep(10, n - 1), 1000)
  eta <- c(rep(0.2, n - 1), 5)
  for (routine in list(log_hy, moments)) {
    run <- function(keep) {
      routine(y[keep], N[keep], eta[keep], 3, max_iter = 3L, step_tol = 1e-13,
              bracket_tol = 1e-13)
    }
    result <- "untouched"
    expect_identical(error_message(result <- run(seq_len(n))),
                     "Safeguarded latent-mode solver failed to converge.")
    expect_identical(result, "untouched")
    expect_true(all(is.finite(unlist(run(-n)))))
  }
  # A node whose square overflows makes a +Inf term.
  overflow <- list(node = c(0, 0x1.0b4e931535cc2p+512), log_weight = c(0, 0))
  result <- "untouched"
  expect_identical(error_message(result <- moments(c(3, 4), c(10, 10), c(0, 0), 1, overflow)),
                   "Adaptive quadrature produced a non-finite marginal.")
  expect_identical(result, "untouched")
  expect_identical(log_hy(c(3, 4), c(10, 10), c(0, 0), 1, overflow), c(Inf, Inf))
})
