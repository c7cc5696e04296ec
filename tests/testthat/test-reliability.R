# Wrong input of every kind, and garbage-collection torture.

# Every message a call may end with: the core's own, Rcpp's conversion errors, and the R
# interface's checks.
known_messages <- c(
  "^The quadrature order must match at least three nodes\\.$",
  "^Quadrature nodes must be finite\\.$",
  "^Hermite recurrence initialization failed\\.$",
  "^Hermite recurrence failed\\.$",
  "^A Gauss-Hermite log weight is non-finite\\.$",
  "^sigma must be finite and positive\\.$",
  "^z and weight must have the same positive length\\.$",
  "^Quadrature nodes and weights must be finite\\.$",
  "^Quadrature weights must have a positive sum\\.$",
  "^location must contain only finite values\\.$",
  "^y, N, and eta must have the same length\\.$",
  "^y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be finite\\.$",
  "^Invalid latent-mode solver controls\\.$",
  "^node and log_raw_weight must have the same positive length\\.$",
  "^Quadrature nodes and log weights are invalid\\.$",
  "^Safeguarded latent-mode solver failed to converge\\.$",
  "^Adaptive quadrature produced a non-finite marginal\\.$",
  "^Expecting a single value: \\[extent=[0-9]+\\]\\.$",
  "^Not compatible with requested type: \\[type=[a-zA-Z]+; target=[a-zA-Z]+\\]\\.$",
  "^`[a-z_.]+` must ",
  "^Adaptive quadrature did not settle within [0-9]+ points",
  "^Hermite root finding failed at order [0-9]+\\.$",
  "^The log-likelihood cannot be evaluated at the starting values\\.$")

is_known <- function(message) any(vapply(known_messages, grepl, logical(1L), message))

# Values of every wrong kind, each tried in every argument position.
wrong_values <- list(
  "a", c("1", "2"), list(1), list(), NULL, factor(c("a", "b")), function(x) x, 1i,
  as.raw(1), TRUE, NA, numeric(0), integer(0), c(1, 2), 1:3, c(0.5, 2), NA_real_, NaN,
  Inf, -Inf, -0, 1e308, 5e-324, -1, 0, 2.5, 1e10, -1e308, c(NA, 1), c(3, NaN))

# One argument set: each argument valid with probability 0.6, otherwise a wrong value.
draw_arguments <- function(valid) {
  lapply(valid, function(value) {
    if (stats::runif(1) < 0.6) value else wrong_values[[sample.int(length(wrong_values), 1L)]]
  })
}

rule5 <- gauss_hermite(5)
callable <- list(
  gh_log_weights = list(
    f = native$gh_log_weights,
    valid = list(node = rule5$node, order = 5L)),
  mean_log_relative = list(
    f = native$mean_log_relative,
    valid = list(location = c(-1, 0, 2), sigma = 1, z = rule5$node,
                 weight = exp(rule5$log_weight))),
  count_log_hy = list(
    f = native$count_log_hy_adaptive,
    valid = list(y = c(1, 3), N = c(4, 10), eta = c(0, -1), sigma = 0.7, node = rule5$node,
                 log_raw_weight = rule5$log_weight, max_iter = 50L, step_tol = 1e-8,
                 bracket_tol = 1e-10)),
  count_moments = list(
    f = native$count_moments_adaptive,
    valid = list(y = c(1, 3), N = c(4, 10), eta = c(0, -1), sigma = 0.7, node = rule5$node,
                 log_raw_weight = rule5$log_weight, with_moments = TRUE, max_iter = 50L,
                 step_tol = 1e-8, bracket_tol = 1e-10)),
  gauss_hermite = list(f = gauss_hermite, valid = list(order = 7L)),
  mean_log_logistic = list(f = mean_log_logistic,
                           valid = list(location = c(-1, 2), sigma = 1, order = 6L)),
  velor_control = list(f = velor_control,
                       valid = list(max_iter = 50L, step_tol = 1e-8, bracket_tol = 1e-10,
                                    reply_timeout = 300)),
  dbinom_logitnorm = list(
    f = dbinom_logitnorm,
    valid = list(x = c(0, 2), size = 5, eta = 0.3, sigma = 1, log = FALSE, order = 10L,
                 control = velor_control(), order_tol = 1e-8, max_order = 40L)),
  dbinom_logitnorm_auto = list(
    f = function(...) dbinom_logitnorm(..., order = "auto"),
    valid = list(x = c(0, 2), size = 5, eta = 0.3, sigma = 1, log = TRUE,
                 control = velor_control(), order_tol = 1e-6, max_order = 80L)),
  latent_moments = list(
    f = latent_moments,
    valid = list(x = 3, size = 10, eta = 0.2, sigma = 1, order = 10L,
                 control = velor_control(), order_tol = 1e-8, max_order = 40L)),
  rbinom_logitnorm = list(f = rbinom_logitnorm,
                          valid = list(n = 3, size = 10, eta = 0, sigma = 1)),
  latent_posterior = list(f = latent_posterior, valid = list(fit = "not a fit")),
  binom_logitnorm = list(
    f = function(...) {
      suppressWarnings(binom_logitnorm(cbind(germinated, total - germinated) ~ seed,
                                       data = seeds, ...))
    },
    valid = list(order = 10L, control = velor_control(), start = NULL, order_tol = 1e-8,
                 max_order = 40L, cluster = NULL)))

