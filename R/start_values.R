# start_values.R: where the optimiser starts, from the binomial GLM and the moments of its
# residuals.
#
# Start from the binomial GLM, on an evenly spread subset of at most 1e5 rows: the GLM on
# all of them would hold dozens of vectors as long as the data at once. With residuals
# r = y - N mu, binomial variances v = N mu (1 - mu) and m = mu (1 - mu), the model gives to
# first order in the variances
#   E[r^2 - v] = (sigma^2 + tau^2) N (N - 1) m^2 per row, and
#   E[R^2 - V] - sum(E[r^2 - v]) = tau^2 ((sum N m)^2 - sum (N m)^2) per group,
# R and V being a group's sums of r and v; summed over rows and groups these moments start
# sigma and tau (each structure's `start` says how). For the per-row model alone, half their
# excess is the score in sigma^2 at 0: when it is not positive the fit is at the boundary
# sigma = 0 (with more rows than the subset, the GLM on all rows decides). The coefficients,
# marginal rather than conditional on the deviations, are scaled up by the logit-normal
# attenuation factor sqrt(1 + (16 sqrt(3) / (15 pi))^2 (sigma^2 + tau^2)). The GLM's
# separated rows come along.

# The start of a fit of `model` under `structure`: `theta` (coefficients, then log scales),
# `at_boundary` (the parameter whose scale the score test put at 0, as the per-row model's
# sigma), `separated` (the rows whose
# counts the GLM separates) and `interior`, the start of a second try with every scale 1.
# `start` is the user's: the coefficients, optionally followed by the scales.
start_values <- function(model, structure, start = NULL) {
  n_coef <- length(model$estimable)
  scale_names <- scale_names_of(structure$parameters)
  n_scales <- length(scale_names)
  positive <- structure$log_scale
  if (!is.null(start)) check_start(start, n_coef, scale_names, positive)
  # A model on shards holds only the subset of its rows that the start takes.
  n_rows <- if (is.null(model$shards)) length(model$y) else model$n_rows
  all_rows <- length(start_rows(n_rows)) == n_rows
  rows <- if (!is.null(model$shards)) seq_along(model$y) else start_rows(n_rows)
  # A fit with deviations needs only the GLM's coefficients, fitted values and separated
  # rows: the lean iterations serve it (the GLM itself, without deviations, is glm.fit()'s).
  lean <- n_scales > 0L
  # On shards the GLM comes from the sums of its iterations over them where it can (see
  # shard_start_glm()), else from the start's rows that the session then holds.
  glm_fit <- model$start_glm %||%
    binomial_glm(model$used, model$y, model$N, model$offset, rows, model$prior, lean = lean)
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  # The coefficients scaled for latent deviations of total variance v.
  attenuated <- function(v) beta * sqrt(1 + (16 * sqrt(3) / (15 * pi))^2 * v)
  # theta in the optimiser's parameters (see parameter_units()); the second try's start has
  # every scale 1 there, in units of the logit scale.
  start_point <- function(theta, at_boundary = character(0)) {
    interior <- if (n_scales) unname(c(attenuated(n_scales), numeric(n_scales)))
    if (!is.null(theta)) theta <- internal_theta(theta, structure)
    list(theta = theta, at_boundary = at_boundary, separated = glm_fit$separated,
         interior = interior, glm_fit = if (all_rows && !lean) glm_fit)
  }
  if (n_scales == 0L) return(start_point(NULL))
  if (length(start) == n_coef + n_scales) {
    given <- after_coefficients(start, n_coef)
    given[positive] <- log(given[positive])
    return(start_point(c(start[seq_len(n_coef)][model$estimable], given)))
  }
  moments <- structure$start(model, glm_fit, if (!all_rows) rows, start)
  if (length(moments$at_boundary)) return(start_point(NULL, at_boundary = moments$at_boundary))
  if (!is.null(moments$parameters)) {
    coefficients <- if (is.null(start)) attenuated(moments$total) else start[model$estimable]
    return(start_point(unname(c(coefficients, moments$parameters))))
  }
  variances <- moments$variances
  # A moment estimate that is not positive says only that the moments are dominated by
  # other rows or groups (one large group beside small ones sends the one of tau below 0):
  # such a scale starts halfway to 1, where the likelihood is not flat in its log.
  scales <- pmin(pmax(sqrt(pmax(variances, 0)), if (structure$unit == "group") 1e-2 else 1e-4),
                 5)
  scales[!(variances > 0)] <- 0.5
  coefficients <- if (is.null(start)) attenuated(sum(scales^2)) else start[model$estimable]
  start_point(unname(c(coefficients, log(scales))))
}

