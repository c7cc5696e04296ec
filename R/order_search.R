# order_search.R: the automatic quadrature order. Each observation's order doubles from
# auto_start_order until two successive orders agree; a pass of a native routine over the
# observations still open is made at every order. A fit searches its units' orders near its
# optimum and checks them there (optimise_with_orders()).
#
# A "marginal pass" is a function `marginal_pass(rows, rule)` that returns a list of
# vectors (log_h, and the moments where the routine gives them) over the observations
# `rows`, or over all of them when `rows` is NULL, which spares the copies of whole vectors.

check_quadrature <- function(order, order_tol = 1e-8, max_order = 1280L) {
  auto <- identical(order, "auto")
  if (!auto && !is_integer_from(order, 1)) {
    stop("`order` must be a single whole number >= 1, or \"auto\".", call. = FALSE)
  }
  if (!is_positive_number(order_tol)) {
    stop("`order_tol` must be a single finite number > 0.", call. = FALSE)
  }
  if (!is_integer_from(max_order, least_auto_order)) {
    stop("`max_order` must be a single whole number >= ", least_auto_order, ".",
         call. = FALSE)
  }
  list(auto = auto, order = if (auto) "auto" else as.integer(order),
       order_tol = as.numeric(order_tol), max_order = as.integer(max_order))
}

subset_rows <- function(value, rows) if (is.null(rows)) value else value[rows]

# Two successive orders agree when their values are equal (infinite ones included) or
# within `order_tol`.
orders_agree <- function(previous, current, order_tol) {
  agree <- current == previous | abs(current - previous) <= order_tol
  agree & !is.na(agree)
}

# The values of `marginal_pass` for observations 1..n at the quadrature asked for: one pass
# at a fixed order, or the automatic search, which returns each observation's values at the
# order where the elements `compared` settled, together with the orders. With `progress`
# (see progress.R), large passes go in chunks of rows, each reported.
quadrature_passes <- function(n, marginal_pass, quadrature, compared, progress = NULL) {
  marginal_pass <- chunked_pass(n, marginal_pass, progress)
  if (!quadrature$auto) {
    return(list(values = marginal_pass(NULL, rule_of_order(quadrature$order)),
                orders = rep(quadrature$order, n)))
  }
  settle_orders(n, marginal_pass, compared, quadrature$order_tol, quadrature$max_order)
}

# Doubles each observation's order until two successive orders agree within `order_tol`
# in every element `compared`; one pass per order over the observations still open.
settle_orders <- function(n, marginal_pass, compared, order_tol, max_order) {
  order <- auto_start_order
  open <- seq_len(n)
  previous <- marginal_pass(NULL, rule_of_order(order))
  values <- previous
  orders <- rep(order, n)
  while (length(open) > 0L) {
    order <- 2L * order
    if (order > max_order) stop(unsettled_condition(open, max_order, order_tol))
    current <- marginal_pass(open, rule_of_order(order))
    settled <- rep(TRUE, length(open))
    for (element in compared) {
      settled <- settled & orders_agree(previous[[element]], current[[element]], order_tol)
    }
    for (element in names(values)) values[[element]][open] <- current[[element]]
    orders[open] <- order
    open <- open[!settled]
    previous <- lapply(current, function(value) value[!settled])
  }
  list(values = values, orders = orders)
}

# The error of observations that do not settle, with their indices in `open`, so that a
# fit can name them by its rows; `what` is the word for them.
unsettled_condition <- function(open, max_order, order_tol, labels = open,
                                what = "observation") {
  shown <- labels[seq_len(min(10L, length(labels)))]
  listed <- paste(shown, collapse = ", ")
  if (length(open) > length(shown)) listed <- paste0(listed, ", ... (", length(open), " in all)")
  message <- sprintf(paste("Adaptive quadrature did not settle within %d points",
                           "(order_tol = %s) for %s%s %s."),
                     max_order, format(order_tol), what, if (length(open) > 1L) "s" else "",
                     listed)
  structure(class = c("velor_unsettled", "error", "condition"),
            list(message = message, call = NULL, open = open, max_order = max_order,
                 order_tol = order_tol))
}

# The values of `marginal_pass` for observations 1..length(orders), each at its own order:
# one pass per distinct order, or one call of the pass's own `at_orders` where it has one.
pass_by_order <- function(orders, marginal_pass) {
  at_orders <- attr(marginal_pass, "at_orders")
  if (!is.null(at_orders)) return(at_orders(orders))
  distinct <- unique(orders)
  if (length(distinct) <= 1L) {
    return(marginal_pass(NULL, rule_of_order(if (length(distinct)) distinct else 20L)))
  }
  groups <- split(seq_along(orders), orders)
  pieces <- lapply(names(groups), function(order) {
    marginal_pass(groups[[order]], rule_of_order(as.integer(order)))
  })
  values <- lapply(names(pieces[[1L]]), function(element) {
    value <- numeric(length(orders))
    for (g in seq_along(groups)) value[groups[[g]]] <- pieces[[g]][[element]]
    value
  })
  stats::setNames(values, names(pieces[[1L]]))
}

