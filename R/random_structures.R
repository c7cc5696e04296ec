# random_structures.R: the models' random structures, one row of a table each, chosen once.
#
# A structure names what the rest of the fit asks of it: its latent deviations
# (`deviation_kinds`), the parameters it estimates after the coefficients (`scales`: log
# scales, and for a vector of effects the entries of the Cholesky factor of their
# covariance), the units its passes integrate (rows or groups, and the word for them), its
# native passes (`evaluate` for the log-likelihood with its derivatives, `log_marginals`
# for each unit's log marginal alone, `doubling_change` where it forms the change of the
# log-likelihood with every order doubled itself, and for groups the `group_pass`, which takes the
# parameters as `pass_scales` makes them, and `coarse`, whether its passes cost enough more
# than in proportion to their rules' points for a start on rules of half the order to pay:
# rules within rules, or a product rule), the `start` of its scales from the moments of the
# binomial GLM's residuals (see start_values.R), and, for each log scale that has one, the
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
    doubling_change = function(block, theta) row_doubling_change(block, theta),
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
    without = c("log(tau)" = "none"), coarse = FALSE),
  group_row = list(
    name = "group_row", deviation_kinds = list(row = TRUE, group = TRUE),
    scales = c("log(sigma)", "log(tau)"), units = "group",
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      velor_group_logitnorm_cpp(groups, scales[["tau"]], scales[["sigma"]], rule, rule,
                                with_derivatives, threads)
    },
    start = function(model, glm_fit, rows, start) group_row_start(model, glm_fit),
    without = c("log(sigma)" = "group", "log(tau)" = "row"), coarse = TRUE))

# A vector of q effects per group, u = L v with v ~ N(0, I): its parameters are the entries
# of L column by column, the diagonal ones as their logs (after log sigma, with the per-row
# deviation). Without the per-row deviation its passes' Hessians are exact however small an
# entry.
vector_structure <- function(row, q, diagonal = FALSE, effect_units = NULL) {
  # Uncorrelated effects (e || g): L diagonal, its entries below the diagonal held at 0. The
  # passes take the whole of L and give the derivatives in all its entries; `selected` picks
  # the structure's own among them.
  entries <- lambda_names(q)
  if (diagonal) entries <- entries[startsWith(entries, "log(")]
  all_parameters <- c(if (row) "log(sigma)", lambda_names(q))
  list(
    name = if (row) "vector_row" else "vector",
    deviation_kinds = list(row = row, group = TRUE, kind = "vector", effects = q,
                           diagonal = diagonal, effect_units = effect_units),
    scales = c(if (row) "log(sigma)", entries), units = "group",
    selected = if (diagonal) match(c(if (row) "log(sigma)", entries), all_parameters),
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    pass_scales = function(parameters) {
      list(lambda = lambda_of(parameters, q),
           sigma = if (row) exp(parameters[["log(sigma)"]]) else 0)
    },
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      velor_group_vector_cpp(groups, scales$lambda, scales$sigma, rule, rule, with_derivatives,
                             threads)
    },
    hessian_exact = !row, coarse = row || q > 1L,
    start = function(model, glm_fit, rows, start) {
      start <- vector_start(model, glm_fit, row)
      if (diagonal) start$parameters <- start$parameters[match(c(if (row) "log(sigma)", entries),
                                                               all_parameters)]
      start
    },
    without = if (row) c("log(sigma)" = "vector"),
    # Each entry of L in row k is in units of 1 / effect_units[k] on the logit scale.
    logit_units = if (!is.null(effect_units)) {
      entry_rows <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)[, 1L]
      units <- stats::setNames(effect_units[entry_rows], lambda_names(q))
      c(if (row) c("log(sigma)" = 1), units[entries])
    })
}

