# accessors.R: the parts of a fit that the stats generics return.

#' Coefficients of a fit
#'
#' By default the coefficients of the model's linear predictor, as [stats::coef()] gives
#' them for a glm (lme4's `fixef()`), with `NA` for an aliased one: the methods of other
#' packages that read a model's coefficients by `coef()` (car's, multcomp's, lmtest's) see
#' these. With `groups = TRUE`, each group's coefficients as lme4's `coef()` gives them
#' for a glmer fit: a data frame per grouping, a row per group and a column per
#' coefficient, the coefficients plus the group's random effects where it has them (here
#' its posterior means, [ranef()]; glmer's conditional modes). An effect without a
#' coefficient of its own, `x` in `(0 + x | g)` without `x` in the formula, is a column
#' of the group's effect alone.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param groups Whether to give each group's coefficients (a fit with a group term).
#' @param ... Not used: any further argument is an error.
#' @return A named vector; with `groups = TRUE` a list of data frames of class `"coef.mer"`
#'   named by grouping, as lme4's.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                          data = lme4::cbpp, row_deviation = FALSE)
#'   coef(fit)
#'   head(coef(fit, groups = TRUE)$herd)
#' }
#' @export
coef.binom_logitnorm <- function(object, groups = FALSE, ...) {
  check_unused("coef", ...)
  check_flag(groups, "groups")
  if (!groups) return(object$coefficients)
  effects <- ranef.binom_logitnorm(object, condVar = FALSE)
  if (!length(effects)) {
    stop("`groups = TRUE` needs a fit with a group term: this fit has none.", call. = FALSE)
  }
  fixed <- object$coefficients[!object$aliased]
  # An effect with no coefficient of its own in the linear predictor (a term (0 + x | g)
  # without x) has coefficient 0 there.
  missing_effects <- setdiff(unlist(lapply(effects, names)), names(fixed))
  fixed <- c(stats::setNames(numeric(length(missing_effects)), missing_effects), fixed)
  out <- lapply(effects, function(frame) {
    table <- as.data.frame(matrix(fixed, nrow(frame), length(fixed), byrow = TRUE,
                                  dimnames = list(rownames(frame), names(fixed))),
                           optional = TRUE)
    for (effect in names(frame)) table[[effect]] <- table[[effect]] + frame[[effect]]
    table
  })
  structure(out, class = "coef.mer")
}

#' Covariance of the estimates
#'
#' @param object A fit from [binom_logitnorm()].
#' @param full If `TRUE`, the covariance of the coefficients and the log scales of the
#'   deviations (`log(sigma)`, `log(tau)`); by default that of the coefficients alone.
#' @param complete As for a glm: if `TRUE`, aliased coefficients keep their rows and
#'   columns, of `NA`; if `FALSE` they are left out.
#' @param ... Not used: any further argument is an error.
#' @return A covariance matrix from the inverse observed information.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' vcov(fit)
#' vcov(fit, full = TRUE)
#' @export
vcov.binom_logitnorm <- function(object, full = FALSE, complete = TRUE, ...) {
  check_unused("vcov", ...)
  check_flag(full, "full")
  check_flag(complete, "complete")
  keep <- if (full) rownames(object$vcov_full) else names(object$coefficients)
  if (!complete) keep <- setdiff(keep, names(object$coefficients)[object$aliased])
  object$vcov_full[keep, keep, drop = FALSE]
}