# Group passes with rules within rules, or a product rule, cost the product of their rules'
# points (the groups', and the rows' within them, or the effects' dimensions), so where the
# structure says so (`coarse`), with fixed orders of at least coarse_start_order, the
# optimiser first runs on rules of half the points, a quarter of the cost or less, and the
# fit goes on at the orders asked for from where it ended: there Newton's method needs a
# pass or two, where from the start it needs five or six. From coarse_quarter_order on, the
# long steps from the start are taken on rules of a quarter of the points, until Newton's
# decrement is below coarse_quarter_decrement; the half's rules then take one or two passes.
# The optimum is the fine rules' own, as the fit's convergence is judged on them alone. With
# `one_step` (a per-row fit from a sample's optimum, whose decrement on all rows is its
# sampling error), any structure takes one full Newton step on rules of a third of the
# points: its error in the step is far below the sample's, and the fine rules' first pass
# finds a decrement of about 1e-2, their second one below the fit's tolerance. NULL where no
# coarse start is taken, or where it failed or ended at a bound (the fit then starts as it
# would have).
coarse_start <- function(objective, theta, settings, structure, bounds, monitor,
                         one_step = FALSE) {
  orders <- objective$orders()
  if (settings$quadrature$auto || !(isTRUE(structure$coarse) || one_step) ||
      !length(orders) || min(orders) < coarse_start_order) {
    return(NULL)
  }
  # Far from the optimum a quarter of the points serves as well: the steps there are long
  # and their pass need not be exact, and the rules of half the points then start near
  # their own optimum. That pays where a pass costs the square of the order or more (the
  # structure's `coarse_quarter`: nested groups, a vector of effects); a row's own rule
  # inside a group's costs less than that, as its frames and interpolants serve it.
  stages <- if (one_step) list(c(3L, Inf)) else if (isTRUE(structure$coarse_quarter) &&
                                                    min(orders) >= coarse_quarter_order) {
    list(c(4L, coarse_quarter_decrement), c(2L, coarse_decrement))
  } else list(c(2L, coarse_decrement))
  iterations <- 0L
  result <- NULL
  for (i in seq_along(stages)) {
    stage <- stages[[i]]
    coarse <- coarse_stage(objective, theta, settings, bounds, monitor, stage[[1L]],
                           stage[[2L]], first = i == 1L)
    # A stage that fails leaves the next one (or the fine rules) where the last ended; the
    # quarter's start serves only where its Newton steps ended by their decrement, in the
    # region where the likelihood is near its quadratic model (a step that did not pay, on
    # a likelihood as flat in a scale as cbpp's, leaves the half's rules where their own
    # steps would not pay either).
    if (is.null(coarse) || (stage[[1L]] == 4L && !identical(coarse$message, start_reached))) {
      next
    }
    theta <- coarse$theta
    iterations <- iterations + coarse$iterations
    result <- coarse
  }
  if (is.null(result)) {
    monitor$note("The fit starts again on the rules of its order")
    return(NULL)
  }
  monitor$note("The fit goes on at its order")
  result$iterations <- iterations
  result
}

# The optimiser on rules of the orders over `divisor`, until Newton's decrement is below
# `near_enough`; NULL where it failed or ended at a bound.
coarse_stage <- function(objective, theta, settings, bounds, monitor, divisor, near_enough,
                         first = TRUE) {
  objective$call("block_coarse_orders", TRUE, divisor)
  on.exit({
    objective$call("block_coarse_orders", FALSE)
    monitor$orders(objective$orders())
  })
  monitor$orders(objective$orders())
  monitor$note(switch(as.character(divisor), "3" = "A Newton step on rules of a third of the order",
                      "4" = "Starting on rules of a quarter of the order",
                      "2" = if (first) "Starting on rules of half the order" else
                        "On rules of half the order"))
  coarse <- tryCatch(maximise_loglik(objective$evaluate, theta, settings$optimiser_control,
                                     upper = bounds$upper, monitor = monitor,
                                     near_enough = near_enough, lower = bounds$lower),
                     error = function(e) NULL)
  if (is.null(coarse) || coarse$at_bound || !all(is.finite(coarse$theta))) return(NULL)
  coarse
}

