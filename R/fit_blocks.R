# fit_blocks.R: a fit's rows in blocks, in this process or on the workers of a cluster.
#
# The log-likelihood, its gradient and the coefficient block of its Hessian are sums over
# rows, so each block returns its own sums and the fit adds them up. A block is an
# environment holding its rows and their quadrature orders; on a cluster each worker keeps
# its block from one optimiser step to the next, so only the parameters travel.

# The blocks of a fit: one in this process, or one per worker of `cluster`.
# `row_labels` name the rows in messages. A cluster's blocks are released by `release()`,
# which the caller registers to run on exit before the blocks are made, so that an
# interrupt while they are sent still releases them.
fit_blocks <- function(cluster, design, successes, size, offset, quadrature, control,
                       row_labels = seq_along(successes), release = new_release()) {
  if (is.null(cluster)) {
    local_blocks(new_block(design, successes, size, offset, quadrature, control, row_labels))
  } else {
    cluster_blocks(cluster, design, successes, size, offset, quadrature, control,
                   row_labels, release)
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

new_block <- function(design, successes, size, offset, quadrature, control, row_labels) {
  block <- new.env(parent = emptyenv())
  block$row_labels <- row_labels
  block$design <- design
  block$successes <- successes
  block$size <- size
  block$offset <- offset
  block$quadrature <- quadrature
  block$control <- control
  block$orders <- rep(if (quadrature$auto) auto_start_order else quadrature$order,
                      length(successes))
  block
}

# The marginal pass at theta over the block's rows, with the moments or without.
block_pass <- function(block, theta, with_moments = TRUE) {
  n_coef <- ncol(block$design)
  eta <- drop(block$design %*% theta[seq_len(n_coef)]) + block$offset
  count_pass(block$successes, block$size, eta, exp(theta[n_coef + 1L]), block$control,
             with_moments)
}

# With automatic orders, each row's order from the search at theta. Rows that do not settle
# are returned by their labels, for the fit to name.
block_choose_orders <- function(block, theta) {
  if (block$quadrature$auto) {
    searched <- unsettled_rows_of(block, quadrature_passes(
      length(block$successes), block_pass(block, theta), block$quadrature, "log_h"))
    if (!is.null(searched$unsettled)) return(searched)
    block$orders <- searched$orders
  }
  list()
}

# An order search inside a block, with rows that do not settle caught and labelled.
unsettled_rows_of <- function(block, search) {
  tryCatch(search, velor_unsettled = function(e) {
    list(unsettled = block$row_labels[e$open], max_order = e$max_order,
         order_tol = e$order_tol)
  })
}

# Raises the error of the rows that did not settle in any block, by their labels.
stop_if_unsettled <- function(results) {
  failed <- Filter(function(result) !is.null(result$unsettled), results)
  if (length(failed)) {
    rows <- unlist(lapply(failed, `[[`, "unsettled"))
    stop(unsettled_condition(seq_along(rows), failed[[1L]]$max_order, failed[[1L]]$order_tol,
                             labels = rows, what = "row"))
  }
  results
}

# The negative log-likelihood at theta = (beta, log sigma) with its gradient and the
# coefficient block of its Hessian, each row at its own order, or NULL where the pass
# fails. The block of the Hessian is exact: the curvature of a row's marginal
# log-likelihood in eta is Var(b | y) / sigma^4 - 1 / sigma^2, from the posterior moments
# of the same pass.
block_evaluate <- function(block, theta) {
  sigma2 <- exp(2 * theta[length(theta)])
  moments <- tryCatch(pass_by_order(block$orders, block_pass(block, theta)),
                      error = function(e) NULL)
  if (is.null(moments)) return(NULL)
  posterior_variance <- moments$posterior_m2 - moments$posterior_m1^2
  design <- block$design
  list(value = -sum(moments$log_h),
       gradient = -c(crossprod(design, moments$score_eta), sum(moments$score_omega)),
       hessian_beta = crossprod(design,
                                design * (1 / sigma2 - posterior_variance / sigma2^2)))
}

# At the optimum: the log-likelihood with every order doubled, for the quadrature error,
# and, with automatic orders, the check of each order K against K / 2, as the search makes
# it. A row that no longer settles moves on to 2K, or searches again if 2K still differs.
# `changed` tells whether any order moved, and `loglik_doubled` is the log-likelihood at the
# doubled orders.
block_recheck <- function(block, theta) {
  log_marginal_at <- block_pass(block, theta, with_moments = FALSE)
  at_doubled <- tryCatch(pass_by_order(2L * block$orders, log_marginal_at)$log_h,
                         error = function(e) NULL)
  if (is.null(at_doubled)) return(list(loglik_doubled = NA_real_, changed = FALSE))
  changed <- FALSE
  if (block$quadrature$auto) {
    orders <- block$orders
    tol <- block$quadrature$order_tol
    at_orders <- pass_by_order(orders, log_marginal_at)$log_h
    halved <- pass_by_order(orders %/% 2L, log_marginal_at)$log_h
    unsettled <- which(!orders_agree(halved, at_orders, tol))
    if (length(unsettled)) {
      changed <- TRUE
      raised <- unsettled[!orders_agree(at_orders[unsettled], at_doubled[unsettled], tol)]
      orders[unsettled] <- 2L * orders[unsettled]
      if (length(raised)) {
        moments_at <- block_pass(block, theta)
        rest <- tryCatch(quadrature_passes(length(raised), function(rows, rule) {
          moments_at(if (is.null(rows)) raised else raised[rows], rule)
        }, block$quadrature, "log_h"), velor_unsettled = function(e) {
          e$open <- raised[e$open]
          e
        })
        if (inherits(rest, "velor_unsettled")) {
          return(list(unsettled = block$row_labels[rest$open], max_order = rest$max_order,
                      order_tol = rest$order_tol))
        }
        orders[raised] <- pmax(rest$orders, orders[raised])
      }
      block$orders <- orders
    }
  }
  list(loglik_doubled = sum(at_doubled), changed = changed)
}

block_orders <- function(block) block$orders

# The blocks of a fit behind one interface: `call(name, ...)` runs the block function
# `name` on every block and returns the list of results in row order.
local_blocks <- function(block) {
  list(call = function(name, ...) list(get(name)(block, ...)))
}

# One contiguous block of rows per worker, sent once; with fewer rows than workers, the
# first workers take one row each and the rest none.
cluster_blocks <- function(cluster, design, successes, size, offset, quadrature, control,
                           row_labels, release) {
  workers <- cluster_workers(cluster)
  check_worker_identities(workers)
  key <- paste0(".VELOR_block_", Sys.getpid(), "_",
                format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  release$tasks <- c(release$tasks, function() {
    workers_release(workers, drop_block, list(key))
  })
  rows <- parallel::splitIndices(length(successes), min(length(successes), length(cluster)))
  used <- seq_along(rows)
  workers_call(workers, used, store_block, per_worker_args = lapply(rows, function(block_rows) {
    list(key, design[block_rows, , drop = FALSE], successes[block_rows], size[block_rows],
         offset[block_rows], quadrature, control, row_labels[block_rows])
  }))
  list(call = function(name, ...) workers_call(workers, used, call_block, list(key, name, ...)))
}

# On a worker, the blocks it holds, by key.
worker_blocks <- new.env(parent = emptyenv())

store_block <- function(key, design, successes, size, offset, quadrature, control,
                        row_labels) {
  assign(key, new_block(design, successes, size, offset, quadrature, control, row_labels),
         envir = worker_blocks)
  NULL
}

call_block <- function(key, name, ...) get(name)(get(key, envir = worker_blocks), ...)

drop_block <- function(key) {
  if (exists(key, envir = worker_blocks, inherits = FALSE)) rm(list = key, envir = worker_blocks)
  NULL
}