check_start <- function(start, n_coef, scale_names, positive = rep(TRUE, length(scale_names))) {
  n_scales <- length(scale_names)
  scales <- after_coefficients(start, n_coef)
  if (!is.numeric(start) || !(length(start) %in% c(n_coef, n_coef + n_scales)) ||
      !all(is.finite(start)) || (length(scales) && any(scales[positive] <= 0))) {
    scales_wanted <- if (all(positive)) {
      if (n_scales == 1L) paste("a positive", scale_names) else
        paste("positive", paste(scale_names, collapse = " and "))
    } else {
      # A Cholesky factor's entries below its diagonal take any sign.
      paste0(paste(scale_names, collapse = ", "), " (", paste(scale_names[positive],
             collapse = " and "), " positive)")
    }
    stop("`start` must hold ", n_coef, " finite coefficients",
         if (n_scales) paste0(", optionally followed by ", scales_wanted), ".",
         call. = FALSE)
  }
}

# The start of sigma alone, on the GLM's rows `rows` (NULL for all): its moment estimate, or
# the boundary where the score test says so and the user gave no start. On shards the
# moments come summed from them with the GLM.
row_start <- function(model, glm_fit, rows, start) {
  moments <- glm_fit$row_moments %||% row_moments(model, glm_fit$fitted.values, rows)
  excess <- moments[["excess"]]
  if (!(excess > 0) && is.null(start)) {
    if (is.null(rows)) return(list(at_boundary = "log(sigma)"))
    everywhere <- if (!is.null(model$start_glm)) {
      # On shards, by the sums of the GLM on all their rows; where that fails, the start's
      # rows decide.
      shard_start_glm(model$shards, model, all = TRUE)$row_moments
    } else {
      row_moments(model, binomial_glm(model$used, model$y, model$N, model$offset,
                                      prior = model$prior)$fitted.values, NULL)
    }
    if (!isTRUE(everywhere[["excess"]] > 0)) return(list(at_boundary = "log(sigma)"))
  }
  information <- moments[["information"]]
  list(variances = c(sigma = if (excess > 0 && information > 0) excess / information else 0.25))
}

# The moments of the rows `rows` (NULL for all) at the GLM's fitted values `mu` that start
# sigma: the excess of their squared residuals over the binomial variance, and its
# expectation per unit of sigma^2 (see the top of this file), with the prior weights.
row_moments <- function(model, mu, rows) {
  weight <- if (is.null(model$prior)) 1 else subset_rows(model$prior, rows)
  y <- subset_rows(model$y, rows)
  N <- subset_rows(model$N, rows)
  c(excess = sum(weight * ((y - N * mu)^2 - N * mu * (1 - mu))),
    information = sum(weight * N * (N - 1) * mu^2 * (1 - mu)^2))
}

# The moments of the GLM's residuals over the rows and the groups of level `depth` (1 for
# the outer groups), summed over the shards on shards.
group_moments <- function(model, glm_fit, depth = 1L) {
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  if (!is.null(model$shards)) return(shard_group_moments(model$shards, beta, depth))
  index <- model$groups$levels[[depth]]$index
  mu <- stats::plogis(linear_predictor(model$used, beta, model$offset))
  m <- mu * (1 - mu)
  index <- as.integer(index)
  residual <- model$y - model$N * mu
  row_excess <- residual^2 - model$N * m
  list(row_excess = sum(row_excess),
       group_excess = sum(rowsum(residual, index)^2 - rowsum(model$N * m, index)),
       between = sum(rowsum(model$N * m, index)^2) - sum((model$N * m)^2),
       within = sum(model$N * (model$N - 1) * m^2))
}

