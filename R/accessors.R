# accessors.R: the parts of a fit that the stats generics return.

#' @export
coef.binom_logitnorm <- function(object, ...) object$coefficients

#' Covariance of the estimates
#'
#' @param object A fit from [binom_logitnorm()].
#' @param full If `TRUE`, the covariance of the coefficients and the log scales of the
#'   deviations (`log(sigma)`, `log(tau)`); by default that of the coefficients alone.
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

# The number of estimated parameters: the coefficients that are not aliased, and the scales
# of the model's deviations.
n_parameters <- function(fit) sum(!fit$aliased) + length(fit$scale_names)

# The coefficients with those of aliased columns at 0, for the linear predictor.
estimated_coefficients <- function(fit) {
  beta <- fit$coefficients
  beta[fit$aliased] <- 0
  beta
}

# As glm(), rows with no trials or no weight do not count.
#' @export
nobs.binom_logitnorm <- function(object, ...) sum(object$prior.weights * object$size > 0)

#' @export
model.matrix.binom_logitnorm <- function(object, ...) object$x

#' @export
family.binom_logitnorm <- function(object, ...) stats::binomial()

#' @export
df.residual.binom_logitnorm <- function(object, ...) object$df.residual

# Twice the gain of the saturated binomial model (each row at its own proportion) over the
# fit: at sigma = tau = 0 the deviance of glm().
#' @export
deviance.binom_logitnorm <- function(object, ...) {
  saturated <- sum(object$prior.weights * binomial_loglik(
    object$y, object$size, stats::qlogis(ifelse(object$size > 0, object$y / object$size, 0.5))))
  2 * (saturated - object$loglik)
}

# The equivalent degrees of freedom and AIC, for drop1(), add1() and step().
#' @export
extractAIC.binom_logitnorm <- function(fit, scale = 0, k = 2, ...) {
  edf <- n_parameters(fit)
  c(edf, -2 * fit$loglik + k * edf)
}

#' @export
sigma.binom_logitnorm <- function(object, ...) object$sigma

#' @export
formula.binom_logitnorm <- function(x, ...) x$formula

#' Fixed and random effects of a fit
#'
#' `fixef()` gives the coefficients; `ranef()` the empirical Bayes estimates of the group
#' intercepts (posterior means of `u` given each group's counts, at the estimates), as lme4
#' gives them: a list with a data frame per grouping factor, one row per group and the
#' column `(Intercept)`. The generics are those of nlme, which lme4 and glmmTMB use too.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param ... Unused.
#' @return `fixef()`: a named vector; `ranef()`: a list of one data frame, named after the
#'   grouping factor (empty for a fit without a group term).
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract,
#'                        data = seeds)
#' fixef(fit)
#' @method fixef binom_logitnorm
#' @export
fixef.binom_logitnorm <- function(object, ...) object$coefficients

#' @rdname fixef.binom_logitnorm
#' @method ranef binom_logitnorm
#' @export
ranef.binom_logitnorm <- function(object, ...) {
  if (!object$spec$group) return(list())
  posterior <- object$group_posterior
  stats::setNames(list(data.frame(`(Intercept)` = posterior$mean, row.names = object$group$levels,
                                  check.names = FALSE)), object$group$name)
}

# The terms of the fixed part of the model, as the methods of other packages ask for them.
#' @export
terms.binom_logitnorm <- function(x, ...) x$terms
