# optimise.R: minimisation of a negative log-likelihood that knows nothing of the model.
#
# `evaluate(theta)` returns NULL where it cannot be evaluated, or a list with `value` (the
# negative log-likelihood), `gradient` and `hessian_beta`, the exact Hessian block of the
# leading parameters (the coefficients); the others are log scales, whose rows and columns
# of the Hessian are differenced, unless the evaluation also gives the whole `hessian`
# (which serves unless a scale is near 0, or everywhere where it says `hessian_exact`).

# The Hessian of the negative log-likelihood: the exact coefficient block of `current`
# (the evaluation at theta) and the columns of the log scales, which would need the third
# and fourth posterior moments, as differences of gradients, forward or central. For a
# scale near 0 the block's two terms, each of order 1 / scale^2, cancel to the binomial
# information, and every column is differenced instead.
negative_hessian <- function(evaluate, theta, current, central = TRUE) {
  k <- length(theta)
  p <- ncol(current$hessian_beta)
  scales <- seq_len(k)[seq_len(k) > p]
  # An evaluation may carry the whole Hessian, analytic; it serves unless a scale is near 0.
  # ([[ ]], since $ would take hessian_beta for a missing hessian.)
  analytic <- current[["hessian"]]
  exact <- !is.null(current[["hessian_exact"]])
  if (!is.null(analytic) && (exact || !any(exp(theta[scales]) < small_sigma))) {
    return(if (all(is.finite(analytic))) analytic else NULL)
  }
  differenced <- if (any(exp(theta[scales]) < small_sigma)) seq_len(k) else scales
  hessian <- matrix(0, k, k)
  hessian[seq_len(p), seq_len(p)] <- current$hessian_beta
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
  hessian[differenced, ] <- t(hessian[, differenced, drop = FALSE])
  hessian <- (hessian + t(hessian)) / 2
  if (all(is.finite(hessian))) hessian else NULL
}

