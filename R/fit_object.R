# fit_object.R: the fit object, from the model, the settings and the optimum: the glm-like
# list that every method reads.

# The fit object from the optimum over the estimable columns; an aliased column's
# coefficient is NA, as are its rows and columns of the covariance. A deviation the model
# does not have has scale 0, as does one estimated at its boundary, which is warned of
# (`quiet` leaves out the warning of a covariance that is not available, where another
# warning has said why).
new_fit <- function(model, settings, optimum, structure, quiet = FALSE) {
  design <- model$design
  estimable <- model$estimable
  n_used <- sum(estimable)
  coef_names <- colnames(design)
  theta <- optimum$theta
  coefficients <- stats::setNames(rep(NA_real_, ncol(design)), coef_names)
  coefficients[estimable] <- theta[seq_len(n_used)]
  scale_names <- structure$scales
  log_scales <- stats::setNames(theta[n_used + seq_along(scale_names)], scale_names)
  at_boundary <- optimum$at_boundary
  for (scale in at_boundary) warning(boundary_messages[[scale]], call. = FALSE)
  warn_if_singular(structure, log_scales, model$group)
  log_of <- function(name) if (name %in% scale_names) log_scales[[name]] else -Inf
  log_sigma <- log_of("log(sigma)")
  log_tau <- log_of("log(tau)")
  par_names <- c(coef_names, scale_names)
  kept <- c(estimable, rep(TRUE, length(scale_names)))
  vcov_full <- hessian <- matrix(NA_real_, length(kept), length(kept),
                                 dimnames = list(par_names, par_names))
  hessian[kept, kept] <- optimum$hessian
  free <- !(c(rep("", n_used), scale_names) %in% at_boundary)
  vcov_full[kept, kept] <- estimate_covariance(optimum$hessian, free, quiet)
  gradient <- stats::setNames(rep(NA_real_, length(kept)), par_names)
  gradient[kept] <- -optimum$gradient
  effects <- group_effects(structure, log_scales, model$group)
  # A fit on shards has its rows there: what is per row or per group stays with them.
  on_shards <- !is.null(model$shards)
  eta <- fitted <- group_posterior <- prior <- NULL
  if (!on_shards) {
    eta <- linear_predictor(model$used, theta[seq_len(n_used)], model$offset)
    # Marginally, the deviations of a row add to one normal deviation.
    spread <- marginal_spread(exp(log_sigma), exp(log_tau), effects, model$group$z)
    fitted <- marginal_probability_moments(eta, spread, second = FALSE,
                                           threads = control_threads(settings$control))$mean
    # A group intercept estimated at 0 is 0 in every group.
    group_posterior <- optimum$group_posterior
    if (!is.null(model$group) && is.null(group_posterior)) {
      group_posterior <- data.frame(level = seq_along(model$group$levels), inner = FALSE,
                                    mean = 0, sd = 0)
    }
    prior <- if (is.null(model$prior)) rep(1, length(model$y)) else model$prior
  }
  counted <- if (on_shards) model$n_counted else n_rows_with_trials(model$N, model$prior)
  fit <- list(
    coefficients = coefficients, sigma = exp(log_sigma), tau = exp(log_tau),
    log_sigma = log_sigma, log_tau = log_tau, tau2 = effects$tau2, log_tau2 = effects$log_tau2,
    tau3 = effects$tau3, log_tau3 = effects$log_tau3,
    lambda = effects$lambda, group_covariance = effects$covariance, structure = structure$name,
    deviation_kinds = structure$deviation_kinds, scale_names = scale_names,
    parameters = log_scales,
    at_boundary = at_boundary, vcov_full = vcov_full, hessian = hessian, gradient = gradient,
    loglik = -optimum$value, linear.predictors = eta, fitted.values = fitted,
    y = model$y, size = model$N, offset = model$offset, x = design, aliased = !estimable,
    prior.weights = prior, orders = optimum$orders, quadrature = settings$quadrature,
    scale_limits = model$scale_limits,
    quadrature_error = optimum$quadrature_error, control = settings$control,
    group_posterior = group_posterior,
    df.residual = counted - sum(kept),
    converged = optimum$converged,
    iterations = optimum$iterations, optimiser_message = optimum$message,
    call = model$call, formula = model$formula, terms = model$terms, model = model$frame,
    na.action = model$na.action, xlevels = model$xlevels, contrasts = model$contrasts,
    response_form = model$response_form, group = model$group)
  if (!on_shards) return(structure(fit, class = "binom_logitnorm"))
  fit[c("y", "size", "offset")] <- list(NULL)
  fit$n_rows <- model$n_rows
  fit$n_counted <- counted
  fit$counts_digest <- model$counts_digest
  fit$saturated_loglik <- model$saturated_loglik
  fit$shards <- model$shards$paths
  structure(fit, class = c("binom_logitnorm_shards", "binom_logitnorm"))
}

