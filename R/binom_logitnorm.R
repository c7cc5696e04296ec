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
#' `sigma = 10` with a warning. Columns of the model matrix that are aliased with earlier
#' ones get an `NA` coefficient, as in [stats::glm()], and the rest are fitted; fitted
#' probabilities numerically 0 or 1 are warned of, as `glm()` does, since the estimates
#' behind them are at infinity.
#'
#' @param formula A formula `cbind(successes, failures) ~ predictors`, as for
#'   `glm(family = binomial)`.
#' @param data,subset,na.action,offset As for [stats::glm()].
#' @param weights Prior weights, as for a binomial [stats::glm()]: with a two-column
#'   response they multiply each row's log-likelihood (as frequency weights: whole numbers
#'   count repeated rows); with a response of proportions they are the numbers of trials,
#'   and each proportion times its weight must be a whole number. Not with a group term.
#' @param contrasts As for [stats::glm()]: a list of contrasts for factors of the formula.
#' @param row_deviation Whether the model has a latent deviation per row. By default
#'   (`NULL`) it has one unless every row has at most one trial (a 0/1, logical or factor
#'   response, or `N <= 1` throughout): for a Bernoulli row the deviation only bends the link,
#'   and its likelihood is flat at 0 or rises without bound. `FALSE` with a group term is
#'   the model of `lme4::glmer()`; `FALSE` without one is the binomial GLM.
#' @param order Number of Gauss-Hermite points per observation, or `"auto"` to choose each
#'   observation's order as [dbinom_logitnorm()] does. With `"auto"` the optimiser starts
#'   on the 20-point rule, the least the search ends at; once it is near the optimum each
#'   observation's order is chosen there, and the optimiser goes on with them. At the
#'   optimum each order K is checked against 2K: an observation where the two differ by
#'   more than `order_tol` searches again, and the optimiser goes on until no order
#'   changes.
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
#' @param verbose If `TRUE`, a message for every optimiser step (the iteration, the
#'   log-likelihood, the largest component of its gradient, the length of the step, the
#'   orders in use and the seconds so far), and one for each check of the orders at the
#'   optimum, each change to [stats::nlminb()] and each comparison with a model without a
#'   deviation. `suppressMessages()` silences them. Independently of it, with the
#'   progressr package installed and its handlers switched on (`progressr::handlers()`,
#'   or `progressr::with_progress()`), the fit reports its steps as progress updates.
#' @param threads The number of threads of the compiled passes (on a cluster, of each
#'   worker); see [velor_threads()]. The fit is the same on any number.
#' @param ... Further controls of the optimiser, by name: `iter.max` bounds the Newton
#'   iterations, and all of `eval.max`, `iter.max`, `trace`, `abs.tol`, `rel.tol`, `x.tol`,
#'   `xf.tol`, `step.min`, `step.max`, `sing.tol`, `scale.init` and `diff.g` are passed to
#'   [stats::nlminb()] where it takes over. Any other argument is an error.
#' @return An object of class `binom_logitnorm`: a list with, among others,
#'   `coefficients`, `sigma`, `loglik`, `vcov_full` (covariance of the coefficients and
#'   `log(sigma)`), `linear.predictors` (`eta` without the latent deviation),
#'   `fitted.values` (marginal mean probabilities `E[plogis(eta + b)]`), `y` (successes),
#'   `size` (trials), `offset` (`NULL` without one, as in a `glm` fit), `prior.weights`,
#'   `quadrature` (the order asked for), `orders` (each observation's number of points),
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
binom_logitnorm <- function(formula, data, subset, weights, na.action, offset,
                            contrasts = NULL, row_deviation = NULL,
                            order = 20L, control = velor_control(), start = NULL,
                            order_tol = 1e-8, max_order = 1280L, cluster = NULL,
                            verbose = FALSE, threads = velor_threads(), ...) {
  check_extra_arguments(names(match.call(expand.dots = FALSE)$...))
  check_flag(verbose, "verbose")
  optimiser_control <- list(...)
  quadrature <- check_quadrature(order, order_tol, max_order)
  control <- with_threads(check_control(control), threads)
  if (!is.null(row_deviation)) check_flag(row_deviation, "row_deviation")
  call <- match.call()
  # A terms object (as step() puts in the call) is taken as the formula it stands for.
  formula <- stats::as.formula(formula)
  if (inherits(formula, "terms")) formula <- stats::formula(formula)
  parts <- split_group_term(formula)
  frame_call <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                names(frame_call), 0L)
  frame_call <- frame_call[c(1L, keep)]
  frame_call$formula <- parts$fixed
  # The grouping factor rides along as an extra variable of the frame, so that subset and
  # na.action treat it as they treat the rest, and the terms are those of the fixed part.
  if (!is.null(parts$group)) frame_call$velor_group <- group_call(parts$group)
  frame_call$drop.unused.levels <- TRUE
  frame_call[[1L]] <- quote(stats::model.frame)
  model <- model_frame(frame_call, parent.frame())
  terms <- attr(model, "terms")

  # The response as the frame holds it: model.response() would copy it to add the row
  # names, and the row names of a million rows as strings weigh more than the data.
  response <- if (attr(terms, "response")) model[[1L]] else NULL
  if (is.matrix(response) && ncol(response) == 1L) response <- drop(response)
  row_names <- frame_row_names(model)
  counts <- response_counts(response, row_names, stats::model.weights(model))
  if (length(counts$successes) == 0L) {
    stop("`data` has no rows to fit (after `subset` and `na.action`).", call. = FALSE)
  }
  if (n_rows_with_trials(counts$size, counts$prior) == 0L) {
    stop("No row has a trial (every row's number of trials, or its weight, is 0): there is ",
         "nothing to fit.", call. = FALSE)
  }
  collect_garbage(length(counts$successes))
  design <- stats::model.matrix(terms, model, contrasts.arg = contrasts)
  # Rows named 1 to n are named so again when asked (see row_labels()): a million row
  # names held as strings weigh more than the design itself.
  if (is.null(row_names)) rownames(design) <- NULL
  check_finite_rows(design, "The predictors", row_names)
  # NULL without an offset, as in a glm.
  offset <- stats::model.offset(model)
  if (!is.null(offset)) check_finite_rows(offset, "The offset", row_names)
  group <- if (is.null(parts$group)) NULL else droplevels(as.factor(model[["(velor_group)"]]))
  deviation_kinds <- model_deviations(!is.null(group), row_deviation, counts$size)
  if (deviation_kinds$group && deviation_kinds$row && all(tabulate(group) == 1L)) {
    stop("(1 | ", paste(deparse(parts$group), collapse = " "), ") has one row in each group: ",
         "it is the per-row deviation, which the model already has (sigma). Drop the term, ",
         "or keep it with row_deviation = FALSE, glmer's model of overdispersion.",
         call. = FALSE)
  }
  if (deviation_kinds$group && !is.null(counts$prior)) {
    stop("`weights` with a group term are not supported: give the counts of each row ",
         "instead.", call. = FALSE)
  }

  monitor <- fit_monitor(verbose, environment())
  fit <- fit_binom_logitnorm(design, counts$successes, counts$size, offset, quadrature,
                             control, start, optimiser_control, cluster, row_names,
                             deviation_kinds, if (is.null(group)) NULL else as.integer(group),
                             levels(group), counts$prior, monitor)
  monitor$note(sprintf("Done: logLik %.10g, %s", fit$loglik,
                       if (fit$converged) "converged" else "not converged"))
  fit$call <- call
  fit$formula <- formula
  fit$terms <- terms
  fit$model <- model
  fit$na.action <- attr(model, "na.action")
  fit$xlevels <- stats::.getXlevels(terms, model)
  fit$contrasts <- attr(design, "contrasts")
  fit$response_form <- response_form(response, stats::model.weights(model))
  if (!is.null(group)) {
    fit$group <- list(name = paste(deparse(parts$group), collapse = " "), term = parts$term,
                      expression = parts$group, index = group, levels = levels(group))
  }
  fit
}

