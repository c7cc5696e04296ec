# fit_blocks.R: what a block of a fit's rows computes: its passes under the model's random
# structure, the search and check of its quadrature orders, and its units' posteriors.
#
# A block is an environment made by new_block(), holding its rows, the quadrature and
# solver controls, the model's random structure, and each unit's quadrature order; the
# units are the rows, or with a group term the outer groups, whose rows the block keeps
# together (see arrange_groups()). What its passes leave for the next ones (see
# block_drop_caches()) is kept beside.

# A block of the rows in the list `rows` (see objective_rows(): design, y, N, offset,
# row_labels, level_index, z, prior) under `block_settings` (quadrature, control, structure,
# level_labels). Its fields: `quadrature`, `control`, `structure`; the rows' `design`, `y`,
# `N`, `offset` (NULL for none), `prior` (NULL for unit weights) and `z` (the effects'
# covariates, NULL without); its `units` (how many), `unit_labels` and `unit_word` (for
# messages: "row" or "group"); each unit's `orders`; with groups, their layout (see
# arrange_groups()).
new_block <- function(rows, block_settings) {
  block <- new.env(parent = emptyenv())
  block$quadrature <- block_settings$quadrature
  block$control <- block_settings$control
  block$structure <- structure_received(block_settings$structure)
  grouped <- block$structure$unit == "group"
  if (grouped) {
    rows <- arrange_groups(block, rows, block_settings)
  } else {
    block$unit_labels <- rows$row_labels
  }
  block$unit_word <- block$structure$unit
  block$design <- rows$design
  block$y <- rows$y
  block$N <- rows$N
  block$offset <- rows$offset
  block$prior <- rows$prior
  block$z <- rows$z
  block$units <- if (grouped) length(block$group_sizes) else length(rows$y)
  # Automatic orders start at the least the search ends at; see optimise_with_orders().
  block$orders <- rep(if (block$quadrature$auto) least_auto_order else
    block$quadrature$order, block$units)
  block_drop_caches(block)
  block
}

# What a block's passes keep for the next ones: the rules of its orders (`rule_set`), the
# rows' and the groups' outcomes of the last evaluation (`last_rows`, `last_groups`, which
# the orders' search and the posteriors at the optimum read) and the groups' modes there,
# which start the next mode searches (`group_modes`). Dropped when the orders change; the
# modes stay, as starts serve at any order.
block_drop_caches <- function(block, modes = FALSE) {
  block$rule_set <- NULL
  block$last_rows <- NULL
  block$last_groups <- NULL
  if (modes) block$group_modes <- NULL
  invisible(block)
}

block_structure <- function(block) block$structure

# The scales at theta = (beta, then the structure's parameters), as the structure's
# `pass_scales` makes them (by default the list of `sigma`, 0 without the per-row deviation,
# and `tau`, the levels' scales outer first).
block_scales <- function(block, theta) {
  n_coef <- ncol(block$design)
  structure <- block_structure(block)
  parameters <- stats::setNames(after_coefficients(theta, n_coef), structure$parameters)
  structure$pass_scales(parameters)
}

# The marginal pass at theta over the block's units (rows or groups), without the scores:
# each unit's log marginal `log_h` (and for groups the posterior moments of u).
block_log_marginals <- function(block, theta) block_structure(block)$log_marginals(block, theta)

# The log marginals of a block's rows under the per-row deviation, by the fit's own pass.
row_block_log_marginals <- function(block, theta) row_log_pass(block, theta)

# The log marginals of a block's rows at theta by the fit's own pass, which forms eta, the
# mirror image and the frame of each row natively and returns one vector: a marginal pass
# (see order_search.R) whose attribute `at_orders(orders)` gives every row at its own order
# in one native call.
row_log_pass <- function(block, theta) {
  n <- length(block$y)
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
  # Each row's log(N!) and log binomial coefficient, formed once for all the block's passes.
  if (is.null(block$row_constants)) {
    block$row_constants <- velor_row_constants_cpp(block$y, block$N,
                                                   control_threads(block$control))
  }
  list(y = block$y, N = block$N, offset = or_empty(block$offset),
       design = block$design, prior = or_empty(block$prior),
       lgamma_N = block$row_constants$lgamma_N, log_choose = block$row_constants$log_choose)
}

