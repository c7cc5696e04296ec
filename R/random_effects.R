# random_effects.R: the groups' deviations of a fit as lme4 reports them: their covariance
# matrices (VarCorr()) and each group's conditional means and covariances (ranef()).

# The group terms of a fit, innermost grouping first as lme4 lists them: for each, its
# `name`, `levels`, `effects` (the names of its effects), `covariance` (q x q), and each
# group's posterior `mean` (G x q) and `variance` (q x q x G) given the counts at the
# estimates.
group_terms_of <- function(fit) {
  group <- fit$group
  if (is.null(group)) return(list())
  posterior <- fit$group_posterior
  if (is.null(posterior)) {
    # A fit on shards: the groups' posteriors stayed with the workers, the covariances are
    # here.
    term <- function(name, scale) {
      one <- "(Intercept)"
      list(name = name, effects = one, covariance = matrix(scale^2, 1, 1, dimnames = list(one, one)))
    }
    if (!is.null(group$inner)) return(list(term(group$inner$name, fit$tau2), term(group$name, fit$tau)))
    if (is.null(fit$group_covariance)) return(list(term(group$name, fit$tau)))
    return(list(list(name = group$name, effects = colnames(fit$group_covariance),
                     covariance = fit$group_covariance)))
  }
  scalar_term <- function(grouping, rows, scale) {
    one <- "(Intercept)"
    list(name = grouping$name, levels = grouping$levels, effects = one,
         covariance = matrix(scale^2, 1, 1, dimnames = list(one, one)),
         mean = matrix(rows$mean, ncol = 1L, dimnames = list(grouping$levels, one)),
         variance = array(rows$sd^2, c(1L, 1L, length(rows$mean))))
  }
  if (!is.null(group$inner)) {
    depth <- posterior_depth(posterior)
    terms <- list(scalar_term(group$inner, posterior[depth == 2L, , drop = FALSE], fit$tau2),
                  scalar_term(group, posterior[depth == 1L, , drop = FALSE], fit$tau))
    if (is.null(group$innermost)) return(terms)
    innermost <- posterior[depth == 3L, , drop = FALSE]
    return(c(list(scalar_term(group$innermost, innermost, fit$tau3)), terms))
  }
  if (is.null(fit$group_covariance)) return(list(scalar_term(group, posterior, fit$tau)))
  effects <- colnames(fit$group_covariance)
  q <- length(effects)
  mean <- as.matrix(posterior[paste0("mean.", seq_len(q))])
  dimnames(mean) <- list(group$levels, effects)
  covariance <- as.matrix(posterior[paste0("cov.", rep(seq_len(q), q), ".",
                                           rep(seq_len(q), each = q))])
  variance <- array(t(covariance), c(q, q, nrow(mean)), dimnames = list(effects, effects, NULL))
  list(list(name = group$name, levels = group$levels, effects = effects,
            covariance = fit$group_covariance, mean = mean, variance = variance))
}

#' Covariances of the random effects
#'
#' The estimated covariance matrix of each grouping's deviations, as `lme4::VarCorr()`
#' returns it: a list with a matrix per grouping factor (innermost first), each with the
#' attributes `stddev` and `correlation`; with the per-row deviation, its variance
#' `sigma^2` as the grouping `(row)`. The generic is nlme's, as lme4's and glmmTMB's.
#'
#' @param x A fit from [binom_logitnorm()].
#' @param sigma,... Not used (the binomial has no residual scale); any other argument is an
#'   error.
#' @return An object of class `VarCorr.binom_logitnorm`, printed as lme4 prints its own.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract,
#'                        data = seeds)
#' VarCorr(fit)
#' @method VarCorr binom_logitnorm
#' @export
VarCorr.binom_logitnorm <- function(x, sigma = 1, ...) {
  check_unused("VarCorr", ...)
  if (!identical(sigma, 1)) {
    stop("`sigma` is not used: the binomial has no residual scale.", call. = FALSE)
  }
  terms <- group_terms_of(x)
  matrices <- lapply(terms, function(term) covariance_with_scales(term$covariance))
  names(matrices) <- vapply(terms, `[[`, "", "name")
  if (x$deviation_kinds$row) {
    matrices[["(row)"]] <- covariance_with_scales(
      matrix(x$sigma^2, 1, 1, dimnames = list("(Intercept)", "(Intercept)")))
  }
  structure(matrices, class = "VarCorr.binom_logitnorm")
}