# Which deviations the model has: the group intercept when the formula has one, and the
# per-row deviation as asked, or by default unless every row has at most one trial (a
# deviation per Bernoulli row only bends the link, and is barely identified).
model_deviations <- function(has_group, row_deviation, size) {
  if (is.null(row_deviation)) row_deviation <- !all(size <= 1)
  list(row = row_deviation, group = has_group)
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

# The fitter behind binom_logitnorm(), on a model matrix `design`: the estimable columns,
# start values, the optimisation of the model `deviation_kinds` with its order checks, its
# boundaries, and the fit object. `group_index` is each row's group (1 to the number of
# groups) and `group_labels` their names.
fit_binom_logitnorm <- function(design, successes, size, offset, quadrature, control, start,
                                optimiser_control = list(), cluster = NULL,
                                row_names = NULL, deviation_kinds = list(row = TRUE, group = FALSE),
                                group_index = NULL, group_labels = NULL, prior = NULL,
                                monitor = quiet_monitor()) {
  estimable <- estimable_columns(design)
  used <- estimable_design(design, estimable)
  collect_garbage(length(successes))
  start_point <- start_values(used, successes, size, offset, start, estimable, deviation_kinds,
                              group_index, prior)
  collect_garbage(length(successes))
  # The optimiser's tolerances are absolute, on a log-likelihood of the order of the number of
  # rows: the weights go in scaled by a power of 2 near their geometric mean, which changes no
  # estimate and leaves no bit behind when the sums are scaled back.
  scale <- prior_scale(prior, size)
  data <- list(design = used, successes = successes, size = size, offset = offset,
               quadrature = quadrature, control = control, cluster = cluster,
               row_labels = if (is.null(row_names)) seq_along(successes) else row_names,
               group_index = group_index, group_labels = group_labels,
               prior = if (!is.null(prior)) prior / scale)
  optimum <- optimise_model(data, deviation_kinds, start_point$theta, start_point$at_boundary,
                            optimiser_control, relabelled_monitor(monitor, scale),
                            start_point$interior)
  optimum[c("value", "gradient", "hessian", "quadrature_error")] <-
    lapply(optimum[c("value", "gradient", "hessian", "quadrature_error")], `*`, scale)
  collect_garbage(length(successes))
  # With separated counts there is no maximum to converge to, and the standard errors
  # mean nothing, as glm() says.
  separated <- start_point$separated
  if (length(separated)) {
    optimum$converged <- FALSE
    warning("Fitted probabilities numerically 0 or 1 occurred (", rows_named(separated, row_names),
            "): the estimates behind them are at infinity, and their standard errors mean ",
            "nothing.", call. = FALSE)
  } else if (isTRUE(optimum$diverged)) {
    warning("The log-likelihood still rises at ", optimum$diverged_scale, " = ",
            sigma_limit, ", the largest the fit tries: the maximum, if there is one, lies ",
            "beyond it, and the fit there is returned for inspection.",
            if (optimum$diverged_scale == "sigma" && all(size <= 1)) {
              " With at most one trial per row, sigma only bends the link and is barely identified."
            }, call. = FALSE)
  } else if (!optimum$converged) {
    warn_not_converged(optimum)
  }
  fit <- new_binom_logitnorm(design, estimable, successes, size, offset, quadrature, control,
                             optimum, deviation_kinds, group_index,
                             quiet = length(separated) > 0 || isTRUE(optimum$diverged))
  fit$prior.weights <- if (is.null(prior)) rep(1, length(successes)) else prior
  fit$df.residual <- n_rows_with_trials(size, prior) - n_parameters(fit)
  fit
}

# The power of 2 nearest the geometric mean of the prior weights of the rows that count (1
# without weights), by which the fit scales them.
prior_scale <- function(prior, size) {
  counted <- if (is.null(prior)) numeric(0) else prior[prior > 0 & size > 0]
  if (!length(counted)) return(1)
  2^round(mean(log2(counted)))
}

# R collects garbage when its heap is full, and sizes the heap by what it holds, so at a
# million rows the temporaries of the frame, the checks, the start values and the
# optimiser's checks (vectors as long as the data) would pile up beside the fit's own
# vectors and raise the process's peak. From 2^20 rows on they are collected between these
# stages: a collection costs milliseconds, the fit seconds.
collect_garbage <- function(n) {
  if (n >= 2^20) invisible(gc(verbose = FALSE))
}

# The names of the scale parameters of a model, after its coefficients.
scale_parameters <- function(deviation_kinds) {
  as.character(c(if (deviation_kinds$row) "log(sigma)", if (deviation_kinds$group) "log(tau)"))
}

# The optimum of the model `deviation_kinds` from theta, at its boundaries where the
# likelihood puts it there: without a deviation it is the binomial GLM; `at_boundary` starts
# the per-row model at sigma = 0 when the score test says so. The log-likelihood is flat in
# the log of a scale near 0, where an optimiser can crawl or stop short of an interior
# maximum, so a fit that ends unconverged or with a scale near 0 is tried again from
# `interior` (every scale 1); and for each scale near 0 the model without it is fitted
# too. The best of these is the optimum, the smaller model where two are as good: a
# dropped scale is then 0 (log scale -Inf), on its boundary.
optimise_model <- function(data, deviation_kinds, theta, at_boundary, optimiser_control,
                           monitor = quiet_monitor(), interior = NULL) {
  if (!deviation_kinds$row && !deviation_kinds$group) {
    monitor$note("No latent deviation: the binomial GLM, by iteratively reweighted least squares")
    return(glm_optimum(data))
  }
  if (at_boundary) {
    monitor$note("The score of sigma^2 at 0 is not positive: sigma is 0")
    reduced_kinds <- list(row = FALSE, group = deviation_kinds$group)
    reduced <- optimise_model(data, reduced_kinds, NULL, FALSE, optimiser_control, monitor,
                              drop_scale(interior, deviation_kinds, "log(sigma)"))
    return(widen_optimum(reduced, reduced_kinds, deviation_kinds))
  }
  n_coef <- ncol(data$design)
  release <- new_release()
  on.exit(run_release(release), add = TRUE)
  blocks <- fit_blocks(data$cluster, data$design, data$successes, data$size, data$offset,
                       data$quadrature, data$control, data$row_labels, release, deviation_kinds,
                       data$group_index, data$group_labels, data$prior)
  optimum <- optimise_with_orders(blocks, theta, optimiser_control, deviation_kinds, monitor,
                                  data$quadrature$auto)
  if (!is.null(interior) && !identical(unname(theta), unname(interior)) &&
      !isTRUE(optimum$diverged) &&
      (!optimum$converged || any(exp(after_coefficients(optimum$theta, n_coef)) <= small_sigma))) {
    monitor$note("The fit ended unconverged or with a scale near 0: again from every scale 1")
    again <- optimise_with_orders(blocks, interior, optimiser_control, deviation_kinds,
                                  relabelled_monitor(monitor, prefix = "again "),
                                  data$quadrature$auto)
    optimum <- better_optimum(optimum, again)
  }
  run_release(release)
  scales <- stats::setNames(exp(after_coefficients(optimum$theta, n_coef)),
                            scale_parameters(deviation_kinds))
  best <- optimum
  for (scale in names(scales)[!(scales > small_sigma)]) {
    reduced_kinds <- deviation_kinds
    reduced_kinds[[if (scale == "log(sigma)") "row" else "group"]] <- FALSE
    keep <- c(seq_len(n_coef), n_coef + which(names(scales) != scale))
    monitor$note(paste0(sub("log\\((.*)\\)", "\\1", scale), " ends near 0: the model ",
                        "without it, for comparison"))
    reduced <- optimise_model(data, reduced_kinds,
                              if (length(keep) > n_coef) optimum$theta[keep] else NULL,
                              FALSE, optimiser_control, monitor,
                              drop_scale(interior, deviation_kinds, scale))
    if (!(-best$value > -reduced$value + 1e-9)) {
      best <- widen_optimum(reduced, reduced_kinds, deviation_kinds)
    }
  }
  best
}

# The better of two optima of one model: the higher log-likelihood, and of two as high the
# converged one.
better_optimum <- function(first, second) {
  if (-second$value > -first$value + 1e-9) return(second)
  if (!first$converged && second$converged && !(-first$value > -second$value + 1e-9)) {
    return(second)
  }
  first
}

# theta without the log scale `scale` of the model `deviation_kinds`; NULL stays NULL.
drop_scale <- function(theta, deviation_kinds, scale) {
  if (is.null(theta)) return(NULL)
  names <- scale_parameters(deviation_kinds)
  n_coef <- length(theta) - length(names)
  theta[c(seq_len(n_coef), n_coef + which(names != scale))]
}

# The elements of theta after its first n_coef, the coefficients: the log scales.
after_coefficients <- function(theta, n_coef) theta[seq_along(theta) > n_coef]

# An optimum of a model without some of the deviations of `to`, as an optimum of `to`: the
# missing scales at 0 (log scale -Inf, on the boundary), with no gradient and an unknown
# curvature there.
widen_optimum <- function(optimum, from, to) {
  n_coef <- length(optimum$theta) - length(scale_parameters(from))
  names_from <- scale_parameters(from)
  names_to <- scale_parameters(to)
  k <- n_coef + length(names_to)
  position <- c(seq_len(n_coef), n_coef + match(names_from, names_to))
  theta <- c(optimum$theta[seq_len(n_coef)], rep(-Inf, length(names_to)))
  theta[position] <- optimum$theta
  gradient <- numeric(k)
  gradient[position] <- optimum$gradient
  hessian <- matrix(NA_real_, k, k)
  hessian[position, position] <- optimum$hessian
  optimum$theta <- theta
  optimum$gradient <- gradient
  optimum$hessian <- hessian
  optimum$at_boundary <- c(optimum$at_boundary, setdiff(names_to, names_from))
  optimum
}

# A matrix with the columns' inner products of `design`, so with its ranks and aliased
# columns, of at most p rows: for a tall design, the triangular factor of its rows folded
# block by block (see checks.cpp), which spares the copy that its QR decomposition would
# make of the whole design.
triangular_factor <- function(design, block = 65536L) {
  if (nrow(design) <= 2L * block) return(design)
  # A block of at most 2^23 values, with at least as many rows as columns.
  rows <- max(ncol(design), min(block, 2^23 %/% max(1L, ncol(design))))
  factor <- velor_triangular_factor_cpp(design, as.integer(rows))
  colnames(factor) <- colnames(design)
  factor
}

# The linear predictor design %*% beta + offset, with `offset` NULL for none.
linear_predictor <- function(design, beta, offset = NULL) {
  eta <- design %*% beta
  # dim<- drops the dimensions in place, where drop() would copy; drop() is kept where the
  # rows have names, which it makes eta's.
  if (is.null(rownames(design))) dim(eta) <- NULL else eta <- drop(eta)
  if (is.null(offset)) eta else eta + offset
}

# The design's estimable columns, the design itself (not a copy) when all are.
estimable_design <- function(design, estimable) {
  if (all(estimable)) design else design[, estimable, drop = FALSE]
}

# The columns of the model matrix that are not aliased with earlier ones, by the pivoted
# QR decomposition with glm()'s tolerance (its epsilon / 1000); the others get an NA
# coefficient.
estimable_columns <- function(design) {
  estimable <- rep(TRUE, ncol(design))
  if (ncol(design) == 0L) return(estimable)
  decomposition <- qr(triangular_factor(design), tol = 1e-11)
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
    # The whole Hessian only where every block gave it.
    shared <- Reduce(intersect, lapply(parts, names))
    sums <- lapply(stats::setNames(nm = shared), function(element) {
      Reduce(`+`, lapply(parts, `[[`, element))
    })
    sums
  }
}

