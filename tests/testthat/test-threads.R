# The threaded passes: bit for bit the single-threaded results at 1, 2 and 7 threads, the
# single-threaded routines' errors, and the option that sets the default.

thread_counts <- c(1L, 2L, 7L)

# The solver controls of the tests, with the threads of a pass.
controls <- function(threads, max_iter = 50L) {
  list(max_iter = max_iter, step_tol = 1e-8, bracket_tol = 1e-10, threads = threads)
}

# Rows at the edges of what the passes take: no trials, all or no successes, a single
# trial, a million trials, extreme predictors; enough of them that 7 threads get blocks.
edge_rows <- function(n = 9000L) {
  set.seed(11)
  size <- sample(c(0, 1, 2, 5, 20, 80, 1e6), n, TRUE, prob = c(1, 2, 2, 3, 6, 3, 0.2))
  y <- round(size * sample(c(0, 0.02, 0.3, 0.5, 0.97, 1), n, TRUE))
  eta <- sample(c(-30, -4, -0.5, 0, 0.3, 2, 25), n, TRUE) + rnorm(n, 0, 0.1)
  list(y = y, N = size, eta = eta)
}

test_that("the threaded count pass gives both count routines' results and errors", {
  # Every reference case, values and messages, against the single-threaded routine itself,
  # so that this holds on every platform.
  for (case in reference_cases(c("count_log_hy_adaptive", "count_moments_adaptive"))) {
    args <- unname(case$args)
    if (case$routine == "count_log_hy_adaptive") {
      single <- function() native$count_log_hy_adaptive(
        args[[1]], args[[2]], args[[3]], args[[4]], args[[5]], args[[6]], args[[7]],
        args[[8]], args[[9]])
      threaded <- function(threads) VELOR:::velor_count_pass_cpp(
        args[[1]], args[[2]], args[[3]], args[[4]], args[[5]], args[[6]], FALSE,
        list(max_iter = args[[7]], step_tol = args[[8]], bracket_tol = args[[9]],
             threads = threads))$log_h
    } else {
      if (!isTRUE(args[[7]])) next
      single <- function() do.call(native$count_moments_adaptive, args)
      threaded <- function(threads) do.call(VELOR:::velor_count_pass_cpp, c(args[1:7], list(
        list(max_iter = args[[8]], step_tol = args[[9]], bracket_tol = args[[10]],
             threads = threads))))
    }
    expected <- tryCatch(single(), error = conditionMessage)
    for (threads in c(1L, 3L)) {
      expect_identical(tryCatch(threaded(threads), error = conditionMessage), expected,
                       label = paste(case$note, threads, "threads"))
    }
  }
  rows <- edge_rows()
  for (sigma in c(1e-3, 0.8, 6)) {
    for (order in c(1L, 20L, 160L)) {
      rule <- gauss_hermite(order)
      log_only <- with(rows, native$count_log_hy_adaptive(y, N, eta, sigma, rule$node,
                                                          rule$log_weight, 50L, 1e-8, 1e-10))
      moments <- with(rows, native$count_moments_adaptive(y, N, eta, sigma, rule$node,
                                                          rule$log_weight, TRUE, 50L, 1e-8,
                                                          1e-10))
      for (threads in thread_counts) {
        label <- paste("sigma", sigma, "order", order, "threads", threads)
        pass <- function(with_moments) with(rows, VELOR:::velor_count_pass_cpp(
          y, N, eta, sigma, rule$node, rule$log_weight, with_moments, controls(threads)))
        expect_identical(pass(FALSE)$log_h, log_only, label = label)
        expect_identical(pass(TRUE), moments, label = label)
      }
    }
  }
  # A failure anywhere is the single-threaded routine's error.
  rule <- gauss_hermite(20)
  for (threads in thread_counts) {
    expect_identical(
      error_message(with(rows, VELOR:::velor_count_pass_cpp(y, N, eta, 0.8, rule$node,
                                                             rule$log_weight, TRUE,
                                                             controls(threads, max_iter = 1L)))),
      error_message(with(rows, native$count_moments_adaptive(y, N, eta, 0.8, rule$node,
                                                             rule$log_weight, TRUE, 1L, 1e-8,
                                                             1e-10))))
    expect_identical(
      error_message(with(rows, VELOR:::velor_count_pass_cpp(y, N, eta, 0.8, rule$node,
                                                             rep(-Inf, 20), TRUE,
                                                             controls(threads)))),
      "Adaptive quadrature produced a non-finite marginal.")
  }
  expect_identical(
    error_message(with(rows, VELOR:::velor_count_pass_cpp(y, N, eta, 0.8, rule$node,
                                                           rule$log_weight, TRUE,
                                                           controls(0L)))),
    "threads must be a whole number >= 1.")
})

