# random_structures.R: the models' random structures, each one object built once by
# new_structure(), that answers everything the fit and its methods ask of it.
#
# A structure is the latent deviations of a model: none, one per row, one per group (beside
# the per-row one or not), a vector of effects per group, or nested levels of groups. It
# holds its parameters after the coefficients (log scales, and for a vector of effects the
# entries of the Cholesky factor of their covariance) and which are log scales, the unit its
# passes integrate (a row, or an independent group; a structure whose groups are not
# independent would integrate all rows jointly), its native passes, the start of its scales,
# the structure it becomes with a scale at its boundary 0, and the answers of the methods:
# the scales it reports (sd, correlations, VarCorr's rows), whether it is singular, the
# boundary's warning, the mixture of a test of a scale at 0, each unit's posterior, the
# groups' conditional means and draws, and the words that describe it. The code outside
# the structures asks; it does not test which one it holds. The structures themselves are
# in random_structures_groups.R (none, per row, one group intercept), random_structures_vector.R
# and random_structures_nested.R.

#' The constructor of random structures
#'
#' Every random structure of a model is made by this one constructor, whose defaults are
#' those of the model without latent deviations; a structure gives what differs. It is
#' internal: the fit keeps its structure, and every method asks it.
#'
#' @param name The structure's name.
#' @param recipe What rebuilds it (see [structure_of()]): a list of `row`, `group`, `kind`,
#'   `effects`, `diagonal`, `levels` and `effect_units`.
#' @param parameters The names of its parameters after the coefficients.
#' @param log_scale Which parameters are log scales (by default those written `log(...)`).
#' @param unit What its passes integrate: `"row"`, `"group"` (independent groups) or
#'   `"joint"` (all rows together).
#' @param logit_units Each parameter's unit on the logit scale (see parameter_units()).
#' @param evaluate,log_marginals,doubling_change,group_pass,pass_scales,selected The passes:
#'   see fit_blocks.R and group_blocks.R.
#' @param hessian_exact,coarse,coarse_quarter Whether its passes' Hessians are exact however
#'   small a scale, whether they cost enough to start on coarse rules, and whether their
#'   cost grows as the square of the order or faster, so that the coarse start begins on a
#'   quarter of the points.
#' @param start The start of its parameters (see start_values.R).
#' @param without The structure with a parameter at its boundary 0 (a function of its name,
#'   NULL where there is none), and `reducible` the parameters that have one.
#' @param scales The fit's scales at its parameters: a list with `sigma` and the structure's
#'   own (`tau`, `tau2`, ..., `lambda` and `covariance`).
#' @param spread The standard deviation of a row's deviations together, from `scales` and
#'   the rows' effects' covariates.
#' @param singular,boundary The warnings of a singular fit and of a scale at its boundary.
#' @param test_at_zero The df of the 50:50 chi-squared mixture of a test against a smaller
#'   fit's structure, or NULL.
#' @param reported The names, links and map of the scales it reports (see confint.R).
#' @param posterior,posterior_at_zero,terms,conditional,draws The groups' posteriors, their
#'   terms as lme4 reports them, conditional means and variances, and draws.
#' @param describe The words for its deviations, and `scale_group` broom's group of a scale.
#' @param effects The effects of a term of one grouping (`"(Intercept)"` for one intercept
#'   per group), which a test of one effect more reads; NULL for other structures.
#' @keywords internal
#' @noRd
new_structure <- function(
    name, recipe, parameters = character(0), log_scale = is_log_scale(parameters), unit = "row",
    logit_units = NULL,
    evaluate = function(block, theta) binomial_block_evaluate(block, theta),
    log_marginals = NULL, doubling_change = NULL, group_pass = NULL,
    pass_scales = function(parameters) {
      scales <- stats::setNames(exp(parameters), scale_names_of(names(parameters)))
      row <- names(scales) == "sigma"
      list(sigma = if (any(row)) scales[[which(row)]] else 0, tau = unname(scales[!row]))
    },
    selected = NULL, hessian_exact = FALSE, coarse = FALSE, coarse_quarter = FALSE, start = NULL,
    without = function(parameter) NULL, reducible = character(0),
    scales = function(parameters) list(sigma = 0),
    spread = function(scales, z) scales$sigma,
    singular = function(parameters, groups) character(0),
    boundary = function(parameter) NULL,
    test_at_zero = function(smaller) NULL,
    reported = plain_reported(parameters),
    posterior = NULL, posterior_at_zero = function(groups) NULL,
    terms = function(fit) list(), conditional = NULL, draws = function(fit, groups) 0,
    describe = function(groups) character(0), scale_group = function(term, groups) NA_character_,
    effects = NULL) {
  stopifnot(length(log_scale) == length(parameters), unit %in% c("row", "group", "joint"))
  list(name = name, recipe = recipe, parameters = parameters, log_scale = log_scale, unit = unit,
       logit_units = logit_units, evaluate = evaluate, log_marginals = log_marginals,
       doubling_change = doubling_change, group_pass = group_pass, pass_scales = pass_scales,
       selected = selected, hessian_exact = hessian_exact, coarse = coarse,
       coarse_quarter = coarse_quarter, start = start,
       without = without, reducible = reducible, scales = scales, spread = spread,
       singular = singular, boundary = boundary, test_at_zero = test_at_zero,
       reported = reported, posterior = posterior, posterior_at_zero = posterior_at_zero,
       terms = terms, conditional = conditional, draws = draws, describe = describe,
       scale_group = scale_group, effects = effects)
}

