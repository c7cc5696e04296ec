# The .Call table, the argument conversions of the wrappers, and interrupts.

rule20 <- reference_cases("count_moments_adaptive")[[1]]$args

test_that("the four routines and the routines beside them are registered", {
  routines <- getDLLRegisteredRoutines("VELOR")
  calls <- routines$.Call
  expect_identical(
    names(calls),
    c("_VELOR_velor_gh_log_weights_cpp", "_VELOR_velor_count_log_hy_adaptive_cpp",
      "_VELOR_velor_count_moments_adaptive_cpp", "_VELOR_velor_mean_log_relative_cpp",
      "_VELOR_velor_numerics_cpp", "_VELOR_velor_group_pass_cpp",
      "_VELOR_velor_group_pass_codes_cpp", "_VELOR_velor_count_pass_cpp",
      "_VELOR_velor_count_fit_cpp", "_VELOR_velor_probability_moments_cpp",
      "_VELOR_velor_with_sigint_held", "_VELOR_velor_invalid_counts_cpp",
      "_VELOR_velor_nonfinite_rows_cpp", "_VELOR_velor_triangular_factor_cpp",
      "_VELOR_velor_row_marginal_cpp", "_VELOR_velor_row_constants_cpp",
      "_VELOR_velor_count_pairs_cpp", "_VELOR_velor_chebyshev_sum_cpp",
      "_VELOR_velor_sparse_inverse_cpp", "_VELOR_velor_sparse_entries_cpp"))
  expect_identical(vapply(calls, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
                   c(2L, 9L, 10L, 4L, 0L, 6L, 0L, 8L, 6L, 7L, 2L, 2L, 2L, 2L, 8L, 3L, 3L, 8L,
                     3L, 5L))
  # The group passes' codes: R's list is the one the core was compiled with.
  expect_identical(VELOR:::velor_group_pass_codes_cpp(), VELOR:::group_pass_codes)
  expect_error(native_group_pass("binomial", list(), list(sigma = 0), list(rule20), rule20),
               "tau must be one scale.", fixed = TRUE)
  expect_error(VELOR:::velor_group_pass_cpp(99L, list(), list(sigma = 0),
                                            list(levels = list(), row = rule20), FALSE, 1L),
               "No group pass has code 99.", fixed = TRUE)
  numerics <- VELOR:::velor_numerics_cpp()
  expect_identical(names(numerics), c("long_double_digits", "count_tolerance"))
  expect_true(numerics$long_double_digits %in% c(53L, 64L, 106L, 113L))
  expect_identical(numerics$count_tolerance, 1e-8)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("dynamic lookup is off, so unregistered names are not found", {
  dll <- getLoadedDLLs()[["VELOR"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  expect_error(getNativeSymbolInfo("velor_gh_log_weights_cpp", "VELOR"))
  expect_error(getNativeSymbolInfo("solve_latent_mode", "VELOR"))
  expect_error(.Call("velor_gh_log_weights_cpp", c(-1, 0, 1), 3L, PACKAGE = "VELOR"))
  expect_true(is.numeric(.Call("_VELOR_velor_gh_log_weights_cpp", c(-1, 0, 1), 3L,
                               PACKAGE = "VELOR")))
})

test_that("numeric vectors are coerced from logical, integer, complex and raw", {
  nodes <- c(-1, 0, 1)
  expected <- native$gh_log_weights(nodes, 3L)
  expect_identical(native$gh_log_weights(as.integer(nodes), 3L), expected)
  expect_identical(native$gh_log_weights(as.complex(nodes), 3L), expected)
  expect_identical(native$gh_log_weights(as.raw(c(0, 1, 2)), 3L),
                   native$gh_log_weights(c(0, 1, 2), 3L))
  expect_identical(native$gh_log_weights(c(FALSE, TRUE, TRUE), 3.9),
                   native$gh_log_weights(c(0, 1, 1), 3L))
  counts <- with(rule20, native$count_log_hy_adaptive(
    c(3L, 0L), c(10L, 5L), c(0.2, -1), sigma, node, log_raw_weight, max_iter, step_tol,
    bracket_tol))
  expect_identical(counts, with(rule20, native$count_log_hy_adaptive(
    c(3, 0), c(10, 5), c(0.2, -1), sigma, node, log_raw_weight, max_iter, step_tol,
    bracket_tol)))
})

test_that("conversion errors carry Rcpp's messages and stop before any check", {
  # sigma of length two and an invalid everything else: the conversion speaks first.
  cases <- list(
    list(call = quote(native$gh_log_weights("a", 3L)),
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(call = quote(native$gh_log_weights(c(-1, 0, 1), 3:4)),
         message = "Expecting a single value: [extent=2]."),
    list(call = quote(native$gh_log_weights(list(1, 2, 3), 3L)),
         message = "Not compatible with requested type: [type=list; target=double]."),
    list(call = quote(native$mean_log_relative(0, c(1, 2), numeric(0), numeric(0))),
         message = "Expecting a single value: [extent=2]."),
    list(call = quote(native$count_log_hy_adaptive(1, 2, 0, 1, "x", 0, 50L, 1e-8, 1e-10)),
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(call = quote(native$count_moments_adaptive(1, 2, 0, 1, 0, 0, logical(0), 50L,
                                                    1e-8, 1e-10)),
         message = "Expecting a single value: [extent=0]."),
    list(call = quote(native$count_log_hy_adaptive(1:3, 1:2, 0, c(0, 0), numeric(0), 0,
                                                   0L, -1, -1)),
         message = "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    expect_identical(error_message(eval(case$call)), case$message,
                     label = deparse(case$call))
  }
})

test_that("a missing with_moments means true, and an NA max_iter is refused", {
  with_na <- with(rule20, native$count_moments_adaptive(
    y, N, eta, sigma, node, log_raw_weight, NA, max_iter, step_tol, bracket_tol))
  with_true <- with(rule20, native$count_moments_adaptive(
    y, N, eta, sigma, node, log_raw_weight, TRUE, max_iter, step_tol, bracket_tol))
  expect_identical(with_na, with_true)
  expect_identical(
    error_message(with(rule20, native$count_log_hy_adaptive(
      y, N, eta, sigma, node, log_raw_weight, NA_integer_, step_tol, bracket_tol))),
    "Invalid latent-mode solver controls.")
  # A double max_iter is truncated: 1.9 is 1, 0.9 is 0.
  expect_identical(
    error_message(with(rule20, native$count_log_hy_adaptive(
      y, N, eta, sigma, node, log_raw_weight, 0.9, step_tol, bracket_tol))),
    "Invalid latent-mode solver controls.")
})

test_that("every long native call answers a user interrupt and the session goes on", {
  skip_if_not_installed("callr")
  skip_on_cran()
  session <- callr::r_session$new()
  on.exit(session$close(), add = TRUE)
  # Many observations, and rules of millions of points whose inner loops must check too.
  long_calls <- list(
    function() {
      n <- 40000L
      VELOR:::velor_gh_log_weights_cpp(seq(-1, 1, length.out = n) + 1e-3, n)
    },
    function() {
      rule <- VELOR::gauss_hermite(20)
      n <- 1e7
      VELOR:::velor_count_moments_adaptive_cpp(rep(3, n), rep(10, n), rep(0.2, n), 1,
                                               rule$node, rule$log_weight, TRUE, 50L,
                                               1e-8, 1e-10)
    },
    function() {
      K <- 1e7
      VELOR:::velor_count_log_hy_adaptive_cpp(rep(3, 200), rep(10, 200), rep(0.2, 200), 1,
                                              seq(-3, 3, length.out = K), rep(-log(K), K),
                                              50L, 1e-8, 1e-10)
    },
    function() {
      K <- 1e7
      VELOR:::velor_count_moments_adaptive_cpp(rep(3, 200), rep(10, 200), rep(0.2, 200), 1,
                                               seq(-3, 3, length.out = K), rep(-log(K), K),
                                               TRUE, 50L, 1e-8, 1e-10)
    },
    function() {
      K <- 1e7
      VELOR:::velor_mean_log_relative_cpp(rep(0.2, 200), 1, seq(-3, 3, length.out = K),
                                          rep(1, K))
    },
    # The threaded passes, on two threads: the calling one polls while it waits. Their
    # rules are wide enough that each call lasts several times the wait before the
    # interrupt on any build: a call that ends first cannot show that it answers one.
    function() {
      rule <- VELOR::gauss_hermite(80)
      n <- 1e7
      VELOR:::velor_count_pass_cpp(rep(3, n), rep(10, n), rep(0.2, n), 1, rule$node,
                                   rule$log_weight, TRUE, VELOR:::with_threads(VELOR::velor_control(), 2L))
    },
    function() {
      K <- 1e7
      VELOR:::velor_count_pass_cpp(rep(3, 4000), rep(10, 4000), rep(0.2, 4000), 1,
                                   seq(-3, 3, length.out = K), rep(-log(K), K), FALSE,
                                   VELOR:::with_threads(VELOR::velor_control(), 2L))
    },
    function() {
      rule <- VELOR::gauss_hermite(80)
      n <- 1e7
      VELOR:::velor_count_fit_cpp(
        list(y = rep(3, n), N = rep(10, n), offset = rep(0, n), design = matrix(1, n, 1),
             prior = numeric(0)),
        0.2, 1, list(nodes = list(rule$node), log_weights = list(rule$log_weight),
                     index = integer(0)),
        VELOR:::with_threads(VELOR::velor_control(), 2L), 1L)
    },
    function() {
      rule <- VELOR::gauss_hermite(80)
      n <- 1e7
      VELOR:::velor_group_pass_cpp(
        VELOR:::group_pass_codes[["binomial"]],
        list(y = rep(3, n), N = rep(10, n), eta = rep(0.2, n), start = seq.int(0L, n),
             mode_start = rep(NaN, n), design = matrix(0, 0, 0)),
        list(tau = 1, sigma = 0), list(levels = list(rule), row = rule), FALSE, 2L)
    },
    function() {
      rule <- VELOR::gauss_hermite(40)
      n <- 1e6
      VELOR:::velor_group_pass_cpp(
        VELOR:::group_pass_codes[["logitnorm"]],
        list(y = rep(3, n), N = rep(10, n), eta = rep(0.2, n),
             start = seq.int(0L, n, by = 4L), mode_start = rep(NaN, n / 4),
             design = matrix(0, 0, 0)),
        list(tau = 0.5, sigma = 1), list(levels = list(rule), row = rule), FALSE, 2L)
    },
    function() {
      # One outer group of three levels: only the checks inside its integral can answer
      # (the middle level's interpolants too, built from the innermost groups' integrals).
      rule <- VELOR::gauss_hermite(20)
      n <- 4e6
      VELOR:::velor_group_pass_cpp(
        VELOR:::group_pass_codes[["nested"]],
        list(y = rep(3, n), N = rep(10, n), eta = rep(0.2, n), start = seq.int(0L, n, by = 200L),
             level_starts = list(seq.int(0L, 20000L, by = 10L), c(0L, 2000L)),
             mode_start = NaN, design = matrix(0, 0, 0)),
        list(tau = c(0.5, 0.4, 0.3), sigma = 0),
        list(levels = rep(list(rule), 3), row = rule), FALSE, 2L)
    },
    function() {
      # 4096 points a row: one spread makes each point a product and a division.
      n <- 1e7
      VELOR:::velor_probability_moments_cpp(rep(0.2, n), 1, seq(-3, 3, length.out = 4096),
                                            rep(1 / 4096, 4096), TRUE, FALSE, 2L)
    })
  # The time from the interrupt to the session's answer. A loop that does not check runs on
  # for many seconds every time; a machine busy with other jobs can delay one answer, so a
  # slow answer is timed once more.
  interrupt_latency <- function(long_call) {
    session$call(long_call)
    Sys.sleep(1.5 * time_scale())
    expect_identical(session$get_state(), "busy")
    interrupted_at <- Sys.time()
    session$interrupt()
    expect_identical(session$poll_process(10000 * time_scale()), "ready")
    latency <- as.numeric(difftime(Sys.time(), interrupted_at, units = "secs"))
    outcome <- session$read()
    expect_s3_class(outcome$error, "callr_error")
    expect_s3_class(outcome$error$parent, "interrupt")
    after <- session$run(function() VELOR:::velor_gh_log_weights_cpp(c(-1, 0, 1), 3L))
    expect_equal(sum(exp(after)), sqrt(pi))
    latency
  }
  for (i in seq_along(long_calls)) {
    latency <- interrupt_latency(long_calls[[i]])
    if (latency >= time_scale()) latency <- min(latency, interrupt_latency(long_calls[[i]]))
    expect_lt(latency, time_scale(), label = paste("the answer to an interrupt of long call", i))
  }
})

test_that("the solver controls reach the core in their order", {
  # With these controls the two tolerances give different bits when swapped.
  control <- velor_control(max_iter = 50L, step_tol = 1e-12, bracket_tol = 1e-9)
  x <- c(3, 0, 2, 12)
  size <- c(10, 5, 7, 40)
  eta <- c(0.2, -1, -2, 0.5)
  rule <- gauss_hermite(20)
  direct <- function(step_tol, bracket_tol) {
    native$count_moments_adaptive(x, size, eta, 1.3, rule$node, rule$log_weight, TRUE, 50L,
                                  step_tol, bracket_tol)
  }
  expect_false(identical(direct(1e-12, 1e-9), direct(1e-9, 1e-12)))
  expect_identical(dbinom_logitnorm(x, size, eta, 1.3, log = TRUE, control = control),
                   direct(1e-12, 1e-9)$log_h)
  expect_identical(as.list(latent_moments(x, size, eta, 1.3, control = control)),
                   direct(1e-12, 1e-9))
  # A budget too short for the solver is refused, so max_iter arrives too.
  expect_identical(
    error_message(dbinom_logitnorm(0, 1000, 5, 3, control = velor_control(max_iter = 2L))),
    "Safeguarded latent-mode solver failed to converge.")
})