test_that("wrong arguments of every kind end in a result or a known message", {
  set.seed(20261230)
  tried <- 0L
  unknown <- list()
  for (name in names(callable)) {
    entry <- callable[[name]]
    # Under memcheck, fewer draws keep the job within its time.
    draws <- if (under_valgrind()) 150L else 400L
    if (name == "binom_logitnorm") draws <- draws %/% 4L
    for (draw in seq_len(draws)) {
      arguments <- draw_arguments(entry$valid)
      tried <- tried + 1L
      outcome <- tryCatch(
        withCallingHandlers({
          do.call(entry$f, arguments)
          NA_character_
        }, warning = function(w) invokeRestart("muffleWarning")),
        error = conditionMessage)
      if (!is.na(outcome) && !is_known(outcome)) {
        unknown[[length(unknown) + 1L]] <- list(routine = name, message = outcome,
                                                arguments = arguments)
      }
    }
  }
  message(sprintf("randomized input: %d argument sets over %d functions, %d ended outside a result or a known message",
                  tried, length(callable), length(unknown)))
  expect_identical(vapply(unknown, function(u) paste(u$routine, u$message, sep = ": "), ""),
                   character(0))
})

test_that("every native routine returns the same under gctorture", {
  rule <- gauss_hermite(6)
  calls <- list(
    function() native$gh_log_weights(rule$node, 6L),
    function() native$mean_log_relative(c(-1, 0.5), 0.8,
                     rule$node, exp(rule$log_weight)),
    function() native$count_log_hy_adaptive(c(0, 3, 7), c(5, 10, 7),
                     c(-1, 0.2, 2), 1.3, rule$node, rule$log_weight, 50L, 1e-8, 1e-10),
    function() native$count_moments_adaptive(c(0, 3, 7),
                     c(5, 10, 7), c(-1, 0.2, 2), 1.3, rule$node, rule$log_weight, TRUE, 50L,
                     1e-8, 1e-10),
    function() native$count_moments_adaptive(1L, 4L, 0, 1,
                     rule$node, rule$log_weight, FALSE, 50L, 1e-8, 1e-10))
  for (call in calls) {
    plain <- call()
    gctorture(TRUE)
    tortured <- call()
    gctorture(FALSE)
    expect_identical(tortured, plain)
  }
  # An error raised while R collects at every allocation leaves R working.
  gctorture(TRUE)
  message <- error_message(native$gh_log_weights(c(0, NaN, 1), 3L))
  gctorture(FALSE)
  expect_identical(message, "Quadrature nodes must be finite.")
})
