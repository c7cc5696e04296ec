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
#' maximised over `(beta, omega)`, `omega = log(sigma)`, by Newton's method with a
#' backtracking line search, started from the binomial GLM. The gradient is analytic:
#' `t(X) %*% score_eta` for `beta` and `sum(score_omega)` for `omega`, where the scores are
#' posterior moments of the latent deviations computed in the same quadrature pass as the
#' likelihood. So is the coefficient block of the Hessian, from the posterior variances;
#' the row and column of `omega` are differenced from the analytic gradient. Where Newton's
#' method cannot go on (as when sigma heads for 0), [stats::nlminb()] takes over, and the
#' optimum is polished by Newton steps. The standard errors come from the observed
#' information, the same Hessian with a central difference.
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
#'   all are passed to [stats::nlminb()] where it takes over.
#' @return An object of class `binom_logitnorm`: a list with, among others,
#'   `coefficients`, `sigma`, `loglik`, `vcov_full` (covariance of the coefficients and
#'   `log(sigma)`), `linear.predictors` (`eta` without the latent deviation),
#'   `fitted.values` (marginal mean probabilities `E[plogis(eta + b)]`), `y` (successes),
#'   `size` (trials), `quadrature` (the order asked for), `orders` (each observation's
#'   number of points),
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
  design <- stats::model.matrix(terms, model)
  offset <- stats::model.offset(model)
  if (is.null(offset)) offset <- rep(0, nrow(design))
  successes <- as.numeric(response[, 1L])
  size <- successes + as.numeric(response[, 2L])

  fit <- fit_binom_logitnorm(design, successes, size, offset, quadrature,
                             check_control(control), start, list(...), cluster)
  fit$call <- call
  fit$formula <- stats::formula(terms)
  fit$terms <- terms
  fit$model <- model
  fit$na.action <- attr(model, "na.action")
  fit$xlevels <- stats::.getXlevels(terms, model)
  fit$contrasts <- attr(design, "contrasts")
  fit
}

# The fitter behind binom_logitnorm(), on a model matrix `design`: start values, the blocks
# of rows, the optimisation with its order checks, and the fit object.
fit_binom_logitnorm <- function(design, successes, size, offset, quadrature, control, start,
                                optimiser_control = list(), cluster = NULL) {
  theta <- start_values(design, successes, size, offset, start)
  blocks <- fit_blocks(cluster, design, successes, size, offset, quadrature, control)
  on.exit(blocks$close(), add = TRUE)
  optimum <- optimise_with_orders(blocks, theta, optimiser_control)
  if (!optimum$converged) warn_not_converged(optimum)
  new_binom_logitnorm(design, successes, size, offset, quadrature, control, optimum)
}

# The negative log-likelihood at theta, summed over the blocks, or NULL where a block's pass
# fails.
blocks_objective <- function(blocks) {
  function(theta) {
    parts <- blocks$call("block_evaluate", theta)
    if (any(vapply(parts, is.null, logical(1L)))) return(NULL)
    Reduce(function(a, b) Map(`+`, a, b), parts)
  }
}

# With automatic orders, the orders chosen at the start serve every step of the optimiser;
# at the optimum they are checked again, and the optimiser goes on from there until they
# hold. The result is the optimum with the orders used and the quadrature error: the change
# in the log-likelihood when every order is doubled.
optimise_with_orders <- function(blocks, theta, optimiser_control) {
  evaluate <- blocks_objective(blocks)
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
  optimum$orders <- unlist(blocks$call("block_orders"), use.names = FALSE)
  loglik_doubled <- sum(vapply(checks, `[[`, numeric(1L), "loglik_doubled"))
  optimum$quadrature_error <- loglik_doubled + optimum$value
  optimum
}

# A coarse rule makes the analytic gradient disagree with the log-likelihood it comes with,
# which stalls any optimiser: the warning says so when the quadrature error shows it.
warn_not_converged <- function(optimum) {
  hint <- if (isTRUE(abs(optimum$quadrature_error) > 1e-6)) {
    paste0(" The quadrature error is ", format(optimum$quadrature_error, digits = 2L),
           ": raise `order` or use order = \"auto\".")
  } else ""
  warning("binom_logitnorm() did not converge (", optimum$message,
          "); the fit is returned for inspection.", hint, call. = FALSE)
}

