# summary.R: printing a fit and its summary.

#' @export
print.binom_logitnorm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit_header(x$call, quadrature_description(x), call_prefix = "\nCall:  ")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\nsigma:", format(x$sigma, digits = digits), "\n")
  ll <- stats::logLik(x)
  cat("Log-likelihood:", format(c(ll), digits = digits), "on", attr(ll, "df"), "df;",
      "AIC:", format(stats::AIC(x), digits = digits), "\n")
  if (!x$converged) cat("The optimiser did not converge.\n")
  invisible(x)
}

#' Summarising a binomial-logit-normal fit
#'
#' @param object,x A fit from [binom_logitnorm()], or its summary.
#' @param level Confidence level of the interval for `sigma`.
#' @param digits Number of significant digits to print.
#' @param signif.stars Whether to show significance stars.
#' @param ... Unused.
#' @return `summary()` returns an object of class `summary.binom_logitnorm` with the
#'   coefficient table (estimates, standard errors, z and p values), `sigma` with its
#'   standard error and a Wald confidence interval formed on the log scale, and the
#'   log-likelihood, AIC and BIC.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract,
#'                        data = seeds)
#' summary(fit)
#' @export
summary.binom_logitnorm <- function(object, level = 0.95, ...) {
  # Aliased coefficients are left out of the table, as summary.glm() leaves them.
  estimate <- object$coefficients[!object$aliased]
  se <- sqrt(diag(stats::vcov(object)))[!object$aliased]
  z <- estimate / se
  coefficients <- cbind(Estimate = estimate, `Std. Error` = se,
                        `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  ll <- stats::logLik(object)
  structure(list(call = object$call, coefficients = coefficients,
                 aliased = object$aliased,
                 sigma = sigma_table(object, level), loglik = ll, aic = stats::AIC(object),
                 bic = stats::BIC(object), nobs = stats::nobs(object),
                 df.residual = object$df.residual,
                 quadrature = quadrature_description(object),
                 quadrature_error = object$quadrature_error,
                 converged = object$converged, iterations = object$iterations),
            class = "summary.binom_logitnorm")
}

# sigma with its delta-method standard error and the Wald interval of confint().
sigma_table <- function(object, level) {
  se_log <- sqrt(object$vcov_full["log(sigma)", "log(sigma)"])
  cbind(Estimate = object$sigma, `Std. Error` = object$sigma * se_log,
        confint(object, "sigma", level = level))
}

#' @rdname summary.binom_logitnorm
#' @export
print.summary.binom_logitnorm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                          signif.stars = getOption("show.signif.stars"),
                                          ...) {
  print_fit_header(x$call, x$quadrature)
  if (any(x$aliased)) {
    cat("(", sum(x$aliased), " not defined because of singularities)\n", sep = "")
  }
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                      na.print = "NA", ...)
  cat("\nLatent normal deviation (logit scale):\n")
  print(signif(x$sigma, digits))
  cat("\nLog-likelihood:", format(c(x$loglik), digits = digits + 2L), "on",
      attr(x$loglik, "df"), "df\n")
  cat("AIC:", format(x$aic, digits = digits + 2L), "  BIC:", format(x$bic, digits = digits + 2L),
      "\n")
  cat("Number of observations:", x$nobs, "  Residual df:", x$df.residual, "\n")
  cat("Quadrature error (change in log-likelihood when every order is doubled):",
      format(x$quadrature_error, digits = 2L), "\n")
  cat(if (x$converged) "Converged" else "Did NOT converge", "after", x$iterations,
      "optimiser iterations\n\n")
  invisible(x)
}

# The call and the quadrature, shared by the printed fit and its summary.
print_fit_header <- function(call, quadrature, call_prefix = "\nCall:\n") {
  cat(call_prefix, paste(deparse(call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Binomial-logit-normal model, adaptive Gauss-Hermite quadrature with", quadrature,
      "\n\nCoefficients:\n")
}

quadrature_description <- function(fit) {
  if (!fit$quadrature$auto) return(paste(fit$quadrature$order, "points"))
  range <- range(fit$orders)
  paste0(if (range[1L] == range[2L]) range[1L] else paste(range, collapse = " to "),
         " points per observation (order = \"auto\", order_tol = ",
         format(fit$quadrature$order_tol), ")")
}
