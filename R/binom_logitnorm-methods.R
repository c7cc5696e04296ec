# binom_logitnorm-methods.R: what a glm user reaches for, for binom_logitnorm fits.

#' @export
print.binom_logitnorm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit_header(x$call, quadrature_description(x), call_prefix = "\nCall:  ")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\nsigma:", format(x$sigma, digits = digits), "\n")
  ll <- stats::logLik(x)
  cat("Log-likelihood:", format(c(ll), digits = digits), "on", attr(ll, "df"), "df;",
      "AIC:", format(stats::AIC(x), digits = digits), "\n")
  if (!x$converged) cat("The optimiser did not converge.\n")
  invisible(x)
}

#' Summarising a binomial-logit-normal fit
#'
#' @param object,x A fit from [binom_logitnorm()], or its summary.
#' @param level Confidence level of the interval for `sigma`.
#' @param digits Number of significant digits to print.
#' @param signif.stars Whether to show significance stars.
#' @param ... Unused.
#' @return `summary()` returns an object of class `summary.binom_logitnorm` with the
#'   coefficient table (estimates, standard errors, z and p values), `sigma` with its
#'   standard error and a Wald confidence interval formed on the log scale, and the
#'   log-likelihood, AIC and BIC.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract,
#'                        data = seeds)
#' summary(fit)
#' @export
summary.binom_logitnorm <- function(object, level = 0.95, ...) {
  se <- sqrt(diag(stats::vcov(object)))
  z <- object$coefficients / se
  coefficients <- cbind(Estimate = object$coefficients, `Std. Error` = se,
                        `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  ll <- stats::logLik(object)
  structure(list(call = object$call, coefficients = coefficients,
                 sigma = sigma_table(object, level), loglik = ll, aic = stats::AIC(object),
                 bic = stats::BIC(object), nobs = stats::nobs(object),
                 df.residual = object$df.residual,
                 quadrature = quadrature_description(object),
                 quadrature_error = object$quadrature_error,
                 converged = object$converged, iterations = object$iterations),
            class = "summary.binom_logitnorm")
}

# sigma with its delta-method standard error and the Wald interval of confint().
sigma_table <- function(object, level) {
  se_log <- sqrt(object$vcov_full["log(sigma)", "log(sigma)"])
  cbind(Estimate = object$sigma, `Std. Error` = object$sigma * se_log,
        confint(object, "sigma", level = level))
}

format_percent <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3L), "%")
}

#' @rdname summary.binom_logitnorm
#' @export
print.summary.binom_logitnorm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                          signif.stars = getOption("show.signif.stars"),
                                          ...) {
  print_fit_header(x$call, x$quadrature)
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                      na.print = "NA", ...)
  cat("\nLatent normal deviation (logit scale):\n")
  print(signif(x$sigma, digits))
  cat("\nLog-likelihood:", format(c(x$loglik), digits = digits + 2L), "on",
      attr(x$loglik, "df"), "df\n")
  cat("AIC:", format(x$aic, digits = digits + 2L), "  BIC:", format(x$bic, digits = digits + 2L),
      "\n")
  cat("Number of observations:", x$nobs, "  Residual df:", x$df.residual, "\n")
  cat("Quadrature error (change in log-likelihood when every order is doubled):",
      format(x$quadrature_error, digits = 2L), "\n")
  cat(if (x$converged) "Converged" else "Did NOT converge", "after", x$iterations,
      "optimiser iterations\n\n")
  invisible(x)
}

# The call and the quadrature, shared by the printed fit and its summary.
print_fit_header <- function(call, quadrature, call_prefix = "\nCall:\n") {
  cat(call_prefix, paste(deparse(call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Binomial-logit-normal model, adaptive Gauss-Hermite quadrature with", quadrature,
      "\n\nCoefficients:\n")
}

quadrature_description <- function(fit) {
  if (!identical(fit$order, "auto")) return(paste(fit$order, "points"))
  range <- range(fit$orders)
  paste0(if (range[1L] == range[2L]) range[1L] else paste(range, collapse = " to "),
         " points per observation (order = \"auto\", order_tol = ",
         format(fit$quadrature$order_tol), ")")
}

#' @export
coef.binom_logitnorm <- function(object, ...) object$coefficients

#' Covariance of the estimates
#'
#' @param object A fit from [binom_logitnorm()].
#' @param full If `TRUE`, the covariance of the coefficients and `log(sigma)`; by default
#'   that of the coefficients alone.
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
  structure(object$loglik, df = length(object$coefficients) + 1L, nobs = stats::nobs(object),
            class = "logLik")
}

#' @export
nobs.binom_logitnorm <- function(object, ...) length(object$y)

#' @export
sigma.binom_logitnorm <- function(object, ...) object$sigma

#' @export
formula.binom_logitnorm <- function(x, ...) x$formula

#' @export
fitted.binom_logitnorm <- function(object, ...) {
  stats::napredict(object$na.action, object$fitted.values)
}

#' Residuals of a binomial-logit-normal fit
#'
#' Response residuals are observed minus fitted marginal proportions. Pearson residuals
#' divide `y - N mu` by the marginal standard deviation of the count,
#' `sqrt(N mu (1 - mu) + N (N - 1) Var(p))`, where `p = plogis(eta + b)` and `mu = E[p]`.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param type `"pearson"` or `"response"`.
#' @param ... Unused.
#' @return A numeric vector, one residual per observation.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' residuals(fit)
#' @export
residuals.binom_logitnorm <- function(object, type = c("pearson", "response"), ...) {
  type <- match.arg(type)
  moments <- marginal_probability_moments(object$linear.predictors, object$sigma)
  mu <- moments$mean
  N <- object$size
  value <- switch(type,
    response = object$y / N - mu,
    pearson = (object$y - N * mu) /
      sqrt(N * mu * (1 - mu) + N * (N - 1) * (moments$second - mu^2)))
  stats::naresid(object$na.action, value)
}

#' Predictions from a binomial-logit-normal fit
#'
#' @param object A fit from [binom_logitnorm()].
#' @param newdata Optional data frame in which to look for the predictors; by default the
#'   fitted rows.
#' @param type `"link"` gives the linear predictor `eta` (the logit of a row whose latent
#'   deviation is 0); `"response"` gives the marginal mean probability
#'   `E[plogis(eta + b)]`, averaged over the latent deviation.
#' @param se.fit If `TRUE`, standard errors of the linear predictor are returned too
#'   (`type = "link"` only).
#' @param na.action What to do with missing values in `newdata`.
#' @param ... Unused.
#' @return A vector of predictions, or with `se.fit = TRUE` a list with `fit` and
#'   `se.fit`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' grid <- expand.grid(seed = levels(seeds$seed), extract = levels(seeds$extract))
#' cbind(grid, link = predict(fit, grid), response = predict(fit, grid, type = "response"))
#' @export
predict.binom_logitnorm <- function(object, newdata = NULL, type = c("link", "response"),
                                    se.fit = FALSE, na.action = stats::na.pass, ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    x <- object$x
    eta <- object$linear.predictors
  } else {
    terms <- stats::delete.response(object$terms)
    frame <- stats::model.frame(terms, newdata, na.action = na.action,
                                xlev = object$xlevels)
    if (!is.null(classes <- attr(terms, "dataClasses"))) stats::.checkMFClasses(classes, frame)
    x <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
    offset <- stats::model.offset(frame)
    if (is.null(offset)) offset <- rep(0, nrow(x))
    if (!is.null(object$call$offset)) {
      offset <- offset + eval(object$call$offset, newdata, environment(object$terms))
    }
    eta <- drop(x %*% object$coefficients) + offset
  }
  value <- switch(type,
    link = eta,
    response = marginal_probability_moments(eta, object$sigma)$mean)
  names(value) <- rownames(x)
  if (!se.fit) return(value)
  if (type != "link") stop("`se.fit` is available for `type = \"link\"` only.", call. = FALSE)
  se <- sqrt(rowSums((x %*% stats::vcov(object)) * x))
  list(fit = value, se.fit = stats::setNames(se, names(value)))
}