# Where the automatic orders did not settle at `unsettled$theta`, the bounds with the
# widest log scale there (in units of the logit scale) held below it by a factor of
# resolve_step, and that scale's name, value and new limit; NULL where no scale there is
# wider than resolve_least (the rules' failure is then not the spread's).
unresolved_cut <- function(unsettled, bounds, structure, quadrature) {
  if (is.null(unsettled) || !isTRUE(quadrature$auto)) return(NULL)
  theta <- unsettled$theta
  logs <- which(c(rep(FALSE, length(theta) - length(structure$parameters)),
                  structure$log_scale))
  if (!length(logs)) return(NULL)
  widest <- logs[which.max(theta[logs])]
  if (!(theta[widest] > log(resolve_least))) return(NULL)
  bounds$upper[widest] <- min(bounds$upper[widest], theta[widest] - log(resolve_step))
  reported <- reported_theta(theta, structure)
  limit <- reported_theta(bounds$upper, structure)
  list(bounds = bounds, scale = scale_names_of(structure$parameters[widest - length(theta) +
                                                                       length(structure$parameters)]),
       at = exp(reported[[widest]]), limit = exp(limit[[widest]]))
}

resolve_least <- 2
resolve_step <- sqrt(2)

# The least order at which a fit starts on rules of half the points, and Newton's
# decrement at which that start ends with its full step unevaluated: Newton's decrement
# falls about as its square a step (times 1e-3 on the fits measured), so the fine rules
# start about 1e-11 from the coarse optimum, far below the fit's tolerance of 5e-9, and
# their first pass, usually their only one before the check, finds the decrement below
# it. The least order for a first stage on a quarter of the points (5 at 20), and the
# decrement at which it hands over to the half's rules, whose first pass then usually
# finds theirs below coarse_decrement.
coarse_start_order <- 12L
coarse_decrement <- 1e-4
coarse_quarter_order <- 20L
coarse_quarter_decrement <- 1e-3

# The change in the log-likelihood at the optimum, whose negative log-likelihood is
# `value`, when every order is doubled, from the blocks' checks: the sum of their own
# changes where each gives one, else their log-likelihoods at the doubled orders less the
# optimum's (NA where some blocks gave the one and some the other).
quadrature_change <- function(checks, value) {
  changes <- lapply(checks, `[[`, "change")
  if (all(!vapply(changes, is.null, logical(1L)))) return(sum(unlist(changes)))
  sum(vapply(checks, `[[`, numeric(1L), "loglik_doubled")) + value
}

