# profile.R: profile-likelihood intervals for the coefficients and the scales of the
# deviations.

# The negative log-likelihood of a fit's model at any theta (its estimable coefficients,
# then the log scales), on the fit's own rows and quadrature orders, in this process, with
# the prior weights scaled as the fit scaled them. A scale that the fit put at its boundary
# 0 is not a point of that model, so the model without it comes along as `reduced`.
fit_objective <- function(fit, structure = fit$structure) {
  if (structure$unit == "joint") return(joint_fit_objective(fit, structure))
  model <- model_of_fit(fit, structure = structure)
  objective <- make_objective(model, settings_of_fit(fit), structure)
  # The fit's orders are those of its units (groups, or rows where the fit ended in the
  # model without its group term); a model of other units takes the largest of them.
  orders <- objective$call("block_orders")[[1L]]
  objective$call("block_set_orders",
                 if (length(fit$orders) == length(orders)) fit$orders else
                   rep(max(fit$orders), length(orders)))
  scales <- scale_names_of(structure$parameters)
  theta <- c(fit$coefficients[!fit$aliased], fit$parameters[structure$parameters])
  # The profile walks the structure's own parameters, within the optimiser's bounds.
  bounds <- objective$bounds(internal_theta(unname(theta), structure))
  profiled <- list(evaluate = objective$reported_evaluate, theta = unname(theta),
                   names = c(names(fit$coefficients)[!fit$aliased], scales),
                   log_scale = c(rep(FALSE, sum(!fit$aliased)), structure$log_scale),
                   n_coef = sum(!fit$aliased), loglik = fit$loglik,
                   weight_scale = model$weight_scale,
                   lower = reported_theta(bounds$lower, structure),
                   upper = reported_theta(bounds$upper, structure),
                   covariance = fit_covariance(fit, structure))
  at_zero <- intersect(fit$at_boundary, structure$parameters)
  if (length(at_zero)) {
    profiled$reduced <- fit_objective(fit, structure_without(structure, at_zero))
  } else if (min(fit$orders) >= profile_coarse_least_order) {
    # Rules of half the fit's orders, on which each limit is found first (see
    # profile_limit()).
    profiled$coarse <- function(on) {
      invisible(objective$call("block_coarse_orders", on, 2L))
    }
  }
  profiled
}

# The least order of a fit whose profile limits are found on rules of half its orders
# first; and how far (in the signed root) the fit's own rules may put such a limit for
# Newton's step from it to be taken without a point of its own.
profile_coarse_least_order <- 10L
profile_coarse_step <- 1e-5

# The profile log-likelihood at theta[j] = value: the maximum over the other parameters,
# from `start` (theta without its j-th element), with the scales that the fit put at 0 both
# free and at 0 (the reduced model), the better of the two; `rest` is the other parameters
# there, a scale at 0 as -Inf, and `slope` the profile's derivative in the value (NA where
# it is not known).
profile_at <- function(objective, j, value, start) {
  best <- maximise_at(objective, j, value, start)
  reduced <- objective$reduced
  name <- objective$names[j]
  if (!is.null(reduced) && name %in% reduced$names) {
    kept <- match(reduced$names, objective$names)
    j_reduced <- match(name, reduced$names)
    theta <- append(start, value, after = j - 1L)[kept]
    at_zero <- maximise_at(reduced, j_reduced, value, theta[-j_reduced])
    if (!(best$loglik > at_zero$loglik + 1e-9)) {
      full <- rep(-Inf, length(objective$theta))
      full[kept] <- append(at_zero$rest, value, after = j_reduced - 1L)
      best <- list(loglik = at_zero$loglik, rest = full[-j], slope = at_zero$slope)
    }
  }
  best
}

