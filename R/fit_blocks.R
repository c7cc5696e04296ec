# fit_blocks.R: a fit's rows in blocks, in this process or on the workers of a cluster.
#
# The log-likelihood, its gradient and the coefficient block of its Hessian are sums over
# rows, so each block returns its own sums and the fit adds them up. A block is an
# environment holding its rows and their quadrature orders; on a cluster each worker keeps
# its block from one optimiser step to the next, so only the parameters travel.

# The blocks of a fit: one in this process, or one per worker of `cluster`; a group never
# spans two blocks. `deviation_kinds` says which deviations the model has (`row`, `group`), and
# `group_index` is each row's group. `row_labels` and `group_labels` name rows and groups in
# messages. A cluster's blocks are released by `release()`, which the caller registers to
# run on exit before the blocks are made, so that an interrupt while they are sent still
# releases them.
fit_blocks <- function(cluster, design, successes, size, offset, quadrature, control,
                       row_labels = seq_along(successes), release = new_release(),
                       deviation_kinds = list(row = TRUE, group = FALSE), group_index = NULL,
                       group_labels = NULL, prior = NULL) {
  rows <- list(design = design, successes = successes, size = size, offset = offset,
               row_labels = row_labels, group_index = group_index, prior = prior)
  if (is.null(cluster)) {
    local_blocks(new_block(rows, quadrature, control, deviation_kinds, group_labels))
  } else {
    cluster_blocks(cluster, rows, quadrature, control, deviation_kinds, group_labels, release)
  }
}

# What is to be released when a fit ends, however it ends.
new_release <- function() {
  release <- new.env(parent = emptyenv())
  release$tasks <- list()
  release
}

run_release <- function(release) {
  for (task in release$tasks) task()
  release$tasks <- list()
}

# The rows of a block in the list `rows`; with a group term they are put group by group,
# and the block's units, each with its own quadrature order, are its groups.
new_block <- function(rows, quadrature, control, deviation_kinds, group_labels) {
  block <- new.env(parent = emptyenv())
  block$deviation_kinds <- deviation_kinds
  block$quadrature <- quadrature
  block$control <- control
  if (deviation_kinds$group) {
    present <- sort(unique(rows$group_index))
    local_index <- match(rows$group_index, present)
    layout <- group_layout(local_index)
    rows <- lapply(rows, function(value) {
      if (is.matrix(value)) value[layout$order, , drop = FALSE] else value[layout$order]
    })
    block$group_start <- as.integer(layout$start)
    block$group_sizes <- layout$sizes
    block$group_levels <- present
    block$unit_labels <- group_labels[present]
    block$unit_word <- "group"
  } else {
    block$unit_labels <- rows$row_labels
    block$unit_word <- "row"
  }
  block$design <- rows$design
  block$successes <- rows$successes
  block$size <- rows$size
  # NULL without an offset.
  block$offset <- rows$offset
  # Prior weights multiply each row's log-likelihood; NULL where all are 1.
  block$prior <- rows$prior
  block$units <- if (deviation_kinds$group) length(block$group_sizes) else length(rows$successes)
  # Automatic orders start at the least the search ends at; see optimise_with_orders().
  block$orders <- rep(if (quadrature$auto) 2L * auto_start_order else quadrature$order,
                      block$units)
  block
}

# The scales at theta = (beta, log sigma if the model has it, log tau if it has it).
block_scales <- function(block, theta) {
  n_coef <- ncol(block$design)
  scales <- exp(after_coefficients(theta, n_coef))
  names(scales) <- c(if (block$deviation_kinds$row) "sigma", if (block$deviation_kinds$group) "tau")
  scales
}

