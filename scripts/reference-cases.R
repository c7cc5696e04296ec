# Runs the reference cases against the VELOR installed in the library given as argument
# and exits non-zero unless every result and error message matches bit for bit.
lib <- commandArgs(TRUE)[1]
library(VELOR, lib.loc = lib)
ns <- asNamespace("VELOR")
routines <- list(
  gh_log_weights = ns$`_VELOR_velor_gh_log_weights_cpp`,
  mean_log_relative = ns$`_VELOR_velor_mean_log_relative_cpp`,
  count_log_hy_adaptive = ns$`_VELOR_velor_count_log_hy_adaptive_cpp`,
  count_moments_adaptive = ns$`_VELOR_velor_count_moments_adaptive_cpp`)
cases <- source("tests/testthat/fixtures/reference-vectors.R", local = new.env())$value
mismatches <- 0L
for (case in cases) {
  outcome <- tryCatch(do.call(.Call, c(list(routines[[case$routine]]), unname(case$args))),
                      error = conditionMessage)
  expected <- if (is.null(case$error)) case$value else case$error
  if (!identical(outcome, expected)) {
    mismatches <- mismatches + 1L
    cat("mismatch:", case$routine, "-", case$note, "\n")
  }
}
cat(length(cases) - mismatches, "of", length(cases), "reference cases reproduced\n")
quit(status = if (mismatches == 0L) 0L else 1L)
