# model_selection.R: terms dropped from or added to a fit, one at a time, for drop1(),
# add1() and step().
#
# Every candidate is the fit refitted with one term of the fixed part more or less, by
# update() on the whole formula, so that the random term and every setting of the fit go
# with it; the random term itself is never a candidate.

#' Adding or dropping a term
#'
#' `drop1()` refits the model without each term of its fixed part that can be dropped (as
#' [stats::drop.scope()] says, or those of `scope`), `add1()` with each term of `scope` that
#' is not in it, and reports each refit's degrees of freedom, deviance and AIC (and with
#' `test = "Chisq"` or `"LRT"`, the likelihood-ratio statistic against the fit and its
#' chi-squared p-value). The random term and the latent deviations stay in every refit, so
#' [stats::step()] works on a fit too, choosing among models that all have them. A refit is
#' the fit by hand: `update(fit, . ~ . - term)`.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param scope For `drop1()`, the terms to drop (a formula or their labels; by default
#'   those that can be dropped); for `add1()`, a formula of the terms to add, or their
#'   labels.
#' @param scale As [stats::step()] passes it: must be 0, since the binomial has no
#'   dispersion.
#' @param test `"none"`, or `"Chisq"` or `"LRT"` (the same test).
#' @param k The penalty per parameter of the AIC column.
#' @param trace Above 1, each refit's call is printed before it is fitted (as
#'   [stats::drop1()] does; [stats::step()] passes its own `trace`).
#' @param ... Not used: any further argument is an error.
#' @return A data frame of class `anova` with one row for the fit (`<none>`) and one per
#'   candidate term.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' drop1(fit, test = "Chisq")
#' additive <- update(fit, . ~ seed + extract)
#' add1(additive, ~ . + seed:extract, test = "Chisq")
#' @name drop1.binom_logitnorm
NULL

#' @rdname drop1.binom_logitnorm
#' @export
drop1.binom_logitnorm <- function(object, scope, scale = 0,
                                  test = c("none", "Chisq", "LRT"), k = 2, trace = FALSE,
                                  ...) {
  check_unused("drop1", ...)
  test <- match.arg(test)
  check_selection(scale, k, trace)
  fixed <- attr(object$terms, "term.labels")
  scope <- if (missing(scope)) {
    stats::drop.scope(object$terms)
  } else {
    labels <- scope_labels(object, scope)
    if (!all(labels %in% fixed)) {
      stop("`scope` must name terms of the fit's fixed part: ",
           paste(setdiff(labels, fixed), collapse = ", "), " is not one.", call. = FALSE)
    }
    labels
  }
  candidates <- lapply(scope, function(term) refit_with(object, "-", term, trace))
  selection_table(object, candidates, scope, test, k,
                  "Single term deletions", function(fit) c(object$loglik, fit$loglik))
}

#' @rdname drop1.binom_logitnorm
#' @export
add1.binom_logitnorm <- function(object, scope, scale = 0,
                                 test = c("none", "Chisq", "LRT"), k = 2, trace = FALSE,
                                 ...) {
  check_unused("add1", ...)
  test <- match.arg(test)
  check_selection(scale, k, trace)
  if (missing(scope) || is.null(scope)) stop("`scope` must give the terms to add.", call. = FALSE)
  if (!is.character(scope)) {
    fixed <- stats::terms(fixed_part(object))
    wider <- stats::terms(split_group_term(stats::update.formula(fixed_part(object),
                                                                 scope))$fixed)
    scope <- stats::add.scope(fixed, wider)
  }
  if (!length(scope)) stop("`scope` has no terms to add to the fit.", call. = FALSE)
  candidates <- lapply(scope, function(term) refit_with(object, "+", term, trace))
  selection_table(object, candidates, scope, test, k,
                  "Single term additions", function(fit) c(fit$loglik, object$loglik))
}

# The fixed part of a fit's formula.
fixed_part <- function(fit) split_group_term(whole_formula(fit))$fixed

# The term labels of a scope given as a formula (applied to the fixed part) or as labels.
scope_labels <- function(fit, scope) {
  if (is.character(scope)) return(scope)
  attr(stats::terms(split_group_term(stats::update.formula(fixed_part(fit), scope))$fixed),
       "term.labels")
}

check_selection <- function(scale, k, trace) {
  if (!identical(as.numeric(scale), 0)) {
    stop("`scale` must be 0: the binomial has no dispersion to scale by.", call. = FALSE)
  }
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 0) {
    stop("`k` must be a single finite number >= 0.", call. = FALSE)
  }
  if (!(is.numeric(trace) || is.logical(trace)) || length(trace) != 1L || is.na(trace)) {
    stop("`trace` must be a single number or TRUE or FALSE.", call. = FALSE)
  }
}

# The fit refitted with `term` added ("+") or dropped ("-"), as update() refits it by hand,
# in the environment of its formula; the same rows must be fitted.
refit_with <- function(fit, change, term, trace) {
  call <- stats::update(fit, stats::as.formula(paste("~ .", change, term)), evaluate = FALSE)
  if (trace > 1) print(call)
  refit <- eval(call, environment(fit$formula))
  if (length(refit$y) != length(fit$y)) {
    stop("The refit ", change, " ", term, " has other rows than the fit (", length(refit$y),
         " against ", length(fit$y), "): remove the rows with missing values first.",
         call. = FALSE)
  }
  refit
}

# The table of drop1() and add1(): the fit and each candidate's Df (the change in
# parameters), deviance and AIC, and the likelihood-ratio statistic of the larger of each
# pair (`pair(fit)` gives its log-likelihoods, larger model first).
selection_table <- function(object, candidates, labels, test, k, title, pair) {
  fits <- c(list(object), candidates)
  edf <- vapply(fits, n_parameters, integer(1L))
  table <- data.frame(Df = c(NA, abs(edf[-1L] - edf[1L])),
                      Deviance = vapply(fits, stats::deviance, numeric(1L)),
                      AIC = -2 * vapply(fits, `[[`, numeric(1L), "loglik") + k * edf,
                      row.names = c("<none>", labels), check.names = FALSE)
  if (test != "none") {
    statistic <- c(NA, vapply(candidates, function(fit) 2 * diff(rev(pair(fit))), numeric(1L)))
    table$LRT <- statistic
    table$`Pr(>Chi)` <- c(NA, stats::pchisq(pmax(statistic[-1L], 0), table$Df[-1L],
                                            lower.tail = FALSE))
  }
  structure(table, heading = c(paste0(title, "\n"),
                               paste0("Model:\n", paste(deparse(whole_formula(object)),
                                                        collapse = "\n"))),
            class = c("anova", "data.frame"))
}
