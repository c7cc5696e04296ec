# random_structures_nested.R: nested intercepts, one deviation per group at each of
# `levels` levels, u_1 ~ N(0, tau^2) per outer group, u_2 ~ N(0, tau2^2) per group of the
# next level within it, and so on, beside the per-row deviation or not. Level 1 is the
# outermost; a level's word is "level" here as in the native passes, its scale tau<d>.

nested_structure <- function(recipe) {
  row <- isTRUE(recipe$row)
  depth <- recipe$levels
  taus <- level_scale_names(depth)
  parameters <- c(if (row) "log(sigma)", paste0("log(", taus, ")"))
  new_structure(
    paste0(if (depth == 3L) "nested3" else "nested", if (row) "_row"), recipe,
    parameters = parameters, unit = "group",
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      nested_pass(groups, scales$tau, scales$sigma, rule, with_derivatives, threads)
    },
    start = function(model, glm_fit, rows, start) nested_start(model, glm_fit, row),
    # Without the per-row deviation the passes' Hessians are those of the binomial group
    # integrals, exact however small a level's scale (as the vector's).
    hessian_exact = !row, coarse = TRUE, coarse_quarter = !row,
    without = function(parameter) {
      if (row && parameter == "log(sigma)") nested_structure(utils::modifyList(recipe, list(row = FALSE)))
    },
    reducible = if (row) "log(sigma)",
    scales = function(parameters) {
      values <- stats::setNames(exp(parameters[paste0("log(", taus, ")")]), taus)
      c(list(sigma = if (row) exp(parameters[["log(sigma)"]]) else 0), as.list(values),
        list(deeper = unname(values[-1L])))
    },
    spread = function(scales, z) scalar_spread(scales),
    singular = function(parameters, groups) {
      # A nested level's scale at its boundary: its groups vary no more than the levels
      # around them, as lme4 calls a singular fit.
      unlist(lapply(seq_len(depth), function(d) {
        scale <- exp(parameters[[paste0("log(", taus[d], ")")]])
        if (scale < 1e-4) {
          paste0("The scale of (1 | ", groups$levels[[d]]$name, ") is estimated at its ",
                 "boundary 0 (", taus[d], " = ", format(scale, digits = 3), "): its groups ",
                 "vary no more than the levels around them. Its standard error does not hold ",
                 "there; anova() against the model without it uses the 0:1 mixture.")
        }
      }))
    },
    boundary = scale_at_boundary,
    test_at_zero = scalar_test_at_zero(length(parameters), row),
    posterior = function(block, out, at, units) nested_posterior(block, out, at, units, depth),
    terms = function(fit) nested_terms(fit, depth),
    conditional = function(fit, rows, scales) nested_conditional(fit, rows, scales, depth),
    draws = function(fit, groups) nested_draws(fit, groups, depth),
    describe = function(groups) {
      levels <- groups$levels
      c(if (row) "one per row (sigma)", paste0("one per ", levels[[1L]]$name, " (tau)"),
        vapply(seq_len(depth)[-1L], function(d) {
          paste0("one per ", levels[[d]]$name, " within each ", levels[[d - 1L]]$name, " (",
                 taus[d], ")")
        }, ""))
    },
    scale_group = function(term, groups) {
      if (term == "sigma") return("Residual")
      groups$levels[[match(term, taus)]]$name
    })
}

# The names of the scales of `depth` nested levels: tau, tau2, tau3, ...
level_scale_names <- function(depth) c("tau", if (depth > 1L) paste0("tau", seq_len(depth)[-1L]))

# The native pass of nested levels: the groups' cuts of the levels' units (`groups$cuts`,
# finest first: the rows into the innermost groups, those into the next level's, and so on
# to the outer groups), the levels' scales `tau` (outer first) and sigma (0 without the
# per-row deviation), every level on `rule`.
nested_pass <- function(groups, tau, sigma, rule, with_derivatives, threads) {
  cuts <- groups$cuts
  groups$cuts <- NULL
  groups$start <- cuts[[1L]]
  groups$level_starts <- cuts[-1L]
  group_pass("nested", groups, list(tau = tau, sigma = sigma), rule, length(tau),
             with_derivatives, threads)
}

# The posterior of the outer groups `at` (the units `units` of a pass, NULL for all) and of
# the groups of every level within them, from the pass's output `out`: each group's
# `level` (its index in its grouping), `depth`, posterior `mean` and `sd`, and its posterior
# covariance with the deviation of its group at each level above, `cov_1` (the outer), ...
nested_posterior <- function(block, out, at, units, depth) {
  starts <- nested_starts(block, units)
  covariances <- paste0("cov_", seq_len(depth - 1L))
  # Each level's moments (m1, m2, then the means of the products with the deviations of
  # the levels above, nearest first), and each of its groups' group one level up.
  moments <- c(list(out$posterior), out$levels[-1L])
  above <- lapply(seq_len(depth)[-1L], function(d) {
    rep(seq_len(nrow(moments[[d - 1L]])), diff(starts$cuts[[depth - d + 2L]]))
  })
  pieces <- lapply(seq_len(depth), function(d) {
    m <- moments[[d]]
    level <- if (d == 1L) block$group_levels[at] else block$levels[[d]]$present[starts$at[[d]]]
    piece <- data.frame(level = level, depth = d, mean = m[, 1L],
                        sd = posterior_spread(m[, 1L], m[, 2L]))
    piece[covariances] <- NA_real_
    # The group's ancestor at each level above, and the covariance with its deviation.
    ancestor <- seq_len(nrow(m))
    for (a in rev(seq_len(d - 1L))) {
      ancestor <- above[[a]][ancestor]
      piece[[covariances[a]]] <- m[, 2L + d - a] - m[, 1L] * moments[[a]][ancestor, 1L]
    }
    piece
  })
  do.call(rbind, pieces)
}