#' Wald confidence intervals
#'
#' Intervals for the coefficients, and for `sigma` formed on the log scale and transformed
#' back, from the inverse observed information.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param parm Names or indices of the parameters (coefficients, then `"sigma"`); all by
#'   default.
#' @param level Confidence level.
#' @param ... Unused.
#' @return A matrix with a row per parameter and the lower and upper limits.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' confint(fit)
#' confint(fit, "sigma", level = 0.9)
#' @export
confint.binom_logitnorm <- function(object, parm, level = 0.95, ...) {
  estimate <- c(object$coefficients, log_sigma = object$log_sigma)
  se <- sqrt(diag(object$vcov_full))
  quantile <- stats::qnorm((1 + level) / 2)
  interval <- cbind(estimate - quantile * se, estimate + quantile * se)
  interval[length(estimate), ] <- exp(interval[length(estimate), ])
  dimnames(interval) <- list(c(names(object$coefficients), "sigma"),
                             format_percent(c((1 - level) / 2, (1 + level) / 2)))
  if (missing(parm)) return(interval)
  interval[parm, , drop = FALSE]
}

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
  ord <- order(vapply(fits, function(fit) length(fit$coefficients), integer(1L)))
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
  npar <- vapply(fits, function(fit) length(fit$coefficients) + 1L, integer(1L))
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(npar))
  p <- ifelse(df > 0, stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE), NA)
  data.frame(npar = npar, AIC = vapply(fits, stats::AIC, numeric(1L)),
             BIC = vapply(fits, stats::BIC, numeric(1L)), logLik = ll,
             Chisq = chisq, Df = df, `Pr(>Chisq)` = p, row.names = names, check.names = FALSE)
}