# The maximum over the parameters other than theta[j] = value of one model, from `start`,
# a scale at 0 (-Inf) starting from 0.1. The Hessian's exact block shrinks by the fixed
# coefficient, or keeps all the coefficients when a scale is fixed. The log-likelihood is
# on the scale of the fit's own weights. By the envelope theorem the profile's slope in the
# value is the log-likelihood's own derivative in theta[j] at the maximum: `slope`, from
# the last point evaluated (where Newton's method ends on an unevaluated step, the step
# is below its tolerance, and the slope's error of the order of the step).
maximise_at <- function(objective, j, value, start) {
  start[!is.finite(start)] <- log(0.1)
  insert <- function(rest) append(rest, value, after = j - 1L)
  # The last point evaluated, the log-likelihood's derivative in theta[j] there and, with
  # an analytic Hessian, that derivative's own in the other parameters.
  last <- list(rest = NULL, gradient = NA_real_, cross = NULL)
  evaluate <- function(rest) {
    at <- objective$evaluate(insert(rest))
    if (is.null(at)) return(NULL)
    last <<- list(rest = rest, gradient = at$gradient[[j]],
                  cross = if (!is.null(at[["hessian"]])) at$hessian[j, -j])
    keep <- if (j <= objective$n_coef) -j else seq_len(objective$n_coef)
    list(value = at$value, gradient = at$gradient[-j],
         hessian_beta = at$hessian_beta[keep, keep, drop = FALSE],
         hessian = if (!is.null(at[["hessian"]])) at$hessian[-j, -j, drop = FALSE],
         hessian_exact = at[["hessian_exact"]])
  }
  if (length(start) == 0L) {
    at <- evaluate(start)
    return(list(loglik = -at$value * objective$weight_scale, rest = start))
  }
  if (isTRUE(objective$gradient_only)) return(gradient_maximum(objective, evaluate, j, start))
  # From the neighbouring point's optimum Newton's method converges in a few passes, and
  # a profile point needs its maximum, not its information: the optimiser's polish and
  # final Hessian serve only where Newton's method alone does not converge.
  upper <- objective$upper[-j]
  lower <- objective$lower[-j]
  start <- pmin(pmax(start, lower), upper)
  current <- evaluate(start)
  if (!is.null(current) && is.finite(current$value)) {
    # A Newton step whose decrement is below profile_step_decrement is taken unevaluated:
    # the log-likelihood after it is the quadratic model's to O(decrement^1.5), far below
    # what moves a limit, and the slope is carried along the step by the Hessian's cross
    # terms.
    newton <- newton_minimise(evaluate, start, current, 100L, upper, lower = lower,
                              tolerance = profile_step_decrement / objective$weight_scale)
    if (newton$converged && !newton$at_bound) {
      moved <- if (!is.null(last$cross)) sum(last$cross * (newton$theta - last$rest)) else 0
      return(list(loglik = -newton$current$value * objective$weight_scale, rest = newton$theta,
                  slope = -(last$gradient + moved) * objective$weight_scale))
    }
    start <- newton$theta
  }
  optimum <- maximise_loglik(evaluate, start, upper = upper, lower = lower)
  list(loglik = -optimum$value * objective$weight_scale, rest = optimum$theta, slope = NA_real_)
}

profile_step_decrement <- 1e-5

# The same maximum for an objective with a gradient and no Hessian (a Laplace
# likelihood): nlminb's quasi-Newton steps on it.
gradient_maximum <- function(objective, evaluate, j, start) {
  optimum <- nlminb_minimise(evaluate, start, list(eval.max = 600, iter.max = 300,
                                                   rel.tol = 1e-12),
                             objective$upper[-j], lower = objective$lower[-j])
  if (!is.finite(optimum$objective)) stop("The profile cannot be evaluated there.", call. = FALSE)
  list(loglik = -optimum$objective * objective$weight_scale, rest = optimum$par, slope = NA_real_)
}

# The objective of a fit whose random terms are integrated jointly: its Laplace
# log-likelihood and gradient at any theta (coefficients, then the structure's
# parameters), without a Hessian.
joint_fit_objective <- function(fit, structure) {
  if (identical(fit$integration$method, "importance")) {
    stop("profile() is not available for a fit of the importance-sampled likelihood: use ",
         "confint(method = \"wald\") or confint(method = \"boot\").", call. = FALSE)
  }
  model <- model_of_fit(fit, structure = structure)
  system <- joint_model_system(model, structure)
  layout <- joint_parameter_layout(structure, system)
  p <- sum(!fit$aliased)
  laplace <- joint_objective(system, layout, p)
  list(evaluate = function(theta) {
    at <- laplace(theta)
    if (is.null(at)) NULL else list(value = at$value, gradient = at$gradient)
  },
  theta = unname(c(fit$coefficients[!fit$aliased], fit$parameters[structure$parameters])),
  names = c(names(fit$coefficients)[!fit$aliased], scale_names_of(structure$parameters)),
  log_scale = c(rep(FALSE, p), structure$log_scale), n_coef = p, loglik = fit$loglik,
  weight_scale = 1, lower = c(rep(-Inf, p), layout$lower), upper = c(rep(Inf, p), layout$upper),
  gradient_only = TRUE, covariance = fit_covariance(fit, structure))
}

