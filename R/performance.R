# performance.R: the performance package's checks of a fit, registered when it is loaded.

#' Checks of a fit, for the performance package
#'
#' With performance loaded, `check_overdispersion(fit)` compares the Pearson residuals of
#' a fit with its residual degrees of freedom, and `model_performance(fit)` gives its
#' information criteria and the root mean square of its response residuals, as
#' performance gives them for a binomial glm. The Pearson residuals are against each row's
#' marginal variance under the model, its latent deviations included: a dispersion ratio
#' near 1 says the model's own spread accounts for the counts' (for a model without
#' deviations, the binomial GLM, it is the classical test of overdispersion).
#'
#' @param x,model A fit from [binom_logitnorm()].
#' @param ... Not used: any further argument is an error.
#' @return For `check_overdispersion()`, a list of class `check_overdisp` with the
#'   Pearson chi-squared statistic, the dispersion ratio, the residual df and the p-value
#'   of the chi-squared test; for `model_performance()`, a one-row data frame of class
#'   `performance_model` with `AIC`, `AICc`, `BIC` and `RMSE` (of the response residuals
#'   on the scale of proportions).
#' @name performance-support
NULL

#' @rdname performance-support
#' @exportS3Method performance::check_overdispersion
check_overdispersion.binom_logitnorm <- function(x, ...) {
  check_unused("check_overdispersion", ...)
  pearson <- stats::residuals(x, type = "pearson")
  chisq <- sum(pearson^2, na.rm = TRUE)
  df <- x$df.residual
  structure(list(chisq_statistic = chisq, dispersion_ratio = chisq / df, residual_df = df,
                 p_value = stats::pchisq(chisq, df, lower.tail = FALSE)),
            class = c("check_overdisp", "see_check_overdisp"))
}

#' @rdname performance-support
#' @exportS3Method performance::model_performance
model_performance.binom_logitnorm <- function(model, ...) {
  check_unused("model_performance", ...)
  ll <- stats::logLik(model)
  k <- attr(ll, "df")
  n <- attr(ll, "nobs")
  aic <- stats::AIC(model)
  residual <- stats::residuals(model, type = "response")
  structure(data.frame(AIC = aic, AICc = aic + 2 * k * (k + 1) / (n - k - 1),
                       BIC = stats::BIC(model), RMSE = sqrt(mean(residual^2, na.rm = TRUE))),
            class = c("performance_model", "data.frame"))
}

#' @exportS3Method performance::r2
r2.binom_logitnorm <- function(model, ...) {
  check_unused("r2", ...)
  components <- variance_components(model)
  total <- components$fixed + components$random + components$distribution
  structure(list(R2_conditional = c(`Conditional R2` = (components$fixed + components$random) /
                                      total),
                 R2_marginal = c(`Marginal R2` = components$fixed / total)),
            class = c("r2_nakagawa", "list"))
}

#' @exportS3Method performance::r2
r2.binom_logitnorm_shards <- function(model, ...) refuse_rows_in_shards("r2()")

# The variance components of Nakagawa's R2 on the logit scale, as performance reads them
# from a glmer fit: the variance over the rows of the linear predictor's fixed part (offset
# aside), that of all the latent deviations of a row together (averaged over the rows where
# a vector of effects makes it vary with its covariates; the per-row deviation's sigma^2 is
# part of it), and the logistic distribution's pi^2 / 3.
variance_components <- function(fit) {
  used <- !fit$aliased
  fixed <- drop(fit$x[, used, drop = FALSE] %*% fit$coefficients[used])
  list(fixed = if (length(fixed) > 1L) stats::var(fixed) else 0,
       random = mean(total_scale(fit)^2), distribution = pi^2 / 3)
}