test_that("the fit's pass is the same on any number of threads and agrees with the moments", {
  rows <- edge_rows()
  n <- length(rows$y)
  set.seed(12)
  design <- cbind(1, rnorm(n), rbinom(n, 1, 0.5))
  beta <- c(-0.2, 0.4, 0.3)
  offset <- rows$eta / 10
  prior <- sample(c(0, 1, 2.5), n, TRUE)
  rules <- lapply(c(40L, 80L, 160L), gauss_hermite)
  rule_index <- sample(0:2, n, TRUE)
  rule_set <- list(nodes = lapply(rules, `[[`, "node"),
                   log_weights = lapply(rules, `[[`, "log_weight"), index = rule_index)
  fit_rows <- function(offset) {
    list(y = rows$y, N = rows$N, offset = offset, design = design, prior = prior)
  }
  fit_pass <- function(threads, sigma = 0.9, with_derivatives = 1L, theta = beta) {
    VELOR:::velor_count_fit_cpp(fit_rows(offset), theta, sigma, rule_set, controls(threads),
                                with_derivatives)
  }
  single <- fit_pass(1L)
  for (threads in thread_counts[-1]) {
    expect_identical(fit_pass(threads), single, label = paste(threads, "threads"))
  }
  # An empty offset is an offset of zeros, bit for bit.
  zero_offset <- function(offset) {
    VELOR:::velor_count_fit_cpp(fit_rows(offset), beta, 0.9, rule_set, controls(2L), 2L)
  }
  expect_identical(zero_offset(numeric(0)), zero_offset(rep(0, n)))
  # The rows' constants formed once for a fit's passes give the pass's own bits.
  constants <- VELOR:::velor_row_constants_cpp(rows$y, rows$N, 2L)
  given <- VELOR:::velor_count_fit_cpp(c(fit_rows(offset), constants), beta, 0.9, rule_set,
                                       controls(3L), 2L)
  expect_identical(given, fit_pass(1L, with_derivatives = 2L))
  # Asked for both, the pass gives the sums with derivatives and each row's log marginal
  # as the pass without derivatives gives it, bit for bit, on any number of threads.
  rows_only <- fit_pass(1L, with_derivatives = 0L)
  for (threads in thread_counts) {
    both <- fit_pass(threads, with_derivatives = 2L)
    expect_identical(both[names(single)], single)
    expect_identical(both$log_h, rows_only$log_h)
  }
  expect_identical(error_message(fit_pass(1L, with_derivatives = 3L)),
                   "with_derivatives must be 0, 1 or 2.")
  # Against the moments of the single-threaded routine on the rows the core resolves, each
  # at its own rule (the extended-precision exponentials there make the two differ in
  # rounding), and of the pass in the frame of the posterior mode on the million-trial rows.
  eta <- drop(design %*% beta) + offset
  unresolved <- which(rows$N == 1e6)
  keep <- setdiff(seq_len(n), unresolved)
  log_h <- score_eta <- score_omega <- numeric(n)
  for (r in 1:3) {
    at <- intersect(keep, which(rule_index == r - 1L))
    moments <- native$count_moments_adaptive(rows$y[at], rows$N[at], eta[at], 0.9,
                                             rules[[r]]$node, rules[[r]]$log_weight, TRUE,
                                             50L, 1e-8, 1e-10)
    far <- intersect(unresolved, which(rule_index == r - 1L))
    frame <- VELOR:::velor_row_marginal_cpp(rows$y[far], rows$N[far], eta[far], 0.9,
                                            rules[[r]]$node, rules[[r]]$log_weight, TRUE,
                                            controls(1L))
    log_h[c(at, far)] <- c(moments$log_h, frame$log_h)
    score_eta[c(at, far)] <- c(moments$score_eta, frame$score_eta)
    score_omega[c(at, far)] <- c(moments$score_omega, frame$score_omega)
  }
  expect_equal(single$loglik, sum(prior * log_h), tolerance = 1e-13)
  expect_equal(single$gradient, c(crossprod(design, prior * score_eta), sum(prior * score_omega)),
               tolerance = 1e-11)
  # The analytic Hessian against central differences of the gradient.
  differenced <- vapply(seq_len(4), function(j) {
    h <- 1e-5
    up <- down <- c(beta, log(0.9))
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    at <- function(theta) {
      fit_pass(2L, exp(theta[4]), 1L, theta[1:3])$gradient
    }
    (at(up) - at(down)) / (2 * h)
  }, numeric(4))
  expect_equal(single$hessian, differenced, tolerance = 1e-7)
  expect_identical(error_message(fit_pass(2L, sigma = -1)), "sigma must be finite and positive.")
})