# The covariance of the estimates in the order of a profile's theta (the estimable
# coefficients, then the structure's parameters), NULL where it is not available: the
# first point of each profile starts from the regression of the other estimates on the
# profiled one, where their optimum lies to first order.
fit_covariance <- function(fit, structure) {
  kept <- c(names(fit$coefficients)[!fit$aliased], structure$parameters)
  if (!all(kept %in% rownames(fit$vcov_full))) return(NULL)
  covariance <- fit$vcov_full[kept, kept, drop = FALSE]
  if (all(is.finite(covariance))) unname(covariance)
}

# The value of theta[j] on one side of the estimate (direction +1 or -1) where the profile
# log-likelihood has fallen by half the chi-squared quantile of `level`: where the signed
# root of twice the fall, zeta, which is close to linear in theta[j], reaches the normal
# quantile z. From the estimate (zeta = 0) and the Wald point z standard errors away,
# secant steps on zeta - z, safeguarded by bisection once the root is bracketed (the
# Illinois rule); each profile point starts from the last one's other parameters. A scale
# whose profile never falls that far towards 0 has its limit at log scale -Inf (the scale
# 0), and a correlation's its limit at -1 or 1.
profile_limit <- function(objective, j, direction, level, se, correlation = FALSE) {
  threshold <- stats::qchisq(level, 1) / 2
  z <- sqrt(2 * threshold)
  estimate <- objective$theta[j]
  scale <- objective$log_scale[j]
  se_known <- is.finite(se) && se > 0
  if (!se_known) se <- if (scale) 0.5 else 0.1 * max(1, abs(estimate))
  if (!is.finite(estimate)) estimate <- log(small_sigma)
  # The other parameters' optimum along the profile, at the points evaluated so far (the
  # estimate first): each point starts from the polynomial through the nearest three (two
  # while there are two), which the optimum follows to second order.
  trail <- list(list(value = estimate, rest = objective$theta[-j]))
  covariance <- objective$covariance
  start_at <- function(value) {
    if (length(trail) == 1L) {
      if (is.null(covariance) || !(covariance[j, j] > 0)) return(trail[[1L]]$rest)
      return(trail[[1L]]$rest + covariance[-j, j] / covariance[j, j] * (value - estimate))
    }
    distance <- vapply(trail, function(point) abs(point$value - value), numeric(1L))
    near <- trail[order(distance)[seq_len(min(3L, length(trail)))]]
    at <- vapply(near, `[[`, numeric(1L), "value")
    # Far beyond the points (a jump to the range's edge), the polynomial says nothing: the
    # nearest point's optimum is the start.
    if (!all(vapply(near, function(point) all(is.finite(point$rest)), logical(1L))) ||
        min(distance) > 2 * diff(range(at))) {
      return(near[[1L]]$rest)
    }
    # Lagrange's form of the interpolating polynomial, evaluated at value.
    start <- 0
    for (a in seq_along(near)) {
      others <- at[-a]
      start <- start + near[[a]]$rest * prod((value - others) / (at[a] - others))
    }
    start
  }
  # zeta - z at a value, NA where the profile cannot be evaluated.
  gap <- function(value) {
    attempt <- function(start) {
      tryCatch(profile_at(objective, j, value, start), error = function(e) NULL)
    }
    profiled <- attempt(start_at(value))
    # Far out the line may leave the parameters' range: then from the nearest point.
    if (is.null(profiled)) {
      nearest <- which.min(vapply(trail, function(point) abs(point$value - value), numeric(1L)))
      profiled <- attempt(trail[[nearest]]$rest)
    }
    if (is.null(profiled)) return(NA_real_)
    # A value met again (a coarse rules' limit, on the fit's rules) replaces its point, so
    # that the trail's polynomial has distinct nodes.
    trail <<- c(Filter(function(point) point$value != value, trail),
                list(list(value = value, rest = profiled$rest)))
    slopes[[length(slopes) + 1L]] <<- c(value = unname(value), loglik = profiled$loglik,
                                        slope = profiled$slope)
    zeta <- sqrt(2 * max(0, reference - profiled$loglik))
    # d zeta / d value = -(d profile / d value) / zeta.
    gap_slope <<- if (zeta > 0 && is.finite(profiled$slope)) -profiled$slope / zeta else NA_real_
    if (is.finite(gap_slope) && gap_slope * direction > 0) {
      known[[length(known) + 1L]] <<- c(zeta = unname(zeta), value = unname(value),
                                         rate = unname(1 / gap_slope))
    }
    zeta - z
  }
  gap_slope <- NA_real_
  slopes <- list()
  # The maximum from which zeta falls: the fit's, or on coarse rules their own.
  reference <- objective$loglik
  # Whether the profile levels off short of the limit towards the range's edge: a
  # correlation's profile towards +-1, and a log scale's towards 0, approach their edge's
  # value as L(v) = L_edge + c exp(-2 |v|), whose slopes fall by exp(-2 |dv|) from point to
  # point; where the last two points' do (within a factor of two) and the level they point
  # to, L(v) + direction L'(v) / 2, lies short of the limit, the edge is tried at once.
  levels_off <- function() {
    if (!(correlation || (scale && direction < 0)) || length(slopes) < 2L) return(FALSE)
    last <- slopes[[length(slopes)]]
    before <- slopes[[length(slopes) - 1L]]
    if (!all(is.finite(c(last, before))) || last[["slope"]] * before[["slope"]] <= 0) {
      return(FALSE)
    }
    ratio <- last[["slope"]] / before[["slope"]]
    expected <- exp(-2 * abs(last[["value"]] - before[["value"]]))
    if (!(ratio > expected / 2 && ratio < expected * 2)) return(FALSE)
    level <- last[["loglik"]] + direction * last[["slope"]] / 2
    sqrt(2 * max(0, reference - level)) < z
  }
  # 0, rate the standard error, where the fit gives one), and each point evaluated.
  known <- if (se_known) {
    list(c(zeta = 0, value = unname(estimate), rate = unname(direction * se)))
  } else list()
  # The value at zeta = z by the cubic Hermite interpolant of the value in zeta through the
  # two points nearest z: the value is a smooth monotone function of zeta, and with its
  # rates the interpolant is exact to fourth order in their distance. Only within the two
  # points, or half their span beyond the outer one; NA otherwise.
  hermite_value <- function() {
    if (length(known) < 2L) return(NA_real_)
    table <- do.call(rbind, known)
    near <- table[order(abs(table[, "zeta"] - z))[1:2], , drop = FALSE]
    near <- near[order(near[, "zeta"]), , drop = FALSE]
    span <- near[2L, "zeta"] - near[1L, "zeta"]
    if (!(span > 1e-6)) return(NA_real_)
    t <- (z - near[1L, "zeta"]) / span
    if (t < -0.5 || t > 1.5) return(NA_real_)
    h00 <- 2 * t^3 - 3 * t^2 + 1
    h10 <- t^3 - 2 * t^2 + t
    h01 <- -2 * t^3 + 3 * t^2
    h11 <- t^3 - t^2
    h00 * near[1L, "value"] + h10 * span * near[1L, "rate"] + h01 * near[2L, "value"] +
      h11 * span * near[2L, "rate"]
  }
  # Newton's step on the gap from `value`, where its slope is known and rises outwards, and
  # the gap is within half a unit of the limit: there the signed root is all but linear and
  # the step lands within a small fraction of the gap; a profile that flattens out (a
  # correlation's towards 1) has the false position's steps instead.
  newton_value <- function(value, g) {
    if (abs(g) < 0.5 && is.finite(gap_slope) && gap_slope * direction > 0) {
      value - g / gap_slope
    } else NA_real_
  }
  # The edge of the range beyond which the limit is the range's own.
  edge <- if (scale) {
    if (direction < 0) objective$lower[j] else objective$upper[j]
  } else if (correlation) direction * atanh(1 - 1e-10) else direction * Inf
  beyond <- function(value) if (direction < 0) value <= edge else value >= edge
  limit_at_edge <- if (scale && direction < 0) -Inf else if (correlation) direction * Inf else edge
  # The search from `value` to where the gap is within `tolerance` of 0: the limit, the
  # range's edge's (limit_at_edge), or NA where the profile cannot be evaluated.
  search <- function(value, tolerance) {
    inner <- list(value = estimate, gap = -z)
    outer <- NULL
    replaced <- ""
    for (step in seq_len(60L)) {
      if (is.null(outer) && beyond(value)) {
        # The profile has not fallen far enough short of the range's edge; where it cannot
        # be evaluated there (a scale at its floor), the limit is the edge's.
        at_edge <- if (is.finite(edge)) gap(edge) else NA_real_
        if (is.na(at_edge) || at_edge <= 0) return(limit_at_edge)
        outer <- list(value = edge, gap = at_edge)
        value <- inner$value - inner$gap * (outer$value - inner$value) / (outer$gap - inner$gap)
        next
      }
      g <- gap(value)
      if (is.na(g)) return(NA_real_)
      if (abs(g) < tolerance) return(value)
      newton <- if (abs(g) < 1) hermite_value() else NA_real_
      if (!is.finite(newton)) newton <- newton_value(value, g)
      previous <- inner
      bracketed <- !is.null(outer)
      # Illinois: where the same end is replaced twice running, the other's gap is halved, so
      # that the false position does not stall beside it.
      if (g < 0) {
        if (bracketed && identical(replaced, "inner")) outer$gap <- outer$gap / 2
        inner <- list(value = value, gap = g)
        replaced <- "inner"
      } else {
        if (bracketed && identical(replaced, "outer")) inner$gap <- inner$gap / 2
        outer <- list(value = value, gap = g)
        replaced <- "outer"
      }
      if (!is.null(outer)) {
        width <- abs(outer$value - inner$value)
        if (width < 1e-8 * max(1, abs(value))) return(value)
        # Newton's step where it stays inside the bracket, else the false position.
        next_value <- if (is.finite(newton) && abs(newton - inner$value) < width &&
                            abs(newton - outer$value) < width) newton else {
          inner$value - inner$gap * (outer$value - inner$value) / (outer$gap - inner$gap)
        }
        # Keep strictly inside the bracket; bisect where the secant would not.
        if (!is.finite(next_value) || abs(next_value - inner$value) >= width ||
            abs(next_value - outer$value) >= width) {
          next_value <- (inner$value + outer$value) / 2
        }
        value <- next_value
      } else {
        # Not yet bracketed: the secant through the last two points, at least a step further
        # out and at most four times as far from the estimate.
        slope <- (g - previous$gap) / (value - previous$value)
        guess <- if (is.finite(slope) && slope * direction > 0) value - g / slope else NA_real_
        far <- estimate + 4 * (value - estimate)
        near <- value + 0.5 * (value - estimate)
        value <- if (is.finite(edge) && levels_off()) edge else if (is.finite(newton)) {
          if (direction > 0) min(newton, far) else max(newton, far)
        } else if (is.na(guess)) far else if (is.finite(edge) && beyond(guess)) {
          # The profile's line does not reach the limit inside the range: the edge is tried
          # at once.
          edge
        } else if (direction > 0) min(max(guess, near), far) else max(min(guess, near), far)
      }
    }
    NA_real_
  }
  first <- estimate + direction * z * se
  coarse_reference <- objective$coarse_loglik
  if (!is.null(objective$coarse) && is.finite(coarse_reference %||% NA_real_)) {
    # On rules of half the fit's orders a pass costs a fraction of one on its own (a
    # quarter, for a vector of two effects), and the limit there is within their error of
    # the fit's: found there first, then on the fit's rules from there. zeta on the coarse
    # rules is measured from their own maximum, so that their error, smooth in theta,
    # cancels to first order.
    objective$coarse(TRUE)
    reference <- coarse_reference
    coarse <- tryCatch(search(first, 1e-6), finally = objective$coarse(FALSE))
    reference <- objective$loglik
    # The coarse points' signed roots and slopes are not the fit's.
    known <- if (se_known) known[1L] else list()
    slopes <- list()
    if (identical(coarse, limit_at_edge) && is.finite(edge)) {
      at_edge <- gap(edge)
      if (!is.na(at_edge) && at_edge <= 0) return(limit_at_edge)
    } else if (is.finite(coarse)) {
      g <- gap(coarse)
      if (!is.na(g)) {
        if (abs(g) < 1e-7) return(coarse)
        # Within profile_coarse_step of the limit, Newton's step on the all but linear
        # signed root lands within about g^2 of it.
        newton <- newton_value(coarse, g)
        if (is.finite(newton) && abs(g) < profile_coarse_step) return(newton)
        first <- if (is.finite(newton)) newton else coarse
      }
    }
  }
  search(first, 1e-7)
}

