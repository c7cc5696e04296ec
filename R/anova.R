# anova.R: likelihood-ratio tests between fits and of the terms of one fit.

#' Likelihood-ratio tests for binomial-logit-normal fits
#'
#' With one fit, the terms of its formula are added one at a time (as [stats::anova.glm()]
#' does), each submodel refitted to the same rows. With several fits to the same data, the
#' fits are ordered by their number of parameters and each is tested against the one
#' before it, whatever the order they are given in. The statistic is twice the gain in
#' log-likelihood, referred to a chi-squared distribution with the gain in parameters as
#' degrees of freedom; where the two fits differ only by one latent deviation, its scale
#' is 0 under the smaller one, on the boundary of its range, and the p-value is from the
#' 50:50 mixture of chi-squared distributions with 0 and 1 df, as the output says.
#'
#' A binomial [stats::glm()] fit with the logit link may be among the fits, as the model
#' without deviations: `anova(fit, glm_fit)` tests the overdispersion of `fit`. (With the
#' glm fit first, R calls `anova.glm()`, which leaves out every model that is not a glm
#' fit; give this fit first, or fit the GLM with `binom_logitnorm(row_deviation = FALSE)`.)
#'
#' @param object A fit from [binom_logitnorm()].
#' @param ... Further fits, for a comparison of nested models.
#' @param test The test: `"Chisq"` or `"LRT"`, both the likelihood-ratio test.
#' @param mixed_methods Whether to compare fits whose likelihoods are integrated by
#'   different methods (exact quadrature and the Laplace approximation): refused by
#'   default, since their difference holds the approximation's error.
#' @return An object of class `anova` (a data frame) with the columns `npar`, `AIC`, `BIC`,
#'   `logLik`, `Chisq`, `Df` and `Pr(>Chisq)`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' anova(fit)
#' anova(update(fit, . ~ extract), fit)
#' # The test of overdispersion, against the binomial GLM.
#' anova(fit, glm(cbind(germinated, total - germinated) ~ seed * extract, binomial, seeds))
#' @export
anova.binom_logitnorm <- function(object, ..., test = c("Chisq", "LRT"), mixed_methods = FALSE) {
  test <- match.arg(test)
  check_flag(mixed_methods, "mixed_methods")
  others <- list(...)
  named <- names(others)
  if (!is.null(named) && any(nzchar(named))) {
    # Fits are given by position; a named argument is a misspelt option, not a model.
    stop("`", named[nzchar(named)][1L], "` is not an argument of anova() for a ",
         "binom_logitnorm fit.", call. = FALSE)
  }
  if (length(others) == 0L) {
    if (inherits(object, "binom_logitnorm_shards")) {
      refuse_rows_in_shards("anova() of one fit (its terms refit on the rows)")
    }
    return(anova_sequential(object))
  }
  fits <- lapply(c(list(object), others), compared_fit)
  same <- function(field) {
    all(vapply(fits, function(fit) {
      isTRUE(all.equal(unname(fit[[field]]), unname(fits[[1L]][[field]]), tolerance = 1e-10))
    }, logical(1L)))
  }
  if (!same("y") || !same("size") || !same("counts_digest")) {
    stop("The models were not all fitted to the same data.", call. = FALSE)
  }
  # The same counts under other weights are other data: their log-likelihoods are on other
  # scales, and their difference tests nothing.
  if (!same("prior.weights")) {
    stop("The models were fitted with different prior weights (`weights`), so their ",
         "log-likelihoods cannot be compared.", call. = FALSE)
  }
  # A Laplace log-likelihood is off the exact one by the approximation's error (see the
  # fits' integration error): its difference from an exact fit's tests that error too.
  methods <- vapply(fits, function(fit) {
    if (is.null(fit$integration)) "quadrature" else fit$integration$method
  }, "")
  if (length(unique(methods)) > 1L && !mixed_methods) {
    stop("The models' likelihoods are integrated by different methods (",
         paste(unique(methods), collapse = ", "), "): their difference holds the Laplace ",
         "approximation's error (see each fit's integration error). Refit with one `method`, ",
         "or ask for the test with mixed_methods = TRUE.", call. = FALSE)
  }
  labels <- make.unique(vapply(as.list(substitute(list(object, ...)))[-1L],
                               function(e) paste(deparse(e), collapse = " "), character(1L)))
  ord <- order(vapply(fits, n_parameters, integer(1L)))
  check_different_models(fits[ord], labels[ord])
  table <- likelihood_ratio_table(fits[ord], labels[ord])
  forms <- vapply(fits[ord], function(fit) {
    deviations <- if (inherits(fit, "binom_logitnorm")) reported_scale_names(fit)
    formula <- if (inherits(fit, "binom_logitnorm")) whole_formula(fit) else fit$formula
    paste0(paste(deparse(formula), collapse = " "), "  [deviations: ",
           if (length(deviations)) paste(deviations, collapse = ", ") else "none", "]")
  }, character(1L))
  heading <- c("Likelihood-ratio tests of binomial-logit-normal fits\n",
               paste0(labels[ord], ": ", forms, collapse = "\n"))
  mixtures <- attr(table, "mixture")
  if (any(mixtures[, 1L] == 0, na.rm = TRUE)) {
    heading <- c(heading, paste0(
      "\nA test of a deviation's scale at 0 is on the boundary of its range: its p-value ",
      "is from the 50:50 mixture of chi-squared distributions with 0 and 1 df.\n"))
  }
  for (q in unique(stats::na.omit(mixtures[mixtures[, 1L] > 0, 1L]))) {
    heading <- c(heading, paste0(
      "\nA test of one more effect per group (its variance at 0, its covariances free) is on ",
      "the boundary of its range: its p-value is from the 50:50 mixture of chi-squared ",
      "distributions with ", q, " and ", q + 1L, " df.\n"))
  }
  ordered <- fits[ord]
  if (!all(vapply(seq_along(ordered)[-1L], function(i) {
    groupings_nest(ordered[[i - 1L]], ordered[[i]])
  }, logical(1L)))) {
    heading <- c(heading, paste0(
      "\nThe fits group the rows differently, so they are not nested: their statistics are ",
      "not chi-squared.\n"))
  }
  structure(table, heading = heading, class = c("anova", "data.frame"))
}