# The starts of sigma and tau from the moments of the rows and of the groups of level
# `depth`.
group_row_start <- function(model, glm_fit, depth = 1L) {
  moments <- group_moments(model, glm_fit, depth)
  tau2 <- if (moments$between > 0) {
    (moments$group_excess - moments$row_excess) / moments$between
  } else 0.25
  sigma2 <- if (moments$within > 0) moments$row_excess / moments$within - tau2 else 0.25
  list(variances = c(sigma = sigma2, tau = tau2))
}

# A start of a variance from its moment estimate: halfway to 1 where that is not positive
# (see start_values()), and within [1e-4, 25].
started_variance <- function(variance) {
  if (!(variance > 0)) return(0.25)
  min(max(variance, 1e-4), 25)
}

# The start of a vector of effects: the intercept's variance from the groups' moments, each
# slope's such that its spread over the rows' covariates matches half of it, uncorrelated;
# with the per-row deviation, sigma from the rows' moments.
vector_start <- function(model, glm_fit, row) {
  moments <- group_row_start(model, glm_fit)$variances
  tau2 <- started_variance(moments[["tau"]])
  # On shards the spread comes summed from them.
  spread <- model$groups$z_spread
  if (is.null(spread)) spread <- apply(model$groups$z, 2L, stats::sd)
  scale <- ifelse(spread > 0, sqrt(tau2 / 2) / spread, sqrt(tau2))
  q <- length(spread)
  L <- diag(scale, q)
  entries <- L[lower.tri(L, diag = TRUE)]
  at_diagonal <- which(lower.tri(L, diag = TRUE), arr.ind = TRUE)
  entries[at_diagonal[, 1L] == at_diagonal[, 2L]] <- log(scale)
  sigma2 <- started_variance(moments[["sigma"]])
  list(parameters = c(if (row) 0.5 * log(sigma2), entries),
       total = tau2 + if (row) sigma2 else 0)
}

# The start of nested intercepts: each level's variance from the moments of its groups.
# Two levels split the inner level's excess over the outer's between them. With more,
# each grouping's moments measure the variance its rows share, the sum of the scales of
# its level and those above, so each level starts at its excess over the level above (at
# least a quarter of its own).
nested_start <- function(model, glm_fit, row) {
  depth <- length(model$groups$levels)
  moments <- lapply(seq_len(depth), function(d) group_row_start(model, glm_fit, d)$variances)
  if (depth > 2L) {
    shared <- vapply(moments, `[[`, numeric(1L), "tau")
    excess <- shared - c(0, pmax(shared[-depth], 0))
    variances <- vapply(seq_along(shared), function(i) {
      started_variance(max(excess[i], shared[i] / 4))
    }, numeric(1L))
    sigma2 <- started_variance(moments[[depth]][["sigma"]])
    return(list(parameters = 0.5 * log(c(if (row) sigma2, variances)),
                total = sum(variances) + if (row) sigma2 else 0))
  }
  tau2 <- started_variance(moments[[1L]][["tau"]] / 2)
  tau2_inner <- started_variance(moments[[2L]][["tau"]] / 2)
  sigma2 <- started_variance(moments[[2L]][["sigma"]])
  list(parameters = 0.5 * log(c(if (row) sigma2, tau2, tau2_inner)),
       total = tau2 + tau2_inner + if (row) sigma2 else 0)
}

# The rows of n that the start's GLM takes, in one session or over shards: all of them up
# to 1e5, else 1e5 evenly spread.
start_rows <- function(n_rows) {
  if (n_rows <= 1e5) seq_len(n_rows) else unique(round(seq(1, n_rows, length.out = 1e5)))
}
