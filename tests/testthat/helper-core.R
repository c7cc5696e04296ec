# The four native routines through the package's own wrappers, the reference cases (inputs
# with the exact results or error messages, doubles written in hexadecimal), and helpers
# shared by every test file.

native <- list(
  gh_log_weights = VELOR:::velor_gh_log_weights_cpp,
  mean_log_relative = VELOR:::velor_mean_log_relative_cpp,
  count_log_hy_adaptive = VELOR:::velor_count_log_hy_adaptive_cpp,
  count_moments_adaptive = VELOR:::velor_count_moments_adaptive_cpp
)

reference_cases <- function(routine = NULL) {
  cases <- source(test_path("fixtures", "reference-vectors.R"), local = new.env())$value
  if (is.null(routine)) return(cases)
  Filter(function(case) case$routine %in% routine, cases)
}

# The message of the error a call raises, or NA if it returns.
error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

# Every warning a call gives, and its value.
with_warnings <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# Timings scale with the machine: under emulation (make check-arm64) every bound on elapsed
# time is multiplied by VELOR_TEST_TIME_SCALE.
time_scale <- function() as.numeric(Sys.getenv("VELOR_TEST_TIME_SCALE", "1"))

# valgrind's memcheck computes x87 long double in 64 bits, so results that depend on
# extended precision cannot match bit for bit under it.
# Truths by integrate() in R, whose cost under memcheck is the interpreter's: the passes
# they check are run under memcheck by the other tests.
skip_if_integrated_truth <- function() {
  skip_on_cran()
  skip_if(under_valgrind(), "integrate() truths in R; memcheck runs the passes elsewhere")
}

under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# The sanitizer build preloads its runtime; its slowdown is uneven (the workers of a
# cluster start from it too), so tests that race a fit against a clock skip themselves.
under_sanitizer <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# The reference values carry sums in the x87 extended format; they are this build's results
# bit for bit only where long double is that format (64 significand digits) and the
# arithmetic is the processor's own.
extended_is_x87 <- function() {
  VELOR:::core_numerics$long_double_digits == 64L && !under_valgrind()
}

# Elsewhere the same cases hold to this tolerance, relative to the value (and absolute below
# 1): binary128 sums are closer to the exact values than x87's, and double sums lose no more
# than a few units in the last place per accumulated term.
reference_tolerance <- 1e-12

# Runs every reference case of the given routines through the native routine: the error
# cases always, with their exact messages; the values bit for bit with `exact`, otherwise
# to reference_tolerance.
expect_reference_cases <- function(routine, exact) {
  for (case in reference_cases(routine)) {
    run <- function() do.call(native[[case$routine]], unname(case$args))
    if (!is.null(case$error)) {
      expect_identical(error_message(run()), case$error, label = case$note)
    } else if (exact) {
      expect_identical(run(), case$value, label = case$note)
    } else {
      value <- run()
      expected <- case$value
      if (is.list(expected)) {
        expect_identical(names(value), names(expected), label = case$note)
        value <- unlist(value)
        expected <- unlist(expected)
      }
      expect_identical(length(value), length(expected), label = case$note)
      # Infinite and missing values must be the same ones.
      finite <- is.finite(expected)
      expect_identical(value[!finite], expected[!finite], label = case$note)
      expect_lte(max(0, abs(value[finite] - expected[finite]) / pmax(1, abs(expected[finite]))),
                 reference_tolerance, label = case$note)
    }
  }
}

# A Gauss-Hermite rule independent of the package's own node finder.
classical_rule <- function(order) {
  testthat::skip_if_not_installed("statmod")
  rule <- statmod::gauss.quad(order, kind = "hermite")
  list(node = rule$nodes, weight = rule$weights)
}

# The native group pass `name` with the rules of its levels and of the rows.
native_group_pass <- function(name, groups, scales, level_rules, row_rule,
                              derivatives = FALSE, threads = 1L, shift_functions = TRUE) {
  VELOR:::velor_group_pass_cpp(VELOR:::group_pass_codes[[name]], groups, scales,
                               list(levels = level_rules, row = row_rule,
                                    shift_functions = shift_functions), derivatives, threads)
}

# A group pass read from its interpolants in the shift (`interpolated`) against the same
# pass integrated directly at every shift (`direct`): log marginals, derivatives and
# posteriors to 1e-8.
expect_pass_as_direct <- function(interpolated, direct, label) {
  expect_lt(max(abs(interpolated$log_h - direct$log_h)), 1e-8, label = label)
  expect_equal(interpolated$gradient, direct$gradient, tolerance = 1e-8, label = label)
  expect_equal(interpolated$hessian, direct$hessian, tolerance = 1e-8, label = label)
  expect_equal(interpolated$posterior, direct$posterior, tolerance = 1e-8, label = label)
}
