# predict.R: fitted values, residuals and predictions of a fit.

#' @export
fitted.binom_logitnorm <- function(object, ...) {
  check_unused("fitted", ...)
  stats::napredict(object$na.action, by_row(object, object$fitted.values))
}

#' Residuals of a binomial-logit-normal fit
#'
#' Each row's residual under its marginal distribution, over all its latent deviations
#' (with a group term, `b` stands for the sum of the group's and the row's deviations, of
#' variance `sigma^2 + tau^2`), with `mu = E[plogis(eta + b)]` the fitted proportion:
#'
#' * `"response"`: the observed proportion minus `mu`;
#' * `"pearson"`: `y - N mu` over the marginal standard deviation of the count,
#'   `sqrt(N mu (1 - mu) + N (N - 1) Var(p))`, `p = plogis(eta + b)`, times the square
#'   root of its prior weight, as [stats::glm()] forms it;
#' * `"deviance"`: the signed square root of twice the row's log-likelihood under the
#'   saturated binomial (at its own proportion) less its marginal log-likelihood, times its
#'   prior weight;
#' * `"working"`: the response residual over `d mu / d eta`, as glm() forms it;
#' * `"quantile"`: randomized quantile residuals (Dunn and Smyth, 1996): for a count `y`, a
#'   uniform draw between the marginal distribution function at `y - 1` and at `y`, mapped
#'   to the standard normal. Under the model they are exactly standard normal, which makes
#'   them the check of a discrete model's fit; they use R's random numbers.
#'
#' Under `na.exclude` the residuals are padded with `NA` for the rows left out.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param type The type of residual, as above.
#' @param ... Not used: any further argument is an error.
#' @return A numeric vector, one residual per observation.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' residuals(fit)
#' set.seed(1)
#' qqnorm(residuals(fit, "quantile"))
#' @export
residuals.binom_logitnorm <- function(object, type = c("pearson", "response", "deviance",
                                                       "working", "quantile"), ...) {
  check_unused("residuals", ...)
  type <- match.arg(type)
  spread <- total_scale(object)
  eta <- object$linear.predictors
  moments <- marginal_probability_moments(eta, spread, threads = control_threads(object$control))
  mu <- moments$mean
  N <- object$size
  y <- object$y
  value <- switch(type,
    response = y / N - mu,
    # A row of weight w stands for w rows, as in glm(): its squared residual counts w times.
    pearson = sqrt(object$prior.weights) * (y - N * mu) /
      sqrt(N * mu * (1 - mu) + N * (N - 1) * (moments$second - mu^2)),
    working = (y / N - mu) /
      marginal_mean_slopes(eta, spread, threads = control_threads(object$control))$eta,
    deviance = {
      saturated <- binomial_loglik(y, N, stats::qlogis(ifelse(N > 0, y / N, 0.5)))
      marginal <- if (any(spread > 0)) {
        row_marginals(object)
      } else binomial_loglik(y, N, eta)
      sign(y - N * mu) * sqrt(pmax(2 * object$prior.weights * (saturated - marginal), 0))
    },
    quantile = {
      bounds <- if (any(spread > 0)) marginal_cdf_bounds(object, spread) else
        list(below = stats::pbinom(y - 1, N, stats::plogis(eta)),
             at = stats::pbinom(y, N, stats::plogis(eta)))
      stats::qnorm(stats::runif(length(y), bounds$below, pmin(bounds$at, 1)))
    })
  value <- by_row(object, value)
  stats::naresid(object$na.action, value)
}