# The marginal pass at theta over the block's units (rows, or groups), with the moments or
# without: each unit's log marginal `log_h` and the posterior moments of its deviation.
block_pass <- function(block, theta, with_moments = TRUE) {
  n_coef <- ncol(block$design)
  scales <- block_scales(block, theta)
  if (!block$deviation_kinds$group && !with_moments && !isFALSE(getOption("VELOR.fit_pass"))) {
    return(row_log_pass(block, theta))
  }
  eta <- linear_predictor(block$design, theta[seq_len(n_coef)], block$offset)
  if (!block$deviation_kinds$group) {
    return(count_pass(block$successes, block$size, eta, scales[["sigma"]], block$control,
                      with_moments))
  }
  function(units, rule) {
    out <- group_routine(block, eta, scales, units, rule, with_derivatives = FALSE)
    list(log_h = out$log_h, posterior_m1 = out$posterior_m1,
         posterior_m2 = out$posterior_m2)
  }
}

# The log marginals of a block's rows at theta by the fit's own pass, which forms eta, the
# mirror image and the frame of each row natively and returns one vector: a marginal pass
# (see order_search.R) whose attribute `at_orders(orders)` gives every row at its own order
# in one native call.
row_log_pass <- function(block, theta) {
  n <- length(block$successes)
  n_coef <- ncol(block$design)
  beta <- theta[seq_len(n_coef)]
  sigma <- exp(theta[[n_coef + 1L]])
  at_orders <- function(orders) {
    out <- velor_count_fit_cpp(block_rows(block), beta, sigma, rule_set(orders), block$control,
                               0L)
    list(log_h = out$log_h)
  }
  pass <- function(rows, rule) {
    orders <- rep(NA_integer_, n)
    orders[if (is.null(rows)) seq_len(n) else rows] <- length(rule$node)
    value <- at_orders(orders)$log_h
    list(log_h = if (is.null(rows)) value else value[rows])
  }
  structure(pass, at_orders = at_orders)
}

# A block's rows as the fit's pass takes them: an empty offset or empty prior weights stand
# for 0 and 1 throughout.
block_rows <- function(block) {
  list(y = block$successes, N = block$size, offset = or_empty(block$offset),
       design = block$design, prior = or_empty(block$prior))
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
  y <- subset_rows(block$successes, rows)
  size <- subset_rows(block$size, rows)
  at <- subset_rows(eta, rows)
  # Each group's mode at the last evaluation starts the next search.
  if (is.null(block$group_modes)) block$group_modes <- rep(NaN, block$units)
  mode_start <- subset_rows(block$group_modes, units)
  groups <- list(y = y, N = size, eta = at, start = start, mode_start = mode_start,
                 design = design)
  threads <- control_threads(block$control)
  out <- if (block$deviation_kinds$row) {
    velor_group_logitnorm_cpp(groups, scales[["tau"]], scales[["sigma"]], rule, rule,
                              with_derivatives, threads)
  } else {
    velor_group_binomial_cpp(groups, scales[["tau"]], rule, with_derivatives, threads)
  }
  if (is.null(units)) block$group_modes <- out$mode else block$group_modes[units] <- out$mode
  out
}

# With automatic orders, each row's order from the search at theta. Rows that do not settle
# are returned by their labels, for the fit to name.
block_choose_orders <- function(block, theta) {
  if (block$quadrature$auto) {
    pass <- block_pass(block, theta, with_moments = FALSE)
    # The rows' log marginals on the starting rule are those of the last evaluation, here.
    start_order <- 2L * auto_start_order
    known <- last_row_values(block, theta)
    if (!is.null(known) && all(block$orders == start_order)) {
      search_pass <- function(rows, rule) {
        if (length(rule$node) == start_order) list(log_h = subset_rows(known, rows)) else
          pass(rows, rule)
      }
    } else {
      search_pass <- pass
    }
    searched <- unsettled_rows_of(block, quadrature_passes(
      block$units, search_pass, block$quadrature, "log_h"))
    if (!is.null(searched$unsettled)) return(searched)
    block$orders <- searched$orders
    block$rule_set <- NULL
  }
  list()
}

# An order search inside a block, with rows that do not settle caught and labelled.
unsettled_rows_of <- function(block, search) {
  tryCatch(search, velor_unsettled = function(e) {
    list(unsettled = block$unit_labels[e$open], what = block$unit_word,
         max_order = e$max_order, order_tol = e$order_tol)
  })
}