# With automatic orders, each row's order from the search at theta. Rows that do not settle
# are returned by their labels, for the fit to name.
block_choose_orders <- function(block, theta) {
  if (block$quadrature$auto) {
    pass <- block_log_marginals(block, theta)
    # The rows' log marginals on the starting rule are those of the last evaluation, here.
    start_order <- least_auto_order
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
    block_drop_caches(block)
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

# The block's sums at theta (the negative log-likelihood, its gradient and the coefficient
# block of its Hessian, or the whole Hessian), each unit at its own order, by the passes of
# the model's random structure; NULL where a pass fails.
block_evaluate <- function(block, theta) block_structure(block)$evaluate(block, theta)

# The same under the per-row deviation, by the fit's own pass.
row_block_evaluate <- function(block, theta) fit_pass_evaluate(block, theta)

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
  list(value = -sum(prior * binomial_loglik(block$y, block$N, eta)),
       gradient = -c(crossprod(block$design, prior * (block$y - block$N * mu))),
       hessian_beta = crossprod(block$design, block$design * (prior * block$N * mu * (1 - mu))))
}

# At the optimum: the log-likelihood with every order doubled, for the quadrature error,
# and, with automatic orders, the check of each order K against 2K: where the two agree
# within order_tol the row's order still serves, and where they do not, the row searches
# again and takes at least 2K. `changed` tells whether any order moved, and
# `loglik_doubled` is the log-likelihood at the doubled orders; or, at a fixed order,
# `change`, its change from the block's orders, where the block's structure forms that
# itself (with `series`: see row_doubling_change()).
block_recheck <- function(block, theta, series = TRUE) {
  # A structure that forms the change itself (at a fixed order, from the rows that share
  # their counts) gives it where it can.
  doubling_change <- block_structure(block)$doubling_change
  if (series && !is.null(doubling_change)) {
    change <- tryCatch(doubling_change(block, theta), error = function(e) NULL)
    if (!is.null(change)) {
      return(list(loglik_doubled = NA_real_, change = change, changed = FALSE, n_raised = 0L))
    }
  }
  log_marginal_at <- block_log_marginals(block, theta)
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
      block_drop_caches(block)
    }
  }
  # A group's log marginal holds its rows' weights already; a row's is weighted here.
  unit_weights <- if (block_structure(block)$unit == "group") NULL else block$prior
  list(loglik_doubled = weighted_sum(at_doubled, unit_weights), changed = changed,
       n_raised = n_raised)
}

block_orders <- function(block) block$orders

# The rules of a coarse start: with `coarse` TRUE the block keeps its orders aside and puts
# each unit on its order over `divisor`; with FALSE it takes them back. Its groups' modes
# carry over.
block_coarse_orders <- function(block, coarse, divisor = 2L) {
  if (coarse) {
    block$fine_orders <- block$orders
    return(block_set_orders(block, as.integer(block$orders %/% divisor)))
  }
  fine <- block$fine_orders
  if (is.null(fine)) return(NULL)
  block$fine_orders <- NULL
  block_set_orders(block, fine)
}

# The block's orders in short: the distinct orders, the units at each, and a signature.
block_order_summary <- function(block) {
  orders <- sort(unique(block$orders))
  list(orders = orders, counts = tabulate(match(block$orders, orders), length(orders)),
       signature = sum(as.numeric(block$orders) * seq_along(block$orders)))
}

# Sets the block's orders (those of a fit, for a refit on its rows).
block_set_orders <- function(block, orders) {
  block$orders <- orders
  block_drop_caches(block)
  NULL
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
