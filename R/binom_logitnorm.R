# binom_logitnorm.R: maximum-likelihood regression under the binomial-logit-normal model.

#' Binomial-logit-normal regression
#'
#' Fits, by maximum likelihood, the model in which row `i` has `successes[i]` out of
#' `successes[i] + failures[i]` trials with success probability
#' `plogis(x[i, ] %*% beta + offset[i] + b[i])`, the latent deviations `b[i]` being
#' independent normal with mean 0 and standard deviation `sigma`: a binomial GLM with one
#' normal random effect per row, the classical model for overdispersed proportions.
#'
#' The log-likelihood is the sum over rows of the marginal log-likelihoods computed by
#' adaptive Gauss-Hermite quadrature with `order` points (see [dbinom_logitnorm()]). It is
#' maximised over `(beta, log(sigma))` by [stats::nlminb()] with the analytic gradient:
#' `t(X) %*% score_eta` for `beta` and `sum(score_omega)` for `log(sigma)`, where the scores
#' are posterior moments of the latent deviations computed in the same quadrature pass as
#' the likelihood, so each optimiser step costs one pass over the data. The optimum is
#' polished by Newton steps, and the standard errors come from the observed information,
#' obtained by differencing the analytic gradient.
#'
#' @param formula A formula `cbind(successes, failures) ~ predictors`, as for
#'   `glm(family = binomial)`.
#' @param data,subset,na.action,offset As for [stats::glm()].
#' @param order Number of Gauss-Hermite points per observation, or `"auto"` to choose each
#'   observation's order as [dbinom_logitnorm()] does. With `"auto"` the orders are chosen
#'   at the starting values and serve every optimiser step; at the optimum they are chosen
#'   again, and the optimiser goes on until they no longer change.
#' @param order_tol,max_order The accuracy asked of each observation's log marginal, and
#'   the largest order tried, with `order = "auto"`.
#' @param control Latent-mode solver controls from [velor_control()].
#' @param start Starting values: the coefficients, optionally followed by `sigma`. By
#'   default the binomial GLM fit, with `sigma` from its Pearson overdispersion.
#' @param cluster `NULL`, or a cluster from [parallel::makeCluster()] (or
#'   [parallel::makePSOCKcluster()] over several hosts) to spread the work over. The rows
#'   are split once into one contiguous block per worker and sent once; each optimiser step
#'   then sends only the parameters, and each worker returns its block's log-likelihood,
#'   gradient and information. The fit equals the one without a cluster up to the order in
#'   which the blocks' sums are added. VELOR must be installed on every worker (with
#'   `parallel::clusterCall(cluster, .libPaths, .libPaths())` a local cluster sees this
#'   session's libraries).
#' @param ... Further controls of the optimiser: `iter.max` bounds the Newton iterations;
#'   all are passed to [stats::nlminb()], which takes over where Newton's method cannot go
#'   on.
#' @return An object of class `binom_logitnorm`: a list with, among others,
#'   `coefficients`, `sigma`, `loglik`, `vcov_full` (covariance of the coefficients and
#'   `log(sigma)`), `linear.predictors` (`eta` without the latent deviation),
#'   `fitted.values` (marginal mean probabilities `E[plogis(eta + b)]`), `y` (successes),
#'   `size` (trials), `orders` (each observation's number of points),
#'   `quadrature_error` (the change in the log-likelihood at the estimate when every
#'   observation's order is doubled: a small value says the quadrature is accurate enough),
#'   `converged`, `call`, `terms` and `model`. The usual methods apply:
#'   `print`, `summary`, `coef`, `vcov`, `logLik`, `AIC`, `BIC`, `nobs`, `sigma`, `fitted`,
#'   `predict`, `residuals`, `confint`, `anova`, `simulate`, `update` and `plot`; see also
#'   [latent_posterior()].
#' @seealso [predict.binom_logitnorm()], [anova.binom_logitnorm()].
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' summary(fit)
#' # Likelihood-ratio test of the interaction.
#' anova(update(fit, . ~ seed + extract), fit)
#' confint(fit)
#' head(latent_posterior(fit))
#' # The same fit on two local worker processes.
#' \donttest{
#' cluster <- parallel::makeCluster(2)
#' invisible(parallel::clusterCall(cluster, .libPaths, .libPaths()))
#' on_cluster <- update(fit, cluster = cluster)
#' parallel::stopCluster(cluster)
#' all.equal(coef(on_cluster), coef(fit), tolerance = 1e-10)
#' }
#' @export
binom_logitnorm <- function(formula, data, subset, na.action, offset, order = 20L,
                            control = velor_control(), start = NULL, order_tol = 1e-8,
                            max_order = 1280L, cluster = NULL, ...) {
  quadrature <- check_quadrature(order, order_tol, max_order)
  call <- match.call()
  frame_call <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "na.action", "offset"), names(frame_call), 0L)
  frame_call <- frame_call[c(1L, keep)]
  frame_call$drop.unused.levels <- TRUE
  frame_call[[1L]] <- quote(stats::model.frame)
  model <- eval(frame_call, parent.frame())
  terms <- attr(model, "terms")

  response <- stats::model.response(model, "any")
  if (!is.matrix(response) || ncol(response) != 2L || !is.numeric(response)) {
    stop("The response must be a two-column matrix: cbind(successes, failures).",
         call. = FALSE)
  }
  x <- stats::model.matrix(terms, model)
  offset <- stats::model.offset(model)
  if (is.null(offset)) offset <- rep(0, nrow(x))
  successes <- as.numeric(response[, 1L])
  size <- successes + as.numeric(response[, 2L])

  fit <- fit_binom_logitnorm(x, successes, size, offset, quadrature, check_control(control),
                             start, list(...), cluster)
  fit$call <- call
  fit$formula <- stats::formula(terms)
  fit$terms <- terms
  fit$model <- model
  fit$na.action <- attr(model, "na.action")
  fit$xlevels <- stats::.getXlevels(terms, model)
  fit$contrasts <- attr(x, "contrasts")
  fit
}

