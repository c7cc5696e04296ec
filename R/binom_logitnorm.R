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
#' Where sigma is 0 is decided by the likelihood: when the score of the binomial GLM in
#' `sigma^2` at 0 is not positive, the likelihood falls as soon as sigma leaves 0, the fit
#' is the binomial GLM with `sigma = 0` and a warning says so; a fit that ends near 0 is
#' compared with the GLM, and the better of the two is returned. Where the likelihood keeps
#' rising as sigma grows (as it can when every row has a single trial), the search stops at
#' `sigma = 50` with a warning. Columns of the model matrix that are aliased with earlier
#' ones get an `NA` coefficient, as in [stats::glm()], and the rest are fitted; fitted
#' probabilities numerically 0 or 1 are warned of, as `glm()` does, since the estimates
#' behind them are at infinity.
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
#'   which the blocks' sums are added. Every worker must run this session's version of
#'   VELOR, or the fit refuses the cluster; a local cluster sees this session's libraries
#'   after `parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths())`
#'   (passing `.libPaths` itself would set the paths of a copy of it). A worker listed
#'   twice is refused too. Should the fit be interrupted or lose a worker, the replies
#'   still due are read before it returns, and the workers are left holding nothing of the
#'   fit; where that cannot be done, a warning says that the cluster cannot be used again.
#' @param ... Further controls of the optimiser, by name: `iter.max` bounds the Newton
#'   iterations, and all of `eval.max`, `iter.max`, `trace`, `abs.tol`, `rel.tol`, `x.tol`,
#'   `xf.tol`, `step.min`, `step.max`, `sing.tol`, `scale.init` and `diff.g` are passed to
#'   [stats::nlminb()] where it takes over. Any other argument is an error.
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
#' invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths),
#'                                 .libPaths()))
#' on_cluster <- update(fit, cluster = cluster)
#' parallel::stopCluster(cluster)
#' all.equal(coef(on_cluster), coef(fit), tolerance = 1e-10)
#' }
#' @export
binom_logitnorm <- function(formula, data, subset, na.action, offset, order = 20L,
                            control = velor_control(), start = NULL, order_tol = 1e-8,
                            max_order = 1280L, cluster = NULL, ...) {
  check_extra_arguments(names(match.call(expand.dots = FALSE)$...))
  optimiser_control <- list(...)
  quadrature <- check_quadrature(order, order_tol, max_order)
  control <- check_control(control)
  call <- match.call()
  frame_call <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "na.action", "offset"), names(frame_call), 0L)
  frame_call <- frame_call[c(1L, keep)]
  frame_call$drop.unused.levels <- TRUE
  frame_call[[1L]] <- quote(stats::model.frame)
  model <- eval(frame_call, parent.frame())
  terms <- attr(model, "terms")

  counts <- response_counts(stats::model.response(model, "any"), rownames(model))
  design <- stats::model.matrix(terms, model)
  offset <- stats::model.offset(model)
  if (is.null(offset)) offset <- rep(0, nrow(design))

  fit <- fit_binom_logitnorm(design, counts$successes, counts$size, offset, quadrature,
                             control, start, optimiser_control, cluster, rownames(model))
  fit$call <- call
  fit$formula <- stats::formula(terms)
  fit$terms <- terms
  fit$model <- model
  fit$na.action <- attr(model, "na.action")
  fit$xlevels <- stats::.getXlevels(terms, model)
  fit$contrasts <- attr(design, "contrasts")
  fit
}

# nlminb's controls, which the optimiser passes on; every other argument in `...` is an
# error, with a word on the arguments of glm() and glmer() that users bring along.
nlminb_controls <- c("eval.max", "iter.max", "trace", "abs.tol", "rel.tol", "x.tol",
                     "xf.tol", "step.min", "step.max", "sing.tol", "scale.init", "diff.g")

