# fit_model.R: the fit of a model: its start, the optimum of its structure at the boundaries
# where the likelihood puts it, with its quadrature orders checked, and the fit object.

# The fit of `model` (see model.R) with `settings` (see settings.R), from `start` (the
# user's, or NULL).
fit_model <- function(model, settings, start = NULL) {
  structure <- model$structure
  if (structure$unit == "joint") return(fit_joint_model(model, settings, start))
  collect_garbage(length(model$y))
  start_point <- start_values(model, structure, start)
  # The GLM of the start, where it was fitted to every row, serves a model without
  # deviations too.
  model$glm_fit <- start_point$glm_fit
  collect_garbage(length(model$y))
  monitor <- settings$monitor
  # The optimiser sees the weights scaled (see prior_scale()), and its steps are reported in
  # the fit's own.
  settings$monitor <- relabelled_monitor(monitor, model$weight_scale)
  settings$weight_scale <- model$weight_scale
  optimum <- optimise_model(model, settings, structure, start_point$theta,
                            start_point$at_boundary, start_point$interior)
  error <- optimum$quadrature_error * model$weight_scale
  # The optimiser's weights are the model's over weight_scale, its standard errors
  # sqrt(weight_scale) times the model's.
  if (!is.null(optimum$quadrature_shift)) {
    optimum$quadrature_shift <- optimum$quadrature_shift * sqrt(model$weight_scale)
  }
  if (needs_finer_rule(optimum, error, settings, start_point)) {
    # The default rule is too coarse for these data (a wide group spread over binary rows,
    # say): the fit goes on with each unit's order chosen, from where it stopped.
    message(finer_rule_message(settings$quadrature$order, error, optimum$quadrature_shift))
    monitor$note(sprintf(paste("The quadrature error at the default %d points is %.2g: on",
                               "with order = \"auto\""), settings$quadrature$order, error))
    settings$quadrature[c("auto", "order")] <- list(TRUE, "auto")
    # A coarse rule's optimum is a good start where its error is small; where it is large,
    # the rule, not the data, put it there.
    from_optimum <- !length(optimum$at_boundary) && all(is.finite(optimum$theta)) &&
      !isTRUE(optimum$diverged) && abs(error) < 1e-3
    again <- function(from_optimum) {
      optimise_model(model, settings, structure,
                     if (from_optimum) optimum$theta else start_point$theta,
                     if (!from_optimum) start_point$at_boundary, start_point$interior)
    }
    # Where the coarse rule's optimum lies at scales that no rule resolves (its error
    # there is its own making), the fit starts again from the start.
    optimum <- if (!from_optimum) again(FALSE) else
      tryCatch(again(TRUE), velor_unsettled = function(e) {
        monitor$note("The orders do not settle there: again from the start")
        again(FALSE)
      })
  }
  scaled <- c("value", "gradient", "hessian", "quadrature_error")
  optimum[scaled] <- lapply(optimum[scaled], `*`, model$weight_scale)
  optimum <- reported_optimum(optimum, structure, ncol(model$used))
  collect_garbage(length(model$y))
  if (length(start_point$separated)) optimum$converged <- FALSE
  warn_of_optimum(optimum, start_point$separated, model, settings$quadrature)
  new_fit(model, settings, optimum, structure,
          quiet = length(start_point$separated) > 0 || isTRUE(optimum$diverged))
}

# Whether a fit at the default order (the user gave none) should go on with order = "auto":
# where doubling every order moves the log-likelihood at the optimum by more than
# default_loglik_tol (a likelihood-ratio statistic would lose its second decimal), or moves
# the estimates by more than default_shift_tol of a standard error (see
# doubled_order_shift(); a shift that cannot be had counts as too large), or where the fit
# did not converge on the default rule. Below
# default_error_least the rule's effect is nil and no shift is formed; where 20 points
# suffice the check costs nothing, as the optimum's order check computes the error anyway.
needs_finer_rule <- function(optimum, error, settings, start_point) {
  if (!isTRUE(settings$default_order) || settings$quadrature$auto ||
      length(start_point$separated) || !isTRUE(abs(error) > default_error_least)) {
    return(FALSE)
  }
  # A rule too coarse for its gradient to agree with its log-likelihood stops the optimiser
  # short of converging: finer rules then serve however small the shift.
  !isTRUE(optimum$converged) || abs(error) > default_loglik_tol ||
    !isTRUE(optimum$quadrature_shift <= default_shift_tol)
}

