# random_structures_vector.R: a vector of q effects per group, u = L v with v ~ N(0, I),
# beside the per-row deviation or not, with an unstructured covariance L L' or, for
# uncorrelated effects (e || g), a diagonal one.

# The structure of `recipe$effects` effects named `recipe$effect_names`. Its parameters are the
# entries of L column by column, the diagonal ones as their logs (after log sigma, with the
# per-row deviation). Uncorrelated effects hold the entries below the diagonal at 0: the
# passes take the whole of L and give the derivatives in all its entries, and `selected`
# picks the structure's own among them. Without the per-row deviation its passes' Hessians
# are exact however small an entry.
vector_structure <- function(recipe) {
  row <- isTRUE(recipe$row)
  q <- recipe$effects
  diagonal <- isTRUE(recipe$diagonal)
  entries <- lambda_names(q)
  if (diagonal) entries <- entries[startsWith(entries, "log(")]
  all_parameters <- c(if (row) "log(sigma)", lambda_names(q))
  parameters <- c(if (row) "log(sigma)", entries)
  effect_units <- recipe$effect_units
  new_structure(
    if (row) "vector_row" else "vector", recipe, parameters = parameters, unit = "group",
    # Each entry of L in row k is in units of 1 / effect_units[k] on the logit scale.
    logit_units = if (!is.null(effect_units)) {
      entry_rows <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)[, 1L]
      units <- stats::setNames(effect_units[entry_rows], lambda_names(q))
      c(if (row) c("log(sigma)" = 1), units[entries])
    },
    selected = if (diagonal) match(parameters, all_parameters),
    evaluate = function(block, theta) group_block_evaluate(block, theta),
    log_marginals = function(block, theta) group_block_log_marginals(block, theta),
    pass_scales = function(parameters) {
      list(lambda = lambda_of(parameters, q),
           sigma = if (row) exp(parameters[["log(sigma)"]]) else 0)
    },
    group_pass = function(groups, scales, rule, with_derivatives, threads) {
      group_pass("vector", groups, scales, rule, 1L, with_derivatives, threads)
    },
    hessian_exact = !row, coarse = row || q > 1L, coarse_quarter = q > 1L,
    start = function(model, glm_fit, rows, start) {
      start <- vector_start(model, glm_fit, row)
      if (diagonal) start$parameters <- start$parameters[match(parameters, all_parameters)]
      start
    },
    without = function(parameter) {
      if (row && parameter == "log(sigma)") vector_structure(utils::modifyList(recipe, list(row = FALSE)))
    },
    reducible = if (row) "log(sigma)",
    scales = function(parameters) {
      lambda <- lambda_of(parameters, q)
      covariance <- lambda %*% t(lambda)
      effects <- recipe$effect_names
      dimnames(lambda) <- dimnames(covariance) <- list(effects, effects)
      list(sigma = if (row) exp(parameters[["log(sigma)"]]) else 0, tau = 0, lambda = lambda,
           covariance = covariance)
    },
    spread = function(scales, z) sqrt(scales$sigma^2 + rowSums((z %*% scales$covariance) * z)),
    singular = function(parameters, groups) {
      # On the logit scale: an effect's spread in units of its covariate's size.
      if (any(diag(lambda_of(parameters, q)) * (if (is.null(effect_units)) 1 else effect_units) <
              1e-4)) {
        paste0("The covariance of the effects of (", deparse_one(groups$term[[1L]]), ") is ",
               "estimated singular (a variance at 0 or a correlation at -1 or 1), on the ",
               "boundary of its range: see VarCorr().")
      } else character(0)
    },
    boundary = scale_at_boundary,
    test_at_zero = function(smaller) {
      # One effect more than `smaller` has, its variance at 0 and its covariances free:
      # the 50:50 mixture of chi-squared with q and q + 1 df (Stram and Lee, 1994); an
      # uncorrelated effect more adds its variance alone.
      small <- smaller$effects
      if (is.null(small) || length(recipe$effect_names) != length(small) + 1L ||
          !all(small %in% recipe$effect_names) || !identical(isTRUE(smaller$recipe$row), row)) {
        return(NULL)
      }
      if (diagonal) {
        return(if (length(small) == 1L || isTRUE(smaller$recipe$diagonal)) c(0L, 1L))
      }
      c(length(small), length(small) + 1L)
    },
    reported = vector_reported(row, q, diagonal, recipe$effect_names, parameters),
    posterior = function(block, out, at, units) {
      level <- block$group_levels[at]
      mean <- out$posterior[, seq_len(q), drop = FALSE]
      colnames(mean) <- paste0("mean.", seq_len(q))
      pairs <- expand.grid(a = seq_len(q), b = seq_len(q))
      covariance <- out$posterior[, q + seq_len(q * q), drop = FALSE] - mean[, pairs$a, drop = FALSE] * mean[, pairs$b, drop = FALSE]
      colnames(covariance) <- paste0("cov.", pairs$a, ".", pairs$b)
      data.frame(level = level, depth = 1L, mean, covariance)
    },
    terms = function(fit) vector_terms(fit, q), conditional = vector_conditional,
    draws = function(fit, groups) vector_draws(fit, groups, q),
    describe = function(groups) {
      c(if (row) "one per row (sigma)",
        paste0("a vector of effects per ", groups$levels[[1L]]$name, " (",
               paste(recipe$effect_names, collapse = ", "),
               if (diagonal) ") uncorrelated" else ") with an unstructured covariance"))
    },
    scale_group = function(term, groups) {
      if (term == "sigma") "Residual" else groups$levels[[1L]]$name
    },
    effects = recipe$effect_names)
}

