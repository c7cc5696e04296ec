# objective.R: a model's negative log-likelihood as the optimiser sees it, over the model's
# rows in blocks, in this process or on the workers of a cluster.
#
# The log-likelihood, its gradient and its Hessian are sums over rows (or groups), so each
# block returns its own sums and the objective adds them up. A block is an environment
# holding its rows and their quadrature orders (see fit_blocks.R); on a cluster each worker
# keeps its block from one optimiser step to the next, so only the parameters travel.

# The objective of `model` under the random structure `structure`, with the settings of the
# fit: `evaluate(theta)`, the sums at theta (NULL where a block's pass fails), `call(name,
# ...)`, which runs the block function `name` on every block and returns their results in
# row order, and `orders()`, every unit's order. A cluster's blocks are released by
# `release`, which the caller runs on exit; it is registered before the blocks are made, so
# that an interrupt while they are sent still releases them.
make_objective <- function(model, settings, structure, release = new_release()) {
  block_settings <- objective_block_settings(model, settings, structure)
  if (!is.null(model$shards)) {
    # The rows are on the workers, in their shards; so are the orders, of which only a
    # summary comes back (see blocks_order_summary()).
    block_settings$weight_scale <- model$weight_scale
    blocks <- shard_blocks(model$shards, block_settings, release)
    objective <- list(call = blocks$call, orders = function() blocks_order_summary(blocks),
                      remote = TRUE)
  } else {
    rows <- objective_rows(model, model$weight_scale)
    rows$row_labels <- model_row_labels(model)
    blocks <- if (is.null(settings$cluster)) {
      local_blocks(new_block(rows, block_settings))
    } else {
      cluster_blocks(settings$cluster, rows, block_settings, structure, release)
    }
    objective <- list(call = blocks$call, orders = function() blocks_orders(blocks))
  }
  in_logit_units(objective, blocks_objective(blocks), structure, ncol(model$used),
                 model$scale_limits)
}

# The objective in the optimiser's parameters (see parameter_units()): `evaluate(theta)`
# and `call_at(name, theta, ...)`, which runs the block function `name` at theta, take
# them; the blocks, `reported_evaluate(theta)` and the fit take the structure's own. The
# gradient and Hessian follow by the slopes of the map, powers of 2, exactly. `bounds(theta)`
# are the optimiser's bounds.
in_logit_units <- function(objective, evaluate, structure, n_coef, scale_limits) {
  slopes <- reported_slopes(structure, n_coef)
  objective$reported_evaluate <- evaluate
  # Log scales in other units are shifted, with a slope of 1: only where every unit is 1
  # are the two parameters the same.
  objective$evaluate <- if (all(parameter_units(structure) == 1)) evaluate else function(theta) {
    at <- evaluate(reported_theta(theta, structure))
    if (is.null(at)) return(NULL)
    at$gradient <- at$gradient * slopes
    if (!is.null(at[["hessian"]])) at$hessian <- at$hessian * outer(slopes, slopes)
    at
  }
  objective$call_at <- function(name, theta, ...) {
    objective$call(name, reported_theta(theta, structure), ...)
  }
  objective$bounds <- function(theta) scale_bounds(theta, structure, scale_limits)
  objective
}

# What every block of the model's objective is told: the quadrature, the solver's controls,
# the random structure and the labels of the groups at each level.
objective_block_settings <- function(model, settings, structure) {
  list(quadrature = settings$quadrature, control = settings$control, structure = structure,
       level_labels = lapply(model$groups$levels, `[[`, "labels"))
}