default_error_least <- 1e-6
default_loglik_tol <- 5e-3
default_shift_tol <- 1e-2

# What a default fit says, once, where it goes on with finer rules.
finer_rule_message <- function(order, error, shift) {
  paste0("At the default ", order, " points, doubling every order changes the ",
         "log-likelihood by ", format(error, digits = 2L),
         if (is.finite(shift)) paste0(" and the estimates by up to ", format(shift, digits = 2L),
                                      " standard errors"),
         ": the fit goes on with order = \"auto\", which refines the units that need it.")
}

# With separated counts there is no maximum to converge to, and the standard errors mean
# nothing, as glm() says; a scale still rising at its limit, an optimiser that did not
# converge, and a fixed rule too coarse for its log-likelihood to be the likelihood (whose
# estimates are then the rule's), are warned of too.
warn_of_optimum <- function(optimum, separated, model, quadrature = NULL) {
  if (length(separated)) {
    warning("Fitted probabilities numerically 0 or 1 occurred (",
            rows_named(separated, model$row_names), "): the estimates behind them are at ",
            "infinity, and their standard errors mean nothing.", call. = FALSE)
  } else if (isTRUE(optimum$diverged)) {
    warning("The log-likelihood still rises at ", optimum$diverged_scale, " = ",
            format(optimum$diverged_at, digits = 3L),
            if (isTRUE(optimum$diverged_resolved)) {
              ", the widest spread at which rules of max_order points integrate these counts"
            } else ", the largest spread these counts can identify",
            ": the maximum, if there is one, lies beyond it, and the fit there is ",
            "returned for inspection.",
            if (optimum$diverged_scale == "sigma" && isTRUE(model$single_trials)) {
              " With at most one trial per row, sigma only bends the link and is barely identified."
            }, call. = FALSE)
  } else if (!optimum$converged) {
    warn_not_converged(optimum)
  } else if (!is.null(quadrature) && !quadrature$auto &&
             isTRUE(abs(optimum$quadrature_error) > coarse_rule_error)) {
    warning("The quadrature error (every order doubled) at ", quadrature$order, " points is ",
            format(optimum$quadrature_error, digits = 2L), ": the log-likelihood and the ",
            "estimates are that rule's, not the likelihood's. Raise `order`, or use ",
            "order = \"auto\".", call. = FALSE)
  }
}

# The quadrature error of a fixed rule beyond which its fit is warned of: a likelihood-ratio
# statistic on that rule would be off in its third decimal.
coarse_rule_error <- 1e-3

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

# R collects garbage when its heap is full, and sizes the heap by what it holds, so at a
# million rows the temporaries of the frame, the checks, the start values and the
# optimiser's checks (vectors as long as the data) would pile up beside the fit's own
# vectors and raise the process's peak. From 2^20 rows on they are collected between these
# stages: a collection costs milliseconds, the fit seconds.
collect_garbage <- function(n) {
  if (n >= 2^20) invisible(gc(verbose = FALSE))
}

