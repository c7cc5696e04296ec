# confint.R: confidence intervals for the coefficients and the scales of the deviations.

#' Confidence intervals
#'
#' Wald intervals (the default) for the coefficients, and for the scales `sigma` and `tau`
#' of the model's latent deviations formed on the log scale and transformed back, from the
#' inverse observed information; or profile-likelihood intervals (`method = "profile"`),
#' the values at which the profile log-likelihood (see [profile.binom_logitnorm()]) has
#' fallen by half the chi-squared quantile of `level`. Profile intervals are the better
#' ones for the scales in small samples: their lower limit is 0 where the likelihood at 0
#' is within the quantile of its maximum. A scale estimated at 0 has no Wald interval.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param parm Names or indices of the parameters (coefficients, then `"sigma"` and
#'   `"tau"` as the model has them); all by default. A name that is not a parameter is an
#'   error; an aliased coefficient gets an NA row, as in glm().
#' @param level Confidence level.
#' @param method `"wald"` or `"profile"`.
#' @param ... Not used: any further argument is an error.
#' @return A matrix with a row per parameter and the lower and upper limits.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' confint(fit)
#' confint(fit, "sigma", level = 0.9)
#' \donttest{
#' confint(fit, "sigma", method = "profile")
#' }
#' @export
confint.binom_logitnorm <- function(object, parm, level = 0.95,
                                    method = c("wald", "profile"), ...) {
  check_unused("confint", ...)
  method <- match.arg(method)
  check_level(level)
  scales <- sub("log\\((.*)\\)", "\\1", object$scale_names)
  log_scales <- vapply(scales, function(scale) object[[paste0("log_", scale)]], numeric(1L))
  estimate <- c(object$coefficients, log_scales)
  se <- sqrt(diag(object$vcov_full))
  quantile <- stats::qnorm((1 + level) / 2)
  interval <- cbind(estimate - quantile * se, estimate + quantile * se)
  on_log <- length(object$coefficients) + seq_along(scales)
  interval[on_log, ] <- exp(interval[on_log, ])
  dimnames(interval) <- list(c(names(object$coefficients), scales),
                             format_percent(c((1 - level) / 2, (1 + level) / 2)))
  if (!missing(parm)) {
    if (is.numeric(parm)) parm <- rownames(interval)[parm]
    unknown <- setdiff(parm, rownames(interval))
    if (length(unknown) || anyNA(parm)) {
      stop("`parm` names no parameter of the fit: ", paste(unknown, collapse = ", "),
           ". The parameters are ", paste(rownames(interval), collapse = ", "), ".",
           call. = FALSE)
    }
    interval <- interval[parm, , drop = FALSE]
  }
  if (method == "profile") {
    objective <- fit_objective(object)
    profiled <- intersect(rownames(interval), objective$names)
    interval[profiled, ] <- profile_intervals(object, objective, profiled, level)
  }
  interval
}

format_percent <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3L), "%")
}
