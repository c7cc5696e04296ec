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

#' Variance components and random terms, for the insight and performance packages
#'
#' With insight installed, `insight::get_variance(fit)` gives the variance components of
#' Nakagawa's R2 and of the intraclass correlation as insight gives them for a glmer fit of
#' the same model, so that performance's `icc()` and `r2_nakagawa()` work on our fits;
#' `insight::find_random(fit)` names the groupings. On the logit scale: `var.fixed`, the
#' variance over the rows of the fixed part of the linear predictor; `var.random`, the
#' variance of all of a row's latent deviations together, averaged over the rows (with
#' slopes it varies with their covariates); `var.distribution` and `var.residual`, the
#' logistic distribution's pi^2 / 3; `var.dispersion`, 0; `var.intercept`, each term's
#' intercept variance; `var.slope`, each slope's variance; `cor.slope_intercept`, each
#' slope's correlation with its term's intercept. The per-row deviation is the term
#' `"(row)"`, glmer's observation-level `(1 | obs)`. These are variances of the latent
#' scale: the intraclass correlation is that of two trials' latent responses, not of their
#' marginal probabilities.
#'
#' @param x A fit from [binom_logitnorm()].
#' @param component Which components: `"all"` (the default), or one of `"fixed"`,
#'   `"random"`, `"residual"`, `"distribution"`, `"dispersion"`, `"intercept"`, `"slope"`,
#'   `"rho01"` (the correlations of slopes with intercepts).
#' @param verbose Not used by our fits (insight's generic has it).
#' @param tolerance,name_fun,name_full What performance's `icc()` and `r2_nakagawa()` pass:
#'   a variance below `tolerance` is taken as 0 and said so in a message (naming the
#'   function `name_fun`).
#' @param split_nested,flatten As insight's: nested groupings by their own variables, and
#'   the names as a character vector rather than a list.
#' @param ... Not used: any further argument is an error.
#' @return `get_variance()`: a named list of the components; `find_random()`: a list with
#'   element `random` (or a character vector with `flatten = TRUE`), `NULL` without a
#'   grouping.
#' @name insight-support
NULL

#' @rdname insight-support
#' @exportS3Method insight::get_variance
get_variance.binom_logitnorm <- function(x, component = c("all", "fixed", "random",
                                                          "residual", "distribution",
                                                          "dispersion", "intercept",
                                                          "slope", "rho01"),
                                         verbose = TRUE, tolerance = 1e-5, name_fun = NULL,
                                         name_full = NULL, ...) {
  check_unused("get_variance", ...)
  component <- match.arg(component)
  if (!is.null(x$shards)) refuse_rows_in_shards("get_variance()")
  components <- variance_components(x)
  terms <- lme4_terms(x)
  # Each term's intercept variance by its grouping, each slope's variance and correlation
  # with the intercept by grouping and effect, as insight names them.
  term_entries <- function(entry) {
    unlist(lapply(terms, function(term) {
      covariance <- term$covariance
      effects <- term$effects
      at <- effects == "(Intercept)"
      slopes <- effects[!at]
      switch(entry,
        intercept = if (any(at)) stats::setNames(covariance[at, at], term$name),
        slope = if (length(slopes)) {
          stats::setNames(diag(covariance)[!at], paste(term$name, slopes, sep = "."))
        },
        rho01 = if (any(at) && length(slopes)) {
          scale <- sqrt(diag(covariance))
          correlation <- covariance[!at, at] / (scale[!at] * scale[at])
          stats::setNames(correlation, if (length(slopes) == 1L) term$name else
            paste(term$name, slopes, sep = "."))
        })
    }))
  }
  small <- components$random < tolerance
  if (small && length(terms)) {
    message(if (!is.null(name_fun)) paste0(name_fun, ": "), "the variance of the latent ",
            "deviations is below `tolerance` (", format(components$random, digits = 2L),
            "): the model is at its boundary of no deviation.")
  }
  out <- list(var.fixed = components$fixed,
              var.random = if (!length(terms)) NULL else components$random,
              var.residual = components$distribution,
              var.distribution = components$distribution, var.dispersion = 0,
              var.intercept = term_entries("intercept"), var.slope = term_entries("slope"),
              cor.slope_intercept = term_entries("rho01"))
  out <- out[!vapply(out, is.null, logical(1L))]
  if (component == "all") return(out)
  name <- switch(component, intercept = "var.intercept", slope = "var.slope",
                 rho01 = "cor.slope_intercept", paste0("var.", component))
  out[name]
}