# The optimum of `model` under `structure` from theta, at its boundaries where the
# likelihood puts it there: without a deviation it is the binomial GLM; `at_boundary` (the
# parameter of a scale, or none) starts the model with that scale at 0, where the score
# test puts it. The log-likelihood is
# flat in the log of a scale near 0, where an optimiser can crawl or stop short of an
# interior maximum, so a fit that ends unconverged or with a scale near 0 is tried again
# from `interior` (every scale 1); and for each scale near 0 the model without it is fitted
# too. The best of these is the optimum, the smaller model where two are as good: a
# dropped scale is then 0 (log scale -Inf), on its boundary.
optimise_model <- function(model, settings, structure, theta, at_boundary = character(0),
                           interior = NULL) {
  monitor <- settings$monitor
  if (!length(structure$parameters)) {
    monitor$note("No latent deviation: the binomial GLM, by iteratively reweighted least squares")
    return(glm_optimum(model, settings))
  }
  if (length(at_boundary)) {
    monitor$note(paste0("The score of ", scale_names_of(at_boundary), "^2 at 0 is not ",
                        "positive: ", scale_names_of(at_boundary), " is 0"))
    reduced <- structure_without(structure, at_boundary)
    optimum <- optimise_model(model, settings, reduced, NULL, character(0),
                              drop_scale(interior, structure, at_boundary))
    return(widen_optimum(optimum, reduced, structure))
  }
  n_coef <- ncol(model$used)
  release <- new_release()
  on.exit(run_release(release), add = TRUE)
  sampled <- sample_start(model, settings, structure, theta)
  theta <- sampled$theta
  objective <- make_objective(model, settings, structure, release)
  optimum <- optimise_with_orders(objective, theta, settings, structure,
                                  coarse_step = sampled$sampled)
  if (!is.null(interior) && !identical(unname(theta), unname(interior)) &&
      !isTRUE(optimum$diverged) &&
      (!optimum$converged || any(exp(log_scales_of(optimum$theta, structure)) <= small_sigma))) {
    monitor$note("The fit ended unconverged or with a scale near 0: again from every scale 1")
    again <- optimise_with_orders(objective, interior,
                                  c(list(monitor = relabelled_monitor(monitor, prefix = "again ")),
                                    settings[names(settings) != "monitor"]),
                                  structure)
    optimum <- better_optimum(optimum, again)
  }
  run_release(release)
  scales <- exp(log_scales_of(optimum$theta, structure))[structure$reducible]
  best <- optimum
  for (scale in names(scales)[!(scales > small_sigma)]) {
    reduced <- structure_without(structure, scale)
    keep <- c(seq_len(n_coef), n_coef + which(structure$parameters != scale))
    monitor$note(paste0(scale_names_of(scale), " ends near 0: the model without it, for ",
                        "comparison"))
    at_zero <- optimise_model(model, settings, reduced,
                              if (length(keep) > n_coef) optimum$theta[keep] else NULL,
                              character(0), drop_scale(interior, structure, scale))
    if (!(-best$value > -at_zero$value + 1e-9)) best <- widen_optimum(at_zero, reduced, structure)
  }
  best
}

