# confint.R: confidence intervals for the coefficients and the scales of the deviations.

#' Confidence intervals
#'
#' Wald intervals (the default) for the coefficients, and for the scales `sigma` and `tau`
#' of the model's latent deviations formed on the log scale and transformed back, from the
#' inverse observed information; or profile-likelihood intervals (`method = "profile"`),
#' the values at which the profile log-likelihood (see [profile.binom_logitnorm()]) has
#' fallen by half the chi-squared quantile of `level`. Profile intervals are the better
#' ones for the scales in small samples: their lower limit is 0 where the likelihood at 0
#' is within the quantile of its maximum. A scale estimated at 0 has no Wald interval.
#' For a vector of effects per group, the standard deviations of the effects and their
#' correlations (`sd__<effect>`, `cor__<effect>.<effect>`) are profiled in their own
#' links, the log of a standard deviation and the atanh of a correlation, over every
#' other parameter; a limit at 0 or at -1 or 1 means the profile does not fall far enough
#' before the boundary. Where the fit's covariance of the effects is singular they keep
#' their Wald intervals, with a warning.
#'
#' `method = "boot"` gives parametric bootstrap intervals, as lme4's `bootMer()` and
#' `confint(method = "boot")` do: `nsim` responses drawn from the fit ([simulate()], with
#' `seed`), the model refitted to each (on the fit's threads), and the percentiles of each
#' parameter's estimates (quantile type 7). They need no normal approximation, so they hold
#' at a boundary too, where a scale's draws pile up at 0. A refit that fails or does not
#' converge is left out, with a warning that counts them. [velor_boot()] gives the
#' replicates themselves, of any statistic.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param parm Names or indices of the parameters (coefficients, then `"sigma"` and
#'   `"tau"` as the model has them); all by default. A name that is not a parameter is an
#'   error; an aliased coefficient gets an NA row, as in glm().
#' @param level Confidence level.
#' @param method `"wald"`, `"profile"` or `"boot"`.
#' @param nsim,seed For `method = "boot"`: the number of responses drawn (at least 10),
#'   and the seed they are drawn with (as [simulate()] takes it; the same seed gives the
#'   same intervals).
#' @param cluster For `method = "boot"`: `NULL`, or a cluster whose workers refit the
#'   draws (see [velor_boot()]); the intervals are the same.
#' @param ... Not used: any further argument is an error.
#' @return A matrix with a row per parameter and the lower and upper limits.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' confint(fit)
#' confint(fit, "sigma", level = 0.9)
#' \donttest{
#' confint(fit, "sigma", method = "profile")
#' }
#' @export
confint.binom_logitnorm <- function(object, parm, level = 0.95,
                                    method = c("wald", "profile", "boot"), nsim = 200L,
                                    seed = NULL, cluster = NULL, ...) {
  check_unused("confint", ...)
  method <- match.arg(method)
  check_level(level)
  if (method != "boot" && (!missing(nsim) || !missing(seed) || !missing(cluster))) {
    stop("`nsim`, `seed` and `cluster` are used only by method = \"boot\".", call. = FALSE)
  }
  estimate <- object$coefficients
  se <- sqrt(diag(object$vcov_full))[names(estimate)]
  quantile <- stats::qnorm((1 + level) / 2)
  interval <- rbind(cbind(estimate - quantile * se, estimate + quantile * se),
                    reported_scales(object, level)[, 3:4, drop = FALSE])
  dimnames(interval) <- list(c(names(object$coefficients), reported_scale_names(object)),
                             format_percent(c((1 - level) / 2, (1 + level) / 2)))
  if (!missing(parm)) {
    if (is.numeric(parm)) parm <- rownames(interval)[parm]
    unknown <- setdiff(parm, rownames(interval))
    if (length(unknown) || anyNA(parm)) {
      stop("`parm` names no parameter of the fit: ", paste(unknown, collapse = ", "),
           ". The parameters are ", paste(rownames(interval), collapse = ", "), ".",
           call. = FALSE)
    }
    interval <- interval[parm, , drop = FALSE]
  }
  # A singular fit's scales sit at their boundary, where the Wald intervals' normal
  # approximation does not hold (an sd's interval from 1e-4 to 200, a correlation's from -1
  # to 1): said beside them.
  scales_asked <- setdiff(rownames(interval), names(object$coefficients))
  singular <- object$structure$singular(object$parameters, object$groups)
  if (method == "wald" && length(scales_asked) && length(singular)) {
    warning(singular[[1L]], " The Wald intervals of the scales do not hold at that ",
            "boundary; anova() against the smaller model tests them.", call. = FALSE)
  }
  if (method == "profile") {
    if (inherits(object, "binom_logitnorm_shards")) {
      refuse_rows_in_shards("confint(method = \"profile\")")
    }
    objective <- fit_objective(object)
    profiled <- intersect(rownames(interval), objective$names)
    # An aliased coefficient has no profile: its row stays NA.
    aliased <- names(object$coefficients)[object$aliased]
    unprofiled <- setdiff(rownames(interval), c(profiled, aliased))
    if (length(unprofiled)) {
      # The effects' standard deviations and correlations, profiled in their own links;
      # not where the fit put a scale at 0 (a singular covariance), where the links do not
      # reach its optimum.
      if (length(object$at_boundary)) {
        if (!missing(parm)) {
          stop("Profile intervals are not available for ", paste(unprofiled, collapse = ", "),
               ": the fit's covariance of the effects is singular; use method = \"wald\".",
               call. = FALSE)
        }
        warning("The intervals of ", paste(unprofiled, collapse = ", "), " are Wald ",
                "intervals: the fit's covariance of the effects is singular.", call. = FALSE)
      } else {
        interval[unprofiled, ] <- reported_intervals(object, objective, unprofiled, level)
      }
    }
    interval[profiled, ] <- profile_intervals(object, objective, profiled, level)
  }
  if (method == "boot") {
    interval[] <- boot_intervals(object, rownames(interval), level, nsim, seed, cluster)
  }
  interval
}