# A covariance matrix with its standard deviations and correlations as attributes.
covariance_with_scales <- function(covariance) {
  stddev <- sqrt(diag(covariance))
  correlation <- covariance / outer(stddev, stddev)
  correlation[!is.finite(correlation)] <- 0
  diag(correlation) <- 1
  structure(covariance, stddev = stddev, correlation = correlation)
}

#' @export
print.VarCorr.binom_logitnorm <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  check_unused("print", ...)
  rows <- lapply(names(x), function(name) {
    stddev <- attr(x[[name]], "stddev")
    correlation <- attr(x[[name]], "correlation")
    q <- length(stddev)
    table <- data.frame(Groups = c(name, rep("", q - 1L)), Name = names(stddev),
                        Std.Dev. = format(stddev, digits = digits), check.names = FALSE)
    if (q > 1L) {
      for (b in seq_len(q - 1L)) {
        table[[paste0("Corr", if (b > 1L) b)]] <-
          c(rep("", b), formatC(correlation[-seq_len(b), b], digits = 3L, format = "f"))
      }
    }
    table
  })
  columns <- unique(unlist(lapply(rows, names)))
  table <- do.call(rbind, lapply(rows, function(part) {
    part[setdiff(columns, names(part))] <- ""
    part[columns]
  }))
  correlations <- startsWith(names(table), "Corr")
  names(table)[correlations] <- c("Corr", rep("", sum(correlations)))[seq_len(sum(correlations))]
  print(table, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' Random effects of a fit
#'
#' The empirical Bayes estimates of the groups' deviations, as `lme4::ranef()` gives them:
#' the posterior means given each group's counts, at the estimates, by the fit's own
#' adaptive quadrature. A list with a data frame per grouping factor (innermost first),
#' a row per group and a column per effect; with `condVar = TRUE` each has the attribute
#' `postVar`, the posterior covariance of the group's effects (an array of `q x q` matrices,
#' one per group). `as.data.frame()` gives them in lme4's long form (`grpvar`, `term`,
#' `grp`, `condval`, `condsd`).
#'
#' @param object A fit from [binom_logitnorm()].
#' @param condVar Whether to attach the posterior covariances.
#' @param drop If `TRUE`, a grouping with one effect gives a named vector rather than a data
#'   frame.
#' @param ... Not used: any further argument is an error.
#' @return An object of class `ranef.binom_logitnorm` (empty for a fit without a group
#'   term).
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed + extract,
#'                        data = seeds)
#' VarCorr(fit)
#' @method ranef binom_logitnorm
#' @export
ranef.binom_logitnorm <- function(object, condVar = TRUE, drop = FALSE, ...) {
  check_unused("ranef", ...)
  check_flag(condVar, "condVar")
  check_flag(drop, "drop")
  terms <- group_terms_of(object)
  effects <- lapply(terms, function(term) {
    frame <- as.data.frame(term$mean, optional = TRUE)
    if (condVar) attr(frame, "postVar") <- unname(term$variance)
    if (drop && ncol(frame) == 1L) {
      frame <- structure(term$mean[, 1L], names = term$levels,
                         postVar = if (condVar) unname(term$variance))
    }
    frame
  })
  structure(stats::setNames(effects, vapply(terms, `[[`, "", "name")),
            class = c("ranef.binom_logitnorm", "list"))
}

#' @export
as.data.frame.ranef.binom_logitnorm <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_unused("as.data.frame", ...)
  parts <- lapply(names(x), function(name) {
    effects <- x[[name]]
    variance <- attr(effects, "postVar")
    mean <- if (is.null(dim(effects))) {
      matrix(effects, ncol = 1L, dimnames = list(names(effects), "(Intercept)"))
    } else as.matrix(as.data.frame(effects, optional = TRUE))
    frame <- data.frame(grpvar = name, term = rep(colnames(mean), each = nrow(mean)),
                        grp = rep(rownames(mean), ncol(mean)), condval = c(mean),
                        stringsAsFactors = FALSE)
    if (!is.null(variance)) {
      frame$condsd <- c(sqrt(vapply(seq_len(ncol(mean)), function(a) variance[a, a, ],
                                    numeric(nrow(mean)))))
    }
    frame
  })
  do.call(rbind, parts)
}

#' @export
print.ranef.binom_logitnorm <- function(x, ...) {
  check_unused("print", ...)
  for (name in names(x)) {
    cat("$", name, "\n", sep = "")
    value <- x[[name]]
    attr(value, "postVar") <- NULL
    print(value)
    cat("\n")
  }
  invisible(x)
}