# The objective of a fit with a vector of effects per group in the links of the scales it
# reports: the coefficients, log sigma where there is one, the logs of the effects'
# standard deviations and the atanh of their correlations (none for uncorrelated effects).
# These map one to one onto the fit's parameters (the Cholesky factor L of the covariance is
# diag(sd) times the Cholesky factor of the correlation matrix); a correlation matrix that
# is not positive definite cannot be evaluated. The gradient follows by the chain rule, the
# map's Jacobian and second derivatives by central differences (the map is cheap; the
# passes are not). Where the pass gives the whole Hessian, it follows by the chain rule
# too, J' H J plus the gradient times the map's second derivatives; else the optimiser
# differences the scales' columns.
reported_objective <- function(fit, objective) {
  reported <- fit$structure$reported
  n_coef <- objective$n_coef
  coefficients <- seq_len(n_coef)
  map <- function(links) reported$parameters_of(links)
  h <- 1e-4
  # The map's derivatives in the links by central differences (NA where a step leaves the
  # correlation matrices), and a map's Jacobian as the block of the whole theta's (the
  # coefficients as themselves).
  map_jacobian <- function(links) {
    m <- length(links)
    vapply(seq_len(m), function(i) {
      step <- replace(numeric(m), i, h)
      up <- map(links + step)
      down <- map(links - step)
      if (is.null(up) || is.null(down)) return(rep(NA_real_, m))
      (up - down) / (2 * h)
    }, numeric(m))
  }
  with_coefficients <- function(jacobian) {
    m <- ncol(jacobian)
    rbind(cbind(diag(n_coef), matrix(0, n_coef, m)), cbind(matrix(0, m, n_coef), jacobian))
  }
  evaluate <- function(theta) {
    links <- theta[-coefficients]
    scales <- map(links)
    if (is.null(scales)) return(NULL)
    at <- objective$evaluate(c(theta[coefficients], scales))
    if (is.null(at)) return(NULL)
    m <- length(links)
    unit <- function(i) replace(numeric(m), i, h)
    jacobian <- map_jacobian(links)
    if (anyNA(jacobian)) return(NULL)
    result <- list(value = at$value,
                   gradient = c(at$gradient[coefficients],
                                crossprod(jacobian, at$gradient[-coefficients])),
                   hessian_beta = at$hessian_beta)
    hessian <- at[["hessian"]]
    if (!is.null(hessian)) {
      # The map's second derivatives, each pair of links by central differences, weighted
      # by the gradient in the scales.
      curvature <- matrix(0, m, m)
      for (i in seq_len(m)) for (k in seq_len(i)) {
        corners <- list(map(links + unit(i) + unit(k)), map(links + unit(i) - unit(k)),
                        map(links - unit(i) + unit(k)), map(links - unit(i) - unit(k)))
        if (any(vapply(corners, is.null, logical(1L)))) return(result)
        second <- (corners[[1L]] - corners[[2L]] - corners[[3L]] + corners[[4L]]) / (4 * h^2)
        curvature[i, k] <- curvature[k, i] <- sum(second * at$gradient[-coefficients])
      }
      full <- with_coefficients(jacobian)
      result$hessian <- crossprod(full, hessian %*% full)
      result$hessian[-coefficients, -coefficients] <-
        result$hessian[-coefficients, -coefficients] + curvature
      result$hessian <- (result$hessian + t(result$hessian)) / 2
      result$hessian_exact <- at[["hessian_exact"]]
    }
    result
  }
  names <- c(objective$names[coefficients], reported$names())
  # The estimates' covariance in the links, by the delta method through the map back.
  covariance <- NULL
  if (!is.null(objective$covariance)) {
    inverse <- map_jacobian(unname(reported$links(fit$parameters)))
    jacobian <- if (all(is.finite(inverse))) tryCatch(solve(inverse), error = function(e) NULL)
    if (!is.null(jacobian)) {
      full <- with_coefficients(jacobian)
      covariance <- full %*% objective$covariance %*% t(full)
    }
  }
  list(evaluate = evaluate,
       theta = c(objective$theta[coefficients], unname(reported$links(fit$parameters))),
       names = names, log_scale = seq_along(names) > n_coef & !startsWith(names, "cor__"),
       n_coef = n_coef, loglik = objective$loglik, weight_scale = objective$weight_scale,
       lower = c(objective$lower[coefficients], reported$bounds_of(objective$lower[-coefficients], -1)),
       upper = c(objective$upper[coefficients], reported$bounds_of(objective$upper[-coefficients], +1)),
       gradient_only = objective$gradient_only, covariance = covariance,
       coarse = objective$coarse)
}

