# random_effects.R: the groups' deviations of a fit as lme4 reports them: their covariance
# matrices (VarCorr()) and each group's conditional means and covariances (ranef()).

# The group terms of a fit, innermost grouping first as lme4 lists them, as its structure
# gives them: for each, its `name`, `levels`, `effects` (the names of its effects),
# `covariance` (q x q), and each group's posterior `mean` (G x q) and `variance` (q x q x G)
# given the counts at the estimates (on shards, where the posteriors stayed with the
# workers, the covariances alone).
group_terms_of <- function(fit) fit$structure$terms(fit)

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
  if (isTRUE(x$structure$recipe$row)) {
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
# groups' counts at the estimates (their posteriors taken as normal), for rows in the groups
# `rows$levels[[d]]` at each level (indices into the fit's groups, NA for a group the fit
# has not seen, whose deviation has its prior of the scales `scales`) with effects'
# covariates `rows$z` (see fitted_group_rows()), as the fit's structure gives them.
conditional_deviations <- function(fit, rows, scales = fit$structure$scales(fit$parameters)) {
  fit$structure$conditional(fit, rows, scales)
}

# A draw of each fitted row's group deviations: new groups from the fitted covariance
# (`groups = "new"`), or the fit's groups from their posteriors taken as normal ("seen"),
# as the fit's structure draws them (0 without a group term).
drawn_group_deviations <- function(fit, groups) fit$structure$draws(fit, groups)

# The effects' covariates of the rows of `newdata` (as model.frame() kept them, `frame`),
# for a fit with a vector of effects; NULL for other fits.
new_effects <- function(fit, newdata, frame) {
  groups <- fit$groups
  rows <- match(rownames(frame), rownames(newdata))
  if (!is.null(groups$joint)) {
    # Terms integrated jointly: each term's covariates, in the columns of the fit's.
    return(lapply(seq_along(groups$joint$effects), function(t) {
      term_covariates(groups$joint$effects[[t]], groups$term[[t]], colnames(groups$z[[t]]),
                      newdata, rows)
    }))
  }
  if (is.null(groups$effects)) return(NULL)
  term_covariates(groups$effects, groups$term[[1L]], fit$structure$effects, newdata, rows)
}

# The covariates of the effects `effects` of the random term `term` in the rows `rows` of
# `newdata`, in the fit's columns `columns`.
term_covariates <- function(effects, term, columns, newdata, rows) {
  missing_variables <- setdiff(all.vars(effects), names(newdata))
  if (length(missing_variables)) {
    stop("`newdata` must hold ", missing_variables[1L], ", a covariate of (",
         deparse_one(term), ").", call. = FALSE)
  }
  z <- stats::model.matrix(stats::reformulate(deparse_one(effects)),
                           newdata[rows, all.vars(effects), drop = FALSE])
  z[, columns, drop = FALSE]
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
  match(as.character(named)[match(rownames(frame), rownames(newdata))], grouping$labels)
}