# With automatic orders, the orders chosen at the start serve every step of the optimiser;
# at the optimum they are checked again, and the optimiser goes on from there until they
# hold. Orders only grow, so this ends; the bound on the rounds is one more than the
# doublings from the first order to max_order. The result is the optimum with the orders
# used and the quadrature error: the change in the log-likelihood when every order is
# doubled.
optimise_with_orders <- function(blocks, theta, optimiser_control, deviation_kinds,
                                 monitor = quiet_monitor(), auto = FALSE) {
  evaluate <- blocks_objective(blocks)
  orders_used <- function() blocks_orders(blocks)
  # With automatic orders the optimiser starts with every unit on the rule of
  # 2 * auto_start_order points, the least that the search ends at, and the orders are
  # searched once it is near the optimum, where they hold; the optimiser then goes on with
  # them, so that it runs once rather than again after the check at the optimum.
  near_optimum <- NULL
  if (auto) {
    monitor$note(sprintf("Starting on the %d-point rule; the orders are chosen near the optimum",
                         2L * auto_start_order))
    near_optimum <- function(theta) {
      before <- orders_used()
      stop_if_unsettled(blocks$call("block_choose_orders", theta))
      after <- orders_used()
      monitor$orders(after)
      changed <- !identical(before, after)
      monitor$note(paste0("Orders chosen near the optimum: ", orders_range(after),
                          if (changed) "; the optimiser goes on" else ", as they were"))
      changed
    }
  }
  monitor$orders(orders_used())
  iterations <- 0L
  rounds <- 0L
  repeat {
    n_scales <- length(scale_parameters(deviation_kinds))
    upper <- c(rep(Inf, length(theta) - n_scales), rep(log(sigma_limit), n_scales))
    optimum <- maximise_loglik(evaluate, theta, optimiser_control, upper = upper,
                               monitor = monitor, near_optimum = near_optimum)
    near_optimum <- NULL
    theta <- optimum$theta
    iterations <- iterations + optimum$iterations
    rounds <- rounds + 1L
    optimum$diverged <- optimum$at_bound
    if (optimum$diverged) {
      at <- which(theta >= upper)[1L] - (length(theta) - n_scales)
      optimum$diverged_scale <- sub("log\\((.*)\\)", "\\1", scale_parameters(deviation_kinds)[at])
    }
    # At the largest sigma the rule would need more points than there is sense in.
    if (optimum$diverged) break
    checks <- stop_if_unsettled(blocks$call("block_recheck", theta))
    changed <- any(vapply(checks, `[[`, logical(1L), "changed"))
    error <- sum(vapply(checks, `[[`, numeric(1L), "loglik_doubled")) + optimum$value
    if (changed) {
      monitor$orders(orders_used())
      monitor$note(sprintf(paste("Orders re-checked at the optimum: %d raised, now %s;",
                                 "the optimiser goes on"),
                           sum(vapply(checks, `[[`, integer(1L), "n_raised")),
                           orders_range(orders_used())))
    } else {
      monitor$note(sprintf("%s; quadrature error (every order doubled) %.3g",
                           if (auto) "Orders re-checked at the optimum: unchanged" else
                             "At the optimum", error))
    }
    if (!changed) break
    if (rounds > 8L) {
      warning("The automatic orders still changed after ", rounds, " checks at the ",
              "optimum; the fit is at the last orders.", call. = FALSE)
      break
    }
  }
  optimum$iterations <- iterations
  optimum$orders <- blocks_orders(blocks)
  optimum$quadrature_error <- if (optimum$diverged) NA_real_ else error
  if (deviation_kinds$group) {
    posterior <- do.call(rbind, blocks$call("block_group_posterior", theta))
    optimum$group_posterior <- posterior[order(posterior$level), ]
  }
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

# The binomial GLM, the model without deviations, in the optimiser's terms: its
# coefficients, its log-likelihood (by Loader's form) and the binomial information as the
# Hessian.
glm_optimum <- function(data) {
  design <- data$design
  prior <- if (is.null(data$prior)) 1 else data$prior
  glm_fit <- binomial_glm(design, data$successes, data$size, data$offset, prior = data$prior)
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  eta <- linear_predictor(design, beta, data$offset)
  mu <- stats::plogis(eta)
  quadrature <- data$quadrature
  list(theta = beta, value = -sum(prior * binomial_loglik(data$successes, data$size, eta)),
       gradient = -c(crossprod(design, prior * (data$successes - data$size * mu))),
       hessian = crossprod(design, design * (prior * data$size * mu * (1 - mu))),
       converged = glm_fit$converged, iterations = glm_fit$iter,
       message = "the binomial GLM",
       orders = rep(if (quadrature$auto) auto_start_order else quadrature$order,
                    length(data$successes)),
       quadrature_error = 0, at_boundary = character(0))
}

# Each row's binomial log-probability at logit eta, in its mirror image with y <= N - y.
binomial_loglik <- function(successes, size, eta) {
  mirrored <- successes > size - successes
  y <- ifelse(mirrored, size - successes, successes)
  log_binomial_at_logit(y, size, ifelse(mirrored, -eta, eta))
}

# The covariance of the parameters from the observed information `hessian`, over those
# not on a boundary (`free`); the likelihood is flat in the log scale of a deviation at 0,
# and the rest take their covariance from their own block of the information.
estimate_covariance <- function(hessian, free, quiet = FALSE) {
  k <- ncol(hessian)
  covariance <- matrix(NA_real_, k, k)
  inverse <- tryCatch(solve(hessian[free, free, drop = FALSE]), error = function(e) NULL)
  if (is.null(inverse) || any(diag(inverse) <= 0)) {
    if (!quiet) warning("The observed information is not positive definite; ",
                        "standard errors are not available.", call. = FALSE)
  } else {
    covariance[free, free] <- (inverse + t(inverse)) / 2
  }
  covariance
}

# What the warning of a deviation estimated at 0 says.
boundary_messages <- c(
  "log(sigma)" = "sigma is estimated at its boundary 0: the data show no overdispersion.",
  "log(tau)" = "tau is estimated at its boundary 0: the groups vary no more than their rows.")

# The fit object, from the data and the optimum over the estimable columns; an aliased
# column's coefficient is NA, as are its rows and columns of the covariance. A deviation
# the model does not have has scale 0, as does one estimated at its boundary.
new_binom_logitnorm <- function(design, estimable, successes, size, offset, quadrature,
                                control, optimum, deviation_kinds, group_index = NULL,
                                quiet = FALSE) {
  n_used <- sum(estimable)
  coef_names <- colnames(design)
  theta <- optimum$theta
  coefficients <- stats::setNames(rep(NA_real_, ncol(design)), coef_names)
  coefficients[estimable] <- theta[seq_len(n_used)]
  scale_names <- scale_parameters(deviation_kinds)
  log_scales <- stats::setNames(theta[n_used + seq_along(scale_names)], scale_names)
  at_boundary <- optimum$at_boundary
  for (scale in at_boundary) warning(boundary_messages[[scale]], call. = FALSE)
  log_sigma <- if (deviation_kinds$row) log_scales[["log(sigma)"]] else -Inf
  log_tau <- if (deviation_kinds$group) log_scales[["log(tau)"]] else -Inf
  par_names <- c(coef_names, scale_names)
  kept <- c(estimable, rep(TRUE, length(scale_names)))
  vcov_full <- hessian <- matrix(NA_real_, length(kept), length(kept),
                                 dimnames = list(par_names, par_names))
  hessian[kept, kept] <- optimum$hessian
  free <- !(c(rep("", n_used), scale_names) %in% at_boundary)
  vcov_full[kept, kept] <- estimate_covariance(optimum$hessian, free, quiet)
  gradient <- stats::setNames(rep(NA_real_, length(kept)), par_names)
  gradient[kept] <- -optimum$gradient
  eta <- linear_predictor(estimable_design(design, estimable), theta[seq_len(n_used)], offset)
  # Marginally, u + b is normal with variance sigma^2 + tau^2.
  fitted <- marginal_probability_moments(eta, sqrt(exp(2 * log_sigma) + exp(2 * log_tau)),
                                         second = FALSE, threads = control_threads(control))$mean
  # A group intercept estimated at 0 is 0 in every group.
  group_posterior <- optimum$group_posterior
  if (deviation_kinds$group && is.null(group_posterior)) {
    groups <- sort(unique(group_index))
    group_posterior <- data.frame(level = groups, mean = 0, sd = 0)
  }
  structure(list(
    coefficients = coefficients, sigma = exp(log_sigma), tau = exp(log_tau),
    log_sigma = log_sigma, log_tau = log_tau, deviation_kinds = deviation_kinds,
    scale_names = scale_names,
    at_boundary = at_boundary,
    vcov_full = vcov_full, hessian = hessian, gradient = gradient,
    loglik = -optimum$value, linear.predictors = eta, fitted.values = fitted,
    y = successes, size = size, offset = offset, x = design, aliased = !estimable,
    orders = optimum$orders, quadrature = quadrature,
    quadrature_error = optimum$quadrature_error, control = control,
    group_posterior = group_posterior,
    df.residual = length(successes) - n_used - length(scale_names),
    converged = optimum$converged, iterations = optimum$iterations,
    optimiser_message = optimum$message),
    class = "binom_logitnorm")
}

# The binomial GLM on the rows given (all by default), quiet, with the rows whose counts
# are separated: rows at 0 (or N) successes fitted near 0 (or 1) are suspect, and the GLM's
# iterations, carried on well past its own convergence, send the separated ones to
# probabilities numerically 0 or 1 while the others stay where they are. Their estimates
# are at infinity under this model as under the GLM.
binomial_glm <- function(design, successes, size, offset, rows = seq_along(successes),
                         prior = NULL) {
  proportion <- ifelse(size[rows] > 0, successes[rows] / size[rows], 0)
  # Prior weights scaled as the fit scales them (see prior_scale()): glm.fit()'s test of
  # convergence is relative to the deviance plus 0.1.
  glm_weights <- size[rows] *
    (if (is.null(prior)) 1 else prior[rows] / prior_scale(prior[rows], size[rows]))
  quiet_glm <- function(control) {
    extreme <- FALSE
    fit <- withCallingHandlers(
      stats::glm.fit(design[rows, , drop = FALSE], proportion, weights = glm_weights,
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
# all of them would hold dozens of vectors as long as the data at once. With residuals
# r = y - N mu, binomial variances v = N mu (1 - mu) and m = mu (1 - mu), the model gives to
# first order in the variances
#   E[r^2 - v] = (sigma^2 + tau^2) N (N - 1) m^2 per row, and
#   E[R^2 - V] - sum(E[r^2 - v]) = tau^2 ((sum N m)^2 - sum (N m)^2) per group,
# R and V being a group's sums of r and v; summed over rows and groups these moments start
# sigma and tau. For the per-row model alone, half their excess is the score in sigma^2 at
# 0: when it is not positive the fit is at the boundary sigma = 0 (with more rows than the
# subset, the GLM on all rows decides). The coefficients, marginal rather than conditional
# on the deviations, are scaled up by the logit-normal attenuation factor
# sqrt(1 + (16 sqrt(3) / (15 pi))^2 (sigma^2 + tau^2)). The GLM's separated rows come along.
start_values <- function(design, successes, size, offset, start, estimable,
                         deviation_kinds = list(row = TRUE, group = FALSE), group_index = NULL,
                         prior = NULL) {
  # The prior weights of the rows given (all by default), 1 for unit weights.
  weight <- function(rows = NULL) if (is.null(prior)) 1 else subset_rows(prior, rows)
  n_coef <- length(estimable)
  scale_names <- sub("log\\((.*)\\)", "\\1", scale_parameters(deviation_kinds))
  n_scales <- length(scale_names)
  if (!is.null(start)) {
    if (!is.numeric(start) || !(length(start) %in% c(n_coef, n_coef + n_scales)) ||
        !all(is.finite(start)) || any(after_coefficients(start, n_coef) <= 0)) {
      scales_wanted <- if (n_scales == 1L) paste("a positive", scale_names) else
        paste("positive", paste(scale_names, collapse = " and "))
      stop("`start` must hold ", n_coef, " finite coefficients",
           if (n_scales) paste0(", optionally followed by ", scales_wanted), ".",
           call. = FALSE)
    }
  }
  all_rows <- length(successes) <= 1e5
  subset <- if (all_rows) seq_along(successes) else
    unique(round(seq(1, length(successes), length.out = 1e5)))
  glm_fit <- binomial_glm(design, successes, size, offset, subset, prior)
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  # The coefficients scaled for latent deviations of total variance v.
  attenuated <- function(v) beta * sqrt(1 + (16 * sqrt(3) / (15 * pi))^2 * v)
  start_point <- function(theta, at_boundary = FALSE) {
    # The start of a second try, with every scale 1.
    interior <- if (n_scales) unname(c(attenuated(n_scales), numeric(n_scales)))
    list(theta = theta, at_boundary = at_boundary, separated = glm_fit$separated,
         interior = interior)
  }
  if (n_scales == 0L) return(start_point(NULL))
  if (length(start) == n_coef + n_scales) {
    return(start_point(c(start[seq_len(n_coef)][estimable], log(after_coefficients(start, n_coef)))))
  }
  if (!deviation_kinds$group) {
    mu <- glm_fit$fitted.values
    excess <- sum(weight(subset) * ((successes[subset] - size[subset] * mu)^2 -
                                      size[subset] * mu * (1 - mu)))
    if (!(excess > 0) && is.null(start)) {
      if (all_rows) return(start_point(NULL, at_boundary = TRUE))
      mu <- binomial_glm(design, successes, size, offset, prior = prior)$fitted.values
      excess <- sum(weight() * ((successes - size * mu)^2 - size * mu * (1 - mu)))
      if (!(excess > 0)) return(start_point(NULL, at_boundary = TRUE))
    }
    ns <- size[subset]
    information <- sum(weight(subset) * ns * (ns - 1) * mu^2 * (1 - mu)^2)
    variances <- c(sigma = if (excess > 0 && information > 0) excess / information else 0.25)
  } else {
    mu <- stats::plogis(linear_predictor(design, beta, offset))
    m <- mu * (1 - mu)
    residual <- successes - size * mu
    row_excess <- residual^2 - size * m
    group_excess <- sum(rowsum(residual, group_index)^2 - rowsum(size * m, group_index))
    between <- sum(rowsum(size * m, group_index)^2) - sum((size * m)^2)
    within <- sum(size * (size - 1) * m^2)
    if (deviation_kinds$row) {
      tau2 <- if (between > 0) (group_excess - sum(row_excess)) / between else 0.25
      sigma2 <- if (within > 0) sum(row_excess) / within - tau2 else 0.25
      variances <- c(sigma = sigma2, tau = tau2)
    } else {
      variances <- c(tau = if (between + within > 0) group_excess / (between + within) else 0.25)
    }
  }
  # A moment estimate that is not positive says only that the moments are dominated by
  # other rows or groups (one large group beside small ones sends the one of tau below 0):
  # such a scale starts halfway to 1, where the likelihood is not flat in its log.
  scales <- pmin(pmax(sqrt(pmax(variances, 0)), if (deviation_kinds$group) 1e-2 else 1e-4), 5)
  scales[!(variances > 0)] <- 0.5
  coefficients <- if (is.null(start)) attenuated(sum(scales^2)) else start[estimable]
  start_point(unname(c(coefficients, log(scales))))
}
