# group_blocks.R: what a block of whole groups computes: the layout of its groups (and of
# the inner groups within each outer one), the group passes under the model's structure,
# and each group's posterior.

# The rows of a grouped block group by group (in the order of the data within a group, and
# with nested groups inner group by inner group within each outer one), with where each
# group starts, its size and its level; with nested groups the same of the inner groups.
arrange_groups <- function(block, rows, block_settings) {
  present <- sort(unique(rows$group_index))
  index <- match(rows$group_index, present)
  layout <- group_layout(index)
  if (!is.null(rows$inner_index)) {
    inner <- nest_level(block, "inner", rows$inner_index, index, length(present),
                        block_settings$inner_labels)
    layout$order <- order(index, inner)
    if (!is.null(rows$innermost_index)) {
      innermost <- nest_level(block, "innermost", rows$innermost_index, inner,
                              length(block$inner_sizes), block_settings$innermost_labels)
      layout$order <- order(index, inner, innermost)
    }
  }
  block$group_start <- as.integer(layout$start)
  block$group_sizes <- layout$sizes
  block$group_levels <- present
  block$unit_labels <- block_settings$group_labels[present]
  lapply(rows, function(value) {
    if (is.matrix(value)) value[layout$order, , drop = FALSE] else value[layout$order]
  })
}

# A nested level's groups (each row's in `level_index`) in the order of the groups they lie
# in (each row's `within`, 1 .. `n_within`): each row's group in that order, with the
# block's `<name>_sizes` (rows a group), `<name>_counts` (groups in each group of the level
# above), `<name>_levels` and `<name>_labels`.
nest_level <- function(block, name, level_index, within, n_within, labels) {
  present <- sort(unique(level_index))
  level <- match(level_index, present)
  level_within <- within[match(seq_along(present), level)]
  level_order <- order(level_within)
  level <- match(level, level_order)
  present <- present[level_order]
  block[[paste0(name, "_sizes")]] <- tabulate(level, nbins = length(present))
  block[[paste0(name, "_counts")]] <- tabulate(level_within, nbins = n_within)
  block[[paste0(name, "_levels")]] <- present
  block[[paste0(name, "_labels")]] <- labels[present]
  level
}

# The groups' pass at theta, with each group's posterior moments of u.
group_block_log_marginals <- function(block, theta) {
  n_coef <- ncol(block$design)
  eta <- linear_predictor(block$design, theta[seq_len(n_coef)], block$offset)
  scales <- block_scales(block, theta)
  function(units, rule) {
    out <- group_routine(block, eta, scales, units, rule, with_derivatives = FALSE)
    out[intersect(c("log_h", "posterior_m1", "posterior_m2"), names(out))]
  }
}

# The native pass over the groups `units` (NULL for all) of a grouped block, on one rule
# for the groups and, with a per-row deviation, the same rule for the rows.
group_routine <- function(block, eta, scales, units, rule, with_derivatives) {
  if (is.null(units)) {
    rows <- NULL
    start <- block$group_start
  } else {
    sizes <- block$group_sizes[units]
    rows <- sequence(sizes, from = block$group_start[units] + 1L)
    start <- as.integer(c(0L, cumsum(sizes)))
  }
  design <- if (with_derivatives) {
    if (is.null(rows)) block$design else block$design[rows, , drop = FALSE]
  } else matrix(0, 0L, 0L)
  # Each group's mode at the last evaluation starts the next search (a row of modes per
  # group for a vector of effects).
  if (is.null(block$group_modes)) {
    q <- if (is.null(block$z)) 1L else ncol(block$z)
    block$group_modes <- matrix(NaN, block$units, q)
  }
  mode_start <- if (is.null(units)) block$group_modes else block$group_modes[units, , drop = FALSE]
  groups <- list(y = subset_rows(block$y, rows), N = subset_rows(block$N, rows),
                 eta = subset_rows(eta, rows), start = start, mode_start = c(mode_start),
                 design = design, prior = or_empty(subset_rows(block$prior, rows)))
  if (!is.null(block$z)) {
    groups$z <- if (is.null(rows)) block$z else block$z[rows, , drop = FALSE]
  }
  if (!is.null(block$inner_sizes)) {
    cuts <- c("start", "middle_start", "outer_start")
    starts <- nested_starts(block, units)
    groups[intersect(cuts, names(starts))] <- starts[intersect(cuts, names(starts))]
  }
  out <- block_structure(block)$group_pass(groups, scales, rule, with_derivatives,
                                           control_threads(block$control))
  if (is.null(units)) block$group_modes[] <- out$mode else block$group_modes[units, ] <- out$mode
  out
}