# The rows of a model as its blocks take them, the prior weights scaled by `weight_scale`:
# each row's group at each level (`level_index`, outermost first) and its effects'
# covariates `z` where the model has them.
objective_rows <- function(model, weight_scale) {
  list(design = model$used, y = model$y, N = model$N, offset = model$offset,
       level_index = lapply(model$groups$levels, function(level) as.integer(level$index)),
       z = model$groups$z,
       prior = if (!is.null(model$prior)) model$prior / weight_scale)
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

# The negative log-likelihood at theta, summed over the blocks, or NULL where a block's pass
# fails; the whole Hessian only where every block gave it.
blocks_objective <- function(blocks) {
  function(theta) {
    parts <- blocks$call("block_evaluate", theta)
    if (any(vapply(parts, is.null, logical(1L)))) return(NULL)
    shared <- Reduce(intersect, lapply(parts, names))
    lapply(stats::setNames(nm = shared), function(element) {
      Reduce(`+`, lapply(parts, `[[`, element))
    })
  }
}

# Every unit's order, in row order; the one block's own vector where there is one.
blocks_orders <- function(blocks) {
  parts <- blocks$call("block_orders")
  if (length(parts) == 1L) parts[[1L]] else unlist(parts, use.names = FALSE)
}

# The orders of blocks that keep them: the distinct orders in use, with the count of units
# at each and a signature of which units have which, so that a change shows.
blocks_order_summary <- function(blocks) {
  parts <- blocks$call("block_order_summary")
  orders <- sort(unique(unlist(lapply(parts, `[[`, "orders"))))
  counts <- Reduce(`+`, lapply(parts, function(part) {
    part$counts[match(orders, part$orders)] %|NA|% 0
  }))
  structure(orders, counts = counts,
            signature = vapply(parts, `[[`, numeric(1L), "signature"))
}

`%|NA|%` <- function(values, fill) {
  values[is.na(values)] <- fill
  values
}

# The blocks of a fit behind one interface: `call(name, ...)` runs the block function
# `name` on every block and returns the list of results in row order.
local_blocks <- function(block) {
  list(call = function(name, ...) list(get(name)(block, ...)))
}

# One contiguous block of rows per worker, sent once (with a group term, whole groups);
# with fewer rows (or groups) than workers, the first workers take one each and the rest
# none.
cluster_blocks <- function(cluster, rows, block_settings, structure, release) {
  workers <- cluster_workers(cluster, reply_timeout_of(block_settings$control))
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
  parts <- worker_parts(rows, structure, length(cluster))
  used <- seq_along(parts)
  block_settings$structure <- structure_to_send(structure)
  workers_call(workers, used, store_block, per_worker_args = lapply(parts, function(part) {
    list(key, rows_at(rows, part), block_settings)
  }))
  list(call = function(name, ...) {
    workers_call(workers, used, on_worker("call_block"), list(key, name, ...))
  })
}

# The rows `part` of a list of rows as objective_rows() makes them: each vector's entries
# and each matrix's rows there (and so of each level's index).
rows_at <- function(rows, part) {
  lapply(rows, function(value) {
    if (is.null(value)) NULL else if (is.matrix(value)) value[part, , drop = FALSE] else
      if (is.list(value)) rows_at(value, part) else value[part]
  })
}

# The rows of each worker's block: contiguous runs of rows, or with groups whole groups.
worker_parts <- function(rows, structure, workers) {
  if (structure$unit == "group") {
    outer <- rows$level_index[[1L]]
    groups <- sort(unique(outer))
    return(lapply(parallel::splitIndices(length(groups), min(length(groups), workers)),
                  function(part) which(outer %in% groups[part])))
  }
  n <- length(rows$y)
  parallel::splitIndices(n, min(n, workers))
}

# On a worker, the blocks it holds, by key.
worker_blocks <- new.env(parent = emptyenv())

store_block <- function(key, rows, block_settings) {
  assign(key, new_block(rows, block_settings), envir = worker_blocks)
  NULL
}

call_block <- function(key, name, ...) get(name)(get(key, envir = worker_blocks), ...)

drop_block <- function(key) {
  if (exists(key, envir = worker_blocks, inherits = FALSE)) rm(list = key, envir = worker_blocks)
  NULL
}