# The fitter behind binom_logitnorm(), on a model matrix.
fit_binom_logitnorm <- function(x, successes, size, offset, quadrature, control, start,
                                optimiser_control = list(), cluster = NULL) {
  n_coef <- ncol(x)
  coef_names <- colnames(x)
  theta <- start_values(x, successes, size, offset, start)
  blocks <- if (is.null(cluster)) {
    local_blocks(new_block(x, successes, size, offset, quadrature, control))
  } else {
    cluster_blocks(cluster, x, successes, size, offset, quadrature, control)
  }
  on.exit(blocks$close(), add = TRUE)
  evaluate <- function(theta) {
    parts <- blocks$call("block_evaluate", theta)
    if (any(vapply(parts, is.null, logical(1L)))) return(NULL)
    Reduce(function(a, b) Map(`+`, a, b), parts)
  }

  # With automatic orders, the orders chosen at the start serve every step of the
  # optimiser; at the optimum they are checked again, and the optimiser goes on from there
  # until they hold.
  blocks$call("block_choose_orders", theta)
  iterations <- 0L
  for (round in 1:4) {
    optimum <- maximise_loglik(evaluate, theta, optimiser_control)
    theta <- optimum$theta
    iterations <- iterations + optimum$iterations
    checks <- blocks$call("block_recheck", theta)
    if (!any(vapply(checks, `[[`, logical(1L), "changed"))) break
  }
  optimum$iterations <- iterations
  orders <- unlist(blocks$call("block_orders"), use.names = FALSE)
  doubled <- sum(vapply(checks, `[[`, numeric(1L), "doubled"))

  # The quadrature error: the change in the log-likelihood when every order is doubled.
  quadrature_error <- doubled + optimum$value
  hessian <- optimum$hessian
  if (!optimum$converged) {
    # A coarse rule makes the analytic gradient disagree with the log-likelihood it comes
    # with, which stalls any optimiser: say so when the quadrature error shows it.
    hint <- if (isTRUE(abs(quadrature_error) > 1e-6)) {
      paste0(" The quadrature error is ", format(quadrature_error, digits = 2L),
             ": raise `order` or use order = \"auto\".")
    } else ""
    warning("binom_logitnorm() did not converge (", optimum$message,
            "); the fit is returned for inspection.", hint, call. = FALSE)
  }

  # When the data show no overdispersion the likelihood is maximised as sigma -> 0, where
  # it is flat in log(sigma); the coefficients are then those of the binomial GLM and
  # their covariance comes from their own block of the information.
  coefficients <- stats::setNames(theta[seq_len(n_coef)], coef_names)
  sigma <- exp(theta[n_coef + 1L])
  at_boundary <- sigma < 1e-3
  if (at_boundary) {
    warning("sigma is estimated at its boundary 0: the data show no overdispersion.",
            call. = FALSE)
  }
  par_names <- c(coef_names, "log(sigma)")
  vcov_full <- matrix(NA_real_, n_coef + 1L, n_coef + 1L)
  block <- if (at_boundary) seq_len(n_coef) else seq_len(n_coef + 1L)
  inverse <- tryCatch(solve(hessian[block, block, drop = FALSE]), error = function(e) NULL)
  if (is.null(inverse) || any(diag(inverse) <= 0)) {
    warning("The observed information is not positive definite; ",
            "standard errors are not available.", call. = FALSE)
  } else {
    vcov_full[block, block] <- (inverse + t(inverse)) / 2
  }
  dimnames(vcov_full) <- list(par_names, par_names)
  dimnames(hessian) <- list(par_names, par_names)

  eta <- drop(x %*% coefficients) + offset
  structure(list(
    coefficients = coefficients, sigma = sigma, log_sigma = theta[n_coef + 1L],
    vcov_full = vcov_full, hessian = hessian, gradient = -optimum$gradient,
    loglik = -optimum$value, linear.predictors = eta,
    fitted.values = marginal_probability_moments(eta, sigma)$mean,
    y = successes, size = size, offset = offset, x = x, order = quadrature$order,
    orders = orders, quadrature = quadrature, quadrature_error = quadrature_error,
    control = control,
    df.residual = length(successes) - n_coef - 1L, converged = optimum$converged,
    iterations = optimum$iterations, optimiser_message = optimum$message),
    class = "binom_logitnorm")
}