# For nested groups, the rows' inner groups (`start`, as the pass takes it) and where each
# outer group's inner groups start (`outer_start`), over the outer groups `units`; with the
# inner groups' indices in the block (`inner`). With three levels the rows' groups are the
# innermost ones, `middle_start` cuts those into the inner groups (the middle level) and
# `outer_start` the inner groups into the outer ones; `innermost` their indices.
nested_starts <- function(block, units) {
  # The groups of a level that lie in the groups `at` of the level above.
  within <- function(counts, at) sequence(counts[at], from = c(0L, cumsum(counts))[at] + 1L)
  inner <- if (is.null(units)) seq_along(block$inner_sizes) else within(block$inner_counts, units)
  counts <- if (is.null(units)) block$inner_counts else block$inner_counts[units]
  outer_start <- as.integer(c(0L, cumsum(counts)))
  if (is.null(block$innermost_sizes)) {
    return(list(start = as.integer(c(0L, cumsum(block$inner_sizes[inner]))),
                outer_start = outer_start, inner = inner))
  }
  innermost <- if (is.null(units)) seq_along(block$innermost_sizes) else
    within(block$innermost_counts, inner)
  list(start = as.integer(c(0L, cumsum(block$innermost_sizes[innermost]))),
       middle_start = as.integer(c(0L, cumsum(block$innermost_counts[inner]))),
       outer_start = outer_start, inner = inner, innermost = innermost)
}

# The same for a grouped block: the native passes sum the gradient in the coefficients and
# the log scales and the whole Hessian over the groups of each order, every entry analytic.
group_block_evaluate <- function(block, theta) {
  n_coef <- ncol(block$design)
  eta <- linear_predictor(block$design, theta[seq_len(n_coef)], block$offset)
  scales <- block_scales(block, theta)
  distinct <- unique(block$orders)
  value <- 0
  k <- length(theta)
  gradient <- numeric(k)
  hessian <- matrix(0, k, k)
  passes <- vector("list", length(distinct))
  for (i in seq_along(distinct)) {
    order <- distinct[i]
    units <- if (length(distinct) == 1L) NULL else which(block$orders == order)
    out <- tryCatch(group_routine(block, eta, scales, units, rule_of_order(order),
                                  with_derivatives = TRUE),
                    error = function(e) NULL)
    if (is.null(out)) return(NULL)
    passes[[i]] <- out[setdiff(names(out), c("gradient", "hessian"))]
    value <- value - sum(out$log_h)
    selected <- block_structure(block)$selected
    if (!is.null(selected)) {
      # The pass's derivatives in every entry of L; the structure's are among them.
      keep <- c(seq_len(n_coef), n_coef + selected)
      out$gradient <- out$gradient[keep]
      out$hessian <- out$hessian[keep, keep, drop = FALSE]
    }
    gradient <- gradient - out$gradient
    hessian <- hessian - out$hessian
  }
  # The groups' posteriors at the optimum are those of the optimiser's last evaluation.
  block$last_groups <- list(theta = unname(theta), orders = block$orders, passes = passes)
  coefficients <- seq_len(n_coef)
  list(value = value, gradient = gradient,
       hessian_beta = hessian[coefficients, coefficients, drop = FALSE], hessian = hessian,
       hessian_exact = if (isTRUE(block_structure(block)$hessian_exact)) 1)
}