# Nested intercepts, u_a ~ N(0, tau^2) per outer group and u_b ~ N(0, tau2^2) per inner one
# (and with three `levels` u_c ~ N(0, tau3^2) per innermost group).
nested_structure <- function(row, levels = 2L) {
  three <- identical(as.integer(levels), 3L)
  list(
    name = paste0(if (three) "nested3" else "nested", if (row) "_row"),
    deviation_kinds = list(row = row, group = TRUE, kind = "nested",
                           levels = if (three) 3L else 2L),
    scales = c(if (row) "log(sigma)", "log(tau)", "log(tau2)", if (three) "log(tau3)"),
    units = "group",
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      sigma <- if (row) scales[["sigma"]] else 0
      if (three) {
        return(velor_group_nested3_cpp(
          groups, c(scales[["tau"]], scales[["tau2"]], scales[["tau3"]]), sigma,
          list(group = rule, middle = rule, inner = rule, row = rule), with_derivatives,
          threads))
      }
      velor_group_nested_cpp(groups, c(scales[["tau"]], scales[["tau2"]]), sigma,
                             list(group = rule, inner = rule, row = rule), with_derivatives,
                             threads)
    },
    start = function(model, glm_fit, rows, start) nested_start(model, glm_fit, row),
    # Without the per-row deviation the passes' Hessians are those of the binomial group
    # integrals, exact however small a level's scale (as the vector's).
    hessian_exact = !row, coarse = TRUE,
    without = if (row) c("log(sigma)" = "nested"))
}

# The names of the entries of L (q x q, lower), column by column.
lambda_names <- function(q) {
  at <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  ifelse(at[, 1L] == at[, 2L], sprintf("log(lambda[%d,%d])", at[, 1L], at[, 2L]),
         sprintf("lambda[%d,%d]", at[, 1L], at[, 2L]))
}

# L from its parameters (the diagonal as logs): by name where they are named (entries below
# the diagonal that are not there, as for uncorrelated effects, are 0), else in order.
lambda_of <- function(parameters, q) {
  if (!is.null(names(parameters))) {
    named <- parameters[lambda_names(q)]
    named[is.na(named)] <- 0
    parameters <- named
  }
  L <- matrix(0, q, q)
  L[lower.tri(L, diag = TRUE)] <- parameters
  diag(L) <- exp(diag(L))
  L
}

# The structure of a model with or without a group term and a per-row deviation; the group
# term of `kind` ("group", "vector" with `effects` effects, or "nested").
structure_of <- function(group, row, kind = "group", effects = NULL, diagonal = FALSE,
                         levels = 2L, effect_units = NULL) {
  if (group && identical(kind, "vector")) {
    return(vector_structure(row, effects, isTRUE(diagonal) && effects > 1L, effect_units))
  }
  if (group && identical(kind, "nested")) {
    return(nested_structure(row, if (is.null(levels)) 2L else levels))
  }
  random_structures[[if (group) (if (row) "group_row" else "group") else
    (if (row) "row" else "none")]]
}

# The structure that `deviation_kinds` describes (as a fit keeps them).
structure_with <- function(deviation_kinds) {
  structure_of(deviation_kinds$group, deviation_kinds$row, deviation_kinds$kind,
               deviation_kinds$effects, deviation_kinds$diagonal, deviation_kinds$levels,
               deviation_kinds$effect_units)
}

# The structure without the scales `scales` (each at its boundary 0).
structure_without <- function(structure, scales) {
  for (scale in scales) {
    without <- structure$without[[scale]]
    kinds <- structure$deviation_kinds
    structure <- if (without %in% c("vector", "nested")) {
      structure_of(TRUE, FALSE, kinds$kind, kinds$effects, kinds$diagonal, kinds$levels,
                   kinds$effect_units)
    } else random_structures[[without]]
  }
  structure
}

# The optimiser's parameters are the structure's in units of the logit scale: a deviation's
# effect on a row's logit is its covariate times its scale, so the scale of an effect whose
# covariate is measured in hundredths is a hundred times that of the same effect measured
# in units, and the thresholds of the fit (a scale near 0, its floor and its limit) must
# follow. Each parameter's `logit_units` (1 but for the entries of a vector of effects' factor L)
# is a power of 2 near the largest size of its effect's covariate, by which the parameter
# is multiplied (an entry of L) or its log shifted (a log scale); powers of 2 leave every
# product with the covariates, and so every pass, bit for bit as it was.
parameter_units <- function(structure) {
  units <- structure$logit_units
  if (is.null(units)) rep(1, length(structure$scales)) else unname(units)
}

# The power of 2 nearest the largest absolute value of each column of the effects'
# covariates `z` (1 for a column of zeros); NULL where every one is 1.
effect_units_of <- function(largest) {
  units <- ifelse(largest > 0 & is.finite(largest), 2^round(log2(largest)), 1)
  if (all(units == 1)) NULL else units
}