# Each row's marginal distribution function at y - 1 and at y, over all its latent
# deviations together (of spread `spread`, one or one per row), at the fit's quadrature: from the shorter of the
# row's two tails, every row's terms in one pass, the lower tail's as they are and the upper
# tail's through 1 - P(Y >= y). Rows of more trials than the distribution function sums, or
# whose shorter tail is long, take pbinom_logitnorm() itself.
marginal_cdf_bounds <- function(fit, spread) {
  y <- fit$y
  N <- fit$size
  eta <- fit$linear.predictors
  lower <- y <= N - y
  terms <- pmin(y, N - y) + 1
  summed <- N <= summed_trials & terms <= 1000
  below <- at <- numeric(length(y))
  rows <- which(summed)
  if (length(rows)) {
    pairs <- rep.int(rows, terms[rows])
    lower_pairs <- lower[pairs]
    # The lower tail's terms 0 .. y, or the upper tail's y .. N.
    k <- sequence(terms[rows]) - 1 + (!lower_pairs) * y[pairs]
    spread <- rep(spread, length.out = length(y))
    probability <- exp(log_probabilities(k, N[pairs], eta[pairs], spread[pairs],
                                         fit$quadrature, fit$control)$log_p)
    at_y <- k == y[pairs]
    tail_sum <- rowsum(probability * !(at_y & lower_pairs), pairs, reorder = FALSE)
    point <- rowsum(probability * at_y, pairs, reorder = FALSE)
    below[rows] <- ifelse(lower[rows], tail_sum, 1 - tail_sum)
    at[rows] <- below[rows] + point
  }
  rest <- which(!summed)
  if (length(rest)) {
    order <- quadrature_order(fit)
    scale <- rep(spread, length.out = length(y))[rest]
    below[rest] <- pbinom_logitnorm(y[rest] - 1, N[rest], eta[rest], scale, order = order)
    at[rest] <- pbinom_logitnorm(y[rest], N[rest], eta[rest], scale, order = order)
  }
  list(below = pmin(pmax(below, 0), 1), at = pmin(pmax(at, 0), 1))
}

# Each row's marginal log-likelihood over all its latent deviations together, at the
# fit's quadrature.
row_marginals <- function(fit) {
  dbinom_logitnorm(fit$y, fit$size, fit$linear.predictors, total_scale(fit), log = TRUE,
                   order = quadrature_order(fit), control = fit$control,
                   order_tol = fit$quadrature$order_tol, max_order = fit$quadrature$max_order)
}

quadrature_order <- function(fit) if (fit$quadrature$auto) "auto" else fit$quadrature$order