#' Simulating responses from a fit
#'
#' Draws new success counts for the fitted rows, each with a new latent deviation, at the
#' estimated coefficients and `sigma`.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param nsim Number of simulated responses.
#' @param seed As for [stats::simulate()].
#' @param ... Unused.
#' @return A data frame with `nsim` columns of success counts (out of the fit's numbers of
#'   trials), with the RNG state as attribute `"seed"`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' head(simulate(fit, nsim = 3, seed = 1))
#' @export
simulate.binom_logitnorm <- function(object, nsim = 1, seed = NULL, ...) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    old_seed <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", old_seed, envir = .GlobalEnv))
  }
  n <- length(object$y)
  draws <- lapply(seq_len(nsim), function(i) {
    rbinom_logitnorm(n, object$size, object$linear.predictors, object$sigma)
  })
  names(draws) <- paste0("sim_", seq_len(nsim))
  structure(as.data.frame(draws), seed = rng_state)
}

#' Posterior of the latent deviations
#'
#' The posterior mean and standard deviation of each row's latent deviation `b` given its
#' counts, at the estimates of a fit: the empirical Bayes estimates of the row effects.
#'
#' @param fit A fit from [binom_logitnorm()].
#' @return A data frame with columns `mean` and `sd`, one row per observation.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' latent_posterior(fit)
#' @export
latent_posterior <- function(fit) {
  if (!inherits(fit, "binom_logitnorm")) {
    stop("`fit` must be a binom_logitnorm fit.", call. = FALSE)
  }
  moments <- pass_by_order(fit$orders,
                           native_pass(latent_moments_native, fit$y, fit$size,
                                       fit$linear.predictors, fit$sigma, fit$control))
  data.frame(mean = moments$posterior_m1,
             sd = sqrt(pmax(moments$posterior_m2 - moments$posterior_m1^2, 0)),
             row.names = rownames(fit$x))
}

#' Plots of a binomial-logit-normal fit
#'
#' Two panels: observed against fitted (marginal mean) proportions, with the line of
#' equality; and the posterior means of the latent deviations with bars of two posterior
#' standard deviations, rows ordered by their mean, against the fitted `N(0, sigma^2)`
#' spread (dashed lines at `+-2 sigma`).
#'
#' @param x A fit from [binom_logitnorm()].
#' @param ... Further graphical parameters for both panels.
#' @return `x`, invisibly.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' plot(fit)
#' @export
plot.binom_logitnorm <- function(x, ...) {
  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old))
  observed <- x$y / x$size
  graphics::plot(x$fitted.values, observed, xlim = c(0, 1), ylim = c(0, 1),
                 xlab = "Fitted marginal proportion", ylab = "Observed proportion",
                 main = "Observed against fitted", ...)
  graphics::abline(0, 1, lty = 2L, col = "grey40")

  latent <- latent_posterior(x)
  ord <- order(latent$mean)
  centre <- latent$mean[ord]
  lower <- centre - 2 * latent$sd[ord]
  upper <- centre + 2 * latent$sd[ord]
  rank <- seq_along(centre)
  graphics::plot(rank, centre, ylim = range(lower, upper, -2 * x$sigma, 2 * x$sigma),
                 xlab = "Observation (ordered)", ylab = "Latent deviation b",
                 main = "Posterior of latent deviations", pch = 19L, ...)
  graphics::segments(rank, lower, rank, upper, col = "grey30")
  graphics::abline(h = c(-2, 0, 2) * x$sigma, lty = c(2L, 1L, 2L), col = "grey40")
  invisible(x)
}
