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

# valgrind's memcheck computes x87 long double in 64 bits, so results that depend on
# extended precision cannot match bit for bit under it.
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# Runs every reference case of the given routines through the native routine. Under
# valgrind the error cases still run; the exact values, which all carry extended-precision
# sums, are skipped.
expect_reference_cases <- function(routine) {
  skipped <- 0L
  for (case in reference_cases(routine)) {
    run <- function() do.call(native[[case$routine]], unname(case$args))
    if (!is.null(case$error)) {
      expect_identical(error_message(run()), case$error, label = case$note)
    } else if (under_valgrind()) {
      skipped <- skipped + 1L
    } else {
      expect_identical(run(), case$value, label = case$note)
    }
  }
  if (skipped > 0L) skip(paste(skipped, "extended-precision values skipped under valgrind"))
}

# A Gauss-Hermite rule independent of the package's own node finder.
classical_rule <- function(order) {
  rule <- statmod::gauss.quad(order, kind = "hermite")
  list(node = rule$nodes, weight = rule$weights)
}
