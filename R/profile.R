# profile.R: profile-likelihood intervals for the coefficients and the scales of the
# deviations.

# The negative log-likelihood of a fit's model at any theta (its estimable coefficients,
# then the log scales), on the fit's own rows and quadrature orders, in this process.
fit_objective <- function(fit) {
  rows <- list(design = fit$x[, !fit$aliased, drop = FALSE], successes = fit$y,
               size = fit$size, offset = fit$offset, row_labels = seq_along(fit$y),
               group_index = if (fit$deviation_kinds$group) as.integer(fit$group$index),
               prior = if (any(fit$prior.weights != 1)) fit$prior.weights)
  block <- new_block(rows, fit$quadrature, fit$control, fit$deviation_kinds, fit$group$levels)
  block$orders <- fit$orders
  evaluate <- blocks_objective(local_blocks(block))
  names <- c(names(fit$coefficients)[!fit$aliased],
             sub("log\\((.*)\\)", "\\1", fit$scale_names))
  theta <- c(fit$coefficients[!fit$aliased], log(c(sigma = fit$sigma, tau = fit$tau))[
    sub("log\\((.*)\\)", "\\1", fit$scale_names)])
  list(evaluate = evaluate, theta = unname(theta), names = names,
       n_coef = sum(!fit$aliased), loglik = fit$loglik)
}

# The profile log-likelihood at theta[j] = value: the maximum over the other parameters,
# from `start` (theta without its j-th element). The Hessian's exact block shrinks by the
# fixed coefficient, or keeps all the coefficients when a scale is fixed.
profile_at <- function(objective, j, value, start) {
  insert <- function(rest) append(rest, value, after = j - 1L)
  evaluate <- function(rest) {
    at <- objective$evaluate(insert(rest))
    if (is.null(at)) return(NULL)
    keep <- if (j <= objective$n_coef) -j else seq_len(objective$n_coef)
    list(value = at$value, gradient = at$gradient[-j],
         hessian_beta = at$hessian_beta[keep, keep, drop = FALSE])
  }
  if (length(start) == 0L) {
    at <- evaluate(start)
    return(list(loglik = -at$value, rest = start))
  }
  optimum <- maximise_loglik(evaluate, start)
  list(loglik = -optimum$value, rest = optimum$theta)
}

# The value of theta[j] on one side of the estimate (direction +1 or -1) where the profile
# log-likelihood has fallen by half the chi-squared quantile of `level`: by expanding
# steps of the standard error until the fall passes it, then uniroot(). A scale whose
# profile never falls that far towards 0 has its limit at log scale -Inf (the scale 0).
profile_limit <- function(objective, j, direction, level, se) {
  threshold <- stats::qchisq(level, 1) / 2
  estimate <- objective$theta[j]
  scale <- j > objective$n_coef
  if (!is.finite(se) || se <= 0) se <- if (scale) 0.5 else 0.1 * max(1, abs(estimate))
  if (!is.finite(estimate)) estimate <- log(small_sigma)
  rest <- objective$theta[-j]
  rest[!is.finite(rest)] <- log(small_sigma)
  fall <- function(value) {
    profiled <- tryCatch(profile_at(objective, j, value, rest), error = function(e) NULL)
    if (is.null(profiled)) return(NA_real_)
    rest <<- profiled$rest
    objective$loglik - profiled$loglik - threshold
  }
  inner <- estimate
  step <- se
  for (attempt in 1:30) {
    outer <- estimate + direction * step
    if (scale && outer < log(1e-8)) return(-Inf)
    if (scale && outer > log(sigma_limit)) return(log(sigma_limit))
    at_outer <- fall(outer)
    if (is.na(at_outer)) return(NA_real_)
    if (at_outer > 0) break
    inner <- outer
    step <- 2 * step
  }
  if (!(at_outer > 0)) return(NA_real_)
  stats::uniroot(fall, sort(c(inner, outer)), tol = 1e-8 * max(1, abs(outer)))$root
}

#' Profile likelihood of a binomial-logit-normal fit
#'
#' For each parameter, the signed square root of twice the fall of the profile
#' log-likelihood from its maximum, `z`, over a grid of values between the limits of the
#' profile interval at `level`: each point maximises the log-likelihood over the other
#' parameters with this one held fixed. The scales of the deviations are profiled on the
#' log scale and reported as `sigma` and `tau`.
#'
#' @param fitted A fit from [binom_logitnorm()].
#' @param which Names of the parameters (coefficients, `"sigma"`, `"tau"`); all by default.
#' @param level The level whose interval the grid spans.
#' @param npoints The number of grid points on each side of the estimate.
#' @param ... Not used: any further argument is an error.
#' @return An object of class `profile.binom_logitnorm`: a list with a data frame per
#'   parameter, with the columns `value` and `z`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' profile(fit, "sigma", npoints = 3)
#' @export
profile.binom_logitnorm <- function(fitted, which = NULL, level = 0.95, npoints = 6L, ...) {
  check_unused("profile", ...)
  objective <- fit_objective(fitted)
  which <- profile_parameters(objective, which)
  limits <- profile_intervals(fitted, objective, which, level)
  result <- lapply(seq_along(which), function(i) {
    j <- match(which[i], objective$names)
    scale <- j > objective$n_coef
    estimate <- objective$theta[j]
    ends <- limits[i, ]
    if (scale) ends <- log(ends)
    grid <- unique(c(seq(max(ends[1L], if (scale) log(1e-4) else -Inf, na.rm = TRUE), estimate,
                         length.out = npoints + 1L),
                     seq(estimate, ends[2L], length.out = npoints + 1L)))
    grid <- grid[is.finite(grid)]
    z <- vapply(grid, function(value) {
      profiled <- profile_at(objective, j, value, objective$theta[-j])
      sign(value - estimate) * sqrt(max(0, 2 * (objective$loglik - profiled$loglik)))
    }, numeric(1L))
    data.frame(value = if (scale) exp(grid) else grid, z = z)
  })
  structure(stats::setNames(result, which), class = "profile.binom_logitnorm")
}

profile_parameters <- function(objective, which) {
  if (is.null(which)) return(objective$names)
  unknown <- setdiff(which, objective$names)
  if (length(unknown)) {
    stop("`parm` names no parameter of the fit: ", paste(unknown, collapse = ", "),
         ". The parameters are ", paste(objective$names, collapse = ", "), ".",
         call. = FALSE)
  }
  which
}

# The profile intervals of the parameters `which`, on their own scale (sigma and tau, not
# their logs).
profile_intervals <- function(fit, objective, which, level) {
  se <- sqrt(diag(fit$vcov_full))[c(!fit$aliased, rep(TRUE, length(fit$scale_names)))]
  limits <- t(vapply(which, function(name) {
    j <- match(name, objective$names)
    ends <- c(profile_limit(objective, j, -1, level, se[j]),
              profile_limit(objective, j, +1, level, se[j]))
    if (j > objective$n_coef) exp(ends) else ends
  }, numeric(2L)))
  dimnames(limits) <- list(which, format_percent(c((1 - level) / 2, (1 + level) / 2)))
  limits
}

#' @export
print.profile.binom_logitnorm <- function(x, ...) {
  for (name in names(x)) {
    cat("Profile of ", name, ":\n", sep = "")
    print(x[[name]], row.names = FALSE, ...)
    cat("\n")
  }
  invisible(x)
}