# The names of the entries of L (q x q, lower), column by column.
lambda_names <- function(q) {
  at <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  ifelse(at[, 1L] == at[, 2L], sprintf("log(lambda[%d,%d])", at[, 1L], at[, 2L]),
         sprintf("lambda[%d,%d]", at[, 1L], at[, 2L]))
}

# L from its parameters (the diagonal as logs): by name where they are named (entries below
# the diagonal that are not there, as for uncorrelated effects, are 0), else in order.
lambda_of <- function(parameters, q) {
  if (!is.null(names(parameters))) {
    named <- parameters[lambda_names(q)]
    named[is.na(named)] <- 0
    parameters <- named
  }
  L <- matrix(0, q, q)
  L[lower.tri(L, diag = TRUE)] <- parameters
  diag(L) <- exp(diag(L))
  L
}

# The scales a vector of effects reports: log sigma where it has it, the log of each
# effect's standard deviation and the atanh of each correlation (none for uncorrelated
# effects), named "sigma", "sd__<effect>" and "cor__<effect>.<effect>", as functions of its
# parameters; `parameters_of(links)` maps them back, NULL where the correlations are not a
# correlation matrix (the map is one to one: L is diag(sd) times the Cholesky factor of the
# correlation matrix).
vector_reported <- function(row, q, diagonal, effects, parameters) {
  pairs <- which(lower.tri(diag(q)), arr.ind = TRUE)
  if (diagonal) pairs <- pairs[0L, , drop = FALSE]
  names <- c(if (row) "sigma", paste0("sd__", effects),
             if (nrow(pairs)) paste0("cor__", effects[pairs[, 2L]], ".", effects[pairs[, 1L]]))
  entries <- setdiff(parameters, "log(sigma)")
  on_diagonal <- startsWith(lambda_names(q), "log(")
  list(
    names = function() names,
    correlation = startsWith(names, "cor__"),
    links = function(values) {
      covariance <- tcrossprod(lambda_of(values, q))
      stddev <- sqrt(diag(covariance))
      correlation <- covariance / outer(stddev, stddev)
      c(if (row) values[["log(sigma)"]], log(stddev),
        if (!diagonal) atanh(pmin(pmax(correlation[lower.tri(correlation)], -1), 1)))
    },
    parameters_of = function(links) {
      if (row) {
        log_sigma <- links[1L]
        links <- links[-1L]
      }
      correlation <- diag(q)
      if (!diagonal) {
        correlation[lower.tri(correlation)] <- tanh(links[-seq_len(q)])
        correlation[upper.tri(correlation)] <- t(correlation)[upper.tri(correlation)]
      }
      factor <- tryCatch(t(chol(correlation)), error = function(e) NULL)
      if (is.null(factor)) return(NULL)
      L <- exp(links[seq_len(q)]) * factor
      values <- L[lower.tri(L, diag = TRUE)]
      values[on_diagonal] <- log(values[on_diagonal])
      c(if (row) log_sigma, stats::setNames(values, lambda_names(q))[entries])
    },
    # A standard deviation within the bounds of its effect's diagonal entry of L (and log
    # sigma within its own), a correlation anywhere in (-1, 1).
    bounds_of = function(bound, side) {
      scales <- stats::setNames(bound, parameters)
      diagonal_entries <- sprintf("log(lambda[%d,%d])", seq_len(q), seq_len(q))
      c(if (row) scales[["log(sigma)"]], unname(scales[diagonal_entries]),
        rep(side * Inf, nrow(pairs)))
    })
}

