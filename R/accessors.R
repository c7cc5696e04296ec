# accessors.R: the parts of a fit that the stats generics return.

#' @export
coef.binom_logitnorm <- function(object, ...) object$coefficients

#' Covariance of the estimates
#'
#' @param object A fit from [binom_logitnorm()].
#' @param full If `TRUE`, the covariance of the coefficients and `log(sigma)`; by default
#'   that of the coefficients alone.
#' @param ... Unused.
#' @return A covariance matrix from the inverse observed information.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' vcov(fit)
#' vcov(fit, full = TRUE)
#' @export
vcov.binom_logitnorm <- function(object, full = FALSE, ...) {
  if (full) return(object$vcov_full)
  keep <- names(object$coefficients)
  object$vcov_full[keep, keep, drop = FALSE]
}

#' @export
logLik.binom_logitnorm <- function(object, ...) {
  structure(object$loglik, df = n_parameters(object), nobs = stats::nobs(object),
            class = "logLik")
}

# The number of estimated parameters: the coefficients that are not aliased, and sigma.
n_parameters <- function(fit) sum(!fit$aliased) + 1L

# The coefficients with those of aliased columns at 0, for the linear predictor.
estimated_coefficients <- function(fit) {
  beta <- fit$coefficients
  beta[fit$aliased] <- 0
  beta
}

#' @export
nobs.binom_logitnorm <- function(object, ...) length(object$y)

#' @export
sigma.binom_logitnorm <- function(object, ...) object$sigma

#' @export
formula.binom_logitnorm <- function(x, ...) x$formula