# Raises the error of the rows that did not settle in any block, by their labels.
stop_if_unsettled <- function(results) {
  failed <- Filter(function(result) !is.null(result$unsettled), results)
  if (length(failed)) {
    rows <- unlist(lapply(failed, `[[`, "unsettled"))
    stop(unsettled_condition(seq_along(rows), failed[[1L]]$max_order, failed[[1L]]$order_tol,
                             labels = rows, what = failed[[1L]]$what))
  }
  results
}

# The negative log-likelihood at theta = (beta, log sigma) with its gradient and the
# coefficient block of its Hessian, each row at its own order, or NULL where the pass
# fails. The block of the Hessian is exact: the curvature of a row's marginal
# log-likelihood in eta is Var(b | y) / sigma^4 - 1 / sigma^2, from the posterior moments
# of the same pass.
block_evaluate <- function(block, theta) {
  if (block$deviation_kinds$group) return(group_block_evaluate(block, theta))
  if (!block$deviation_kinds$row) return(binomial_block_evaluate(block, theta))
  # The option is the benchmark's way to the moments pass and differenced Hessian alone.
  if (!isFALSE(getOption("VELOR.fit_pass"))) return(fit_pass_evaluate(block, theta))
  sigma2 <- exp(2 * theta[length(theta)])
  moments <- tryCatch(pass_by_order(block$orders, block_pass(block, theta)),
                      error = function(e) NULL)
  if (is.null(moments)) return(NULL)
  posterior_variance <- moments$posterior_m2 - moments$posterior_m1^2
  design <- block$design
  prior <- if (is.null(block$prior)) 1 else block$prior
  list(value = -sum(prior * moments$log_h),
       gradient = -c(crossprod(design, prior * moments$score_eta),
                     sum(prior * moments$score_omega)),
       hessian_beta = crossprod(design,
                                design * (prior * (1 / sigma2 - posterior_variance / sigma2^2))))
}

# The fit's own pass (count_fit.cpp): the log-likelihood with its gradient and its whole
# Hessian, the log(sigma) row and column from the third and fourth posterior moments, in
# one native call over the block's rows with no vector of the rows' length returned; NULL
# where the pass fails.
fit_pass_evaluate <- function(block, theta) {
  n_coef <- ncol(block$design)
  out <- tryCatch(
    velor_count_fit_cpp(block_rows(block), theta[seq_len(n_coef)], exp(theta[[n_coef + 1L]]),
                        block_rule_set(block), block$control,
                        if (block$quadrature$auto) 2L else 1L),
    error = function(e) NULL)
  if (is.null(out)) return(NULL)
  # With automatic orders the rows' log marginals are kept for the order search and the
  # check at the optimum, which would otherwise pass over the rows again at this point.
  if (!is.null(out$log_h)) {
    block$last_rows <- list(theta = unname(theta), orders = block$orders, log_h = out$log_h)
  }
  coefficients <- seq_len(n_coef)
  list(value = -out$loglik, gradient = -out$gradient,
       hessian_beta = -out$hessian[coefficients, coefficients, drop = FALSE],
       hessian = -out$hessian)
}

# The rules of the orders `orders` as the fit's pass takes them: the distinct orders' rules
# and each row's index among them, -1 for a row whose order is NA (left out), and no index
# where every row has the same order. One order throughout is told by min() and max(),
# which make no vector of the rows' length.
rule_set <- function(orders) {
  if (length(orders) && !anyNA(orders) && min(orders) == max(orders)) {
    distinct <- orders[[1L]]
    index <- integer(0)
  } else {
    distinct <- sort(unique(orders[!is.na(orders)]))
    index <- match(orders, distinct) - 1L
    index[is.na(index)] <- -1L
  }
  rules <- lapply(distinct, rule_of_order)
  list(nodes = lapply(rules, `[[`, "node"), log_weights = lapply(rules, `[[`, "log_weight"),
       index = index)
}