# Parametric bootstrap percentile intervals of the parameters `names` at `level`, from the
# fit refitted to `nsim` responses drawn from it (see velor_boot()).
boot_intervals <- function(fit, names, level, nsim, seed, cluster = NULL) {
  if (inherits(fit, "binom_logitnorm_shards")) {
    refuse_rows_in_shards("confint(method = \"boot\")")
  }
  if (!is_integer_from(nsim, 10)) {
    stop("`nsim` must be a single whole number >= 10.", call. = FALSE)
  }
  replicates <- boot_replicates(fit, function(refitted) fit_parameters(refitted)[names],
                                length(names), nsim, seed, cluster = cluster)
  estimates <- replicates$values
  failed <- sum(!replicates$converged)
  if (failed == nsim) {
    stop("Every refit of the bootstrap failed or did not converge.", call. = FALSE)
  }
  if (failed) {
    warning(failed, " of ", nsim, " refits of the bootstrap failed or did not converge; ",
            "the intervals are from the other ", nsim - failed, ".", call. = FALSE)
  }
  probs <- c((1 - level) / 2, (1 + level) / 2)
  t(apply(estimates, 1L, function(values) {
    if (all(is.na(values))) return(c(NA_real_, NA_real_))
    stats::quantile(values, probs, na.rm = TRUE, names = FALSE, type = 7L)
  }))
}

# The names under which a fit reports the scales of its deviations: "sigma", "tau", "tau2",
# and for a vector of effects their standard deviations "sd__<effect>" and correlations
# "cor__<effect>.<effect>" (see the structure's `reported`).
reported_scale_names <- function(fit) fit$structure$reported$names()

# The reported scales with their delta-method standard errors and Wald intervals at
# `level`, formed on the structure's links (the log of a standard deviation, the atanh of a
# correlation) and transformed back; a scale at its boundary 0 has none.
reported_scales <- function(fit, level) {
  reported <- fit$structure$reported
  names <- reported$names()
  table <- matrix(NA_real_, length(names), 4L, dimnames = list(names, c(
    "Estimate", "Std. Error", "lower", "upper")))
  if (!length(names)) return(table)
  parameters <- fit$parameters
  link <- reported$links(parameters)
  correlation <- reported$correlation
  back <- function(value) ifelse(correlation, tanh(value), exp(value))
  covariance <- fit$vcov_full[fit$scale_names, fit$scale_names, drop = FALSE]
  # Central differences in each parameter, a millionth of its own size or its standard
  # error: an entry of a covariance's factor is in the units of its covariate, so that a
  # step of fixed size can be as large as the entry itself (a slope's in a covariate of
  # large units), and the Jacobian then is not the derivative.
  jacobian <- if (isTRUE(reported$plain)) diag(length(parameters)) else {
    size <- pmax(abs(parameters), sqrt(pmax(diag(covariance), 0)), na.rm = TRUE)
    h <- 1e-6 * ifelse(is.finite(size) & size > 0, size, 1)
    vapply(seq_along(parameters), function(i) {
      step <- replace(numeric(length(parameters)), i, h[i])
      (reported$links(parameters + step) - reported$links(parameters - step)) / (2 * h[i])
    }, numeric(length(link)))
  }
  se_link <- sqrt(pmax(diag(jacobian %*% covariance %*% t(jacobian)), 0))
  quantile <- stats::qnorm((1 + level) / 2)
  estimate <- back(link)
  slope <- ifelse(correlation, 1 - estimate^2, estimate)
  table[, "Estimate"] <- estimate
  table[, "Std. Error"] <- slope * se_link
  table[, "lower"] <- back(link - quantile * se_link)
  table[, "upper"] <- back(link + quantile * se_link)
  table
}

format_percent <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3L), "%")
}
