# tidy.R: broom's tidy(), glance() and augment() for fits, through the generics package,
# registered when it is loaded.

#' Tidy summaries of a fit, for broom
#'
#' `tidy()` gives one row per coefficient (`effect = "fixed"`: the estimate, its standard
#' error, z statistic and p-value), one per scale of a latent deviation
#' (`effect = "ran_pars"`: `sigma`, `tau`, the effects' `sd__` and `cor__`, with the
#' standard error by the delta method and the `group` it belongs to), and with
#' `effects = "ran_vals"` one per group and effect (its `level`, posterior mean and
#' standard deviation), as broom.mixed gives them for glmer;
#' `glance()` one row of the fit's statistics; `augment()` the data with `.fitted` and
#' `.resid` (and `.se.fit`). The generics are those of the generics package, which broom
#' re-exports; they are registered when it is loaded.
#'
#' @param x A fit from [binom_logitnorm()].
#' @param effects Which rows `tidy()` gives: some of `"fixed"`, `"ran_pars"` and
#'   `"ran_vals"`, as broom.mixed names them.
#' @param conf.int,conf.level Whether to add confidence intervals, and their level.
#' @param conf.method `"wald"` or `"profile"`, as in [confint.binom_logitnorm()].
#' @param exponentiate Whether to give the coefficients and their limits as `exp()` of
#'   them (odds ratios), as broom does for a glm: the standard errors stay those on the
#'   logit scale, and the scales of the deviations are given as they are.
#' @param data,newdata The data to augment: by default the model frame of the fit.
#' @param type.predict,type.residuals The types for [predict.binom_logitnorm()] and
#'   [residuals.binom_logitnorm()].
#' @param se_fit Whether to add the standard errors of the predictions.
#' @param ... Not used: any further argument is an error.
#' @return A data frame (a tibble when the tibble package is there).
#' @name tidy.binom_logitnorm
NULL

as_tidy_frame <- function(frame) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(frame) else frame
}

#' @rdname tidy.binom_logitnorm
#' @exportS3Method generics::tidy
tidy.binom_logitnorm <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
                                 conf.level = 0.95, conf.method = c("wald", "profile"),
                                 exponentiate = FALSE, ...) {
  check_unused("tidy", ...)
  conf.method <- match.arg(conf.method)
  check_flag(conf.int, "conf.int")
  check_flag(exponentiate, "exponentiate")
  kinds <- c("fixed", "ran_pars", "ran_vals")
  if (!is.character(effects) || !length(effects) || !all(effects %in% kinds)) {
    stop("`effects` must hold some of \"fixed\", \"ran_pars\" and \"ran_vals\".", call. = FALSE)
  }
  summary <- summary(x, level = conf.level)
  coefficients <- summary$coefficients
  fixed <- data.frame(effect = "fixed", term = rownames(coefficients),
                      estimate = coefficients[, "Estimate"],
                      std.error = coefficients[, "Std. Error"],
                      statistic = coefficients[, "z value"],
                      p.value = coefficients[, "Pr(>|z|)"], row.names = NULL)
  deviations <- summary$deviations
  scales <- if (is.null(deviations)) NULL else
    data.frame(effect = "ran_pars", term = rownames(deviations),
               estimate = deviations[, "Estimate"], std.error = deviations[, "Std. Error"],
               statistic = NA_real_, p.value = NA_real_, row.names = NULL)
  if (!is.null(scales)) scales$group <- scale_groups(x, scales$term)
  fixed$group <- rep(NA_character_, nrow(fixed))
  if (!"fixed" %in% effects) fixed <- fixed[0L, , drop = FALSE]
  if (!"ran_pars" %in% effects) scales <- NULL
  result <- rbind(fixed, scales)
  if (conf.int) {
    interval <- stats::confint(x, result$term, level = conf.level, method = conf.method)
    result$conf.low <- unname(interval[, 1L])
    result$conf.high <- unname(interval[, 2L])
  }
  if ("ran_vals" %in% effects) {
    values <- group_values(x, conf.int, conf.level)
    result$level <- rep(NA_character_, nrow(result))
    result <- rbind(result, values[names(result)])
  }
  # broom.mixed's order of columns; the grouping column only where there are random rows.
  first <- c("effect", "group", if ("ran_vals" %in% effects) "level")
  result <- result[c(first, setdiff(names(result), first))]
  if (all(effects == "fixed")) result$group <- NULL
  if (exponentiate) {
    # As broom does for a glm: the estimate and limits through exp(), the standard error
    # and the test still those of the coefficient on the logit scale.
    odds <- result$effect == "fixed"
    result$estimate[odds] <- exp(result$estimate[odds])
    if (conf.int) {
      result$conf.low[odds] <- exp(result$conf.low[odds])
      result$conf.high[odds] <- exp(result$conf.high[odds])
    }
  }
  as_tidy_frame(result)
}