# The vector's term as lme4 reports it: its grouping, its effects and their covariance, and
# (where the fit holds the groups' posteriors) each group's posterior means and covariances.
vector_terms <- function(fit, q) {
  level <- fit$groups$levels[[1L]]
  covariance <- fit$scales$covariance
  effects <- colnames(covariance)
  posterior <- fit$group_posterior
  if (is.null(posterior)) {
    return(list(list(name = level$name, effects = effects, covariance = covariance)))
  }
  mean <- as.matrix(posterior[paste0("mean.", seq_len(q))])
  dimnames(mean) <- list(level$labels, effects)
  second <- as.matrix(posterior[paste0("cov.", rep(seq_len(q), q), ".",
                                       rep(seq_len(q), each = q))])
  variance <- array(t(second), c(q, q, nrow(mean)), dimnames = list(effects, effects, NULL))
  list(list(name = level$name, levels = level$labels, effects = effects,
            covariance = covariance, mean = mean, variance = variance))
}

# Each row's conditional mean and variance of z' u given its group's counts (posterior as
# normal), for rows of the groups `rows$levels[[1]]` (NA for a group not seen, whose
# deviation has its prior, of covariance `scales$covariance`) with effects' covariates
# `rows$z`.
vector_conditional <- function(fit, rows, scales) {
  groups <- rows$levels[[1L]]
  z <- rows$z
  seen <- !is.na(groups)
  terms <- fit$structure$terms(fit)[[1L]]
  mean <- numeric(length(groups))
  variance <- rowSums((z %*% scales$covariance) * z)
  at <- which(seen)
  mean[at] <- rowSums(z[at, , drop = FALSE] * terms$mean[groups[at], , drop = FALSE])
  q <- ncol(z)
  pairs <- expand.grid(a = seq_len(q), b = seq_len(q))
  variance[at] <- rowSums(matrix(vapply(seq_len(nrow(pairs)), function(i) {
    a <- pairs$a[i]
    b <- pairs$b[i]
    z[at, a] * z[at, b] * terms$variance[a, b, groups[at]]
  }, numeric(length(at))), nrow = length(at)))
  list(mean = mean, variance = variance)
}

# A draw of each fitted row's z' u: new groups' effects from N(0, L L'), or the fit's own
# from their posteriors taken as normal.
vector_draws <- function(fit, groups, q) {
  level <- fit$groups$levels[[1L]]
  index <- as.integer(level$index)
  n_groups <- length(level$labels)
  term <- fit$structure$terms(fit)[[1L]]
  u <- if (groups == "new") {
    matrix(stats::rnorm(n_groups * q), n_groups) %*% t(fit$scales$lambda)
  } else {
    # A group's q effects a row (vapply() gives a vector, not a matrix, for q = 1).
    matrix(vapply(seq_len(n_groups), function(g) {
      factor <- tryCatch(t(chol(term$variance[, , g])), error = function(e) {
        diag(sqrt(pmax(diag(term$variance[, , g]), 0)), q)
      })
      term$mean[g, ] + c(factor %*% stats::rnorm(q))
    }, numeric(q)), n_groups, q, byrow = TRUE)
  }
  rowSums(fit$groups$z * u[index, , drop = FALSE])
}