# The rule set of a block's orders, kept until the orders change.
block_rule_set <- function(block) {
  if (is.null(block$rule_set)) block$rule_set <- rule_set(block$orders)
  block$rule_set
}

# sum(weight * value), with `weight` NULL for unit weights.
weighted_sum <- function(value, weight = NULL) {
  if (is.null(weight)) sum(value) else sum(weight * value)
}

# An offset or prior weights as the fit's pass takes them: empty for none (0 and 1 for every
# row).
or_empty <- function(value) if (is.null(value)) numeric(0) else value

# The same for the model without deviations, the binomial GLM: its log-likelihood in
# Loader's form, the score X'(y - N mu) and the information X'WX.
binomial_block_evaluate <- function(block, theta) {
  eta <- linear_predictor(block$design, theta, block$offset)
  mu <- stats::plogis(eta)
  prior <- if (is.null(block$prior)) 1 else block$prior
  list(value = -sum(prior * binomial_loglik(block$successes, block$size, eta)),
       gradient = -c(crossprod(block$design, prior * (block$successes - block$size * mu))),
       hessian_beta = crossprod(block$design, block$design * (prior * block$size * mu * (1 - mu))))
}

# The same for a grouped block: the native passes sum the gradient in the coefficients
# (and log sigma) and the coefficient block of the Hessian over the groups of each order;
# the score in log tau is E[u^2] / tau^2 - 1 per group.
group_block_evaluate <- function(block, theta) {
  n_coef <- ncol(block$design)
  eta <- linear_predictor(block$design, theta[seq_len(n_coef)], block$offset)
  scales <- block_scales(block, theta)
  distinct <- unique(block$orders)
  value <- 0
  gradient <- numeric(n_coef + block$deviation_kinds$row)
  hessian <- matrix(0, n_coef, n_coef)
  log_tau_score <- 0
  for (order in distinct) {
    units <- if (length(distinct) == 1L) NULL else which(block$orders == order)
    out <- tryCatch(group_routine(block, eta, scales, units, rule_of_order(order),
                                  with_derivatives = TRUE),
                    error = function(e) NULL)
    if (is.null(out)) return(NULL)
    value <- value - sum(out$log_h)
    gradient <- gradient - out$gradient
    hessian <- hessian - out$hessian
    log_tau_score <- log_tau_score + sum(out$posterior_m2 / scales[["tau"]]^2 - 1)
  }
  list(value = value, gradient = c(gradient, -log_tau_score), hessian_beta = hessian)
}

# Each group's posterior mean and standard deviation of its intercept at theta, with the
# group's level.
block_group_posterior <- function(block, theta) {
  moments <- pass_by_order(block$orders, block_pass(block, theta))
  data.frame(level = block$group_levels, mean = moments$posterior_m1,
             sd = sqrt(pmax(moments$posterior_m2 - moments$posterior_m1^2, 0)))
}

# At the optimum: the log-likelihood with every order doubled, for the quadrature error,
# and, with automatic orders, the check of each order K against 2K: where the two agree
# within order_tol the row's order still serves, and where they do not, the row searches
# again and takes at least 2K. `changed` tells whether any order moved, and
# `loglik_doubled` is the log-likelihood at the doubled orders.
block_recheck <- function(block, theta) {
  log_marginal_at <- block_pass(block, theta, with_moments = FALSE)
  at_doubled <- tryCatch(pass_by_order(2L * block$orders, log_marginal_at)$log_h,
                         error = function(e) NULL)
  if (is.null(at_doubled)) {
    return(list(loglik_doubled = NA_real_, changed = FALSE, n_raised = 0L))
  }
  changed <- FALSE
  n_raised <- 0L
  if (block$quadrature$auto) {
    orders <- block$orders
    tol <- block$quadrature$order_tol
    at_orders <- last_row_values(block, theta)
    if (is.null(at_orders)) at_orders <- pass_by_order(orders, log_marginal_at)$log_h
    raised <- which(!orders_agree(at_orders, at_doubled, tol))
    if (length(raised)) {
      changed <- TRUE
      n_raised <- length(raised)
      rest <- tryCatch(quadrature_passes(length(raised), function(rows, rule) {
        log_marginal_at(if (is.null(rows)) raised else raised[rows], rule)
      }, block$quadrature, "log_h"), velor_unsettled = function(e) {
        e$open <- raised[e$open]
        e
      })
      if (inherits(rest, "velor_unsettled")) {
        return(list(unsettled = block$unit_labels[rest$open], what = block$unit_word,
                    max_order = rest$max_order, order_tol = rest$order_tol))
      }
      orders[raised] <- pmax(rest$orders, 2L * orders[raised])
      block$orders <- orders
      block$rule_set <- NULL
    }
  }
  list(loglik_doubled = weighted_sum(at_doubled, block$prior), changed = changed,
       n_raised = n_raised)
}

