# random_structures_joint.R: random terms integrated jointly by the Laplace approximation
# (see laplace.R): crossed and partially crossed groupings, slopes beside other terms,
# terms of more effects and nesting deeper than the exact rules reach, each term a vector
# u_t = L_t v_t per group with an unstructured covariance (diagonal for e || g), and the
# per-row deviation as one more term of a group per row.

# The structure of `recipe$terms` (each with its grouping's `name`, its `effects` names,
# whether `diagonal`, and its effects' `units` on the logit scale), beside the per-row
# deviation where `recipe$row`. Its parameters are log sigma, then each term's entries of
# L_t column by column, the diagonal ones as logs, named with the term's grouping after
# a bar: "log(lambda[1,1])|id".
joint_structure <- function(recipe) {
  row <- isTRUE(recipe$row)
  terms <- recipe$terms
  names <- vapply(terms, `[[`, "", "name")
  own <- lapply(terms, joint_term_parameters)
  parameters <- c(if (row) "log(sigma)", unlist(lapply(seq_along(terms), function(t) {
    paste0(own[[t]], "|", names[t])
  })))
  units <- unlist(lapply(terms, function(term) {
    q <- length(term$effects)
    effect_units <- if (is.null(term$units)) rep(1, q) else term$units
    entry_rows <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)[, 1L]
    stats::setNames(effect_units[entry_rows], lambda_names(q))[joint_term_parameters(term)]
  }))
  lambdas_of <- function(parameters) {
    lapply(seq_along(terms), function(t) {
      values <- parameters[paste0(own[[t]], "|", names[t])]
      names(values) <- own[[t]]
      lambda_of(values, length(terms[[t]]$effects))
    })
  }
  new_structure(
    if (row) "joint_row" else "joint", recipe, parameters = parameters, unit = "joint",
    logit_units = if (any(units != 1)) c(if (row) 1, unname(units)),
    hessian_exact = TRUE,
    scales = function(parameters) {
      lambdas <- lambdas_of(parameters)
      covariances <- lapply(seq_along(terms), function(t) {
        covariance <- tcrossprod(lambdas[[t]])
        dimnames(covariance) <- list(terms[[t]]$effects, terms[[t]]$effects)
        covariance
      })
      list(sigma = if (row) exp(parameters[["log(sigma)"]]) else 0, tau = 0,
           lambdas = lambdas, covariances = covariances)
    },
    # A row's deviations together: its terms' z' Sigma_t z and sigma^2 (`z` a list of the
    # terms' covariates).
    spread = function(scales, z) {
      variance <- scales$sigma^2
      for (t in seq_along(terms)) {
        variance <- variance + rowSums((z[[t]] %*% scales$covariances[[t]]) * z[[t]])
      }
      sqrt(variance)
    },
    singular = function(parameters, groups) {
      lambdas <- lambdas_of(parameters)
      unlist(lapply(seq_along(terms), function(t) {
        effect_units <- if (is.null(terms[[t]]$units)) 1 else terms[[t]]$units
        if (any(abs(diag(lambdas[[t]])) * effect_units < 1e-4)) {
          paste0("The covariance of the effects of (", terms[[t]]$written, ") is ",
                 "estimated singular (a variance at 0 or a correlation at -1 or 1), on the ",
                 "boundary of its range: see VarCorr().")
        }
      }))
    },
    reported = joint_reported(row, terms, names, own, parameters),
    terms = function(fit) joint_terms(fit, lambdas_of(fit$parameters)),
    conditional = joint_conditional,
    draws = function(fit, groups) joint_draws(fit, groups),
    describe = function(groups) {
      c(if (row) "one per row (sigma)", vapply(seq_along(terms), function(t) {
        term <- terms[[t]]
        if (length(term$effects) == 1L && term$effects == "(Intercept)") {
          paste0("one per ", term$group)
        } else {
          paste0("a vector of effects per ", term$group, " (", paste(term$effects, collapse = ", "),
                 if (isTRUE(term$diagonal) && length(term$effects) > 1L) ") uncorrelated" else ")")
        }
      }, ""))
    },
    scale_group = function(term, groups) {
      if (term == "sigma") "Residual" else sub("^.*\\|", "", term)
    })
}

# The parameters of a term's L_t, without its grouping: every entry of the lower triangle,
# or the diagonal's alone for uncorrelated effects.
joint_term_parameters <- function(term) {
  entries <- lambda_names(length(term$effects))
  if (isTRUE(term$diagonal)) entries[startsWith(entries, "log(")] else entries
}

# The scales the joint structure reports: sigma, then each term's as a vector term reports
# its own ("sd__<effect>", "cor__<effect>.<effect>"), with the term's grouping after a bar.
joint_reported <- function(row, terms, names, own, parameters) {
  parts <- lapply(seq_along(terms), function(t) {
    term <- terms[[t]]
    vector_reported(FALSE, length(term$effects), isTRUE(term$diagonal), term$effects,
                    own[[t]])
  })
  at <- lapply(seq_along(terms), function(t) paste0(own[[t]], "|", names[t]))
  by_term <- function(values, t) stats::setNames(values[at[[t]]], own[[t]])
  reported_names <- c(if (row) "sigma", unlist(lapply(seq_along(terms), function(t) {
    paste0(parts[[t]]$names(), "|", names[t])
  })))
  sizes <- vapply(parts, function(part) length(part$names()), integer(1L))
  ends <- cumsum(sizes) + row
  list(
    names = function() reported_names,
    correlation = c(if (row) FALSE, unlist(lapply(parts, `[[`, "correlation"))),
    links = function(values) {
      c(if (row) values[["log(sigma)"]],
        unlist(lapply(seq_along(terms), function(t) parts[[t]]$links(by_term(values, t)))))
    },
    parameters_of = function(links) {
      pieces <- lapply(seq_along(terms), function(t) {
        parts[[t]]$parameters_of(links[(ends[t] - sizes[t] + 1L):ends[t]])
      })
      if (any(vapply(pieces, is.null, logical(1L)))) return(NULL)
      c(if (row) links[[1L]], unlist(lapply(pieces, unname)))
    },
    bounds_of = function(bound, side) {
      bound <- stats::setNames(bound, parameters)
      c(if (row) bound[["log(sigma)"]], unlist(lapply(seq_along(terms), function(t) {
        parts[[t]]$bounds_of(unname(bound[at[[t]]]), side)
      })))
    })
}

