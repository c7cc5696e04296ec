# fit_object.R: the fit object, from the model, the settings and the optimum: the glm-like
# list that every method reads.

# The fit object from the optimum over the estimable columns; an aliased column's
# coefficient is NA, as are its rows and columns of the covariance. The fit keeps its
# random structure, which every method asks, its parameters, and the scales they give
# (`scales`; `sigma` and `tau` beside it, 0 where the model has no such deviation). A
# deviation estimated at its boundary is warned of, as is a singular structure (`quiet`
# leaves out the warning of a covariance that is not available, where another warning has
# said why).
new_fit <- function(model, settings, optimum, structure, quiet = FALSE) {
  design <- model$design
  estimable <- model$estimable
  n_used <- sum(estimable)
  coef_names <- colnames(design)
  theta <- optimum$theta
  coefficients <- stats::setNames(rep(NA_real_, ncol(design)), coef_names)
  coefficients[estimable] <- theta[seq_len(n_used)]
  parameter_names <- structure$parameters
  parameters <- stats::setNames(theta[n_used + seq_along(parameter_names)], parameter_names)
  at_boundary <- optimum$at_boundary
  for (parameter in at_boundary) warning(structure$boundary(parameter), call. = FALSE)
  for (singular in structure$singular(parameters, model$groups)) {
    warning(singular, call. = FALSE)
  }
  scales <- structure$scales(parameters)
  par_names <- c(coef_names, parameter_names)
  kept <- c(estimable, rep(TRUE, length(parameter_names)))
  vcov_full <- hessian <- matrix(NA_real_, length(kept), length(kept),
                                 dimnames = list(par_names, par_names))
  hessian[kept, kept] <- optimum$hessian
  free <- !(c(rep("", n_used), parameter_names) %in% at_boundary)
  vcov_full[kept, kept] <- estimate_covariance(optimum$hessian, free, quiet)
  gradient <- stats::setNames(rep(NA_real_, length(kept)), par_names)
  gradient[kept] <- -optimum$gradient
  # A fit on shards has its rows there: what is per row or per group stays with them.
  on_shards <- !is.null(model$shards)
  eta <- fitted <- group_posterior <- prior <- NULL
  if (!on_shards) {
    eta <- linear_predictor(model$used, theta[seq_len(n_used)], model$offset)
    # Marginally, the deviations of a row add to one normal deviation.
    spread <- structure$spread(scales, model$groups$z)
    fitted <- marginal_probability_moments(eta, spread, second = FALSE,
                                           threads = control_threads(settings$control))$mean
    # A group intercept estimated at 0 is 0 in every group.
    group_posterior <- optimum$group_posterior
    if (!is.null(model$groups) && is.null(group_posterior)) {
      group_posterior <- structure$posterior_at_zero(model$groups)
    }
    prior <- if (is.null(model$prior)) rep(1, length(model$y)) else model$prior
  }
  counted <- if (on_shards) model$n_counted else n_rows_with_trials(model$N, model$prior)
  fit <- list(
    coefficients = coefficients, sigma = scales$sigma, tau = scales$tau, scales = scales,
    structure = structure, scale_names = parameter_names, parameters = parameters,
    at_boundary = at_boundary, vcov_full = vcov_full, hessian = hessian, gradient = gradient,
    loglik = -optimum$value, linear.predictors = eta, fitted.values = fitted,
    y = model$y, size = model$N, offset = model$offset, x = design, aliased = !estimable,
    prior.weights = prior, orders = optimum$orders, quadrature = settings$quadrature,
    scale_limits = model$scale_limits,
    quadrature_error = optimum$quadrature_error,
    quadrature_shift = if (is.null(optimum$quadrature_shift)) NA_real_ else optimum$quadrature_shift,
    control = settings$control,
    group_posterior = group_posterior,
    df.residual = counted - sum(kept),
    converged = optimum$converged,
    iterations = optimum$iterations, optimiser_message = optimum$message,
    call = model$call, formula = model$formula, terms = model$terms, model = model$frame,
    na.action = model$na.action, xlevels = model$xlevels, contrasts = model$contrasts,
    response_form = model$response_form, groups = model$groups)
  if (!on_shards) return(structure(fit, class = "binom_logitnorm"))
  fit[c("y", "size", "offset")] <- list(NULL)
  fit$n_rows <- model$n_rows
  fit$n_counted <- counted
  fit$counts_digest <- model$counts_digest
  fit$saturated_loglik <- model$saturated_loglik
  fit$shards <- model$shards$paths
  structure(fit, class = c("binom_logitnorm_shards", "binom_logitnorm"))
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