# Profile intervals of the reported scales `which` of a fit with a vector of effects, on
# their own scales (standard deviations and correlations).
reported_intervals <- function(fit, objective, which, level) {
  profile_limits(reported_objective(fit, objective), which, level, se = NULL)
}

#' Profile likelihood of a binomial-logit-normal fit
#'
#' For each parameter, the signed square root of twice the fall of the profile
#' log-likelihood from its maximum, `z`, over a grid of values between the limits of the
#' profile interval at `level`: each point maximises the log-likelihood over the other
#' parameters with this one held fixed. The parameters are the fit's: the coefficients, and
#' the structure's own parameters (`names(fit$parameters)`) without their logs. The scales
#' of the deviations (`sigma`, `tau`, `tau2`, `tau3`, and the diagonal entries
#' `lambda[k,k]` of a vector of effects' Cholesky factor) are profiled on the log scale and
#' reported as themselves; the factor's entries below its diagonal (`lambda[k,j]`, of either
#' sign) are profiled as they are. The attribute `profiled_as` says which is which
#' ("log" or "itself"); [confint.binom_logitnorm()] profiles a vector's standard
#' deviations and correlations themselves.
#'
#' @param fitted A fit from [binom_logitnorm()].
#' @param which Names of the parameters (coefficients, `"sigma"`, `"tau"`, `"lambda[2,1]"`,
#'   ...); all by default.
#' @param level The level whose interval the grid spans.
#' @param npoints The number of grid points on each side of the estimate.
#' @param ... Not used: any further argument is an error.
#' @return An object of class `profile.binom_logitnorm`: a list with a data frame per
#'   parameter, with the columns `value` and `z`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' profile(fit, "sigma", npoints = 3)
#' @export
profile.binom_logitnorm <- function(fitted, which = NULL, level = 0.95, npoints = 6L, ...) {
  check_unused("profile", ...)
  check_level(level)
  if (!is_integer_from(npoints, 1)) {
    stop("`npoints` must be a single whole number >= 1.", call. = FALSE)
  }
  objective <- fit_objective(fitted)
  which <- profile_parameters(objective, which)
  limits <- profile_intervals(fitted, objective, which, level)
  result <- lapply(seq_along(which), function(i) {
    j <- match(which[i], objective$names)
    scale <- objective$log_scale[j]
    estimate <- objective$theta[j]
    ends <- limits[i, ]
    z_at <- function(value) {
      profiled <- profile_at(objective, j, value, objective$theta[-j])
      sign(value - estimate) * sqrt(max(0, 2 * (objective$loglik - profiled$loglik)))
    }
    if (scale && !is.finite(estimate)) {
      # A scale at its boundary 0: the profile rises from 0 there, on the scale itself.
      values <- seq(0, if (is.finite(ends[2L])) ends[2L] else 1, length.out = npoints + 1L)
      z <- c(0, vapply(log(values[-1L]), z_at, numeric(1L)))
      return(structure(data.frame(value = values, z = z), lower_at_zero = TRUE))
    }
    if (scale) ends <- log(ends)
    grid <- unique(c(seq(max(ends[1L], if (scale) log(1e-4) else -Inf, na.rm = TRUE), estimate,
                         length.out = npoints + 1L),
                     seq(estimate, ends[2L], length.out = npoints + 1L)))
    grid <- grid[is.finite(grid)]
    # A scale whose profile does not fall far enough towards 0 has its lower limit there,
    # below the grid's first point.
    structure(data.frame(value = if (scale) exp(grid) else grid,
                         z = vapply(grid, z_at, numeric(1L))),
              lower_at_zero = scale && ends[1L] == -Inf)
  })
  scales <- objective$log_scale[match(which, objective$names)]
  structure(stats::setNames(result, which), level = level,
            profiled_as = stats::setNames(ifelse(scales, "log", "itself"), which),
            class = "profile.binom_logitnorm")
}