# The grouping that each reported scale belongs to, as broom.mixed names it: "Residual"
# for the per-row deviation's sigma (the binomial's own spread beside it), the group's
# name for tau and the effects' scales and correlations, the inner group's for tau2 (the
# innermost's for tau3).
scale_groups <- function(fit, terms) {
  vapply(terms, fit$structure$scale_group, "", groups = fit$groups, USE.NAMES = FALSE)
}

# Each group's posterior mean and standard deviation of each effect, as broom.mixed's
# "ran_vals" rows, with normal intervals from them.
group_values <- function(fit, conf.int, conf.level) {
  if (is.null(fit$groups)) {
    stop("`effects = \"ran_vals\"` needs a fit with a group term.", call. = FALSE)
  }
  long <- as.data.frame(ranef(fit, condVar = TRUE))
  values <- data.frame(effect = "ran_vals", term = as.character(long$term),
                       estimate = long$condval, std.error = long$condsd,
                       statistic = NA_real_, p.value = NA_real_,
                       group = as.character(long$grpvar), level = as.character(long$grp))
  if (conf.int) {
    q <- stats::qnorm((1 + conf.level) / 2)
    values$conf.low <- values$estimate - q * values$std.error
    values$conf.high <- values$estimate + q * values$std.error
  }
  values
}

#' @rdname tidy.binom_logitnorm
#' @exportS3Method generics::glance
glance.binom_logitnorm <- function(x, ...) {
  check_unused("glance", ...)
  as_tidy_frame(data.frame(
    sigma = x$sigma, tau = group_intercept_scale(x),
    tau2 = if (!is.null(x$scales$tau2)) x$scales$tau2 else NA_real_,
    tau3 = if (!is.null(x$scales$tau3)) x$scales$tau3 else NA_real_,
    logLik = x$loglik, AIC = stats::AIC(x),
    BIC = stats::BIC(x), deviance = stats::deviance(x), df.residual = x$df.residual,
    nobs = stats::nobs(x), converged = x$converged))
}

#' @rdname tidy.binom_logitnorm
#' @exportS3Method generics::augment
augment.binom_logitnorm <- function(x, data = NULL, newdata = NULL,
                                    type.predict = c("link", "response"),
                                    type.residuals = c("pearson", "response", "deviance",
                                                       "working", "quantile"),
                                    se_fit = FALSE, ...) {
  check_unused("augment", ...)
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  check_flag(se_fit, "se_fit")
  if (!is.null(newdata)) {
    predicted <- stats::predict(x, newdata, type = type.predict, se.fit = TRUE)
    result <- newdata
    result$.fitted <- unname(predicted$fit)
    if (se_fit) result$.se.fit <- unname(predicted$se.fit)
    return(as_tidy_frame(result))
  }
  result <- if (is.null(data)) data_columns(x) else data
  predicted <- stats::predict(x, type = type.predict, se.fit = TRUE)
  keep <- !is.na(predicted$fit)
  fitted_rows <- if (nrow(result) == length(keep)) keep else rep(TRUE, nrow(result))
  result <- result[fitted_rows, , drop = FALSE]
  result$.fitted <- unname(predicted$fit[keep])
  if (se_fit) result$.se.fit <- unname(predicted$se.fit[keep])
  residual <- stats::residuals(x, type.residuals)
  result$.resid <- unname(residual[!is.na(residual)])
  as_tidy_frame(result)
}

# The model frame with the columns named as the data name them: the grouping factors and
# the effects' covariates, which the frame carries under names of its own, under their own
# names (a covariate the fixed part has already is not repeated).
data_columns <- function(fit) {
  frame <- fit$model
  # Each grouping knows its frame column (nested levels are ordered on the data, not as
  # written); fits made before it did name the outer grouping by the group's column.
  levels <- fit$groups$levels
  renamed <- stats::setNames(vapply(levels, function(level) level$name, ""),
                             vapply(levels, function(level) level$column, ""))
  for (column in names(renamed)) {
    at <- match(column, names(frame))
    if (!is.na(at)) names(frame)[at] <- renamed[[column]]
  }
  effects <- grep("^\\(velor_effect_.*\\)$", names(frame))
  if (length(effects)) {
    original <- sub("^\\(velor_effect_(.*)\\)$", "\\1", names(frame)[effects])
    repeated <- original %in% names(frame)
    names(frame)[effects] <- original
    if (any(repeated)) frame <- frame[, -effects[repeated], drop = FALSE]
  }
  frame
}

# The standard deviation of the groups' intercepts: tau, or with a vector of effects that of
# its intercept (NA where it has none); 0 without a group term.
group_intercept_scale <- function(fit) {
  covariance <- fit$scales$covariance
  if (is.null(covariance)) return(fit$tau)
  if (!"(Intercept)" %in% colnames(covariance)) return(NA_real_)
  sqrt(covariance["(Intercept)", "(Intercept)"])
}
