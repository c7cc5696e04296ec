# group_blocks.R: what a block of whole groups computes: the layout of its groups (and of
# the inner groups within each outer one), the group passes under the model's structure,
# and each group's posterior.

# The rows of a grouped block group by group (in the order of the data within a group, and
# with nested groups inner group by inner group within each outer one), with where each
# group starts, its size and its level; with nested groups the same of the inner groups.
arrange_groups <- function(block, rows, block_settings) {
  present <- sort(unique(rows$group_index))
  index <- match(rows$group_index, present)
  nested <- !is.null(rows$inner_index)
  inner_present <- if (nested) sort(unique(rows$inner_index))
  inner <- if (nested) match(rows$inner_index, inner_present)
  layout <- group_layout(index)
  if (nested) {
    # The inner groups in the order of their outer groups.
    inner_outer <- index[match(seq_along(inner_present), inner)]
    inner_order <- order(inner_outer)
    inner <- match(inner, inner_order)
    inner_present <- inner_present[inner_order]
    layout$order <- order(index, inner)
    block$inner_sizes <- tabulate(inner, nbins = length(inner_present))
    block$inner_counts <- tabulate(inner_outer, nbins = length(present))
    block$inner_levels <- inner_present
    block$inner_labels <- block_settings$inner_labels[inner_present]
  }
  block$group_start <- as.integer(layout$start)
  block$group_sizes <- layout$sizes
  block$group_levels <- present
  block$unit_labels <- block_settings$group_labels[present]
  lapply(rows, function(value) {
    if (is.matrix(value)) value[layout$order, , drop = FALSE] else value[layout$order]
  })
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
    groups[c("start", "outer_start")] <- nested_starts(block, units)[c("start", "outer_start")]
  }
  out <- block_structure(block)$group_pass(groups, scales, rule, with_derivatives,
                                           control_threads(block$control))
  if (is.null(units)) block$group_modes[] <- out$mode else block$group_modes[units, ] <- out$mode
  out
}

# For nested groups, the rows' inner groups (`start`, as the pass takes it) and where each
# outer group's inner groups start (`outer_start`), over the outer groups `units`; with the
# inner groups' indices in the block (`inner`).
nested_starts <- function(block, units) {
  first_inner <- c(0L, cumsum(block$inner_counts))
  counts <- if (is.null(units)) block$inner_counts else block$inner_counts[units]
  inner <- if (is.null(units)) seq_along(block$inner_sizes) else
    sequence(counts, from = first_inner[units] + 1L)
  list(start = as.integer(c(0L, cumsum(block$inner_sizes[inner]))),
       outer_start = as.integer(c(0L, cumsum(counts))), inner = inner)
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
# inner ones (`inner` TRUE, their levels those of the inner grouping).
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
  posterior <- do.call(rbind, pieces)
  posterior[order(posterior$inner, posterior$level), , drop = FALSE]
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
  rbind(outer, data.frame(level = block$inner_levels[starts$inner], inner = TRUE,
                          mean = out$inner_m1, sd = spread(out$inner_m1, out$inner_m2),
                          outer_cov = out$inner_cross - out$inner_m1 * out$posterior_m1[outer_of]))
}