profile_parameters <- function(objective, which) {
  if (is.null(which)) return(objective$names)
  unknown <- setdiff(which, objective$names)
  if (length(unknown)) {
    stop("`parm` names no parameter of the fit: ", paste(unknown, collapse = ", "),
         ". The parameters are ", paste(objective$names, collapse = ", "), ".",
         call. = FALSE)
  }
  which
}

# The profile intervals of the parameters `which`, on their own scale (sigma and tau, not
# their logs).
profile_intervals <- function(fit, objective, which, level) {
  se <- sqrt(diag(fit$vcov_full))[c(!fit$aliased, rep(TRUE, length(fit$scale_names)))]
  profile_limits(objective, which, level, se)
}

# The maximum of the log-likelihood on the coarse rules of `objective` (see
# profile_limit()), from the fit's estimates; NA where there are none or Newton's method
# does not reach it.
coarse_maximum <- function(objective) {
  if (is.null(objective$coarse)) return(NA_real_)
  objective$coarse(TRUE)
  on.exit(objective$coarse(FALSE))
  theta <- objective$theta
  current <- objective$evaluate(theta)
  if (is.null(current) || !is.finite(current$value)) return(NA_real_)
  newton <- tryCatch(
    newton_minimise(objective$evaluate, theta, current, 100L, objective$upper,
                    lower = objective$lower,
                    tolerance = profile_step_decrement / objective$weight_scale),
    error = function(e) NULL)
  if (is.null(newton) || !newton$converged || newton$at_bound) return(NA_real_)
  -newton$current$value * objective$weight_scale
}