# Minimises the negative log-likelihood from theta. Newton's method with a backtracking
# line search converges in a handful of passes from the GLM start; where it cannot go on
# (a Hessian that is not positive definite, as when sigma heads for 0, or a line search
# that fails), nlminb takes over from the best point. Either way the result is polished
# by Newton steps on the central-difference Hessian, which is also the observed
# information. `optimiser_control` takes nlminb's controls; `iter.max` also bounds the
# Newton iterations. `upper` bounds the parameters from above; an optimum that the
# objective would take beyond it ends at the bound, unconverged, with `at_bound` set.
# `lower` bounds them from below: a parameter at its lower bound that the objective would
# take further down stays there, and the steps and the test of convergence are those of
# the other parameters (a scale at the floor below which the likelihood no longer sees it).
# `monitor` (see progress.R) hears of every accepted step and of the change to nlminb.
# `near_optimum(theta)`, if given, is called once, when Newton's decrement first falls
# below near_optimum_decrement; it returns TRUE where it changed the objective (the
# automatic orders), and Newton's method goes on from there. With `near_enough`, Newton's
# method stops once its decrement is below it, and its point is returned as it is (no
# nlminb, no polish): the start of a fit on another objective.
maximise_loglik <- function(evaluate, theta, optimiser_control = list(), upper = Inf,
                            monitor = quiet_monitor(), near_optimum = NULL,
                            near_enough = NULL, lower = -Inf) {
  nlminb_control <- list(eval.max = 400, iter.max = 300, rel.tol = 1e-12)
  nlminb_control[names(optimiser_control)] <- optimiser_control
  upper <- rep_len(upper, length(theta))
  lower <- rep_len(lower, length(theta))
  theta <- pmin(pmax(theta, lower), upper)
  current <- evaluate(theta)
  if (is.null(current) || !is.finite(current$value)) {
    stop("The log-likelihood cannot be evaluated at the starting values.", call. = FALSE)
  }
  monitor$step("start", -current$value, current$gradient, 0)
  newton <- newton_minimise(evaluate, theta, current, nlminb_control$iter.max, upper, monitor,
                            near_optimum, near_enough, lower)
  if (!is.null(near_enough)) {
    # A start for another fit: Newton's point as it is.
    return(list(theta = newton$theta, value = newton$current$value, converged = newton$converged,
                iterations = newton$iterations, message = newton$message,
                at_bound = newton$at_bound))
  }
  theta <- newton$theta
  current <- newton$current
  iterations <- newton$iterations
  message <- newton$message
  stopped_at_limit <- newton$at_limit
  if (!newton$converged && !stopped_at_limit && !newton$at_bound) {
    monitor$note(paste0("Newton's method stopped (", message, "): nlminb takes over"))
    optimum <- nlminb_minimise(evaluate, theta, nlminb_control, upper, monitor, lower)
    at_optimum <- if (optimum$objective <= current$value) evaluate(optimum$par)
    if (!is.null(at_optimum)) {
      theta <- optimum$par
      current <- at_optimum
    }
    iterations <- iterations + optimum$iterations
    message <- optimum$message
    stopped_at_limit <- grepl("limit", optimum$message)
  }
  at_bound <- pushing_at_bound(theta, current$gradient, upper)
  if (at_bound) {
    return(list(theta = theta, value = current$value, gradient = current$gradient,
                hessian = matrix(NA_real_, length(theta), length(theta)), converged = FALSE,
                iterations = iterations, message = "at the upper bound of a parameter",
                at_bound = TRUE))
  }

  hessian <- negative_hessian(evaluate, theta, current)
  # Newton's last step, taken unevaluated, leaves nothing to polish.
  polishes <- if (stopped_at_limit || is.null(hessian) || isTRUE(newton$unevaluated)) 0L else 4L
  for (polish in seq_len(polishes)) {
    step <- newton_direction(hessian, current$gradient, free_of(theta, current$gradient, lower))
    if (is.null(step) || !all(is.finite(step)) || max(abs(step)) < 1e-10) break
    # A scale that has reached the neighbourhood of its boundary would only crawl on.
    if (at_boundary_crawl(theta, step, ncol(current$hessian_beta), lower)) break
    decrement <- sum(current$gradient * step)
    if (decrement >= 0 && decrement < newton_tolerance) {
      last <- unevaluated_step(theta, current, step, decrement, upper, lower)
      theta <- last$theta
      current <- last$current
      monitor$step("polish", -current$value, current$gradient, last$length)
      break
    }
    moved <- pmax(theta - step, lower)
    candidate <- evaluate(moved)
    if (is.null(candidate) || !(candidate$value <= current$value + 1e-9)) break
    step <- theta - moved
    theta <- moved
    current <- candidate
    monitor$step("polish", -current$value, current$gradient, sqrt(sum(step^2)))
    hessian <- negative_hessian(evaluate, theta, current)
    if (is.null(hessian)) break
  }
  if (is.null(hessian)) hessian <- matrix(NA_real_, length(theta), length(theta))
  free <- free_of(theta, current$gradient, lower)
  final_step <- newton_direction(hessian, current$gradient, free)
  newton_decrement <- if (is.null(final_step)) NA_real_ else sum(current$gradient * final_step)
  list(theta = theta, value = current$value, gradient = current$gradient, hessian = hessian,
       converged = !stopped_at_limit && is.finite(newton_decrement) &&
         abs(newton_decrement) < 1e-8,
       iterations = iterations, message = message, at_bound = FALSE)
}

# Newton's decrement (twice the gain still to come, near the optimum) below which the
# optimiser is near enough for the automatic orders to be chosen there; and below which,
# on a coarse start, a full Newton step that does not pay ends the start.
near_optimum_decrement <- 1e-3

# Newton's decrement below which the optimiser ends with a full step unevaluated: the gain
# still to come is below 2.5e-9, and after the step, by Newton's quadratic convergence, far
# below rounding. The fit says it converged below 1e-8 at the final Hessian, which with
# differenced scale columns can differ a little from Newton's: hence the margin.
newton_tolerance <- 5e-9
near_enough_noise <- 1e-3

# How Newton's method says that a start ended by its decrement (see coarse_start()).
start_reached <- "Newton decrement below the start's tolerance"

# Whether a parameter sits at its upper bound with the objective still falling beyond it.
pushing_at_bound <- function(theta, gradient, upper) {
  any(theta >= upper & gradient < 0)
}