# The deviations of the groups beyond one intercept: for nested groups the inner scale
# `tau2` (and its log, and the innermost `tau3` of three levels); for a vector of effects the factor `lambda` of their covariance and
# the `covariance`, named by the effects.
group_effects <- function(structure, log_scales, group) {
  if (identical(structure$deviation_kinds$kind, "nested")) {
    log_tau2 <- log_scales[["log(tau2)"]]
    log_tau3 <- if ("log(tau3)" %in% names(log_scales)) log_scales[["log(tau3)"]]
    return(list(tau2 = exp(log_tau2), log_tau2 = log_tau2,
                tau3 = if (!is.null(log_tau3)) exp(log_tau3), log_tau3 = log_tau3))
  }
  if (!identical(structure$deviation_kinds$kind, "vector")) return(list())
  q <- structure$deviation_kinds$effects
  lambda <- lambda_of(log_scales, q)
  covariance <- lambda %*% t(lambda)
  # A model on shards keeps the effects' names without their rows.
  effects <- if (is.null(group$z)) group$z_columns else colnames(group$z)
  dimnames(lambda) <- dimnames(covariance) <- list(effects, effects)
  list(lambda = lambda, covariance = covariance)
}

# The scales of a fit's deviations at its parameters `parameters` (after the coefficients):
# sigma, tau, tau2 (tau3) and the effects' covariance, as marginal_spread() takes them.
deviation_scales <- function(fit, parameters = fit$parameters) {
  log_of <- function(name) if (name %in% names(parameters)) parameters[[name]] else -Inf
  scales <- list(sigma = exp(log_of("log(sigma)")), tau = exp(log_of("log(tau)")))
  if ("log(tau2)" %in% names(parameters)) scales$tau2 <- exp(parameters[["log(tau2)"]])
  if ("log(tau3)" %in% names(parameters)) scales$tau3 <- exp(parameters[["log(tau3)"]])
  if (!is.null(fit$group_covariance)) {
    q <- ncol(fit$group_covariance)
    scales$covariance <- tcrossprod(lambda_of(parameters, q))
  }
  scales
}

# The standard deviation of the sum of a row's deviations, given sigma, tau, the `effects`
# of group_effects() and the rows' effects' covariates `z`: one for all rows, or with a
# vector of effects one per row.
marginal_spread <- function(sigma, tau, effects, z) {
  if (!is.null(effects$covariance)) {
    return(sqrt(sigma^2 + rowSums((z %*% effects$covariance) * z)))
  }
  sqrt(sigma^2 + tau^2 + sum(effects$tau2^2) + sum(effects$tau3^2))
}

# A vector of effects whose covariance is estimated singular (a variance at 0, or a
# correlation at +-1) lies on the boundary of the covariances, as lme4 warns: its
# standard errors and the chi-squared reference of tests against it do not hold there.
warn_if_singular <- function(structure, log_scales, group) {
  if (identical(structure$deviation_kinds$kind, "nested")) {
    # A nested level's scale at its boundary: its groups vary no more than the levels
    # around them, as lme4 calls a singular fit.
    levels <- list("log(tau)" = group, "log(tau2)" = group$inner, "log(tau3)" = group$innermost)
    for (scale in intersect(names(levels), names(log_scales))) {
      if (exp(log_scales[[scale]]) < 1e-4) {
        warning("The scale of (1 | ", levels[[scale]]$name, ") is estimated at its boundary ",
                "0 (", scale_names_of(scale), " = ", format(exp(log_scales[[scale]]), digits = 3),
                "): its groups vary no more than the levels around them. Its standard error ",
                "does not hold there; anova() against the model without it uses the 0:1 ",
                "mixture.", call. = FALSE)
      }
    }
    return(invisible(NULL))
  }
  if (!identical(structure$deviation_kinds$kind, "vector")) return(invisible(NULL))
  q <- structure$deviation_kinds$effects
  # On the logit scale: an effect's spread in units of its covariate's size.
  units <- structure$deviation_kinds$effect_units
  if (any(diag(lambda_of(log_scales, q)) * (if (is.null(units)) 1 else units) < 1e-4)) {
    warning("The covariance of the effects of (", deparse_one(group$term[[1L]]), ") is ",
            "estimated singular (a variance at 0 or a correlation at -1 or 1), on the ",
            "boundary of its range: see VarCorr().", call. = FALSE)
  }
  invisible(NULL)
}

estimate_covariance <- function(hessian, free, quiet = FALSE) {
  k <- ncol(hessian)
  covariance <- matrix(NA_real_, k, k)
  inverse <- tryCatch(solve(hessian[free, free, drop = FALSE]), error = function(e) NULL)
  if (is.null(inverse) || any(diag(inverse) <= 0)) {
    if (!quiet) warning("The observed information is not positive definite; ",
                        "standard errors are not available.", call. = FALSE)
  } else {
    covariance[free, free] <- (inverse + t(inverse)) / 2
  }
  covariance
}