# An optimum in the optimiser's parameters as one in the structure's own (see
# parameter_units()): the parameters mapped back, the gradient and Hessian by the slopes of
# the map.
reported_optimum <- function(optimum, structure, n_coef) {
  slopes <- reported_slopes(structure, n_coef)
  if (all(parameter_units(structure) == 1)) return(optimum)
  optimum$theta <- reported_theta(optimum$theta, structure)
  optimum$gradient <- optimum$gradient / slopes
  optimum$hessian <- optimum$hessian / outer(slopes, slopes)
  optimum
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

# theta without the log scale `scale` of `structure`; NULL stays NULL.
drop_scale <- function(theta, structure, scale) {
  if (is.null(theta)) return(NULL)
  n_coef <- length(theta) - length(structure$parameters)
  theta[c(seq_len(n_coef), n_coef + which(structure$parameters != scale))]
}

# An optimum of the structure `from`, which lacks some of the deviations of `to`, as an
# optimum of `to`: the missing scales at 0 (log scale -Inf, on the boundary), with no
# gradient and an unknown curvature there.
widen_optimum <- function(optimum, from, to) {
  n_coef <- length(optimum$theta) - length(from$parameters)
  k <- n_coef + length(to$parameters)
  position <- c(seq_len(n_coef), n_coef + match(from$parameters, to$parameters))
  theta <- c(optimum$theta[seq_len(n_coef)], rep(-Inf, length(to$parameters)))
  theta[position] <- optimum$theta
  gradient <- numeric(k)
  gradient[position] <- optimum$gradient
  hessian <- matrix(NA_real_, k, k)
  hessian[position, position] <- optimum$hessian
  optimum$theta <- theta
  optimum$gradient <- gradient
  optimum$hessian <- hessian
  optimum$at_boundary <- c(optimum$at_boundary, setdiff(to$parameters, from$parameters))
  optimum
}

# The elements of theta after its first n_coef, the coefficients: the log scales.
after_coefficients <- function(theta, n_coef) theta[seq_along(theta) > n_coef]


# The binomial GLM, the model without deviations, in the optimiser's terms: its
# coefficients, its log-likelihood (by Loader's form) and the binomial information as the
# Hessian, on the scaled weights.
glm_optimum <- function(model, settings) {
  design <- model$used
  scaled <- if (!is.null(model$prior)) model$prior / model$weight_scale
  prior <- if (is.null(scaled)) 1 else scaled
  glm_fit <- model$glm_fit
  if (is.null(glm_fit)) {
    glm_fit <- binomial_glm(design, model$y, model$N, model$offset, prior = scaled)
  }
  beta <- glm_fit$coefficients
  beta[is.na(beta)] <- 0
  eta <- linear_predictor(design, beta, model$offset)
  mu <- stats::plogis(eta)
  quadrature <- settings$quadrature
  list(theta = beta, value = -sum(prior * binomial_loglik(model$y, model$N, eta)),
       gradient = -c(crossprod(design, prior * (model$y - model$N * mu))),
       hessian = crossprod(design, design * (prior * model$N * mu * (1 - mu))),
       converged = glm_fit$converged, iterations = glm_fit$iter,
       message = "the binomial GLM",
       orders = rep(if (quadrature$auto) least_auto_order else quadrature$order,
                    length(model$y)),
       quadrature_error = 0, at_boundary = character(0))
}

# A per-row fit of many rows starts from the optimum on an evenly spread sample of them, a
# thirtieth (and at least sample_start_rows), whose passes cost as much less: from the
# moments' start Newton's method needs four passes over all rows, from the sample's optimum
# (a decrement of about 30 per parameter on all rows, its sampling error) three, and two
# once a pass on rules of a third of the points has taken the first step (`sampled` TRUE;
# see coarse_start()). theta as it was (`sampled` FALSE) where the sample's fit fails or ends
# at a bound; with automatic orders, on a cluster or on shards, the fit starts as it would
# have.
sample_start <- function(model, settings, structure, theta) {
  n <- length(model$y)
  as_given <- list(theta = theta, sampled = FALSE)
  if (is.null(theta) || !identical(structure$unit, "row") || !is.null(model$shards) ||
      !is.null(settings$cluster) || settings$quadrature$auto || n < sample_start_least) {
    return(as_given)
  }
  keep <- unique(round(seq(1, n, length.out = max(sample_start_rows, ceiling(n / 30)))))
  rows <- objective_rows(model, model$weight_scale)
  rows$row_labels <- model_row_labels(model)
  block <- new_block(rows_at(rows, keep), objective_block_settings(model, settings, structure))
  sampled <- in_logit_units(local_blocks(block), blocks_objective(local_blocks(block)), structure,
                            ncol(model$used), model$scale_limits)
  bounds <- sampled$bounds(theta)
  settings$monitor$note(sprintf("Starting on an evenly spread sample of %d rows", length(keep)))
  sample <- tryCatch(maximise_loglik(sampled$evaluate, theta, settings$optimiser_control,
                                     upper = bounds$upper, near_enough = sample_start_decrement,
                                     lower = bounds$lower),
                     error = function(e) NULL)
  if (is.null(sample) || !sample$converged || sample$at_bound || !all(is.finite(sample$theta))) {
    settings$monitor$note("The fit starts on all rows")
    return(as_given)
  }
  settings$monitor$note("The fit goes on over all rows")
  list(theta = sample$theta, sampled = TRUE)
}

# The least rows for a start on a sample, the least sample, and Newton's decrement on the
# sample below which its full step ends the start (far below its sampling error).
sample_start_least <- 1e5
sample_start_rows <- 1e4
sample_start_decrement <- 1e-2