#' @rdname insight-support
#' @exportS3Method insight::find_random
find_random.binom_logitnorm <- function(x, split_nested = FALSE, flatten = FALSE, ...) {
  check_unused("find_random", ...)
  names <- unique(unlist(lapply(lme4_terms(x), `[[`, "name")))
  names <- setdiff(names, "(row)")
  if (split_nested) names <- unique(unlist(strsplit(names, ":", fixed = TRUE)))
  if (!length(names)) return(NULL)
  if (flatten) names else list(random = names)
}

#' @rdname insight-support
#' @exportS3Method insight::is_mixed_model
is_mixed_model.binom_logitnorm <- function(x) length(lme4_terms(x)) > 0L

#' Visual checks of a fit, for performance's check_model()
#'
#' With performance loaded, `check_model(fit)` gathers the checks that performance gathers
#' for a binomial glmer fit, computed from our model (the see package draws them):
#' `VIF`, each model term's generalized variance inflation factor from the coefficients'
#' correlations (Fox and Monette, 1992; for a term of one column the classical VIF);
#' `REQQ`, each grouping's posterior means against normal quantiles, with intervals of
#' `level` from their posterior variances; `PP_CHECK`, the observed proportions beside
#' `iterations` sets of proportions simulated from the fit (`check_predictions()`, with
#' each group's deviations drawn from its posterior); `BINNED_RESID`, the response
#' residuals (observed minus fitted proportion) binned by fitted proportion, rows of one
#' fitted value always in one bin, with each bin's mean and its normal interval.
#' Influence and outliers by Cook's distance are not given: the marginal likelihood has no
#' hat matrix.
#'
#' @param x,object A fit from [binom_logitnorm()].
#' @param dot_size,line_size,panel,check,alpha,dot_alpha,colors,theme,detrend,show_dots
#'   The plot's settings, kept for see's plot method as performance keeps them.
#' @param verbose Whether to say which checks could not be formed.
#' @param iterations The number of simulated responses.
#' @param check_range Kept for see's plot of the predictive check.
#' @param re_formula lme4's `re.form` for the simulations: `NULL` (each group's deviations
#'   from its posterior) or `NA` (new groups).
#' @param ... Not used: any further argument is an error.
#' @return `check_model()`: a list of class `"check_model"` with the checks above;
#'   `check_predictions()`: a data frame of class `"performance_pp_check"` with columns
#'   `sim_1`, ... and `y`.
#' @name check_model-support
NULL

#' @rdname check_model-support
#' @exportS3Method performance::check_model
check_model.binom_logitnorm <- function(x, dot_size = 2, line_size = 0.8, panel = TRUE,
                                        check = "all", alpha = 0.2, dot_alpha = 0.8,
                                        colors = c("#3aaf85", "#1b6ca8", "#cd201f"),
                                        theme = "see::theme_lucid", detrend = FALSE,
                                        show_dots = NULL, verbose = TRUE, ...) {
  check_unused("check_model", ...)
  if (!is.null(x$shards)) refuse_rows_in_shards("check_model()")
  checks <- list(VIF = term_inflation(x), REQQ = posterior_quantiles(x),
                 PP_CHECK = check_predictions.binom_logitnorm(x),
                 BINNED_RESID = binned_residual_check(x))
  checks <- checks[!vapply(checks, is.null, logical(1L))]
  if (isTRUE(verbose) && is.null(checks$VIF)) {
    message("check_model(): fewer than two model terms, no variance inflation factors.")
  }
  attributes(checks) <- c(attributes(checks), list(
    class = c("check_model", "see_check_model"), panel = panel, dot_size = dot_size,
    line_size = line_size, check = check, alpha = alpha, dot_alpha = dot_alpha,
    show_dots = if (is.null(show_dots)) length(x$y) <= 1e5 else isTRUE(show_dots),
    detrend = detrend, colors = colors, theme = theme,
    model_info = list(is_binomial = TRUE, is_bernoulli = all(x$size <= 1),
                      is_mixed = length(lme4_terms(x)) > 0L, is_linear = FALSE,
                      is_bayesian = FALSE, is_count = FALSE, family = "binomial",
                      link_function = "logit")))
  checks
}

#' @rdname check_model-support
#' @exportS3Method performance::check_predictions
check_predictions.binom_logitnorm <- function(object, iterations = 50, check_range = FALSE,
                                              re_formula = NULL, ...) {
  check_unused("check_predictions", ...)
  if (!is.null(object$shards)) refuse_rows_in_shards("check_predictions()")
  draws <- if (is.null(object$groups)) stats::simulate(object, nsim = iterations) else
    stats::simulate(object, nsim = iterations, re.form = re_formula)
  seed <- attr(draws, "seed")
  out <- as.data.frame(lapply(draws, response_proportion))
  observed <- ifelse(object$size > 0, object$y / object$size, NA_real_)
  out$y <- stats::napredict(object$na.action, by_row(object, observed))
  structure(out, seed = seed, check_range = check_range,
            response_name = deparse_one(object$formula[[2L]]),
            class = c("performance_pp_check", "see_performance_pp_check", "data.frame"))
}