# Near a scale's boundary 0 the log-likelihood is the value there plus c scale^2, so Newton's
# step in the log of the scale is a half down each time: a crawl of a pass per e-fold of the
# scale, twenty passes from 0.05 to where the rest of the likelihood no longer sees it. Where
# a log scale below log(small_sigma) takes such a step (between 0.4 and 0.6 down), theta
# with that scale at `boundary_scale` instead, where c scale^2 is below any tolerance (and
# far enough from 0 that a nested level's curvature, (scale^2 - posterior variance) /
# scale^4, keeps its digits); the caller keeps it only where it pays as the Newton step
# must. NULL where no scale crawls. The first `p` entries of theta are the coefficients.
boundary_jump <- function(theta, step, p, lower = -Inf) {
  scales <- seq_along(theta) > p
  crawling <- scales & theta < log(small_sigma) & step > 0.4 & step < 0.6
  target <- pmax(log(boundary_scale), rep_len(lower, length(theta)))
  if (!any(crawling) || any(theta[crawling] <= target[crawling])) return(NULL)
  jump <- pmax(theta - step, lower)
  jump[crawling] <- target[crawling]
  jump
}

boundary_scale <- 1e-6

# Whether the step would only move log scales at or below log(boundary_scale) further down
# (every other entry's step below 1e-8): nothing the likelihood can see is left to gain.
at_boundary_crawl <- function(theta, step, p, lower = -Inf) {
  scales <- seq_along(theta) > p
  floor <- pmax(log(boundary_scale), rep_len(lower, length(theta)))
  crawling <- scales & theta <= floor + 1e-8 & step > 0
  any(crawling) && all(abs(step[!crawling]) < 1e-8)
}

# Newton's last step, at a decrement below the fit's tolerance: the full step, exact there
# to the square of its length, taken without a pass to confirm what it cannot change. The
# value is Newton's model of it, the last pass's less half the decrement (the model's error
# is of the step's length cubed); the gradient and Hessian stay the last pass's, within the
# step's length of those at the new point.
unevaluated_step <- function(theta, current, step, decrement, upper, lower = -Inf) {
  moved <- pmax(pmin(theta - step, upper), lower)
  current$value <- current$value - decrement / 2
  list(theta = moved, current = current, length = sqrt(sum((moved - theta)^2)))
}

newton_minimise <- function(evaluate, theta, current, iter_max, upper = Inf,
                            monitor = quiet_monitor(), near_optimum = NULL, near_enough = NULL,
                            lower = -Inf, tolerance = newton_tolerance) {
  result <- function(converged, iterations, message, at_limit = FALSE, unevaluated = FALSE) {
    list(theta = theta, current = current, converged = converged, iterations = iterations,
         message = message, at_limit = at_limit, unevaluated = unevaluated,
         at_bound = pushing_at_bound(theta, current$gradient, upper))
  }
  for (iteration in seq_len(iter_max)) {
    hessian <- negative_hessian(evaluate, theta, current, central = FALSE)
    step <- newton_direction(hessian, current$gradient, free_of(theta, current$gradient, lower))
    decrement <- if (is.null(step)) NA_real_ else sum(current$gradient * step)
    if (!is.null(near_optimum) && is.finite(decrement) && decrement >= 0 &&
        decrement < near_optimum_decrement) {
      changed <- near_optimum(theta)
      near_optimum <- NULL
      if (changed) {
        current <- evaluate(theta)
        if (is.null(current) || !is.finite(current$value)) {
          return(result(FALSE, iteration - 1L, "evaluation failed"))
        }
        next
      }
    }
    if (!is.finite(decrement) || decrement < 0) {
      return(result(FALSE, iteration - 1L, "Newton direction not available"))
    }
    if (!is.null(near_enough) && decrement < near_enough) {
      # A start for another objective: the full step, which near the optimum is as good as
      # a pass that confirms it, is taken unevaluated; that objective's first pass judges it.
      last <- unevaluated_step(theta, current, step, decrement, upper, lower)
      theta <- last$theta
      current <- last$current
      return(result(TRUE, iteration - 1L, start_reached))
    }
    if (decrement < tolerance) {
      last <- unevaluated_step(theta, current, step, decrement, upper, lower)
      theta <- last$theta
      current <- last$current
      monitor$step("newton", -current$value, current$gradient, last$length)
      return(result(TRUE, iteration - 1L, "Newton decrement below tolerance",
                    unevaluated = TRUE))
    }
    scale <- 1
    jump <- boundary_jump(theta, step, ncol(current$hessian_beta), lower)
    if (!is.null(jump)) {
      trial <- evaluate(jump)
      if (!is.null(trial) && is.finite(trial$value) &&
          trial$value <= current$value - 1e-4 * decrement) {
        step_length <- sqrt(sum((jump - theta)^2))
        theta <- jump
        current <- trial
        monitor$step("newton", -current$value, current$gradient, step_length)
        next
      }
    }
    repeat {
      candidate <- pmax(pmin(theta - scale * step, upper), lower)
      trial <- evaluate(candidate)
      if (!is.null(trial) && is.finite(trial$value) &&
          trial$value <= current$value - 1e-4 * scale * decrement) break
      # Near the optimum of a coarse rule, a full step that does not pay is the rule's
      # error in its gradient, not a step too long: the start has gone as far as it can.
      if (!is.null(near_enough) && decrement < near_enough_noise) {
        return(result(TRUE, iteration - 1L, "Newton step below the start's rule's error"))
      }
      scale <- scale / 2
      if (scale < 1e-10) return(result(FALSE, iteration - 1L, "line search failed"))
    }
    step_length <- sqrt(sum((candidate - theta)^2))
    theta <- candidate
    current <- trial
    monitor$step("newton", -current$value, current$gradient, step_length)
    if (pushing_at_bound(theta, current$gradient, upper)) {
      return(result(FALSE, iteration, "at the upper bound of a parameter"))
    }
  }
  result(FALSE, iter_max, "iteration limit reached", at_limit = TRUE)
}

