#' VELOR: binomial-logit-normal models by adaptive Gauss-Hermite quadrature
#'
#' Observation j has `y` successes out of `N` trials and success probability
#' `plogis(eta + b)`, with `eta` a linear predictor and `b` a latent `N(0, sigma^2)`
#' deviation. The compiled core integrates `b` out by Gauss-Hermite quadrature centred and
#' scaled at the posterior mode of each observation, and returns marginal log-likelihoods,
#' posterior moments of `b` and the scores with respect to `eta` and `log(sigma)`.
#'
#' * Rules: [gauss_hermite()], [mean_log_logistic()].
#' * The model's distribution: [dbinom_logitnorm()], [rbinom_logitnorm()],
#'   [latent_moments()].
#' * Regression: [binom_logitnorm()] fits the model by maximum likelihood and returns an
#'   object with the methods of a `glm` fit.
#'
#' The extended-precision accumulations assume the x87 80-bit `long double` of x86-64;
#' elsewhere results agree to rounding but not to the last bit.
#'
#' @keywords internal
#' @useDynLib VELOR, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom methods is
#' @importFrom Matrix sparseMatrix
#' @importFrom stats add1 anova coef confint deviance df.residual drop1 extractAIC family fitted
#'   formula logLik model.matrix nobs predict profile residuals sigma simulate terms vcov
#'   weights
#' @importFrom graphics plot
#' @importFrom grDevices n2mfrow
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  numerics <- velor_numerics_cpp()
  core_numerics$count_tolerance <- numerics$count_tolerance
  core_numerics$long_double_digits <- numerics$long_double_digits
  if (exists("mtfrm", baseenv(), inherits = FALSE)) {
    registerS3method("mtfrm", "velor_marginal_link", mtfrm_marginal_link, baseenv())
  }
}