# The covariance of (beta, log sigma) from the observed information `hessian`. At the
# boundary the likelihood is flat in log(sigma), and the coefficients' covariance comes
# from their own block of the information.
estimate_covariance <- function(hessian, at_boundary) {
  k <- ncol(hessian)
  covariance <- matrix(NA_real_, k, k)
  block <- if (at_boundary) seq_len(k - 1L) else seq_len(k)
  inverse <- tryCatch(solve(hessian[block, block, drop = FALSE]), error = function(e) NULL)
  if (is.null(inverse) || any(diag(inverse) <= 0)) {
    warning("The observed information is not positive definite; ",
            "standard errors are not available.", call. = FALSE)
  } else {
    covariance[block, block] <- (inverse + t(inverse)) / 2
  }
  covariance
}

# The fit object, from the data and the optimum.
new_binom_logitnorm <- function(design, successes, size, offset, quadrature, control,
                                optimum) {
  n_coef <- ncol(design)
  coef_names <- colnames(design)
  theta <- optimum$theta
  coefficients <- stats::setNames(theta[seq_len(n_coef)], coef_names)
  log_sigma <- theta[n_coef + 1L]
  sigma <- exp(log_sigma)
  # When the data show no overdispersion the likelihood is maximised as sigma -> 0, and
  # the coefficients are those of the binomial GLM.
  at_boundary <- sigma < small_sigma
  if (at_boundary) {
    warning("sigma is estimated at its boundary 0: the data show no overdispersion.",
            call. = FALSE)
  }
  par_names <- c(coef_names, "log(sigma)")
  hessian <- optimum$hessian
  vcov_full <- estimate_covariance(hessian, at_boundary)
  dimnames(vcov_full) <- dimnames(hessian) <- list(par_names, par_names)
  eta <- drop(design %*% coefficients) + offset
  structure(list(
    coefficients = coefficients, sigma = sigma, log_sigma = log_sigma,
    vcov_full = vcov_full, hessian = hessian, gradient = -optimum$gradient,
    loglik = -optimum$value, linear.predictors = eta,
    fitted.values = marginal_probability_moments(eta, sigma)$mean,
    y = successes, size = size, offset = offset, x = design,
    orders = optimum$orders, quadrature = quadrature,
    quadrature_error = optimum$quadrature_error, control = control,
    df.residual = length(successes) - n_coef - 1L, converged = optimum$converged,
    iterations = optimum$iterations, optimiser_message = optimum$message),
    class = "binom_logitnorm")
}

# Start from the binomial GLM. Its Pearson overdispersion phi suggests sigma through
# Var(y) ~ N mu (1 - mu) (1 + (N - 1) sigma^2 mu (1 - mu)), and its coefficients, being
# marginal rather than conditional on b, are scaled up by the usual logit-normal
# attenuation factor sqrt(1 + (16 sqrt(3) / (15 pi))^2 sigma^2).
start_values <- function(design, successes, size, offset, start) {
  n_coef <- ncol(design)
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
    design <- design[rows, , drop = FALSE]
    successes <- successes[rows]
    size <- size[rows]
    offset <- offset[rows]
  }
  proportion <- ifelse(size > 0, successes / size, 0)
  glm_fit <- suppressWarnings(stats::glm.fit(design, proportion, weights = size, offset = offset,
                                             family = stats::binomial()))
  mu <- glm_fit$fitted.values
  df <- max(sum(size > 0) - n_coef, 1)
  phi <- sum(size * (proportion - mu)^2 / (mu * (1 - mu)), na.rm = TRUE) / df
  # (phi - 1) / extra_variance estimates sigma^2, extra_variance being the factor of
  # sigma^2 in the variance inflation above, averaged over the trials.
  extra_variance <- sum(size * (size - 1) * mu * (1 - mu)) / sum(size)
  sigma <- if (is.finite(phi) && extra_variance > 0) {
    sqrt(max(phi - 1, 0.05) / extra_variance)
  } else 0.5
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