# The Hessian of the negative log-likelihood: the exact coefficient block of `current`
# (the evaluation at theta) and the log(sigma) column, which would need the third and
# fourth posterior moments, as a difference of gradients, forward or central. For sigma
# near 0 the block's two terms, each of order 1 / sigma^2, cancel to the binomial
# information, and every column is differenced instead.
negative_hessian <- function(evaluate, theta, current, central = TRUE) {
  k <- length(theta)
  differenced <- if (exp(theta[k]) < 1e-3) seq_len(k) else k
  hessian <- matrix(0, k, k)
  hessian[-k, -k] <- current$hessian_beta
  for (j in differenced) {
    h <- 1e-4 * max(1, abs(theta[j]))
    up <- down <- theta
    up[j] <- theta[j] + h
    at_up <- evaluate(up)
    if (central) {
      down[j] <- theta[j] - h
      at_down <- evaluate(down)
    } else {
      at_down <- current
    }
    if (is.null(at_up) || is.null(at_down)) return(NULL)
    hessian[, j] <- (at_up$gradient - at_down$gradient) / (up[j] - down[j])
  }
  hessian[k, ] <- hessian[, k]
  hessian <- (hessian + t(hessian)) / 2
  if (all(is.finite(hessian))) hessian else NULL
}

# Minimises the negative log-likelihood from theta. Newton's method with a backtracking
# line search converges in a handful of passes from the GLM start; where it cannot go on
# (a Hessian that is not positive definite, as when sigma heads for 0, or a line search
# that fails), nlminb takes over from the best point. Either way the result is polished
# by Newton steps on the central-difference Hessian, which is also the observed
# information. `optimiser_control` takes nlminb's controls; `iter.max` also bounds the
# Newton iterations.
maximise_loglik <- function(evaluate, theta, optimiser_control = list()) {
  nlminb_control <- list(eval.max = 400, iter.max = 300, rel.tol = 1e-12)
  nlminb_control[names(optimiser_control)] <- optimiser_control
  current <- evaluate(theta)
  if (is.null(current) || !is.finite(current$value)) {
    stop("The log-likelihood cannot be evaluated at the starting values.", call. = FALSE)
  }
  newton <- newton_minimise(evaluate, theta, current, nlminb_control$iter.max)
  theta <- newton$theta
  current <- newton$current
  iterations <- newton$iterations
  message <- newton$message
  stopped_at_limit <- newton$at_limit
  if (!newton$converged && !stopped_at_limit) {
    optimum <- nlminb_minimise(evaluate, theta, nlminb_control)
    if (optimum$objective <= current$value) {
      theta <- optimum$par
      current <- evaluate(theta)
    }
    iterations <- iterations + optimum$iterations
    message <- optimum$message
    stopped_at_limit <- grepl("limit", optimum$message)
  }

  hessian <- negative_hessian(evaluate, theta, current)
  for (polish in seq_len(if (stopped_at_limit || is.null(hessian)) 0L else 4L)) {
    step <- tryCatch(solve(hessian, current$gradient), error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step)) || max(abs(step)) < 1e-10) break
    candidate <- evaluate(theta - step)
    if (is.null(candidate) || !(candidate$value <= current$value + 1e-9)) break
    theta <- theta - step
    current <- candidate
    hessian <- negative_hessian(evaluate, theta, current)
    if (is.null(hessian)) break
  }
  if (is.null(hessian)) hessian <- matrix(NA_real_, length(theta), length(theta))
  newton_decrement <- tryCatch(sum(current$gradient * solve(hessian, current$gradient)),
                               error = function(e) NA_real_)
  list(theta = theta, value = current$value, gradient = current$gradient, hessian = hessian,
       converged = !stopped_at_limit && is.finite(newton_decrement) &&
         abs(newton_decrement) < 1e-8,
       iterations = iterations, message = message)
}

