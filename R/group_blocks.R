# group_blocks.R: what a block of whole groups computes: the layout of its groups (and of
# the groups of each deeper level within the level above), the group passes under the
# model's structure, and each group's posterior.

# The rows of a grouped block group by group (in the order of the data within a group, and
# with nested levels group within group), with where each outer group starts, its size and
# its level (`group_start`, `group_sizes`, `group_levels`); each deeper level's layout is
# in `levels[[d]]` (see nest_level()).
arrange_groups <- function(block, rows, block_settings) {
  outer <- rows$level_index[[1L]]
  present <- sort(unique(outer))
  index <- match(outer, present)
  layout <- group_layout(index)
  block$levels <- list(NULL)
  # Each deeper level's groups in the order of the groups they lie in, level by level.
  within <- list(index)
  counts <- length(present)
  for (d in seq_along(rows$level_index)[-1L]) {
    nested <- nest_level(rows$level_index[[d]], within[[d - 1L]], counts,
                         block_settings$level_labels[[d]])
    block$levels[[d]] <- nested$level
    within[[d]] <- nested$index
    counts <- length(nested$level$sizes)
  }
  if (length(within) > 1L) layout$order <- do.call(order, within)
  block$group_start <- as.integer(layout$start)
  block$group_sizes <- layout$sizes
  block$group_levels <- present
  block$unit_labels <- block_settings$level_labels[[1L]][present]
  lapply(rows, function(value) {
    if (is.matrix(value)) value[layout$order, , drop = FALSE] else
      if (is.list(value)) lapply(value, `[`, layout$order) else value[layout$order]
  })
}

# A nested level's groups (each row's in `level_index`) in the order of the groups they lie
# in (each row's `within`, 1 .. `n_within`): each row's group in that order (`index`), and
# the level's `sizes` (rows a group), `counts` (groups in each group of the level above),
# `present` (the groups' levels) and `labels`.
nest_level <- function(level_index, within, n_within, labels) {
  present <- sort(unique(level_index))
  level <- match(level_index, present)
  level_within <- within[match(seq_along(present), level)]
  level_order <- order(level_within)
  level <- match(level, level_order)
  present <- present[level_order]
  list(index = level,
       level = list(sizes = tabulate(level, nbins = length(present)),
                    counts = tabulate(level_within, nbins = n_within), present = present,
                    labels = labels[present]))
}

# The groups' log marginals at theta, by a pass over the units and rule asked for.
group_block_log_marginals <- function(block, theta) {
  n_coef <- ncol(block$design)
  eta <- linear_predictor(block$design, theta[seq_len(n_coef)], block$offset)
  scales <- block_scales(block, theta)
  function(units, rule) {
    out <- group_routine(block, eta, scales, units, rule, with_derivatives = FALSE)
    list(log_h = out$log_h)
  }
}

# The native group pass `name` (one of group_pass_codes) with every one of its `levels`
# levels and the rows on `rule`.
group_pass <- function(name, groups, scales, rule, levels, with_derivatives, threads) {
  velor_group_pass_cpp(group_pass_codes[[name]], groups, scales,
                       list(levels = rep(list(rule), levels), row = rule), with_derivatives,
                       threads)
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
  if (length(block$levels) > 1L) groups$cuts <- nested_starts(block, units)$cuts
  out <- block_structure(block)$group_pass(groups, scales, rule, with_derivatives,
                                           control_threads(block$control))
  if (is.null(units)) block$group_modes[] <- out$mode else block$group_modes[units, ] <- out$mode
  out
}

# For nested levels, the cuts of each level's groups (`cuts`, finest first: the rows into
# the innermost groups (as the pass's `start`), those into the next level's, and so on to
# the outer groups), over the outer groups `units` (NULL for all); with the indices in the
# block of each level's groups there (`at[[d]]`, d = 2 .. the levels).
nested_starts <- function(block, units) {
  # The groups of a level that lie in the groups `at` of the level above.
  within <- function(counts, at) sequence(counts[at], from = c(0L, cumsum(counts))[at] + 1L)
  depth <- length(block$levels)
  at <- list(units)
  cuts <- vector("list", depth)
  for (d in seq_len(depth)[-1L]) {
    counts <- block$levels[[d]]$counts
    above <- at[[d - 1L]]
    at[[d]] <- if (is.null(units)) seq_along(block$levels[[d]]$sizes) else within(counts, above)
    cuts[[depth - d + 2L]] <- as.integer(c(0L, cumsum(if (is.null(above)) counts else
      counts[above])))
  }
  cuts[[1L]] <- as.integer(c(0L, cumsum(block$levels[[depth]]$sizes[at[[depth]]])))
  list(cuts = cuts, at = at)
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

# Each group's posterior at theta, as the structure gives it (see its `posterior`): a row
# per group with its `level` (its index in its grouping) and `depth` (1 for the outer
# groups), and its posterior moments.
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
    block_structure(block)$posterior(block, out, at, units)
  })
  posterior_in_order(do.call(rbind, pieces))
}

# A groups' posterior in the order of its depth, then its level.
posterior_in_order <- function(posterior) {
  posterior[order(posterior$depth, posterior$level), , drop = FALSE]
}