check_extra_arguments <- function(given) {
  if (any(given == "")) {
    stop("binom_logitnorm() takes no further unnamed arguments.", call. = FALSE)
  }
  unknown <- setdiff(given, nlminb_controls)
  if (length(unknown)) {
    name <- unknown[1L]
    hint <- switch(name,
      family = " The model is always binomial with the logit link.",
      nAGQ = " The number of quadrature points is `order`.",
      random = " A random intercept per group is written in the formula, as (1 | group).",
      "")
    stop("binom_logitnorm() has no argument `", name, "`.", hint, call. = FALSE)
  }
}

# Successes and trials from a two-column response of whole numbers >= 0.
response_counts <- function(response, row_names) {
  if (!is.matrix(response) || ncol(response) != 2L || !is.numeric(response)) {
    stop("The response must be a two-column matrix: cbind(successes, failures).",
         call. = FALSE)
  }
  successes <- as.numeric(response[, 1L])
  failures <- as.numeric(response[, 2L])
  whole <- function(count) {
    is.finite(count) & count >= 0 & is_near_whole(count)
  }
  bad <- which(!(whole(successes) & whole(failures)))
  if (length(bad)) {
    stop("The response must hold whole numbers of successes and failures, both >= 0; ",
         rows_named(bad, row_names), if (length(bad) == 1L) " does" else " do", " not.",
         call. = FALSE)
  }
  list(successes = successes, size = successes + failures)
}

# "row 3" or "rows 3, 7, 12", up to five of them, by the data's row names.
rows_named <- function(rows, row_names = NULL) {
  labels <- if (is.null(row_names)) as.character(rows) else row_names[rows]
  shown <- paste(labels[seq_len(min(5L, length(labels)))], collapse = ", ")
  if (length(rows) > 5L) shown <- paste0(shown, ", ... (", length(rows), " in all)")
  paste(if (length(rows) == 1L) "row" else "rows", shown)
}

# The fitter behind binom_logitnorm(), on a model matrix `design`: the estimable columns,
# start values, the optimisation with its order checks, or the binomial GLM where sigma is
# at its boundary 0, and the fit object.
fit_binom_logitnorm <- function(design, successes, size, offset, quadrature, control, start,
                                optimiser_control = list(), cluster = NULL,
                                row_names = NULL) {
  estimable <- estimable_columns(design)
  used <- design[, estimable, drop = FALSE]
  start_point <- start_values(used, successes, size, offset, start, estimable)
  optimum <- NULL
  if (!start_point$at_boundary) {
    release <- new_release()
    on.exit(run_release(release), add = TRUE)
    blocks <- fit_blocks(cluster, used, successes, size, offset, quadrature, control,
                         if (is.null(row_names)) seq_along(successes) else row_names,
                         release)
    optimum <- optimise_with_orders(blocks, start_point$theta, optimiser_control)
  }
  # Near sigma = 0 the GLM, the limit of the model there, is the answer if it is as good.
  if (is.null(optimum) || !(exp(optimum$theta[ncol(used) + 1L]) > small_sigma)) {
    glm_optimum <- boundary_optimum(used, successes, size, offset, quadrature)
    if (is.null(optimum) || !(-optimum$value > -glm_optimum$value + 1e-9)) {
      optimum <- glm_optimum
    }
  }
  # With separated counts there is no maximum to converge to, and the standard errors
  # mean nothing, as glm() says.
  separated <- start_point$separated
  if (length(separated)) {
    optimum$converged <- FALSE
    warning("Fitted probabilities numerically 0 or 1 occurred (", rows_named(separated, row_names),
            "): the estimates behind them are at infinity, and their standard errors mean ",
            "nothing.", call. = FALSE)
  } else if (isTRUE(optimum$diverged)) {
    warning("The log-likelihood still rises at sigma = ", sigma_limit, ", the largest ",
            "sigma the fit tries: the maximum, if there is one, lies beyond it, and the fit ",
            "at that sigma is returned for inspection. With at most one trial per row, ",
            "sigma only bends the link and is barely identified.", call. = FALSE)
  } else if (!optimum$converged) {
    warn_not_converged(optimum)
  }
  new_binom_logitnorm(design, estimable, successes, size, offset, quadrature, control,
                      optimum, quiet = length(separated) > 0 || isTRUE(optimum$diverged))
}

