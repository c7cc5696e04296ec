# anova.R: likelihood-ratio tests between fits and of the terms of one fit.

#' Likelihood-ratio tests for binomial-logit-normal fits
#'
#' With one fit, the terms of its formula are added one at a time (as [stats::anova.glm()]
#' does), each submodel refitted to the same rows. With several fits to the same data, the
#' fits are ordered by their number of parameters and each is tested against the one
#' before it. The statistic is twice the gain in log-likelihood, referred to a chi-squared
#' distribution with the gain in parameters as degrees of freedom.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param ... Further fits, for a comparison of nested models.
#' @return An object of class `anova` (a data frame) with the columns `npar`, `AIC`, `BIC`,
#'   `logLik`, `Chisq`, `Df` and `Pr(>Chisq)`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' anova(fit)
#' anova(update(fit, . ~ extract), fit)
#' @export
anova.binom_logitnorm <- function(object, ...) {
  others <- list(...)
  if (length(others) == 0L) return(anova_sequential(object))
  fits <- c(list(object), others)
  if (!all(vapply(fits, inherits, logical(1L), "binom_logitnorm"))) {
    stop("Every model must be a binom_logitnorm fit.", call. = FALSE)
  }
  same_data <- vapply(fits, function(fit) {
    identical(fit$y, object$y) && identical(fit$size, object$size)
  }, logical(1L))
  if (!all(same_data)) stop("The models were not all fitted to the same data.", call. = FALSE)
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e), collapse = " "), character(1L))
  ord <- order(vapply(fits, n_parameters, integer(1L)))
  table <- likelihood_ratio_table(fits[ord], labels[ord])
  forms <- vapply(fits[ord], function(fit) paste(deparse(fit$formula), collapse = " "),
                  character(1L))
  structure(table, heading = c("Likelihood-ratio tests of binomial-logit-normal fits\n",
                               paste0(labels[ord], ": ", forms, collapse = "\n")),
            class = c("anova", "data.frame"))
}

# Terms added in order; the submodels use the columns of the model matrix that belong to
# the terms so far.
anova_sequential <- function(object) {
  assign <- attr(object$x, "assign")
  labels <- attr(object$terms, "term.labels")
  steps <- sort(unique(assign))
  fits <- lapply(steps, function(k) {
    if (k == max(steps)) return(object)
    columns <- assign <= k
    fit_binom_logitnorm(object$x[, columns, drop = FALSE], object$y, object$size,
                        object$offset, object$quadrature, object$control, NULL)
  })
  row_names <- c(if (0L %in% steps) "NULL", labels[steps[steps > 0L]])
  table <- likelihood_ratio_table(fits, row_names)
  structure(table, heading = c("Likelihood-ratio tests, terms added sequentially\n",
                               paste("Response:", deparse(object$formula[[2L]]))),
            class = c("anova", "data.frame"))
}

likelihood_ratio_table <- function(fits, names) {
  ll <- vapply(fits, function(fit) c(stats::logLik(fit)), numeric(1L))
  npar <- vapply(fits, n_parameters, integer(1L))
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(npar))
  p <- ifelse(df > 0, stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE), NA)
  data.frame(npar = npar, AIC = vapply(fits, stats::AIC, numeric(1L)),
             BIC = vapply(fits, stats::BIC, numeric(1L)), logLik = ll,
             Chisq = chisq, Df = df, `Pr(>Chisq)` = p, row.names = names, check.names = FALSE)
}
