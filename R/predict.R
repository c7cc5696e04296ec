# predict.R: fitted values, residuals and predictions of a fit.

#' @export
fitted.binom_logitnorm <- function(object, ...) {
  stats::napredict(object$na.action, object$fitted.values)
}

#' Residuals of a binomial-logit-normal fit
#'
#' Response residuals are observed minus fitted marginal proportions. Pearson residuals
#' divide `y - N mu` by the marginal standard deviation of the count,
#' `sqrt(N mu (1 - mu) + N (N - 1) Var(p))`, where `p = plogis(eta + b)` and `mu = E[p]`;
#' with a group term, `b` stands for the sum of the group's and the row's deviations, of
#' variance `sigma^2 + tau^2`.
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
  moments <- marginal_probability_moments(object$linear.predictors, total_scale(object))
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
#'   deviations are 0); `"response"` gives the marginal mean probability
#'   `E[plogis(eta + u + b)]`, averaged over the latent deviations (`u` the group's, `b` the
#'   row's), which is not `plogis(eta)`.
#' @param conditional With a group term: if `TRUE`, predictions for the groups of the fit
#'   are conditional on each group's posterior of `u` given its counts, taken as normal
#'   with the posterior mean and standard deviation of [latent_posterior()]: `"link"` gives
#'   `eta` plus the posterior mean, `"response"` the mean probability over that posterior
#'   and the row's `b`. Rows of groups not in the fit get the marginal prediction.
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
                                    se.fit = FALSE, na.action = stats::na.pass,
                                    conditional = FALSE, ...) {
  type <- match.arg(type)
  check_flag(conditional, "conditional")
  if (conditional && !object$spec$group) {
    stop("`conditional = TRUE` needs a fit with a group term.", call. = FALSE)
  }
  if (is.null(newdata)) {
    x <- object$x
    eta <- object$linear.predictors
    groups <- if (object$spec$group) as.integer(object$group$index) else NULL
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
    eta <- drop(x %*% estimated_coefficients(object)) + offset
    groups <- if (conditional) {
      named <- eval(group_call(object$group$expression), newdata, environment(object$terms))
      match(as.character(named)[match(rownames(frame), rownames(newdata))],
            object$group$levels)
    }
  }
  spread <- rep(total_scale(object), length(eta))
  if (conditional) {
    seen <- !is.na(groups)
    posterior <- object$group_posterior
    eta[seen] <- eta[seen] + posterior$mean[groups[seen]]
    spread[seen] <- sqrt(posterior$sd[groups[seen]]^2 + object$sigma^2)
  }
  value <- switch(type,
    link = eta,
    response = marginal_probability_moments(eta, spread)$mean)
  names(value) <- rownames(x)
  if (!se.fit) return(value)
  if (type != "link") stop("`se.fit` is available for `type = \"link\"` only.", call. = FALSE)
  estimable <- !object$aliased
  covariance <- stats::vcov(object)[estimable, estimable, drop = FALSE]
  x <- x[, estimable, drop = FALSE]
  se <- sqrt(rowSums((x %*% covariance) * x))
  list(fit = value, se.fit = stats::setNames(se, names(value)))
}

# The standard deviation of all the latent deviations of a row together.
total_scale <- function(fit) sqrt(fit$sigma^2 + fit$tau^2)