# The structure that `recipe` describes: with or without a group term (`group`) and a per-row
# deviation (`row`), the group term of `kind` ("group", "vector" with `effects` effects,
# `diagonal` for uncorrelated ones, `effect_units` their units on the logit scale and
# `effect_names` their names, "nested" with `levels` levels, or "joint" with its `terms`,
# integrated jointly).
structure_of <- function(recipe) {
  if (!isTRUE(recipe$group)) return(if (isTRUE(recipe$row)) row_structure() else no_structure())
  switch(if (is.null(recipe$kind)) "group" else recipe$kind,
    vector = vector_structure(recipe),
    nested = nested_structure(recipe),
    joint = joint_structure(recipe),
    group_structure(isTRUE(recipe$row)))
}

# A structure as it travels between the session and its workers: its recipe, from which
# structure_of() makes it again on arrival. Its functions would carry their environments,
# over 100 kB, in every message that holds it.
structure_to_send <- function(structure) {
  structure(list(recipe = structure$recipe), class = "velor_structure_recipe")
}
structure_received <- function(structure) {
  if (inherits(structure, "velor_structure_recipe")) structure_of(structure$recipe) else structure
}

# The recipe of a structure, as structure_of() takes it, from its pieces.
structure_recipe <- function(group, row, kind = "group", effects = NULL, diagonal = FALSE,
                           levels = NULL, effect_units = NULL, effect_names = NULL,
                           terms = NULL) {
  list(row = row, group = group, kind = if (group) kind, effects = effects,
       diagonal = isTRUE(diagonal) && isTRUE(effects > 1L), levels = levels,
       effect_units = effect_units, effect_names = effect_names, terms = terms)
}

# The structure with the parameters `parameters` each at its boundary 0.
structure_without <- function(structure, parameters) {
  for (parameter in parameters) structure <- structure$without(parameter)
  structure
}

# The scales that a model without a deviation reports for it: 0.
no_scales <- list(sigma = 0, tau = 0)

# The parameters' own names as the fit reports them ("sigma", "tau"), each on the log scale
# its Wald interval is formed on, with the map back.
plain_reported <- function(parameters) {
  list(names = function() scale_names_of(parameters), links = function(values) values,
       correlation = rep(FALSE, length(parameters)), plain = TRUE)
}

# Which of the parameters after the coefficients are log scales.
is_log_scale <- function(scales) startsWith(scales, "log(")

# The names of the scales after the coefficients: "sigma", "tau".
scale_names_of <- function(scales) sub("log\\((.*)\\)", "\\1", scales)

# The log scales of `structure` in theta, by name.
log_scales_of <- function(theta, structure) {
  parameters <- structure$parameters
  values <- stats::setNames(utils::tail(theta, length(parameters)), parameters)
  values[structure$log_scale]
}

# ---- the optimiser's parameters ------------------------------------------------------------

# The optimiser's parameters are the structure's in units of the logit scale: a deviation's
# effect on a row's logit is its covariate times its scale, so the scale of an effect whose
# covariate is measured in hundredths is a hundred times that of the same effect measured
# in units, and the thresholds of the fit (a scale near 0, its floor and its limit) must
# follow. Each parameter's `logit_units` (1 but for the entries of a vector of effects'
# factor L) is a power of 2 near the largest size of its effect's covariate, by which the
# parameter is multiplied (an entry of L) or its log shifted (a log scale); powers of 2
# leave every product with the covariates, and so every pass, bit for bit as it was.
parameter_units <- function(structure) {
  units <- structure$logit_units
  if (is.null(units)) rep(1, length(structure$parameters)) else unname(units)
}

# The power of 2 nearest the largest absolute value of each column of the effects'
# covariates (`largest`; 1 for a column of zeros); NULL where every one is 1.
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
  logs <- structure$log_scale
  theta[at] <- ifelse(logs, theta[at] + direction * log(units), theta[at] * units^direction)
  theta
}

# The derivative of each reported parameter in its optimiser's parameter (1 for the
# coefficients and the log scales), by which gradients and Hessians move between the two.
reported_slopes <- function(structure, n_coef) {
  units <- parameter_units(structure)
  c(rep(1, n_coef), ifelse(structure$log_scale, 1, 1 / units))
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
  logs <- structure$log_scale
  n_coef <- length(theta) - length(logs)
  floor <- ifelse(logs, log(boundary_scale), -Inf)
  if (structure$unit == "group" && isTRUE(structure$recipe$row)) {
    floor[structure$parameters == "log(sigma)"] <- log(max(boundary_scale, scale_limits$row_floor))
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
# (their likelihood rises towards 1/2 as s grows, the others' falls as 1 / s). So beyond
# twice the log of the most trials of a unit (and ten for the logit's own range) times the
# log of the number of units the log-likelihood has no maximum the counts can show.
spread_limit_of <- function(max_trials, n_units) {
  2 * (log1p(max_trials) + 10) * max(1, log(n_units))
}