# The terms as lme4 reports them: each grouping's effects, their covariance, and each
# group's conditional mode and covariance of its effects under the Laplace Gaussian, from
# the fit's joint posterior (`fit$group_posterior`: the mode v* of each term's groups and
# the blocks of H^-1).
joint_terms <- function(fit, lambdas) {
  posterior <- fit$group_posterior
  lapply(seq_along(lambdas), function(t) {
    level <- fit$groups$levels[[t]]
    covariance <- fit$scales$covariances[[t]]
    effects <- colnames(covariance)
    term <- list(name = level$name, levels = level$labels, effects = effects,
                 covariance = covariance)
    if (is.null(posterior)) return(term)
    L <- lambdas[[t]]
    q <- ncol(L)
    v <- matrix(posterior$mode[[t]], ncol = q, byrow = TRUE)
    term$mean <- v %*% t(L)
    dimnames(term$mean) <- list(level$labels, effects)
    blocks <- posterior$blocks[[t]]
    term$variance <- array(vapply(seq_len(dim(blocks)[3L]), function(g) {
      L %*% blocks[, , g] %*% t(L)
    }, numeric(q * q)), c(q, q, dim(blocks)[3L]), dimnames = list(effects, effects, NULL))
    term
  })
}

# Each row's conditional mean and variance of its deviations together under the Laplace
# Gaussian of the fit's groups: the rows `rows$levels[[t]]` of each term's groups (NA for a
# group the fit has not seen, whose effects keep their prior), with the terms' covariates
# `rows$z[[t]]`. The variance is a' H^-1 a over the row's seen groups, with their
# posterior covariances across terms (crossed groups' modes are correlated), plus
# z' Sigma_t z for each unseen one.
joint_conditional <- function(fit, rows, scales) {
  posterior <- fit$group_posterior
  lambdas <- scales$lambdas
  n <- length(rows$levels[[1L]])
  mean <- numeric(n)
  unseen_variance <- numeric(n)
  pieces <- list()
  first <- posterior$first
  for (t in seq_along(lambdas)) {
    index <- rows$levels[[t]]
    z <- rows$z[[t]]
    q <- ncol(z)
    seen <- !is.na(index)
    zl <- z %*% lambdas[[t]]
    v <- matrix(posterior$mode[[t]], ncol = q, byrow = TRUE)
    mean[seen] <- mean[seen] + rowSums(zl[seen, , drop = FALSE] * v[index[seen], , drop = FALSE])
    unseen_variance[!seen] <- unseen_variance[!seen] +
      rowSums((z[!seen, , drop = FALSE] %*% scales$covariances[[t]]) * z[!seen, , drop = FALSE])
    for (k in seq_len(q)) {
      at <- which(seen)
      pieces[[length(pieces) + 1L]] <- list(i = first[t] + (index[at] - 1L) * q + k, j = at,
                                           x = zl[at, k])
    }
  }
  At <- Matrix::sparseMatrix(i = unlist(lapply(pieces, `[[`, "i")),
                             j = unlist(lapply(pieces, `[[`, "j")),
                             x = unlist(lapply(pieces, `[[`, "x")),
                             dims = c(posterior$size, n))
  factor <- posterior$factor
  half <- Matrix::solve(factor, Matrix::solve(factor, At, system = "P"), system = "L")
  list(mean = mean, variance = Matrix::colSums(half * half) + unseen_variance)
}

# A draw of each fitted row's deviations together (not the per-row one): new groups'
# effects from N(0, Sigma_t), or the fit's own jointly from the Laplace Gaussian
# N(v*, H^-1), v = v* + P' F^-T e.
joint_draws <- function(fit, groups) {
  posterior <- fit$group_posterior
  lambdas <- fit$scales$lambdas
  z <- fit$groups$z
  u <- numeric(length(z[[1L]][, 1L]))
  if (groups == "new") {
    for (t in seq_along(lambdas)) {
      index <- as.integer(fit$groups$levels[[t]]$index)
      J <- length(fit$groups$levels[[t]]$labels)
      q <- ncol(z[[t]])
      effects <- matrix(stats::rnorm(J * q), J) %*% t(lambdas[[t]])
      u <- u + rowSums(z[[t]] * effects[index, , drop = FALSE])
    }
    return(u)
  }
  factor <- posterior$factor
  noise <- stats::rnorm(posterior$size)
  v <- unlist(posterior$mode) + as.vector(Matrix::solve(
    factor, Matrix::solve(factor, noise, system = "Lt"), system = "Pt"))
  for (t in seq_along(lambdas)) {
    index <- as.integer(fit$groups$levels[[t]]$index)
    q <- ncol(z[[t]])
    block <- matrix(v[posterior$first[t] + seq_len(length(posterior$mode[[t]]))], ncol = q,
                    byrow = TRUE)
    u <- u + rowSums((z[[t]] %*% lambdas[[t]]) * block[index, , drop = FALSE])
  }
  u
}