# Two fits of one model (the same coefficients, deviations, effects and groupings, on the
# same rows and offset) have nothing to test between them: a statistic of 0 on 0 df would
# only hide that the formula did not say what was meant (update() of a term it did not
# find, say).
check_different_models <- function(fits, labels) {
  for (i in seq_along(fits)[-1L]) {
    for (j in seq_len(i - 1L)) {
      if (same_model(fits[[j]], fits[[i]])) {
        stop("`", labels[j], "` and `", labels[i], "` are the same model (the same ",
             "coefficients, latent deviations and groupings, on the same rows): anova() has ",
             "nothing to test between them.", call. = FALSE)
      }
    }
  }
}

same_model <- function(a, b) {
  used <- function(fit) names(fit$coefficients)[!fit$aliased]
  same_values <- function(x, y) {
    (is.null(x) && is.null(y)) || isTRUE(all.equal(unname(x), unname(y), tolerance = 1e-12))
  }
  identical(used(a), used(b)) && identical(a$scale_names, b$scale_names) &&
    identical(a$structure$name, b$structure$name) &&
    identical(a$structure$effects, b$structure$effects) &&
    length(groupings_of(a)) == length(groupings_of(b)) && groupings_nest(a, b) &&
    groupings_nest(b, a) &&
    same_values(if (!is.null(a$x)) a$x[, !a$aliased, drop = FALSE],
                if (!is.null(b$x)) b$x[, !b$aliased, drop = FALSE]) &&
    same_values(a$offset, b$offset)
}

# A fit as the tests see it: a binom_logitnorm fit as it is, or a binomial glm fit with
# the logit link as the model without deviations, on its counts.
compared_fit <- function(fit) {
  if (inherits(fit, "binom_logitnorm")) return(fit)
  if (inherits(fit, "glm") && identical(fit$family$family, "binomial") &&
      identical(fit$family$link, "logit")) {
    counts <- glm_counts(fit)
    return(c(counts, list(loglik = c(stats::logLik(fit)), aliased = is.na(stats::coef(fit)),
                          coefficients = stats::coef(fit), scale_names = character(0),
                          formula = stats::formula(fit), groups = NULL,
                          structure = no_structure(),
                          n_rows = attr(stats::logLik(fit), "nobs"))))
  }
  stop("Every model must be a binom_logitnorm fit, or a binomial glm fit with the logit ",
       "link.", call. = FALSE)
}

# A binomial glm's counts as a fit of ours holds them: successes, trials and the weights
# that multiply each row's log-likelihood. glm() keeps the weights of a two-column response
# multiplied by the trials; its model frame has the response and the weights as given.
glm_counts <- function(fit) {
  response <- if (!is.null(fit$model)) stats::model.response(fit$model)
  if (is.matrix(response) && ncol(response) == 2L) {
    weights <- stats::model.weights(fit$model)
    size <- response[, 1L] + response[, 2L]
    return(list(y = response[, 1L], size = size,
                prior.weights = if (is.null(weights)) rep(1, length(size)) else weights))
  }
  list(y = fit$y * fit$prior.weights, size = fit$prior.weights,
       prior.weights = rep(1, length(fit$y)))
}

