# confint.R: confidence intervals for the coefficients and the scales of the deviations.

#' Wald confidence intervals
#'
#' Intervals for the coefficients, and for the scales `sigma` and `tau` of the model's
#' latent deviations formed on the log scale and transformed back, from the inverse
#' observed information. A scale estimated at 0 has no Wald interval.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param parm Names or indices of the parameters (coefficients, then `"sigma"` and
#'   `"tau"` as the model has them); all by default.
#' @param level Confidence level.
#' @param ... Unused.
#' @return A matrix with a row per parameter and the lower and upper limits.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' confint(fit)
#' confint(fit, "sigma", level = 0.9)
#' @export
confint.binom_logitnorm <- function(object, parm, level = 0.95, ...) {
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
  if (missing(parm)) return(interval)
  interval[parm, , drop = FALSE]
}

format_percent <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3L), "%")
}