#' Predictions from a binomial-logit-normal fit
#'
#' @param object A fit from [binom_logitnorm()].
#' @param newdata Optional data frame in which to look for the predictors; by default the
#'   fitted rows (padded with `NA` under `na.exclude`).
#' @param type `"link"` gives the linear predictor `eta` (the logit of a row whose latent
#'   deviations are 0); `"response"` gives the marginal mean probability
#'   `E[plogis(eta + u + b)]`, averaged over the latent deviations (`u` the group's, `b` the
#'   row's), which is not `plogis(eta)`; `"terms"` gives each term's contribution to `eta`,
#'   centred at its mean over the fitted rows, as [stats::predict.lm()] does.
#' @param se.fit If `TRUE`, standard errors are returned too: of `eta`, of each term, or,
#'   for `"response"`, of the mean probability by the delta method, which includes the
#'   uncertainty of the scales of the deviations on which it depends.
#' @param na.action What to do with missing values in `newdata`.
#' @param conditional With a group term: if `TRUE`, predictions for the groups of the fit
#'   are conditional on each group's posterior of `u` given its counts, taken as normal
#'   with the posterior mean and standard deviation of [latent_posterior()]: `"link"` gives
#'   `eta` plus the posterior mean, `"response"` the mean probability over that posterior
#'   and the row's `b`, `plogis(eta + u + b)` averaged. Rows of groups not in the fit get
#'   the marginal prediction.
#' @param re.form lme4's name for the same choice, for glmer users: `NA` or `~ 0` sets
#'   every latent deviation to 0, so that `"response"` is `plogis(eta)`, the probability
#'   of a typical group (glmer's and glmmTMB's response); `NULL` or the fit's random terms
#'   (`~ (1 | g)`) is `conditional = TRUE` (at the groups' posterior means, where glmer
#'   takes their conditional modes). Without it, predictions are marginal: the default, the
#'   mean over the latent deviations (GLMMadaptive's `type = "marginal"`; its default,
#'   `"mean_subject"`, is the response at zero deviations, `re.form = NA` here). Give
#'   `conditional` or `re.form`, not both.
#' @param ... Not used: any further argument is an error.
#' @return A vector of predictions (a matrix for `"terms"`), or with `se.fit = TRUE` a list
#'   with `fit` and `se.fit`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' grid <- expand.grid(seed = levels(seeds$seed), extract = levels(seeds$extract))
#' cbind(grid, link = predict(fit, grid), response = predict(fit, grid, type = "response"))
#' predict(fit, grid, type = "response", se.fit = TRUE)$se.fit
#' @export
predict.binom_logitnorm <- function(object, newdata = NULL,
                                    type = c("link", "response", "terms"),
                                    se.fit = FALSE, na.action = stats::na.pass,
                                    conditional = FALSE, re.form, ...) {
  check_unused("predict", ...)
  type <- match.arg(type)
  check_flag(conditional, "conditional")
  check_flag(se.fit, "se.fit")
  at_zero <- FALSE
  if (!missing(re.form)) {
    if (!missing(conditional)) {
      stop("Give `conditional` or lme4's `re.form`, not both.", call. = FALSE)
    }
    at_zero <- re_form_at_zero(re.form, object)
    conditional <- !at_zero
  }
  if (conditional && is.null(object$groups)) {
    stop("`conditional = TRUE` needs a fit with a group term.", call. = FALSE)
  }
  if (is.null(newdata)) {
    x <- stats::model.matrix(object)
    eta <- object$linear.predictors
    rows <- fitted_group_rows(object)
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
    rows <- list(levels = if (conditional) {
      lapply(object$groups$levels, function(level) new_groups(object, level, newdata, frame))
    }, z = new_effects(object, newdata, frame))
  }
  if (type == "terms") return(predicted_terms(object, x, se.fit, is.null(newdata)))
  # The spread of each row's deviations at the parameters of the deviations: given its
  # groups' posteriors where it is conditional on them.
  spread_of <- function(parameters) {
    scales <- object$structure$scales(parameters)
    if (!conditional) {
      return(rep(object$structure$spread(scales, rows$z), length.out = length(eta)))
    }
    sqrt(conditional_deviations(object, rows, scales)$variance + scales$sigma^2)
  }
  # With every deviation at 0 (lme4's re.form = NA) the response is plogis(eta) itself.
  if (at_zero) spread_of <- function(parameters) rep(0, length(eta))
  spread <- spread_of(object$parameters)
  if (conditional) eta <- eta + conditional_deviations(object, rows)$mean
  value <- switch(type,
    link = eta,
    response = marginal_probability_moments(eta, spread)$mean)
  names(value) <- rownames(x)
  pad <- function(v) if (is.null(newdata)) stats::napredict(object$na.action, v) else v
  if (!se.fit) return(pad(value))
  estimable <- !object$aliased
  x <- x[, estimable, drop = FALSE]
  se <- if (type == "link") {
    covariance <- stats::vcov(object)[estimable, estimable, drop = FALSE]
    sqrt(rowSums((x %*% covariance) * x))
  } else {
    response_standard_errors(object, x, eta, spread, spread_of)
  }
  list(fit = pad(value), se.fit = pad(stats::setNames(se, names(value))))
}

# The standard error of the marginal mean probability E[plogis(eta + s Z)] by the delta
# method: its gradient in the coefficients is x E[p (1 - p)], and in each parameter of the
# deviations it is E[Z p (1 - p)] times the derivative of the spread s in it, by central
# differences of `spread_of(parameters)`. Scales at their boundary 0 have no variance and
# are left out.
response_standard_errors <- function(fit, x, eta, spread, spread_of) {
  slopes <- marginal_mean_slopes(eta, spread)
  gradient <- x * slopes$eta
  parameters <- fit$parameters
  for (i in seq_along(parameters)) {
    h <- 1e-6
    step <- replace(numeric(length(parameters)), i, h)
    change <- if (is.finite(parameters[[i]])) {
      (spread_of(parameters + step) - spread_of(parameters - step)) / (2 * h)
    } else 0
    gradient <- cbind(gradient, slopes$spread * change)
  }
  keep <- c(!fit$aliased, rep(TRUE, length(parameters)))
  covariance <- fit$vcov_full[keep, keep, drop = FALSE]
  free <- !apply(is.na(covariance), 1L, all)
  gradient <- gradient[, free, drop = FALSE]
  covariance <- covariance[free, free, drop = FALSE]
  sqrt(rowSums((gradient %*% covariance) * gradient))
}

