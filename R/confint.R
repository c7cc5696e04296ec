# confint.R: confidence intervals for the coefficients and sigma.

#' Wald confidence intervals
#'
#' Intervals for the coefficients, and for `sigma` formed on the log scale and transformed
#' back, from the inverse observed information.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param parm Names or indices of the parameters (coefficients, then `"sigma"`); all by
#'   default.
#' @param level Confidence level.
#' @param ... Unused.
#' @return A matrix with a row per parameter and the lower and upper limits.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' confint(fit)
#' confint(fit, "sigma", level = 0.9)
#' @export
confint.binom_logitnorm <- function(object, parm, level = 0.95, ...) {
  estimate <- c(object$coefficients, log_sigma = object$log_sigma)
  se <- sqrt(diag(object$vcov_full))
  quantile <- stats::qnorm((1 + level) / 2)
  interval <- cbind(estimate - quantile * se, estimate + quantile * se)
  interval[length(estimate), ] <- exp(interval[length(estimate), ])
  dimnames(interval) <- list(c(names(object$coefficients), "sigma"),
                             format_percent(c((1 - level) / 2, (1 + level) / 2)))
  if (missing(parm)) return(interval)
  interval[parm, , drop = FALSE]
}

format_percent <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3L), "%")
}