# The limits of `which` on the profile of `objective`, each searched from the standard
# error in `se` (by the objective's positions; NULL for none), and reported on the
# parameter's own scale: a log scale exponentiated, a correlation's atanh ("cor__") by tanh.
profile_limits <- function(objective, which, level, se) {
  objective$coarse_loglik <- coarse_maximum(objective)
  limits <- t(vapply(which, function(name) {
    j <- match(name, objective$names)
    correlation <- startsWith(name, "cor__")
    # Without standard errors given, those of the objective's own covariance (the fit's
    # carried through the map of the reported scales) place each limit's first point.
    se_j <- if (!is.null(se)) se[j] else if (!is.null(objective$covariance)) {
      sqrt(objective$covariance[j, j])
    } else NA_real_
    ends <- c(profile_limit(objective, j, -1, level, se_j, correlation),
              profile_limit(objective, j, +1, level, se_j, correlation))
    if (correlation) tanh(ends) else if (objective$log_scale[j]) exp(ends) else ends
  }, numeric(2L)))
  dimnames(limits) <- list(which, format_percent(c((1 - level) / 2, (1 + level) / 2)))
  limits
}

#' @export
print.profile.binom_logitnorm <- function(x, ...) {
  profiled_as <- attr(x, "profiled_as")
  for (name in names(x)) {
    cat("Profile of ", name, if (identical(profiled_as[[name]], "log")) {
      " (profiled as its log, reported as itself)"
    }, ":\n", sep = "")
    print(x[[name]], row.names = FALSE, ...)
    cat("\n")
  }
  invisible(x)
}