# Each row's conditional mean and variance of the sum of its group deviations, given its
# groups' counts at the estimates (their posteriors taken as normal), for rows of the outer
# groups `groups`, inner groups `inner` and innermost groups `innermost` (indices into the
# fit's levels, NA for a group the fit has not seen) with effects' covariates `z`. A group
# not seen has its deviation's prior: mean 0 and the variance of `scales` (see
# deviation_scales()).
conditional_deviations <- function(fit, groups, inner = NULL, z = NULL,
                                   scales = deviation_scales(fit), innermost = NULL) {
  posterior <- fit$group_posterior
  seen <- !is.na(groups)
  n <- length(groups)
  if (!is.null(fit$group_covariance)) {
    terms <- group_terms_of(fit)[[1L]]
    mean <- numeric(n)
    variance <- rowSums((z %*% scales$covariance) * z)
    rows <- which(seen)
    mean[rows] <- rowSums(z[rows, , drop = FALSE] * terms$mean[groups[rows], , drop = FALSE])
    q <- ncol(z)
    pairs <- expand.grid(a = seq_len(q), b = seq_len(q))
    variance[rows] <- rowSums(matrix(vapply(seq_len(nrow(pairs)), function(i) {
      a <- pairs$a[i]
      b <- pairs$b[i]
      z[rows, a] * z[rows, b] * terms$variance[a, b, groups[rows]]
    }, numeric(length(rows))), nrow = length(rows)))
    return(list(mean = mean, variance = variance))
  }
  depth <- posterior_depth(posterior)
  outer <- posterior[depth == 1L, , drop = FALSE]
  mean <- ifelse(seen, outer$mean[groups], 0)
  variance <- ifelse(seen, outer$sd[groups]^2, scales$tau^2)
  if (!is.null(fit$group$inner)) {
    inner_rows <- posterior[depth == 2L, , drop = FALSE]
    known <- seen & !is.na(inner)
    mean[known] <- mean[known] + inner_rows$mean[inner[known]]
    variance[known] <- variance[known] + inner_rows$sd[inner[known]]^2 +
      2 * inner_rows$outer_cov[inner[known]]
    variance[!known] <- variance[!known] + scales$tau2^2
  }
  if (!is.null(fit$group$innermost)) {
    # Var(u_a + u_b + u_c) adds the innermost group's variance and its covariances with
    # its inner and outer groups' deviations.
    innermost_rows <- posterior[depth == 3L, , drop = FALSE]
    known <- seen & !is.na(inner) & !is.na(innermost)
    at <- innermost[known]
    mean[known] <- mean[known] + innermost_rows$mean[at]
    variance[known] <- variance[known] + innermost_rows$sd[at]^2 +
      2 * innermost_rows$outer_cov[at] + 2 * innermost_rows$middle_cov[at]
    variance[!known] <- variance[!known] + scales$tau3^2
  }
  list(mean = mean, variance = variance)
}

