# summary.R: printing a fit and its summary.

#' @export
print.binom_logitnorm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_unused("print", ...)
  print_fit_header(x$call, quadrature_description(x), call_prefix = "\nCall:  ")
  if (length(x$coefficients)) {
    print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  } else {
    cat("No coefficients\n")
  }
  cat("\n", deviations_described(x), "\n", sep = "")
  # A one-row table drops its row names with [, "Estimate"]: keep them.
  table <- reported_scales(x, 0.95)
  scales <- stats::setNames(table[, "Estimate"], rownames(table))
  width <- max(6L, nchar(names(scales)) + 2L)
  for (scale in names(scales)) {
    cat(format(paste0(scale, ":"), width = width), format(scales[[scale]], digits = digits), "\n")
  }
  ll <- stats::logLik(x)
  cat("Log-likelihood:", format(c(ll), digits = digits), "on", attr(ll, "df"), "df;",
      "AIC:", format(stats::AIC(x), digits = digits), "\n")
  # A rule whose doubling moves the fit, by little enough to keep it, is said so.
  if (isTRUE(abs(x$quadrature_error) > default_error_least)) {
    cat("Quadrature error (every order doubled):", format(x$quadrature_error, digits = 2L),
        if (isTRUE(is.finite(x$quadrature_shift))) {
          paste0("in the log-likelihood, up to ", format(x$quadrature_shift, digits = 2L),
                 " standard errors in the estimates")
        }, "\n")
  }
  if (!is.null(x$integration)) cat(integration_error_line(x$integration), "\n")
  if (!x$converged) cat("The optimiser did not converge.\n")
  invisible(x)
}

# What importance sampling around the Laplace mode says of the fit's integral.
integration_error_line <- function(integration) {
  if (!integration$draws) return("Integration error: not measured (draws = 0).")
  paste0("Integration error (importance sampling, ", integration$draws, " draws): the ",
         "likelihood's log is ", format(integration$error, digits = 3L), " (s.e. ",
         format(integration$std.error, digits = 2L), ") ",
         if (identical(integration$method, "importance")) "from the Laplace approximation's at these estimates" else
           "from the Laplace approximation's")
}

#' Summarising a binomial-logit-normal fit
#'
#' @param object,x A fit from [binom_logitnorm()], or its summary.
#' @param level Confidence level of the intervals for `sigma` and `tau`.
#' @param digits Number of significant digits to print.
#' @param signif.stars Whether to show significance stars.
#' @param ... For `summary()`, not used (any further argument is an error); for `print()`,
#'   passed to [stats::printCoefmat()].
#' @return `summary()` returns an object of class `summary.binom_logitnorm` with the
#'   coefficient table (estimates, standard errors, z and p values), `deviations`: the
#'   scales of the model's latent deviations (`sigma` per row, `tau` per group) with their
#'   standard errors and Wald confidence intervals formed on the log scale, and the
#'   log-likelihood, AIC and BIC. It says which deviations the model has.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract,
#'                        data = seeds)
#' summary(fit)
#' @export
summary.binom_logitnorm <- function(object, level = 0.95, ...) {
  check_unused("summary", ...)
  # Aliased coefficients are left out of the table, as summary.glm() leaves them.
  estimate <- object$coefficients[!object$aliased]
  se <- sqrt(diag(stats::vcov(object)))[!object$aliased]
  z <- estimate / se
  coefficients <- cbind(Estimate = estimate, `Std. Error` = se,
                        `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  ll <- stats::logLik(object)
  structure(list(call = object$call, coefficients = coefficients,
                 aliased = object$aliased,
                 deviations = deviation_table(object, level),
                 described = deviations_described(object),
                 loglik = ll, aic = stats::AIC(object),
                 bic = stats::BIC(object), nobs = stats::nobs(object),
                 df.residual = object$df.residual,
                 quadrature = quadrature_description(object),
                 quadrature_error = object$quadrature_error,
                 quadrature_shift = object$quadrature_shift,
                 integration = object$integration,
                 converged = object$converged, iterations = object$iterations),
            class = "summary.binom_logitnorm")
}

# The scales of the model's deviations with their delta-method standard errors and the
# Wald intervals of confint().
deviation_table <- function(object, level) {
  table <- reported_scales(object, level)
  if (nrow(table) == 0L) return(NULL)
  colnames(table)[3:4] <- format_percent(c((1 - level) / 2, (1 + level) / 2))
  table
}

# Which latent deviations the model has, in words.
deviations_described <- function(fit) {
  parts <- fit$structure$describe(fit$groups)
  if (length(parts) == 0L) return("No latent deviation: the binomial GLM.")
  paste0("Latent normal deviations on the logit scale: ", paste(parts, collapse = " and "),
         ".")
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
  if (nrow(x$coefficients)) {
    stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                        na.print = "NA", ...)
  } else {
    cat("No coefficients\n")
  }
  cat("\n", x$described, "\n", sep = "")
  if (!is.null(x$deviations)) print(signif(x$deviations, digits))
  cat("\nLog-likelihood:", format(c(x$loglik), digits = digits + 2L), "on",
      attr(x$loglik, "df"), "df\n")
  cat("AIC:", format(x$aic, digits = digits + 2L), "  BIC:", format(x$bic, digits = digits + 2L),
      "\n")
  cat("Number of observations:", x$nobs, "  Residual df:", x$df.residual, "\n")
  if (!is.null(x$integration)) {
    cat(integration_error_line(x$integration), "\n")
  } else {
    cat("Quadrature error (change in log-likelihood when every order is doubled):",
        format(x$quadrature_error, digits = 2L),
        if (isTRUE(is.finite(x$quadrature_shift))) {
          paste0("; the estimates move by up to ", format(x$quadrature_shift, digits = 2L),
                 " standard errors")
        }, "\n")
  }
  cat(if (x$converged) "Converged" else "Did NOT converge", "after", x$iterations,
      "optimiser iterations\n\n")
  invisible(x)
}

# The call and the quadrature, shared by the printed fit and its summary.
print_fit_header <- function(call, quadrature, call_prefix = "\nCall:\n") {
  cat(call_prefix, paste(deparse(call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Binomial-logit-normal model,", quadrature, "\n\nCoefficients:\n")
}

# How the fit integrates its latent deviations, in words.
quadrature_description <- function(fit) {
  integration <- fit$integration
  if (!is.null(integration)) {
    return(paste0(if (identical(integration$method, "importance")) {
      paste0("importance sampling (", integration$draws, " draws, seed ", integration$seed,
             ") around the Laplace approximation")
    } else "the Laplace approximation", " over all ", integration$effects,
    " random effects jointly"))
  }
  paste("adaptive Gauss-Hermite quadrature with", rule_description(fit))
}

rule_description <- function(fit) {
  if (!fit$quadrature$auto) return(paste(fit$quadrature$order, "points"))
  range <- range(fit$orders)
  paste0(if (range[1L] == range[2L]) range[1L] else paste(range, collapse = " to "),
         " points per ", if (fit$structure$unit == "group") "group" else "observation",
         " (order = \"auto\", order_tol = ",
         format(fit$quadrature$order_tol), ")")
}