# A simulated response, in the form of the fit's, as each row's proportion of successes.
response_proportion <- function(response) {
  if (is.matrix(response)) {
    trials <- rowSums(response)
    return(ifelse(trials > 0, response[, 1L] / trials, NA_real_))
  }
  if (is.factor(response)) return(as.numeric(as.integer(response) != 1L))
  as.numeric(response)
}

# Each model term's generalized variance inflation factor, det(R_JJ) det(R_-J-J) / det(R)
# for R the correlations of the coefficients other than the intercept and J the term's
# columns; NULL with fewer than two terms.
term_inflation <- function(fit) {
  used <- !fit$aliased
  assign <- attr(fit$x, "assign")[used]
  keep <- assign > 0L
  if (length(unique(assign[keep])) < 2L) return(NULL)
  correlation <- stats::cov2cor(stats::vcov(fit, complete = FALSE)[keep, keep, drop = FALSE])
  assign <- assign[keep]
  whole <- determinant(correlation)$modulus
  term_labels <- attr(stats::terms(fit), "term.labels")
  inflation <- vapply(sort(unique(assign)), function(term) {
    at <- assign == term
    exp(determinant(correlation[at, at, drop = FALSE])$modulus +
          determinant(correlation[!at, !at, drop = FALSE])$modulus - whole)
  }, numeric(1L))
  group <- ifelse(inflation >= 10, "high", ifelse(inflation >= 5, "moderate", "low"))
  data.frame(x = term_labels[sort(unique(assign))], y = inflation, group = group,
             stringsAsFactors = FALSE)
}

# Each grouping's posterior means, sorted within each effect, against the normal quantiles
# of their ranks, with intervals of `level` from the posterior variances; NULL without a
# grouping.
posterior_quantiles <- function(fit, level = 0.95) {
  effects <- ranef.binom_logitnorm(fit, condVar = TRUE)
  if (!length(effects)) return(NULL)
  lapply(effects, function(frame) {
    variance <- attr(frame, "postVar")
    half <- stats::qnorm((1 + level) / 2)
    pieces <- lapply(seq_along(frame), function(a) {
      order <- order(frame[[a]])
      mean <- frame[[a]][order]
      spread <- half * sqrt(variance[a, a, ])[order]
      data.frame(x = stats::qnorm(stats::ppoints(nrow(frame))), y = mean,
                 conf.low = mean - spread, conf.high = mean + spread,
                 facet = names(frame)[a], stringsAsFactors = FALSE)
    })
    out <- do.call(rbind, pieces)
    out$facet <- factor(out$facet, levels = names(frame))
    out
  })
}

# The response residuals binned by fitted proportion as performance's binned_residuals()
# gives them (each bin's mean fitted value, mean residual, size, range, and the normal
# interval of its mean from the residuals' spread in the bin), with rows of one fitted value
# in one bin.
binned_residual_check <- function(fit) {
  fitted <- fit$fitted.values
  residual <- ifelse(fit$size > 0, fit$y / fit$size, NA) - fitted
  rows <- !is.na(residual)
  bins <- binned_rows(fitted[rows], residual[rows])
  fitted <- fitted[rows]
  residual <- residual[rows]
  spread <- vapply(split(residual, bins$bin), function(r) {
    if (length(r) > 1L) stats::sd(r) else NA_real_
  }, numeric(1L)) / sqrt(bins$size)
  half <- stats::qnorm(0.975)
  out <- data.frame(xbar = bins$fitted, ybar = bins$observed, n = bins$size,
                    x.lo = as.numeric(tapply(fitted, bins$bin, min)),
                    x.hi = as.numeric(tapply(fitted, bins$bin, max)),
                    se = half * spread, ci_range = spread)
  out <- out[stats::complete.cases(out), , drop = FALSE]
  out$CI_low <- out$ybar - half * out$ci_range
  out$CI_high <- out$ybar + half * out$ci_range
  out$group <- ifelse(abs(out$ybar) > abs(out$se), "no", "yes")
  structure(out, resid_ok = mean(out$group == "yes"),
            resp_var = deparse_one(fit$formula[[2L]]),
            class = c("binned_residuals", "see_binned_residuals", "data.frame"))
}