# theta (coefficients, then the structure's parameters) between the structure's own
# parameters (`reported`) and the optimiser's (in the units of the logit scale).
internal_theta <- function(theta, structure) map_scales(theta, structure, +1)
reported_theta <- function(theta, structure) map_scales(theta, structure, -1)

map_scales <- function(theta, structure, direction) {
  units <- parameter_units(structure)
  if (all(units == 1)) return(theta)
  at <- length(theta) - length(units) + seq_along(units)
  logs <- is_log_scale(structure$scales)
  theta[at] <- ifelse(logs, theta[at] + direction * log(units), theta[at] * units^direction)
  theta
}

# The derivative of each reported parameter in its optimiser's parameter (1 for the
# coefficients and the log scales), by which gradients and Hessians move between the two.
reported_slopes <- function(structure, n_coef) {
  units <- parameter_units(structure)
  c(rep(1, n_coef), ifelse(is_log_scale(structure$scales), 1, 1 / units))
}

# The optimiser's bounds on theta: none on the coefficients and the entries of L below its
# diagonal; each log scale between a floor, below which the likelihood no longer sees it,
# and the log of the largest spread that the counts can identify (`scale_limits`, see
# scale_limits_of()). The floor is boundary_scale, and for a per-row deviation whose rows
# are integrated inside their groups' rules the limits' `row_floor`: there the rows'
# curvatures, (sigma^2 - Var(b | y)) / sigma^4, are differences of terms of order
# 1 / sigma^2 that keep a share of about 1e-16 / (sigma^2 N p q) of their digits, too few
# for a group's mode search once sigma^2 N falls below about 1e-6.
scale_bounds <- function(theta, structure, scale_limits) {
  logs <- is_log_scale(structure$scales)
  n_coef <- length(theta) - length(logs)
  floor <- ifelse(logs, log(boundary_scale), -Inf)
  if (structure$units == "group" && isTRUE(structure$deviation_kinds$row)) {
    floor[structure$scales == "log(sigma)"] <- log(max(boundary_scale, scale_limits$row_floor))
  }
  list(lower = c(rep(-Inf, n_coef), floor),
       upper = c(rep(Inf, n_coef), ifelse(logs, log(scale_limits$spread), Inf)))
}

# The limits of the scales for a model whose units (see unit_trials()) are `units` and whose
# rows have at most `max_row_trials` trials: the widest spread the counts identify and the
# per-row deviation's floor inside groups, 1e-3 / sqrt(N) (sigma^2 N = 1e-6).
scale_limits_of <- function(units, max_row_trials) {
  list(spread = spread_limit_of(units$max_trials, units$count),
       row_floor = 1e-3 / sqrt(max(1, max_row_trials)))
}

# The largest spread of a latent deviation that counts can identify. A deviation of spread
# s leaves a unit of n trials (a row, or the innermost group) anything but all failures or
# all successes only where its logit falls within about log(n) of the predictor, a share
# of about 2 log(n) / s of the units; a maximum of the likelihood beyond s needs the units
# that are all failures or successes to outweigh the others by a factor of about s / log(n)
# (their likelihood rises towards 1/2 as s grows, the others' falls as 1 / s). So with
# `unit_trials` the trials of each unit, beyond twice the log of the most trials (and ten
# for the logit's own range) times the log of the number of units the log-likelihood has no
# maximum the counts can show.
spread_limit_of <- function(max_trials, n_units) {
  2 * (log1p(max_trials) + 10) * max(1, log(n_units))
}

# The parameters of `structure` that are log scales with a boundary structure, at which
# a fit that ends near 0 is compared with the model without them.
reducible_scales <- function(structure) names(structure$without)

# Which of the parameters after the coefficients are log scales.
is_log_scale <- function(scales) startsWith(scales, "log(")

# The names of the scales after the coefficients: "sigma", "tau".
scale_names_of <- function(scales) sub("log\\((.*)\\)", "\\1", scales)

# What the warning of a deviation estimated at 0 says.
boundary_messages <- c(
  "log(sigma)" = "sigma is estimated at its boundary 0: the data show no overdispersion.",
  "log(tau)" = "tau is estimated at its boundary 0: the groups vary no more than their rows.")