# The centred contribution of each term to eta, with its standard error, as predict.lm()
# gives them: the model-matrix columns of the term times their coefficients, less the same
# at the column means of the fit's model matrix.
predicted_terms <- function(fit, x, se.fit, fitted_rows) {
  assign <- attr(fit$x, "assign")
  labels <- attr(fit$terms, "term.labels")
  estimable <- !fit$aliased
  beta <- estimated_coefficients(fit)
  centres <- colMeans(fit$x)
  covariance <- stats::vcov(fit)
  covariance[is.na(covariance)] <- 0
  term_ids <- sort(unique(assign[assign > 0]))
  value <- se <- matrix(0, nrow(x), length(term_ids),
                        dimnames = list(rownames(x), labels[term_ids]))
  for (i in seq_along(term_ids)) {
    columns <- which(assign == term_ids[i] & estimable)
    centred <- sweep(x[, columns, drop = FALSE], 2L, centres[columns])
    value[, i] <- centred %*% beta[columns]
    se[, i] <- sqrt(rowSums((centred %*% covariance[columns, columns, drop = FALSE]) * centred))
  }
  attr(value, "constant") <- sum(centres * beta)
  if (fitted_rows) {
    value <- stats::napredict(fit$na.action, value)
    se <- stats::napredict(fit$na.action, se)
  }
  if (se.fit) list(fit = value, se.fit = se) else value
}

# The standard deviation of all the latent deviations of a row together (of each row, with
# a vector of effects, whose covariates are `z`).
total_scale <- function(fit, z = fit$groups$z) fit$structure$spread(fit$scales, z)

# The fitted rows' groups at each level and their effects' covariates, as
# conditional_deviations() takes them.
fitted_group_rows <- function(fit) {
  list(levels = lapply(fit$groups$levels, function(level) as.integer(level$index)),
       z = fit$groups$z)
}

# What lme4's `re.form` asks of `fit`: TRUE for every deviation at 0 (NA or ~ 0), FALSE for
# predictions conditional on the groups' posteriors (NULL or the fit's own random terms).
re_form_at_zero <- function(re.form, fit) {
  if (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) return(TRUE)
  if (!is.null(re.form) && !inherits(re.form, "formula")) {
    stop("`re.form` must be NULL, NA, ~ 0 or a formula of the fit's random terms.", call. = FALSE)
  }
  rhs <- if (!is.null(re.form)) re.form[[length(re.form)]]
  if (is.numeric(rhs) && length(rhs) == 1L && rhs == 0) return(TRUE)
  if (is.null(fit$groups)) {
    stop("`re.form` other than NA or ~ 0 needs a fit with a group term.", call. = FALSE)
  }
  if (!is.null(re.form)) {
    # Each term by its effects and the variables of its grouping: a:b is b:a.
    keys_of <- function(bars) vapply(bars, function(bar) {
      paste(deparse_one(bar[[2L]]), paste(sort(all.vars(bar[[3L]])), collapse = ":"))
    }, "")
    own <- split_group_term(whole_formula(fit))$term
    if (!setequal(keys_of(split_group_term(re.form)$term), keys_of(own))) {
      stop("`re.form` must be NULL, NA, ~ 0 or the fit's random terms (",
           paste0("(", vapply(own, deparse_one, ""), ")", collapse = " + "),
           "): predictions condition on all of them or on none.", call. = FALSE)
    }
  }
  FALSE
}