# With automatic orders, the orders chosen at the start serve every step of the optimiser;
# at the optimum they are checked again, and the optimiser goes on from there until they
# hold. Orders only grow, so this ends; the bound on the rounds is one more than the
# doublings from the first order to max_order. The result is the optimum with the orders
# used and the quadrature error: the change in the log-likelihood when every order is
# doubled. Where the automatic orders do not settle within max_order at the point the
# optimiser reached, with a spread wider than the rules resolve (a likelihood that rises
# with a scale climbs to where no rule integrates it), the widest scale's bound is brought
# below that point and the optimiser goes on from there: the fit ends at the widest spread
# the rules resolve, and says so (see unresolved_cut()).
optimise_with_orders <- function(objective, theta, settings, structure, coarse_step = FALSE) {
  evaluate <- objective$evaluate
  orders_used <- objective$orders
  monitor <- settings$monitor
  auto <- settings$quadrature$auto
  # With automatic orders the optimiser starts with every unit on the rule of
  # 2 * auto_start_order points, the least that the search ends at, and the orders are
  # searched once it is near the optimum, where they hold; the optimiser then goes on with
  # them, so that it runs once rather than again after the check at the optimum.
  choose_near_optimum <- function(theta) {
    before <- orders_used()
    stop_if_unsettled(objective$call_at("block_choose_orders", theta))
    after <- orders_used()
    monitor$orders(after)
    changed <- !identical(before, after)
    monitor$note(paste0("Orders chosen near the optimum: ", orders_range(after),
                        if (changed) "; the optimiser goes on" else ", as they were"))
    changed
  }
  if (auto) {
    monitor$note(sprintf("Starting on the %d-point rule; the orders are chosen near the optimum",
                         least_auto_order))
  }
  near_optimum <- if (auto) choose_near_optimum
  monitor$orders(orders_used())
  iterations <- 0L
  rounds <- 0L
  n_scales <- length(structure$parameters)
  bounds <- objective$bounds(theta)
  resolved <- NULL
  coarse <- coarse_start(objective, theta, settings, structure, bounds, monitor, coarse_step)
  if (!is.null(coarse)) {
    theta <- coarse$theta
    iterations <- coarse$iterations
  }
  # The orders' search and check at theta; where they do not settle, the bounds are cut
  # (NULL where no scale is to blame, and the error stands).
  unsettled_at <- NULL
  searched <- function(expr, theta) {
    tryCatch(expr, velor_unsettled = function(e) {
      unsettled_at <<- list(theta = theta, condition = e)
      NULL
    })
  }
  repeat {
    at <- theta
    optimum <- searched(maximise_loglik(evaluate, theta, settings$optimiser_control,
                                        upper = bounds$upper, monitor = monitor,
                                        near_optimum = if (!is.null(near_optimum)) {
                                          function(theta) {
                                            at <<- theta
                                            near_optimum(theta)
                                          }
                                        }, lower = bounds$lower), theta)
    if (!is.null(optimum)) {
      near_optimum <- NULL
      theta <- optimum$theta
      iterations <- iterations + optimum$iterations
      rounds <- rounds + 1L
      # Wherever the fit ends, at the largest spread too, its orders are checked there.
      checks <- searched(stop_if_unsettled(objective$call_at("block_recheck", theta)), theta)
    }
    if (is.null(optimum) || is.null(checks)) {
      cut <- unresolved_cut(unsettled_at, bounds, structure, settings$quadrature)
      if (is.null(cut)) stop(unsettled_at$condition)
      bounds <- cut$bounds
      resolved <- cut$scale
      monitor$note(sprintf(paste("The orders do not settle at %s = %.3g: the optimiser goes on",
                                 "below %.3g"), cut$scale, cut$at, cut$limit))
      theta <- pmin(if (is.null(optimum)) at else theta, bounds$upper)
      near_optimum <- if (auto) choose_near_optimum
      next
    }
    optimum$diverged <- optimum$at_bound
    if (optimum$diverged) {
      at_bound <- which(theta >= bounds$upper)[1L]
      optimum$diverged_scale <- scale_names_of(structure$parameters[at_bound - (length(theta) - n_scales)])
      optimum$diverged_at <- exp(reported_theta(theta, structure)[[at_bound]])
      optimum$diverged_resolved <- identical(resolved, optimum$diverged_scale)
    }
    error <- quadrature_change(checks, optimum$value)
    # Blocks that form their change beside blocks that do not: all of them the one way.
    if (is.na(error)) {
      checks <- stop_if_unsettled(objective$call_at("block_recheck", theta, FALSE))
      error <- quadrature_change(checks, optimum$value)
    }
    changed <- any(vapply(checks, `[[`, logical(1L), "changed"))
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
    if (rounds > 8L && optimum$diverged) {
      # At a bound the point is no optimum for the orders to settle on: the fit ends there,
      # its value on the orders just raised.
      at_orders <- evaluate(theta)
      if (!is.null(at_orders)) {
        error <- error + at_orders$value - optimum$value
        optimum[c("value", "gradient")] <- at_orders[c("value", "gradient")]
      }
      break
    }
    if (rounds > 8L) {
      warning("The automatic orders still changed after ", rounds, " checks at the ",
              "optimum; the fit is at the last orders.", call. = FALSE)
      break
    }
  }
  optimum$iterations <- iterations
  optimum$orders <- orders_used()
  optimum$quadrature_error <- error
  # On shards the groups' posteriors stay with the workers.
  if (structure$unit == "group" && !isTRUE(objective$remote)) {
    posterior <- do.call(rbind, objective$call_at("block_group_posterior", theta))
    optimum$group_posterior <- posterior_in_order(posterior)
  }
  # Where the default rule's log-likelihood moves when its orders are doubled, how far that
  # moves the estimates decides whether the fit goes on with finer rules (see
  # needs_finer_rule()).
  weight_scale <- if (is.null(settings$weight_scale)) 1 else settings$weight_scale
  if (isTRUE(settings$default_order) && !auto &&
      isTRUE(abs(error) * weight_scale > default_error_least)) {
    optimum$quadrature_shift <- doubled_order_shift(objective, optimum)
  }
  optimum
}

# The shift of the estimates at `optimum` when every order is doubled, in units of their
# standard errors, as far as the optimiser's own weights give them (see fit_model()): the
# Newton step of the gradient's change at the doubled orders, from the optimum's Hessian,
# which the doubled rule's barely changes. The largest over the parameters; NA where the Hessian is
# not positive definite or the pass fails.
doubled_order_shift <- function(objective, optimum) {
  objective$call("block_coarse_orders", TRUE, 0.5)
  on.exit(objective$call("block_coarse_orders", FALSE))
  doubled <- tryCatch(objective$evaluate(optimum$theta), error = function(e) NULL)
  if (is.null(doubled) || !all(is.finite(doubled$gradient))) return(NA_real_)
  inverse <- tryCatch(solve(optimum$hessian), error = function(e) NULL)
  if (is.null(inverse) || !all(is.finite(inverse)) || any(diag(inverse) <= 0)) {
    return(NA_real_)
  }
  # The change of the gradient: the optimum's own is near 0, but not 0.
  max(abs(inverse %*% (doubled$gradient - optimum$gradient)) / sqrt(diag(inverse)))
}
