# random_structures_groups.R: the structures of no latent deviation (the binomial GLM), of
# one deviation per row, and of one intercept per group beside the per-row deviation or not.

no_structure <- function() {
  new_structure("none", structure_recipe(FALSE, FALSE), scales = function(parameters) no_scales,
                spread = function(scales, z) scalar_spread(scales))
}

row_structure <- function() {
  new_structure(
    "row", structure_recipe(FALSE, TRUE), parameters = "log(sigma)",
    evaluate = function(block, theta) row_block_evaluate(block, theta),
    log_marginals = function(block, theta) row_block_log_marginals(block, theta),
    doubling_change = function(block, theta) row_doubling_change(block, theta),
    start = function(model, glm_fit, rows, start) row_start(model, glm_fit, rows, start),
    without = function(parameter) if (parameter == "log(sigma)") no_structure(),
    reducible = "log(sigma)",
    scales = function(parameters) list(sigma = exp(parameters[["log(sigma)"]]), tau = 0),
    spread = function(scales, z) scalar_spread(scales), boundary = scale_at_boundary,
    test_at_zero = scalar_test_at_zero(1L, TRUE),
    describe = function(groups) "one per row (sigma)",
    scale_group = function(term, groups) "Residual")
}

# One intercept u ~ N(0, tau^2) per group, beside the per-row deviation where `row`.
group_structure <- function(row) {
  parameters <- c(if (row) "log(sigma)", "log(tau)")
  new_structure(
    if (row) "group_row" else "group", structure_recipe(TRUE, row, "group"),
    parameters = parameters, unit = "group",
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      group_pass(if (row) "logitnorm" else "binomial", groups, scales, rule, 1L,
                 with_derivatives, threads)
    },
    coarse = row,
    start = if (row) {
      function(model, glm_fit, rows, start) group_row_start(model, glm_fit)
    } else {
      function(model, glm_fit, rows, start) {
        moments <- group_moments(model, glm_fit)
        spread <- moments$between + moments$within
        list(variances = c(tau = if (spread > 0) moments$group_excess / spread else 0.25))
      }
    },
    without = function(parameter) {
      if (parameter == "log(tau)") return(if (row) row_structure() else no_structure())
      if (row && parameter == "log(sigma)") group_structure(FALSE)
    },
    reducible = parameters,
    scales = function(parameters) {
      list(sigma = if (row) exp(parameters[["log(sigma)"]]) else 0,
           tau = exp(parameters[["log(tau)"]]))
    },
    spread = function(scales, z) scalar_spread(scales), boundary = scale_at_boundary,
    test_at_zero = scalar_test_at_zero(length(parameters), row),
    posterior = function(block, out, at, units) {
      data.frame(level = block$group_levels[at], depth = 1L, mean = out$posterior[, 1L],
                 sd = posterior_spread(out$posterior[, 1L], out$posterior[, 2L]))
    },
    posterior_at_zero = function(groups) {
      data.frame(level = seq_along(groups$levels[[1L]]$labels), depth = 1L, mean = 0, sd = 0)
    },
    terms = function(fit) {
      list(scalar_term(fit$groups$levels[[1L]], fit$group_posterior, fit$tau))
    },
    conditional = scalar_conditional, draws = scalar_draws,
    describe = function(groups) {
      c(if (row) "one per row (sigma)",
        paste0("one per ", groups$levels[[1L]]$name, " (tau)"))
    },
    scale_group = function(term, groups) {
      if (term == "sigma") "Residual" else groups$levels[[1L]]$name
    },
    effects = "(Intercept)")
}

# The standard deviation of the sum of a row's deviations that are scalars: sigma, tau and
# each nested level's scale, their variances added in that order.
scalar_spread <- function(scales) {
  variance <- scales$sigma^2 + scales$tau^2
  for (deeper in scales$deeper) variance <- variance + deeper^2
  sqrt(variance)
}

# The warning of a deviation estimated at its boundary 0, by its parameter.
scale_at_boundary <- function(parameter) {
  switch(parameter,
    "log(sigma)" = "sigma is estimated at its boundary 0: the data show no overdispersion.",
    "log(tau)" = "tau is estimated at its boundary 0: the groups vary no more than their rows.")
}

# A test of a structure of scalar deviations (`count` parameters, the per-row one among
# them where `row`) against one with a scale fewer: the smaller model is this one with that
# scale at its boundary 0 (where the groupings nest, which anova() asks of the data), and
# the statistic follows the 50:50 mixture of chi-squared with 0 and 1 df.
scalar_test_at_zero <- function(count, row) {
  function(smaller) {
    scalar <- is.null(smaller$effects) || identical(smaller$effects, "(Intercept)")
    if (scalar && length(smaller$parameters) + 1L == count &&
        (row || !("log(sigma)" %in% smaller$parameters))) c(0L, 1L)
  }
}

# A posterior standard deviation from the first two raw moments.
posterior_spread <- function(m1, m2) sqrt(pmax(m2 - m1^2, 0))

# A term of one intercept per group of `level`, as lme4 reports it, from the posterior
# rows of that level and its scale.
# (On shards, where the posteriors stayed with the workers, `rows` is NULL and the term has
# its covariance alone.)
scalar_term <- function(level, rows, scale) {
  one <- "(Intercept)"
  covariance <- matrix(scale^2, 1, 1, dimnames = list(one, one))
  if (is.null(rows)) return(list(name = level$name, effects = one, covariance = covariance))
  list(name = level$name, levels = level$labels, effects = one, covariance = covariance,
       mean = matrix(rows$mean, ncol = 1L, dimnames = list(level$labels, one)),
       variance = array(rows$sd^2, c(1L, 1L, length(rows$mean))))
}

# Each row's conditional mean and variance of its group intercept, given its group's counts
# at the estimates (the posterior taken as normal), for rows of the groups `rows$levels[[1]]`
# (NA for a group the fit has not seen, which has its prior: mean 0 and tau^2).
scalar_conditional <- function(fit, rows, scales) {
  posterior <- fit$group_posterior
  groups <- rows$levels[[1L]]
  seen <- !is.na(groups)
  outer <- posterior[posterior$depth == 1L, , drop = FALSE]
  list(mean = ifelse(seen, outer$mean[groups], 0),
       variance = ifelse(seen, outer$sd[groups]^2, scales$tau^2))
}

# A draw of each fitted row's group intercept: new groups from N(0, tau^2), or the fit's own
# from their posteriors taken as normal.
scalar_draws <- function(fit, groups) {
  level <- fit$groups$levels[[1L]]
  index <- as.integer(level$index)
  n_groups <- length(level$labels)
  if (groups == "new") return(stats::rnorm(n_groups, 0, fit$tau)[index])
  term <- fit$structure$terms(fit)[[1L]]
  normal_rows(n_groups, term$mean[, 1L], term$variance[1L, 1L, ])[index]
}

normal_rows <- function(count, mean, variance) stats::rnorm(count, mean, sqrt(pmax(variance, 0)))