# Each group's posterior mean and standard deviation of its intercept at theta, with the
# group's level; for a vector of effects the posterior means `mean.a` and covariances
# `cov.a.b` of its effects; for nested groups the same of the outer groups, then of the
# inner ones (`inner` TRUE, their levels those of the inner grouping), with their
# covariance with their outer group's deviation (`outer_cov`); with three levels each
# row's `depth` and the innermost groups' covariance with their inner group's (`middle_cov`).
block_group_posterior <- function(block, theta) {
  n_coef <- ncol(block$design)
  eta <- linear_predictor(block$design, theta[seq_len(n_coef)], block$offset)
  scales <- block_scales(block, theta)
  distinct <- unique(block$orders)
  last <- block$last_groups
  reuse <- !is.null(last) && identical(last$theta, unname(theta)) &&
    identical(last$orders, block$orders)
  pieces <- lapply(seq_along(distinct), function(i) {
    order <- distinct[i]
    units <- if (length(distinct) == 1L) NULL else which(block$orders == order)
    out <- if (reuse) last$passes[[i]] else
      group_routine(block, eta, scales, units, rule_of_order(order), with_derivatives = FALSE)
    at <- if (is.null(units)) seq_len(block$units) else units
    unit_posterior(block, out, at, units)
  })
  posterior_in_order(do.call(rbind, pieces))
}

# The posterior of the units `at` (the groups `units` of a pass, NULL for all) from the
# pass's output `out`.
unit_posterior <- function(block, out, at, units) {
  level <- block$group_levels[at]
  spread <- function(m1, m2) sqrt(pmax(m2 - m1^2, 0))
  if (!is.null(out$posterior_mean)) {
    q <- ncol(out$posterior_mean)
    mean <- out$posterior_mean
    colnames(mean) <- paste0("mean.", seq_len(q))
    pairs <- expand.grid(a = seq_len(q), b = seq_len(q))
    covariance <- out$posterior_second - mean[, pairs$a, drop = FALSE] * mean[, pairs$b, drop = FALSE]
    colnames(covariance) <- paste0("cov.", pairs$a, ".", pairs$b)
    return(data.frame(level = level, inner = FALSE, mean, covariance))
  }
  outer <- data.frame(level = level, inner = FALSE, mean = out$posterior_m1,
                      sd = spread(out$posterior_m1, out$posterior_m2))
  if (is.null(out$inner_m1)) return(outer)
  # An inner group's posterior covariance with its outer group's deviation comes along.
  starts <- nested_starts(block, units)
  outer_of <- rep(seq_along(at), diff(starts$outer_start))
  outer$outer_cov <- NA_real_
  if (is.null(out$middle_m1)) {
    return(rbind(outer, data.frame(
      level = block$inner_levels[starts$inner], inner = TRUE, mean = out$inner_m1,
      sd = spread(out$inner_m1, out$inner_m2),
      outer_cov = out$inner_cross - out$inner_m1 * out$posterior_m1[outer_of])))
  }
  # Three levels: each level's `depth`, and an innermost group's covariance with its inner
  # group's deviation too (`middle_cov`).
  middle_of <- rep(seq_along(starts$inner), diff(starts$middle_start))
  outer$depth <- 1L
  outer$middle_cov <- NA_real_
  middle <- data.frame(level = block$inner_levels[starts$inner], inner = TRUE,
                       mean = out$middle_m1, sd = spread(out$middle_m1, out$middle_m2),
                       outer_cov = out$middle_cross - out$middle_m1 * out$posterior_m1[outer_of],
                       depth = 2L, middle_cov = NA_real_)
  innermost <- data.frame(
    level = block$innermost_levels[starts$innermost], inner = TRUE, mean = out$inner_m1,
    sd = spread(out$inner_m1, out$inner_m2),
    outer_cov = out$inner_cross_outer - out$inner_m1 * out$posterior_m1[outer_of[middle_of]],
    depth = 3L, middle_cov = out$inner_cross - out$inner_m1 * out$middle_m1[middle_of])
  rbind(outer, middle, innermost)
}

# The nesting depth of each row of a groups' posterior: 1 for the outer groups, 2 for the
# inner ones, 3 for the innermost of three levels.
posterior_depth <- function(posterior) {
  if (!is.null(posterior$depth)) posterior$depth else 1L + posterior$inner
}

# A groups' posterior in the order of its depth, then its level.
posterior_in_order <- function(posterior) {
  posterior[order(posterior_depth(posterior), posterior$level), , drop = FALSE]
}