# The terms of the levels as lme4 reports them, innermost first.
nested_terms <- function(fit, depth) {
  posterior <- fit$group_posterior
  scales <- c(fit$tau, fit$structure$scales(fit$parameters)$deeper)
  lapply(rev(seq_len(depth)), function(d) {
    rows <- if (!is.null(posterior)) posterior[posterior$depth == d, , drop = FALSE]
    scalar_term(fit$groups$levels[[d]], rows, scales[d])
  })
}

# Each row's conditional mean and variance of the sum of its levels' deviations, given its
# groups' counts at the estimates (their posteriors taken as normal), for rows of the
# groups `rows$levels[[d]]` at each level (NA for a group the fit has not seen, whose
# deviation has its prior, of the scale in `scales`). Var(u_1 + ... + u_d) adds each level's
# variance and its covariances with the levels above.
nested_conditional <- function(fit, rows, scales, depth) {
  posterior <- fit$group_posterior
  taus <- c(scales$tau, scales$deeper)
  groups <- rows$levels[[1L]]
  known <- !is.na(groups)
  outer <- posterior[posterior$depth == 1L, , drop = FALSE]
  mean <- ifelse(known, outer$mean[groups], 0)
  variance <- ifelse(known, outer$sd[groups]^2, taus[1L]^2)
  for (d in seq_len(depth)[-1L]) {
    level_rows <- posterior[posterior$depth == d, , drop = FALSE]
    known <- known & !is.na(rows$levels[[d]])
    at <- rows$levels[[d]][known]
    mean[known] <- mean[known] + level_rows$mean[at]
    added <- variance[known] + level_rows$sd[at]^2
    for (above in seq_len(d - 1L)) added <- added + 2 * level_rows[[paste0("cov_", above)]][at]
    variance[known] <- added
    variance[!known] <- variance[!known] + taus[d]^2
  }
  list(mean = mean, variance = variance)
}

# A draw of each fitted row's sum of its levels' deviations: new groups from the levels'
# scales, or the fit's own from their posteriors taken as normal, level by level: given the
# levels above, a group's posterior is independent of its siblings', and its draw is the
# normal regression on the deviations drawn above it, from the joint posterior covariance.
nested_draws <- function(fit, groups, depth) {
  levels <- fit$groups$levels
  index <- lapply(levels, function(level) as.integer(level$index))
  counts <- vapply(levels, function(level) length(level$labels), integer(1L))
  if (groups == "new") {
    scales <- c(fit$tau, fit$structure$scales(fit$parameters)$deeper)
    u <- stats::rnorm(counts[1L], 0, scales[1L])[index[[1L]]]
    for (d in seq_len(depth)[-1L]) u <- u + stats::rnorm(counts[d], 0, scales[d])[index[[d]]]
    return(u)
  }
  posterior <- fit$group_posterior
  rows <- lapply(seq_len(depth), function(d) posterior[posterior$depth == d, , drop = FALSE])
  drawn <- list(normal_rows(counts[1L], rows[[1L]]$mean, rows[[1L]]$sd^2))
  u <- drawn[[1L]][index[[1L]]]
  for (d in seq_len(depth)[-1L]) {
    # Each group's groups above it, by its first row.
    first_row <- match(seq_len(counts[d]), index[[d]])
    above <- lapply(seq_len(d - 1L), function(e) index[[e]][first_row])
    regression <- ancestor_regression(rows, above, d)
    centre <- rows[[d]]$mean
    for (e in seq_len(d - 1L)) {
      centre <- centre + regression$slopes[[e]] * (drawn[[e]][above[[e]]] - rows[[e]]$mean[above[[e]]])
    }
    drawn[[d]] <- normal_rows(counts[d], centre, regression$variance)
    u <- u + drawn[[d]][index[[d]]]
  }
  u
}

# The regression of each group's deviation at depth d on its groups' above it (`above[[e]]`
# its group at depth e), from their joint posterior covariance: the slope on each and the
# residual variance. One level above is the ratio of a covariance to a variance; two are
# solved in closed form, as the 2 x 2 system's determinant allows.
ancestor_regression <- function(rows, above, d) {
  own <- rows[[d]]
  cov_with <- function(e) own[[paste0("cov_", e)]]
  if (d == 2L) {
    v_a <- rows[[1L]]$sd[above[[1L]]]^2
    slope <- ifelse(rows[[1L]]$sd[above[[1L]]] > 0, cov_with(1L) / v_a, 0)
    return(list(slopes = list(slope), variance = own$sd^2 - slope * cov_with(1L)))
  }
  if (d == 3L) {
    a <- above[[1L]]
    b <- above[[2L]]
    v_a <- rows[[1L]]$sd[a]^2
    v_b <- rows[[2L]]$sd[b]^2
    c_ab <- rows[[2L]]$cov_1[b]
    c_ac <- cov_with(1L)
    c_bc <- cov_with(2L)
    determinant <- v_a * v_b - c_ab^2
    solvable <- determinant > 1e-12 * pmax(v_a * v_b, .Machine$double.xmin)
    slope_a <- ifelse(solvable, (c_ac * v_b - c_bc * c_ab) / determinant, 0)
    slope_b <- ifelse(solvable, (c_bc * v_a - c_ac * c_ab) / determinant, 0)
    return(list(slopes = list(slope_a, slope_b),
                variance = own$sd^2 - slope_a * c_ac - slope_b * c_bc))
  }
  stop("Draws of seen groups are given for up to three nested levels.", call. = FALSE)
}