test_that("the group passes and the probability sums are the same on any number of threads", {
  rows <- edge_rows(6000L)
  n <- length(rows$y)
  set.seed(13)
  group_sizes <- sample(1:6, 2000, TRUE)
  group_sizes <- group_sizes[cumsum(group_sizes) <= n]
  used <- sum(group_sizes)
  y <- rows$y[seq_len(used)]
  N <- pmin(rows$N[seq_len(used)], 80)
  y <- pmin(y, N)
  eta <- rows$eta[seq_len(used)] / 5
  start <- as.integer(c(0, cumsum(group_sizes)))
  design <- cbind(1, rnorm(used))
  rule <- gauss_hermite(12)
  for (threads in thread_counts) {
    label <- paste(threads, "threads")
    groups <- list(y = y, N = N, eta = eta, start = start,
                   mode_start = rep(NaN, length(group_sizes)), design = design)
    binomial <- native_group_pass("binomial", groups, list(tau = 0.7, sigma = 0), list(rule),
                                  rule, TRUE, threads)
    logitnorm <- native_group_pass("logitnorm", groups, list(tau = 0.7, sigma = 0.5),
                                   list(rule), rule, TRUE, threads)
    if (threads == 1L) {
      binomial_1 <- binomial
      logitnorm_1 <- logitnorm
    } else {
      expect_identical(binomial, binomial_1, label = label)
      expect_identical(logitnorm, logitnorm_1, label = label)
    }
  }
  # The probability sums, against the same sums formed in R, node by node, at the spreads
  # that take the rule given; wider ones (a trapezoidal rule each) the same on any number.
  probability_rule <- gauss_hermite(64)
  z <- sqrt(2) * probability_rule$node
  weight <- exp(probability_rule$log_weight) / sqrt(pi)
  spread <- runif(n, 0, 1.25)
  in_r <- 0
  for (k in seq_along(z)) in_r <- in_r + weight[k] * stats::plogis(rows$eta + spread * z[k])
  wide <- runif(n, 0, 6)
  wide_1 <- VELOR:::velor_probability_moments_cpp(rows$eta, wide, z, weight, TRUE, FALSE, 1L)
  for (threads in thread_counts) {
    sums <- VELOR:::velor_probability_moments_cpp(rows$eta, spread, z, weight, FALSE, FALSE,
                                                  threads)
    expect_identical(sums$mean, in_r, label = paste(threads, "threads"))
    expect_identical(VELOR:::velor_probability_moments_cpp(rows$eta, wide, z, weight, TRUE,
                                                           FALSE, threads), wide_1,
                     label = paste(threads, "threads, wide spreads"))
  }
})

test_that("the fit is the same on any number of threads, and the option sets the default", {
  one <- binom_logitnorm(seeds_formula, seeds, threads = 1)
  seven <- binom_logitnorm(seeds_formula, seeds, threads = 7)
  expect_identical(coef(seven), coef(one))
  expect_identical(vcov(seven, full = TRUE), vcov(one, full = TRUE))
  expect_identical(logLik(seven), logLik(one))
  old <- options(VELOR.threads = 3)
  on.exit(options(old))
  expect_identical(velor_threads(), 3L)
  options(VELOR.threads = 0)
  expect_identical(error_message(velor_threads()),
                   "`options(VELOR.threads)` must be a single whole number >= 1.")
  expect_identical(error_message(dbinom_logitnorm(1, 2, 0, 1, threads = 1.5)),
                   "`threads` must be a single whole number >= 1.")
  options(VELOR.threads = NULL)
  expect_lte(velor_threads(), 2L)
})