# `evaluate` that keeps its last point's evaluation, which a caller asking for the same
# point again (the optimiser after its own evaluations) gets without another pass.
last_evaluation <- function(evaluate) {
  last_theta <- NULL
  last <- NULL
  function(theta) {
    if (!identical(theta, last_theta)) {
      last <<- evaluate(theta)
      last_theta <<- theta
    }
    last
  }
}

# nlminb on the same evaluations; it asks for value and gradient separately, so the last
# pass is kept. Each evaluation that improves on the best so far is reported as a step.
nlminb_minimise <- function(evaluate, theta, nlminb_control, upper = Inf,
                            monitor = quiet_monitor(), lower = -Inf) {
  last_theta <- NULL
  last <- NULL
  best_theta <- theta
  best_value <- Inf
  at <- function(theta) {
    if (!identical(theta, last_theta)) {
      last <<- evaluate(theta)
      last_theta <<- theta
      if (!is.null(last) && isTRUE(last$value < best_value)) {
        if (is.finite(best_value)) {
          monitor$step("nlminb", -last$value, last$gradient, sqrt(sum((theta - best_theta)^2)))
        }
        best_value <<- last$value
        best_theta <<- theta
      }
    }
    last
  }
  # Where the objective cannot be evaluated, nlminb sees an infinite value, and the best
  # point so far ends the search if it asks for a gradient there.
  tryCatch(stats::nlminb(theta,
                         function(theta) if (is.null(at(theta))) Inf else at(theta)$value,
                         function(theta) if (is.null(at(theta))) rep(NaN, length(theta)) else
                           at(theta)$gradient,
                         control = nlminb_control, lower = lower, upper = upper),
           error = function(e) {
             list(par = best_theta, objective = best_value, iterations = 0L,
                  message = paste("nlminb stopped:", conditionMessage(e)))
           })
}

# The parameters that the step may move: all but those at their lower bound that the
# objective would take below it.
free_of <- function(theta, gradient, lower) !(theta <= lower & gradient > 0)

# Newton's step, -H^-1 g in the `free` parameters and 0 in the others; NULL where it cannot
# be formed.
newton_direction <- function(hessian, gradient, free) {
  if (is.null(hessian)) return(NULL)
  if (all(free)) return(tryCatch(solve(hessian, gradient), error = function(e) NULL))
  step <- numeric(length(gradient))
  if (!any(free)) return(step)
  part <- tryCatch(solve(hessian[free, free, drop = FALSE], gradient[free]),
                   error = function(e) NULL)
  if (is.null(part)) return(NULL)
  step[free] <- part
  step
}