newton_minimise <- function(evaluate, theta, current, iter_max) {
  result <- function(converged, iterations, message, at_limit = FALSE) {
    list(theta = theta, current = current, converged = converged, iterations = iterations,
         message = message, at_limit = at_limit)
  }
  for (iteration in seq_len(iter_max)) {
    hessian <- negative_hessian(evaluate, theta, current, central = FALSE)
    step <- if (is.null(hessian)) NULL else
      tryCatch(solve(hessian, current$gradient), error = function(e) NULL)
    decrement <- if (is.null(step)) NA_real_ else sum(current$gradient * step)
    if (!is.finite(decrement) || decrement < 0) {
      return(result(FALSE, iteration - 1L, "Newton direction not available"))
    }
    # Below rounding level of the log-likelihood the full step is taken as it is.
    small <- decrement < 1e-10
    scale <- 1
    repeat {
      candidate <- theta - scale * step
      trial <- evaluate(candidate)
      if (!is.null(trial) && is.finite(trial$value) &&
          (small || trial$value <= current$value - 1e-4 * scale * decrement)) break
      scale <- scale / 2
      if (scale < 1e-10) return(result(FALSE, iteration - 1L, "line search failed"))
    }
    theta <- candidate
    current <- trial
    if (small) return(result(TRUE, iteration, "Newton decrement below tolerance"))
  }
  result(FALSE, iter_max, "iteration limit reached", at_limit = TRUE)
}