block_orders <- function(block) block$orders

# Every unit's order, in row order; the one block's own vector where there is one.
blocks_orders <- function(blocks) {
  parts <- blocks$call("block_orders")
  if (length(parts) == 1L) parts[[1L]] else unlist(parts, use.names = FALSE)
}

# The rows' log marginals at the block's orders from its last evaluation, where that was at
# theta; NULL otherwise.
last_row_values <- function(block, theta) {
  last <- block$last_rows
  if (is.null(last) || !identical(last$theta, unname(theta)) ||
      !identical(last$orders, block$orders)) {
    return(NULL)
  }
  last$log_h
}

# The blocks of a fit behind one interface: `call(name, ...)` runs the block function
# `name` on every block and returns the list of results in row order.
local_blocks <- function(block) {
  list(call = function(name, ...) list(get(name)(block, ...)))
}

# One contiguous block of rows per worker, sent once (with a group term, whole groups);
# with fewer rows (or groups) than workers, the first workers take one each and the rest
# none.
cluster_blocks <- function(cluster, rows, quadrature, control, deviation_kinds, group_labels,
                           release) {
  workers <- cluster_workers(cluster)
  key <- paste0(".VELOR_block_", Sys.getpid(), "_",
                format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  # The release reads whatever replies an interrupt left unread, from the first request on;
  # the workers drop their blocks only once they are known to run this VELOR.
  checked <- FALSE
  release$tasks <- c(release$tasks, function() {
    workers_release(workers, if (checked) drop_block, list(key))
  })
  check_worker_identities(workers)
  checked <- TRUE
  parts <- if (deviation_kinds$group) {
    groups <- sort(unique(rows$group_index))
    lapply(parallel::splitIndices(length(groups), min(length(groups), length(cluster))),
           function(part) which(rows$group_index %in% groups[part]))
  } else {
    n <- length(rows$successes)
    parallel::splitIndices(n, min(n, length(cluster)))
  }
  used <- seq_along(parts)
  workers_call(workers, used, store_block, per_worker_args = lapply(parts, function(part) {
    block_rows <- lapply(rows, function(value) {
      if (is.null(value)) NULL else if (is.matrix(value)) value[part, , drop = FALSE] else
        value[part]
    })
    list(key, block_rows, quadrature, control, deviation_kinds, group_labels)
  }))
  list(call = function(name, ...) workers_call(workers, used, call_block, list(key, name, ...)))
}

# On a worker, the blocks it holds, by key.
worker_blocks <- new.env(parent = emptyenv())

store_block <- function(key, rows, quadrature, control, deviation_kinds, group_labels) {
  assign(key, new_block(rows, quadrature, control, deviation_kinds, group_labels),
         envir = worker_blocks)
  NULL
}

call_block <- function(key, name, ...) get(name)(get(key, envir = worker_blocks), ...)

drop_block <- function(key) {
  if (exists(key, envir = worker_blocks, inherits = FALSE)) rm(list = key, envir = worker_blocks)
  NULL
}