# Terms added in order; the submodels use the columns of the model matrix that belong to
# the terms so far.
anova_sequential <- function(object) {
  assign <- attr(object$x, "assign")
  labels <- attr(object$terms, "term.labels")
  steps <- sort(unique(assign))
  # A model with no columns is its own null model.
  if (length(steps) == 0L) steps <- 0L
  fits <- lapply(steps, function(k) {
    if (k == max(steps)) return(object)
    fit_model(model_of_fit(object, columns = assign <= k), settings_of_fit(object))
  })
  row_names <- c(if (0L %in% steps) "NULL", labels[steps[steps > 0L]])
  table <- likelihood_ratio_table(fits, row_names)
  structure(table, heading = c("Likelihood-ratio tests, terms added sequentially\n",
                               paste("Response:", deparse(object$formula[[2L]]))),
            class = c("anova", "data.frame"))
}

# Each fit against the one before it. Where the two differ only by one deviation (the same
# coefficients, one scale more), its scale is 0 under the smaller model, on the boundary,
# and the statistic follows the 50:50 mixture of chi-squared with 0 and 1 df; where they
# differ by one effect of a vector of q (its variance at 0 and its q covariances free), the
# mixture with q and q + 1 df (Stram and Lee, 1994). The attribute `mixture` holds each
# row's pair of df (NA where the statistic is plain chi-squared).
likelihood_ratio_table <- function(fits, names) {
  ll <- vapply(fits, function(fit) fit$loglik, numeric(1L))
  npar <- vapply(fits, n_parameters, integer(1L))
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(npar))
  mixture <- rbind(c(NA, NA), do.call(rbind, lapply(seq_along(fits)[-1L], function(i) {
    boundary_mixture(fits[[i - 1L]], fits[[i]])
  })))
  p <- ifelse(df > 0, stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE), NA)
  mixed <- !is.na(mixture[, 1L])
  tail_of <- function(x, k) ifelse(k == 0, 0, stats::pchisq(pmax(x, 0), k, lower.tail = FALSE))
  p[mixed] <- 0.5 * tail_of(chisq[mixed], mixture[mixed, 1L]) +
    0.5 * tail_of(chisq[mixed], mixture[mixed, 2L])
  # BIC counts the rows as glm()'s BIC does (every row fitted, as logLik()'s "nobs").
  n <- fitted_rows(fits[[1L]])
  table <- data.frame(npar = npar, AIC = -2 * ll + 2 * npar, BIC = -2 * ll + log(n) * npar,
                      logLik = ll,
                      Chisq = chisq, Df = df, `Pr(>Chisq)` = p, row.names = names,
                      check.names = FALSE)
  attr(table, "mixture") <- mixture
  attr(table, "boundary") <- mixed
  table
}

# The df of the 50:50 chi-squared mixture that the statistic of `larger` against `smaller`
# follows, or NA, NA: where the two have the same coefficients and every grouping of
# `smaller` is one of `larger`'s, `larger`'s structure says whether `smaller` is it with a
# scale at its boundary 0 (c(0, 1)), or with an effect fewer (c(q, q + 1) for a vector of
# q + 1 effects); otherwise the statistic is plain chi-squared.
boundary_mixture <- function(smaller, larger) {
  same_coefficients <- identical(names(smaller$coefficients)[!smaller$aliased],
                                 names(larger$coefficients)[!larger$aliased])
  mixture <- if (same_coefficients && groupings_nest(smaller, larger)) {
    larger$structure$test_at_zero(smaller$structure)
  }
  if (is.null(mixture)) c(NA_integer_, NA_integer_) else mixture
}

# The groupings of a fit's rows, one per level. A fit on shards keeps no rows, so its
# groupings are their expressions, on the same rows (anova() checks the data).
groupings_of <- function(fit) {
  levels <- fit$groups$levels
  if (!is.null(fit$shards)) {
    return(lapply(levels, function(level) structure(level$name, class = "velor_grouping_name")))
  }
  lapply(levels, `[[`, "index")
}

# Whether every grouping of `smaller` is one of `larger`'s, as in a model nested in it.
groupings_nest <- function(smaller, larger) {
  all(vapply(groupings_of(smaller), function(grouping) {
    any(vapply(groupings_of(larger), same_partition, logical(1L), b = grouping))
  }, logical(1L)))
}

# Whether two grouping factors of the same rows put the rows in the same groups, whatever
# their labels.
same_partition <- function(a, b) {
  if (inherits(a, "velor_grouping_name") || inherits(b, "velor_grouping_name")) {
    return(identical(unclass(a), unclass(b)))
  }
  length(a) == length(b) && identical(match(a, unique(a)), match(b, unique(b)))
}

# The rows of a fit as BIC counts them.
fitted_rows <- function(fit) if (is.null(fit$n_rows)) length(fit$y) else fit$n_rows