# The columns of the model matrix that are not aliased with earlier ones, by the pivoted
# QR decomposition with glm()'s tolerance (its epsilon / 1000); the others get an NA
# coefficient.
estimable_columns <- function(design) {
  estimable <- rep(TRUE, ncol(design))
  if (ncol(design) == 0L) return(estimable)
  decomposition <- qr(design, tol = 1e-11)
  if (decomposition$rank < ncol(design)) {
    aliased <- decomposition$pivot[seq.int(decomposition$rank + 1L, ncol(design))]
    estimable[aliased] <- FALSE
    message("Coefficients not estimable (aliased with others), set to NA: ",
            paste(colnames(design)[aliased], collapse = ", "), ".")
  }
  estimable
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
# hold. Orders only grow, so this ends; the bound on the rounds is one more than the
# doublings from the first order to max_order. The result is the optimum with the orders
# used and the quadrature error: the change in the log-likelihood when every order is
# doubled.
optimise_with_orders <- function(blocks, theta, optimiser_control) {
  evaluate <- blocks_objective(blocks)
  stop_if_unsettled(blocks$call("block_choose_orders", theta))
  iterations <- 0L
  rounds <- 0L
  repeat {
    optimum <- maximise_loglik(evaluate, theta, optimiser_control,
                               upper = c(rep(Inf, length(theta) - 1L), log(sigma_limit)))
    theta <- optimum$theta
    iterations <- iterations + optimum$iterations
    rounds <- rounds + 1L
    optimum$diverged <- optimum$at_bound
    # At the largest sigma the rule would need more points than there is sense in.
    if (optimum$diverged) break
    checks <- stop_if_unsettled(blocks$call("block_recheck", theta))
    changed <- any(vapply(checks, `[[`, logical(1L), "changed"))
    if (!changed) break
    if (rounds > 8L) {
      warning("The automatic orders still changed after ", rounds, " checks at the ",
              "optimum; the fit is at the last orders.", call. = FALSE)
      break
    }
  }
  optimum$iterations <- iterations
  optimum$orders <- unlist(blocks$call("block_orders"), use.names = FALSE)
  optimum$quadrature_error <- if (optimum$diverged) NA_real_ else
    sum(vapply(checks, `[[`, numeric(1L), "loglik_doubled")) + optimum$value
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

# The binomial GLM as the fit at sigma = 0, in the optimiser's terms: its coefficients, its
# log-likelihood (by Loader's form, as the model's at sigma = 0), and the binomial
# information as the coefficient block of the Hessian. The likelihood is flat in log(sigma)
# at its boundary, where that row and column are left NA.
boundary_optimum <- function(design, successes, size, offset, quadrature) {
  glm_fit <- binomial_glm(design, successes, size, offset)
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  eta <- drop(design %*% beta) + offset
  mu <- stats::plogis(eta)
  k <- ncol(design) + 1L
  hessian <- matrix(NA_real_, k, k)
  hessian[-k, -k] <- crossprod(design, design * (size * mu * (1 - mu)))
  list(theta = c(beta, -Inf), value = -sum(binomial_loglik(successes, size, eta)),
       gradient = c(-crossprod(design, successes - size * mu), 0), hessian = hessian,
       converged = glm_fit$converged, iterations = glm_fit$iter,
       message = "the binomial GLM, sigma at its boundary 0",
       orders = rep(if (quadrature$auto) auto_start_order else quadrature$order,
                    length(successes)),
       quadrature_error = 0, at_boundary = TRUE)
}

# Each row's binomial log-probability at logit eta, in its mirror image with y <= N - y.
binomial_loglik <- function(successes, size, eta) {
  mirrored <- successes > size - successes
  y <- ifelse(mirrored, size - successes, successes)
  log_binomial_at_logit(y, size, ifelse(mirrored, -eta, eta))
}

# The covariance of (beta, log sigma) from the observed information `hessian`. At the
# boundary the likelihood is flat in log(sigma), and the coefficients' covariance comes
# from their own block of the information.
estimate_covariance <- function(hessian, at_boundary, quiet = FALSE) {
  k <- ncol(hessian)
  covariance <- matrix(NA_real_, k, k)
  block <- if (at_boundary) seq_len(k - 1L) else seq_len(k)
  inverse <- tryCatch(solve(hessian[block, block, drop = FALSE]), error = function(e) NULL)
  if (is.null(inverse) || any(diag(inverse) <= 0)) {
    if (!quiet) warning("The observed information is not positive definite; ",
            "standard errors are not available.", call. = FALSE)
  } else {
    covariance[block, block] <- (inverse + t(inverse)) / 2
  }
  covariance
}

# The fit object, from the data and the optimum over the estimable columns; an aliased
# column's coefficient is NA, as are its rows and columns of the covariance.
new_binom_logitnorm <- function(design, estimable, successes, size, offset, quadrature,
                                control, optimum, quiet = FALSE) {
  n_used <- sum(estimable)
  coef_names <- colnames(design)
  theta <- optimum$theta
  coefficients <- stats::setNames(rep(NA_real_, ncol(design)), coef_names)
  coefficients[estimable] <- theta[seq_len(n_used)]
  log_sigma <- theta[n_used + 1L]
  sigma <- exp(log_sigma)
  at_boundary <- isTRUE(optimum$at_boundary)
  if (at_boundary) {
    warning("sigma is estimated at its boundary 0: the data show no overdispersion.",
            call. = FALSE)
  }
  par_names <- c(coef_names, "log(sigma)")
  kept <- c(estimable, TRUE)
  vcov_full <- hessian <- matrix(NA_real_, length(kept), length(kept),
                                 dimnames = list(par_names, par_names))
  hessian[kept, kept] <- optimum$hessian
  vcov_full[kept, kept] <- estimate_covariance(optimum$hessian, at_boundary, quiet)
  gradient <- stats::setNames(rep(NA_real_, length(kept)), par_names)
  gradient[kept] <- -optimum$gradient
  eta <- drop(design[, estimable, drop = FALSE] %*% theta[seq_len(n_used)]) + offset
  fitted <- marginal_probability_moments(eta, sigma)$mean
  structure(list(
    coefficients = coefficients, sigma = sigma, log_sigma = log_sigma,
    vcov_full = vcov_full, hessian = hessian, gradient = gradient,
    loglik = -optimum$value, linear.predictors = eta, fitted.values = fitted,
    y = successes, size = size, offset = offset, x = design, aliased = !estimable,
    orders = optimum$orders, quadrature = quadrature,
    quadrature_error = optimum$quadrature_error, control = control,
    df.residual = length(successes) - n_used - 1L, converged = optimum$converged,
    iterations = optimum$iterations, optimiser_message = optimum$message),
    class = "binom_logitnorm")
}

# The binomial GLM on the rows given (all by default), quiet, with the rows whose counts
# are separated: rows at 0 (or N) successes fitted near 0 (or 1) are suspect, and the GLM's
# iterations, carried on well past its own convergence, send the separated ones to
# probabilities numerically 0 or 1 while the others stay where they are. Their estimates
# are at infinity under this model as under the GLM.
binomial_glm <- function(design, successes, size, offset, rows = seq_along(successes)) {
  proportion <- ifelse(size[rows] > 0, successes[rows] / size[rows], 0)
  quiet_glm <- function(control) {
    extreme <- FALSE
    fit <- withCallingHandlers(
      stats::glm.fit(design[rows, , drop = FALSE], proportion, weights = size[rows],
                     offset = offset[rows], family = stats::binomial(), control = control),
      warning = function(w) {
        if (grepl("fitted probabilities numerically 0 or 1", conditionMessage(w))) {
          extreme <<- TRUE
        }
        invokeRestart("muffleWarning")
      })
    fit$extreme <- extreme
    fit
  }
  fit <- quiet_glm(stats::glm.control())
  mu <- fit$fitted.values
  at_zero <- successes[rows] == 0
  at_all <- successes[rows] == size[rows]
  suspect <- size[rows] > 0 & ((at_zero & mu < 1e-6) | (at_all & mu > 1 - 1e-6))
  fit$separated <- integer(0)
  if (any(suspect)) {
    carried_on <- quiet_glm(stats::glm.control(epsilon = 1e-300, maxit = 60L))
    eps <- 10 * .Machine$double.eps
    far <- carried_on$fitted.values
    if (carried_on$extreme) fit$separated <- rows[which(far < eps | far > 1 - eps)]
  }
  fit
}

# Start from the binomial GLM, on an evenly spread subset of at most 1e5 rows: the GLM on
# all of them would hold dozens of vectors as long as the data at once. The score of the
# model in sigma^2 at 0 is (1/2) sum((y - N mu)^2 - N mu (1 - mu)); when it is not positive
# the fit is at the boundary sigma = 0 (with more rows than the subset, the GLM on all rows
# decides). Otherwise the moment estimate
#   sigma^2 = sum((y - N mu)^2 - N mu (1 - mu)) / sum(N (N - 1) mu^2 (1 - mu)^2),
# from Var(y) = N mu (1 - mu) + N (N - 1) sigma^2 mu^2 (1 - mu)^2 to first order, starts
# sigma, and the coefficients, marginal rather than conditional on b, are scaled up by the
# logit-normal attenuation factor sqrt(1 + (16 sqrt(3) / (15 pi))^2 sigma^2). The GLM's
# separated rows come along.
start_values <- function(design, successes, size, offset, start, estimable) {
  n_coef <- length(estimable)
  if (!is.null(start)) {
    if (!is.numeric(start) || !(length(start) %in% c(n_coef, n_coef + 1L)) ||
        !all(is.finite(start)) || (length(start) > n_coef && start[n_coef + 1L] <= 0)) {
      stop("`start` must hold ", n_coef, " finite coefficients, optionally followed by ",
           "a positive sigma.", call. = FALSE)
    }
  }
  all_rows <- length(successes) <= 1e5
  subset <- if (all_rows) seq_along(successes) else
    unique(round(seq(1, length(successes), length.out = 1e5)))
  glm_fit <- binomial_glm(design, successes, size, offset, subset)
  start_point <- function(theta, at_boundary = FALSE) {
    list(theta = theta, at_boundary = at_boundary, separated = glm_fit$separated)
  }
  if (length(start) == n_coef + 1L) {
    return(start_point(c(start[seq_len(n_coef)][estimable], log(start[n_coef + 1L]))))
  }
  mu <- glm_fit$fitted.values
  excess <- sum((successes[subset] - size[subset] * mu)^2 - size[subset] * mu * (1 - mu))
  if (!(excess > 0) && is.null(start)) {
    if (all_rows) return(start_point(NULL, at_boundary = TRUE))
    mu <- binomial_glm(design, successes, size, offset)$fitted.values
    excess <- sum((successes - size * mu)^2 - size * mu * (1 - mu))
    if (!(excess > 0)) return(start_point(NULL, at_boundary = TRUE))
  }
  ns <- size[subset]
  information <- sum(ns * (ns - 1) * mu^2 * (1 - mu)^2)
  sigma <- if (excess > 0 && information > 0) sqrt(excess / information) else 0.5
  sigma <- min(max(sigma, 1e-4), 5)
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  if (is.null(start)) {
    beta <- beta * sqrt(1 + (16 * sqrt(3) / (15 * pi))^2 * sigma^2)
  } else {
    beta <- start[estimable]
  }
  start_point(unname(c(beta, log(sigma))))
}