# nlminb on the same evaluations; it asks for value and gradient separately, so the last
# pass is kept.
nlminb_minimise <- function(evaluate, theta, nlminb_control) {
  last_theta <- NULL
  last <- NULL
  at <- function(theta) {
    if (!identical(theta, last_theta)) {
      last <<- evaluate(theta)
      last_theta <<- theta
    }
    last
  }
  stats::nlminb(theta,
                function(theta) if (is.null(at(theta))) Inf else at(theta)$value,
                function(theta) if (is.null(at(theta))) rep(NaN, length(theta)) else
                  at(theta)$gradient,
                control = nlminb_control)
}

# Start from the binomial GLM. Its Pearson overdispersion phi suggests sigma through
# Var(y) ~ N mu (1 - mu) (1 + (N - 1) sigma^2 mu (1 - mu)), and its coefficients, being
# marginal rather than conditional on b, are scaled up by the usual logit-normal
# attenuation factor sqrt(1 + (16 sqrt(3) / (15 pi))^2 sigma^2).
start_values <- function(x, successes, size, offset, start) {
  n_coef <- ncol(x)
  if (!is.null(start)) {
    if (!is.numeric(start) || !(length(start) %in% c(n_coef, n_coef + 1L)) ||
        !all(is.finite(start)) || (length(start) > n_coef && start[n_coef + 1L] <= 0)) {
      stop("`start` must hold ", n_coef, " finite coefficients, optionally followed by ",
           "a positive sigma.", call. = FALSE)
    }
    if (length(start) == n_coef + 1L) return(c(start[seq_len(n_coef)], log(start[n_coef + 1L])))
  }
  # A start needs no more than a large, evenly spread subset of the rows; the binomial
  # GLM on all of them would hold dozens of vectors as long as the data at once.
  if (length(successes) > 1e5) {
    rows <- unique(round(seq(1, length(successes), length.out = 1e5)))
    x <- x[rows, , drop = FALSE]
    successes <- successes[rows]
    size <- size[rows]
    offset <- offset[rows]
  }
  proportion <- ifelse(size > 0, successes / size, 0)
  glm_fit <- suppressWarnings(stats::glm.fit(x, proportion, weights = size, offset = offset,
                                             family = stats::binomial()))
  mu <- glm_fit$fitted.values
  df <- max(sum(size > 0) - n_coef, 1)
  phi <- sum(size * (proportion - mu)^2 / (mu * (1 - mu)), na.rm = TRUE) / df
  spread <- sum(size * (size - 1) * mu * (1 - mu)) / sum(size)
  sigma <- if (is.finite(phi) && spread > 0) sqrt(max(phi - 1, 0.05) / spread) else 0.5
  sigma <- min(max(sigma, 0.05), 5)
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  if (is.null(start)) {
    beta <- beta * sqrt(1 + (16 * sqrt(3) / (15 * pi))^2 * sigma^2)
  } else {
    beta <- start
  }
  unname(c(beta, log(sigma)))
}

# E[p] and E[p^2] for p = plogis(eta + b), b ~ N(0, sigma^2): the marginal mean
# probability and what the marginal variance of a count needs. A fixed 64-point rule
# mapped to the standard normal; the integrand is smooth and bounded.
marginal_probability_moments <- function(eta, sigma) {
  rule <- marginal_rule()
  z <- sqrt(2) * rule$node
  weight <- exp(rule$log_weight) / sqrt(pi)
  # Node by node, so that memory stays a few vectors as long as eta.
  mean <- second <- numeric(length(eta))
  for (k in seq_along(z)) {
    p <- stats::plogis(eta + sigma * z[k])
    mean <- mean + weight[k] * p
    second <- second + weight[k] * p^2
  }
  list(mean = mean, second = second)
}

marginal_rule <- local({
  rule <- NULL
  function() {
    if (is.null(rule)) rule <<- gauss_hermite(64L)
    rule
  }
})