#' @export
logLik.binom_logitnorm <- function(object, ...) {
  check_unused("logLik", ...)
  # As logLik() of a glm, "nobs" (the n of BIC()) counts every row fitted, those without
  # trials too; nobs() counts those with trials, as nobs() of a glm.
  structure(object$loglik, df = n_parameters(object), nobs = fitted_rows(object),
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

# As glm(), rows with no trials or no weight do not count. `use.fallback` is what drop1()
# and step() pass; the count is always known, so it changes nothing.
#' @export
nobs.binom_logitnorm <- function(object, use.fallback = FALSE, ...) {
  check_unused("nobs", ...)
  if (!is.null(object$n_counted)) return(object$n_counted)
  n_rows_with_trials(object$size, object$prior.weights)
}

# The rows that count: those with trials and a weight; `prior` NULL for unit weights.
n_rows_with_trials <- function(size, prior = NULL) {
  if (is.null(prior)) sum(size > 0) else sum(prior * size > 0)
}

# The prior weights as glm() and glmer() give them for a binomial response: each row's
# weight times its trials (the weight of its proportion), padded under na.exclude.
#' @export
weights.binom_logitnorm <- function(object, type = "prior", ...) {
  check_unused("weights", ...)
  if (!identical(type, "prior")) {
    stop("`type` must be \"prior\": a fit by quadrature has no working weights.", call. = FALSE)
  }
  stats::naresid(object$na.action,
                 stats::setNames(object$prior.weights * object$size, row_labels(object)))
}

#' @export
model.matrix.binom_logitnorm <- function(object, ...) {
  check_unused("model.matrix", ...)
  x <- object$x
  if (is.null(rownames(x))) rownames(x) <- row_labels(object)
  x
}

# The names of the fit's rows, as glm() gives them: the data's row names, and 1 to n where
# the data had none of their own (the fit then keeps none).
row_labels <- function(object) {
  labels <- rownames(object$x)
  if (is.null(labels)) as.character(seq_len(nrow(object$x))) else labels
}

# A vector of the fit's rows, named by them.
by_row <- function(object, value) {
  names(value) <- row_labels(object)
  value
}

#' @export
family.binom_logitnorm <- function(object, ...) {
  check_unused("family", ...)
  stats::binomial()
}

#' @export
df.residual.binom_logitnorm <- function(object, ...) {
  check_unused("df.residual", ...)
  object$df.residual
}

# Twice the gain of the saturated binomial model (each row at its own proportion) over the
# fit: at sigma = tau = 0 the deviance of glm().
#' @export
deviance.binom_logitnorm <- function(object, ...) {
  check_unused("deviance", ...)
  # A fit on shards summed it over them.
  saturated <- object$saturated_loglik
  if (is.null(saturated)) saturated <- saturated_loglik(object$y, object$size, object$prior.weights)
  2 * (saturated - object$loglik)
}

# The binomial log-likelihood of each row at its own proportion, weighted and summed.
saturated_loglik <- function(y, size, prior) {
  sum(prior * binomial_loglik(y, size, stats::qlogis(ifelse(size > 0, y / size, 0.5))))
}

# The equivalent degrees of freedom and AIC, for drop1(), add1() and step(); `scale`, which
# they pass, is that of a dispersion, and the binomial has none.
#' @export
extractAIC.binom_logitnorm <- function(fit, scale = 0, k = 2, ...) {
  check_unused("extractAIC", ...)
  edf <- n_parameters(fit)
  c(edf, -2 * fit$loglik + k * edf)
}

#' The scale of each row's own latent deviation
#'
#' `sigma(fit)` is the standard deviation `sigma` of the per-row latent deviation `b[i]` on
#' the logit scale (0 in a model without it), not a residual standard deviation: the
#' binomial has no dispersion parameter, and glmer's `sigma()` of a binomial fit is 1. The
#' groups' scales are `fit$tau` (and `fit$tau2` for the inner groups of nested ones,
#' `fit$tau3` for the innermost of three levels), and
#' all of them, with a vector of effects' covariance, are in [VarCorr.binom_logitnorm()].
#'
#' @param object A fit from [binom_logitnorm()].
#' @param ... Not used: any further argument is an error.
#' @return A number.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed, data = seeds)
#' sigma(fit)
#' @export
sigma.binom_logitnorm <- function(object, ...) {
  check_unused("sigma", ...)
  object$sigma
}

# The whole model, its random term included. `env`, which as.formula() passes, is not
# used: the formula keeps the environment of the fit's, as formula() of a glm does.
#' @export
formula.binom_logitnorm <- function(x, env = NULL, ...) {
  check_unused("formula", ...)
  whole_formula(x)
}

#' Fixed effects of a fit
#'
#' The coefficients, by the generic of nlme, which lme4 and glmmTMB use too.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param ... Not used: any further argument is an error.
#' @return A named vector.
#' @seealso [ranef.binom_logitnorm()], [VarCorr.binom_logitnorm()].
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract,
#'                        data = seeds)
#' fixef(fit)
#' @method fixef binom_logitnorm
#' @export
fixef.binom_logitnorm <- function(object, ...) {
  check_unused("fixef", ...)
  object$coefficients
}

# The terms of the fixed part of the model, as the methods of other packages ask for them
# (their variables, factors and labels), written as the whole model: step() puts them in the
# fit's call, which must still hold the random term.
#' @export
terms.binom_logitnorm <- function(x, ...) {
  check_unused("terms", ...)
  terms <- x$terms
  if (!is.null(x$groups$term)) terms[[length(terms)]] <- whole_formula(x)[[length(terms)]]
  terms
}