# A draw of each fitted row's group deviations: new groups from the fitted covariance
# (`groups = "new"`), or the fit's groups from their posteriors taken as normal ("seen"):
# for nested groups, the outer group's deviation first and each inner group's given it,
# since given the outer deviation the inner groups' posteriors are independent (and with
# three levels each innermost group's given both).
drawn_group_deviations <- function(fit, groups) {
  group <- fit$group
  index <- as.integer(group$index)
  n_groups <- length(group$levels)
  terms <- group_terms_of(fit)
  normal_rows <- function(count, mean, variance) {
    stats::rnorm(count, mean, sqrt(pmax(variance, 0)))
  }
  if (!is.null(fit$group_covariance)) {
    term <- terms[[1L]]
    q <- ncol(term$mean)
    u <- if (groups == "new") {
      matrix(stats::rnorm(n_groups * q), n_groups) %*% t(fit$lambda)
    } else {
      # A group's q effects a row (vapply() gives a vector, not a matrix, for q = 1).
      matrix(vapply(seq_len(n_groups), function(g) {
        factor <- tryCatch(t(chol(term$variance[, , g])), error = function(e) {
          diag(sqrt(pmax(diag(term$variance[, , g]), 0)), q)
        })
        term$mean[g, ] + c(factor %*% stats::rnorm(q))
      }, numeric(q)), n_groups, q, byrow = TRUE)
    }
    return(rowSums(group$z * u[index, , drop = FALSE]))
  }
  if (is.null(group$inner)) {
    u <- if (groups == "new") stats::rnorm(n_groups, 0, fit$tau) else
      normal_rows(n_groups, terms[[1L]]$mean[, 1L], terms[[1L]]$variance[1L, 1L, ])
    return(u[index])
  }
  inner_index <- as.integer(group$inner$index)
  n_inner <- length(group$inner$levels)
  three <- !is.null(group$innermost)
  innermost_index <- if (three) as.integer(group$innermost$index)
  n_innermost <- if (three) length(group$innermost$levels)
  if (groups == "new") {
    u <- stats::rnorm(n_groups, 0, fit$tau)[index] + stats::rnorm(n_inner, 0, fit$tau2)[inner_index]
    if (three) u <- u + stats::rnorm(n_innermost, 0, fit$tau3)[innermost_index]
    return(u)
  }
  posterior <- fit$group_posterior
  depth <- posterior_depth(posterior)
  outer <- posterior[depth == 1L, , drop = FALSE]
  inner <- posterior[depth == 2L, , drop = FALSE]
  u_outer <- normal_rows(n_groups, outer$mean, outer$sd^2)
  # Each inner group's outer group.
  outer_of <- index[match(seq_len(n_inner), inner_index)]
  slope <- ifelse(outer$sd[outer_of] > 0, inner$outer_cov / outer$sd[outer_of]^2, 0)
  u_inner <- normal_rows(n_inner, inner$mean + slope * (u_outer[outer_of] - outer$mean[outer_of]),
                         inner$sd^2 - slope * inner$outer_cov)
  u <- u_outer[index] + u_inner[inner_index]
  if (!three) return(u)
  # Each innermost group's deviation given its inner and outer groups' drawn ones: the
  # normal regression on the two, from the three's joint posterior covariance.
  innermost <- posterior[depth == 3L, , drop = FALSE]
  first_row <- match(seq_len(n_innermost), innermost_index)
  a <- index[first_row]
  b <- inner_index[first_row]
  v_a <- outer$sd[a]^2
  v_b <- inner$sd[b]^2
  c_ab <- inner$outer_cov[b]
  c_ac <- innermost$outer_cov
  c_bc <- innermost$middle_cov
  determinant <- v_a * v_b - c_ab^2
  solvable <- determinant > 1e-12 * pmax(v_a * v_b, .Machine$double.xmin)
  slope_a <- ifelse(solvable, (c_ac * v_b - c_bc * c_ab) / determinant, 0)
  slope_b <- ifelse(solvable, (c_bc * v_a - c_ac * c_ab) / determinant, 0)
  u_innermost <- normal_rows(
    n_innermost,
    innermost$mean + slope_a * (u_outer[a] - outer$mean[a]) + slope_b * (u_inner[b] - inner$mean[b]),
    innermost$sd^2 - slope_a * c_ac - slope_b * c_bc)
  u + u_innermost[innermost_index]
}

# The effects' covariates of the rows of `newdata` (as model.frame() kept them, `frame`),
# for a fit with a vector of effects; NULL for other fits.
new_effects <- function(fit, newdata, frame) {
  if (is.null(fit$group$z)) return(NULL)
  missing_variables <- setdiff(all.vars(fit$group$effects), names(newdata))
  if (length(missing_variables)) {
    stop("`newdata` must hold ", missing_variables[1L], ", a covariate of (",
         deparse_one(fit$group$term[[1L]]), ").", call. = FALSE)
  }
  rows <- match(rownames(frame), rownames(newdata))
  z <- stats::model.matrix(stats::reformulate(deparse_one(fit$group$effects)),
                           newdata[rows, all.vars(fit$group$effects), drop = FALSE])
  z[, colnames(fit$group$z), drop = FALSE]
}

# Each row of `newdata` (as `frame` kept it) matched to the levels of the grouping
# `grouping` of a fit (NA for a level the fit has not seen).
new_groups <- function(fit, grouping, newdata, frame) {
  missing_variables <- setdiff(all.vars(grouping$expression), names(newdata))
  if (length(missing_variables)) {
    stop("`newdata` must hold the grouping variable ", missing_variables[1L],
         " for `conditional = TRUE`.", call. = FALSE)
  }
  named <- eval(group_call(grouping$expression), newdata, environment(fit$terms))
  match(as.character(named)[match(rownames(frame), rownames(newdata))], grouping$levels)
}
