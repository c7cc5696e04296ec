# random_structures.R: the models' random structures, one row of a table each, chosen once.
#
# A structure names what the rest of the fit asks of it: its latent deviations
# (`deviation_kinds`), the log scales it estimates after the coefficients (`scales`), the
# units its passes integrate (rows or groups, and the word for them), its native passes
# (`evaluate` for the log-likelihood with its derivatives, `log_marginals` for each unit's
# log marginal alone, and for groups the `group_pass`), the `start` of its scales from the
# moments of the binomial GLM's residuals (see start_values.R), and, for each scale, the
# structure it becomes when that scale is at its boundary 0. Code further down asks the
# structure; it does not test which one it is.

random_structures <- list(
  none = list(
    name = "none", deviation_kinds = list(row = FALSE, group = FALSE),
    scales = character(0), units = "row",
    evaluate = function(block, theta) binomial_block_evaluate(block, theta),
    log_marginals = NULL, start = NULL, without = character(0)),
  row = list(
    name = "row", deviation_kinds = list(row = TRUE, group = FALSE),
    scales = "log(sigma)", units = "row",
    evaluate = function(block, theta) row_block_evaluate(block, theta),
    log_marginals = function(block, theta) row_block_log_marginals(block, theta),
    start = function(model, glm_fit, rows, start) row_start(model, glm_fit, rows, start),
    without = c("log(sigma)" = "none")),
  group = list(
    name = "group", deviation_kinds = list(row = FALSE, group = TRUE),
    scales = "log(tau)", units = "group",
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      velor_group_binomial_cpp(groups, scales[["tau"]], rule, with_derivatives, threads)
    },
    start = function(model, glm_fit, rows, start) {
      moments <- group_moments(model, glm_fit)
      spread <- moments$between + moments$within
      list(variances = c(tau = if (spread > 0) moments$group_excess / spread else 0.25))
    },
    without = c("log(tau)" = "none")),
  group_row = list(
    name = "group_row", deviation_kinds = list(row = TRUE, group = TRUE),
    scales = c("log(sigma)", "log(tau)"), units = "group",
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      velor_group_logitnorm_cpp(groups, scales[["tau"]], scales[["sigma"]], rule, rule,
                                with_derivatives, threads)
    },
    start = function(model, glm_fit, rows, start) {
      moments <- group_moments(model, glm_fit)
      tau2 <- if (moments$between > 0) {
        (moments$group_excess - moments$row_excess) / moments$between
      } else 0.25
      sigma2 <- if (moments$within > 0) moments$row_excess / moments$within - tau2 else 0.25
      list(variances = c(sigma = sigma2, tau = tau2))
    },
    without = c("log(sigma)" = "group", "log(tau)" = "row")))

# The structure of a model with or without a group term and a per-row deviation.
structure_of <- function(group, row) {
  random_structures[[if (group) (if (row) "group_row" else "group") else
    (if (row) "row" else "none")]]
}

# The structure that `deviation_kinds` describes (as a fit keeps them).
structure_with <- function(deviation_kinds) {
  structure_of(deviation_kinds$group, deviation_kinds$row)
}

# The structure without the scales `scales` (each at its boundary 0).
structure_without <- function(structure, scales) {
  for (scale in scales) structure <- random_structures[[structure$without[[scale]]]]
  structure
}

# The names of the scales after the coefficients: "sigma", "tau".
scale_names_of <- function(scales) sub("log\\((.*)\\)", "\\1", scales)

# What the warning of a deviation estimated at 0 says.
boundary_messages <- c(
  "log(sigma)" = "sigma is estimated at its boundary 0: the data show no overdispersion.",
  "log(tau)" = "tau is estimated at its boundary 0: the groups vary no more than their rows.")