#' @rdname profile.binom_logitnorm
#' @param object,x A profile from `profile()`.
#' @param parm Names of the profiled parameters; all by default.
#' @details `confint()` of a profile reads each interval off the profile, where `z` crosses
#'   `-q` and `q` for the normal quantile `q` of `level`, by monotone interpolation; a limit
#'   beyond the profiled range (a `level` above the profile's own) is `NA`, and a scale's
#'   profile that stays above `-q` down to 0 has the lower limit 0. `plot()` draws each
#'   profile, `z` against the parameter, with the limits of `level` marked.
#' @export
confint.profile.binom_logitnorm <- function(object, parm = names(object), level = 0.95, ...) {
  check_unused("confint", ...)
  check_level(level)
  unknown <- setdiff(parm, names(object))
  if (!is.character(parm) || length(unknown)) {
    stop("`parm` names no profiled parameter: ", paste(unknown, collapse = ", "),
         ". The profile has ", paste(names(object), collapse = ", "), ".", call. = FALSE)
  }
  quantile <- stats::qnorm((1 + level) / 2)
  limits <- t(vapply(parm, function(name) {
    profile <- object[[name]]
    value_at <- stats::splinefun(profile$z, profile$value, method = "monoH.FC")
    # The ends of a profile of the default grid are the limits themselves, found to the
    # root finder's tolerance.
    inside <- function(target) {
      target >= min(profile$z) - 1e-6 && target <= max(profile$z) + 1e-6
    }
    lower <- if (inside(-quantile)) value_at(-quantile) else if (
      isTRUE(attr(profile, "lower_at_zero"))) 0 else NA_real_
    upper <- if (inside(quantile)) value_at(quantile) else NA_real_
    c(lower, upper)
  }, numeric(2L)))
  dimnames(limits) <- list(parm, format_percent(c((1 - level) / 2, (1 + level) / 2)))
  limits
}

#' @rdname profile.binom_logitnorm
#' @export
plot.profile.binom_logitnorm <- function(x, level = attr(x, "level"), ...) {
  check_level(level)
  quantile <- stats::qnorm((1 + level) / 2)
  # One panel per parameter, laid out here only where the device shows one panel.
  if (length(x) > 1L && identical(graphics::par("mfrow"), c(1L, 1L))) {
    columns <- ceiling(sqrt(length(x)))
    old <- graphics::par(mfrow = c(ceiling(length(x) / columns), columns))
    on.exit(graphics::par(old))
  }
  for (name in names(x)) {
    profile <- x[[name]]
    graphics::plot(profile$value, profile$z, type = "b", pch = 19L, xlab = name,
                   ylab = "Signed root of twice the fall in log-likelihood",
                   main = paste("Profile of", name), ...)
    graphics::abline(h = c(-quantile, 0, quantile), lty = c(2L, 1L, 2L), col = "grey40")
  }
  invisible(x)
}
