# lme4_generics.R: lme4's generics for a fit, with lme4's meanings: getME() for the pieces
# our model has, ngrps(), refit() with a new response, and as.data.frame() of VarCorr();
# lme4::isSingular() works through getME(). The per-row deviation is the term (1 | obs)
# that glmer would need for it, as VarCorr() reports it: the grouping "(row)".

# The random terms in VarCorr()'s order (innermost grouping first, then "(row)"): each with
# its grouping's `name`, its `factor` (each row's group), `effects`, `covariance` and, where
# the fit kept them, its groups' posterior means `mean` (G x q) and the effects' covariates
# `z` (n x q).
lme4_terms <- function(fit) {
  terms <- group_terms_of(fit)
  levels <- if (is.null(fit$groups)) list() else fit$groups$levels
  names(levels) <- vapply(levels, `[[`, character(1L), "name")
  out <- lapply(terms, function(term) {
    level <- levels[[term$name]]
    z <- if (!identical(term$effects, "(Intercept)")) fit$groups$z
    list(name = term$name, factor = level$index, effects = term$effects,
         covariance = term$covariance, mean = term$mean,
         z = if (is.null(z)) matrix(1, length(level$index), 1L) else z)
  })
  if (isTRUE(fit$structure$recipe$row)) {
    n <- length(fit$y)
    out[[length(out) + 1L]] <- list(
      name = "(row)", factor = factor(seq_len(n)), effects = "(Intercept)",
      covariance = matrix(fit$sigma^2, 1, 1, dimnames = list("(Intercept)", "(Intercept)")),
      mean = NULL, z = matrix(1, n, 1L))
  }
  out
}

# The lower Cholesky factor of a covariance that may be singular: a column whose pivot is
# not positive is 0.
lower_factor <- function(covariance) {
  q <- nrow(covariance)
  factor <- matrix(0, q, q, dimnames = dimnames(covariance))
  for (j in seq_len(q)) {
    pivot <- covariance[j, j] - sum(factor[j, seq_len(j - 1L)]^2)
    if (!(pivot > 0)) next
    factor[j, j] <- sqrt(pivot)
    below <- seq_len(q)[-seq_len(j)]
    for (i in below) {
      factor[i, j] <- (covariance[i, j] - sum(factor[i, seq_len(j - 1L)] *
                                                factor[j, seq_len(j - 1L)])) / factor[j, j]
    }
  }
  factor
}

# The names of a term's Cholesky entries as lme4 gives them: "g.x" on the diagonal,
# "g.x.(Intercept)" below it, column by column.
theta_names <- function(name, effects) {
  at <- which(lower.tri(diag(length(effects)), diag = TRUE), arr.ind = TRUE)
  ifelse(at[, 1L] == at[, 2L], paste(name, effects[at[, 1L]], sep = "."),
         paste(name, effects[at[, 1L]], effects[at[, 2L]], sep = "."))
}

# The random effects' model matrix (n x sum of levels times effects), its columns term by
# term and, within a term, group by group with the group's effects together, as lme4's Z.
random_design <- function(terms) {
  blocks <- lapply(terms, function(term) {
    q <- length(term$effects)
    index <- as.integer(term$factor)
    n <- length(index)
    rows <- rep(seq_len(n), q)
    columns <- (rep(index, q) - 1L) * q + rep(seq_len(q), each = n)
    Matrix::sparseMatrix(i = rows, j = columns, x = c(term$z), dims = c(n, nlevels(term$factor) * q),
                         dimnames = list(NULL, rep(levels(term$factor), each = q)))
  })
  do.call(cbind, blocks)
}

#' lme4's accessors and refits for a fit
#'
#' `getME()` gives the pieces of the fit that lme4's `getME()` gives of a glmer fit, with
#' lme4's meanings, where our model has them; `lme4::isSingular()` reads them, so it works
#' on our fits too. `ngrps()` counts the groups of each grouping, `refit()` fits the same
#' model to a new response, and `as.data.frame(VarCorr(fit))` gives lme4's table of the
#' variance components. The per-row deviation is the term `(1 | obs)` that glmer would need
#' for it, the grouping `"(row)"`, as in [VarCorr.binom_logitnorm()].
#'
#' @param object A fit from [binom_logitnorm()].
#' @param name The pieces: `"X"` (the model matrix), `"Z"` (the random effects' sparse model
#'   matrix, grouped by term and within a term by group), `"theta"` (each term's lower
#'   Cholesky factor of its covariance, column by column, named as lme4 names them; the
#'   binomial has no residual scale, so they are the factors themselves), `"lower"` (their
#'   lower bounds: 0 on the diagonal), `"beta"` or `"fixef"` (the estimable coefficients),
#'   `"b"` (the groups' posterior means, where glmer gives conditional modes, in the order
#'   of Z's columns), `"flist"` (the
#'   grouping factors), `"cnms"` (each term's effects), `"y"` (the observed proportions),
#'   `"n"` or `"N"` (the rows), `"p"` (the estimable coefficients' number), `"q"` (Z's
#'   columns), `"p_i"` (each term's effects), `"l_i"` (each term's groups), `"q_i"` (each
#'   term's columns of Z, its groups times its effects), `"n_rtrms"` (the
#'   terms), `"offset"` (0 without one) and `"sigma"` (1). Several names give a named list.
#' @param newresp The new response: successes (one per row of the fit, or of its data with
#'   the rows that `na.action = na.exclude` left out as `NA`), in the form of the fit's
#'   response (a matrix of successes and failures, proportions for a proportion response)
#'   or as a data frame of one column, as [simulate()] returns it.
#' @param ... Not used: any other argument is an error.
#' @return `getME()`: the piece, or a list of them; `ngrps()`: a named vector;
#'   `refit()`: a fit of class `"binom_logitnorm"`.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                          data = lme4::cbpp, row_deviation = FALSE)
#'   lme4::getME(fit, "theta")
#'   lme4::isSingular(fit)
#'   lme4::ngrps(fit)
#'   as.data.frame(VarCorr(fit))
#'   coef(lme4::refit(fit, simulate(fit, seed = 1)))
#' }
#' @name lme4_generics
NULL

#' @rdname lme4_generics
#' @exportS3Method lme4::getME
getME.binom_logitnorm <- function(object, name, ...) {
  check_unused("getME", ...)
  known <- c("X", "Z", "theta", "lower", "beta", "fixef", "b", "flist", "cnms", "y", "n",
             "N", "p", "q", "p_i", "q_i", "l_i", "n_rtrms", "offset", "sigma")
  if (!is.character(name) || !length(name) || anyNA(name) || !all(name %in% known)) {
    unknown <- if (is.character(name)) setdiff(name, known) else name
    stop("`name` must be among ", paste0("\"", known, "\"", collapse = ", "),
         if (length(unknown)) paste0(" (not ", paste(format(unknown), collapse = ", "), ")"),
         ".", call. = FALSE)
  }
  if (!is.null(object$shards) && any(name %in% c("X", "Z", "b", "flist", "y", "n", "N",
                                                   "offset"))) {
    refuse_rows_in_shards(paste0("getME(fit, \"", name[name %in% c("X", "Z", "b", "flist",
                                                                     "y", "n", "N",
                                                                     "offset")][1L], "\")"))
  }
  if (length(name) > 1L) {
    return(stats::setNames(lapply(name, function(n) getME.binom_logitnorm(object, n)), name))
  }
  terms <- if (!name %in% c("X", "beta", "fixef", "y", "n", "N", "p", "offset", "sigma")) {
    lme4_terms(object)
  }
  switch(name,
    X = object$x,
    Z = random_design(terms),
    theta = unlist(lapply(terms, function(term) {
      factor <- lower_factor(term$covariance)
      stats::setNames(factor[lower.tri(factor, diag = TRUE)],
                      theta_names(term$name, term$effects))
    })),
    lower = unlist(lapply(terms, function(term) {
      at <- which(lower.tri(diag(length(term$effects)), diag = TRUE), arr.ind = TRUE)
      stats::setNames(ifelse(at[, 1L] == at[, 2L], 0, -Inf),
                      theta_names(term$name, term$effects))
    })),
    beta = , fixef = object$coefficients[!object$aliased],
    b = {
      if (any(vapply(terms, function(term) is.null(term$mean), logical(1L)))) {
        stop("getME(fit, \"b\"): the per-row deviation's conditional means are not kept; ",
             "see latent_posterior().", call. = FALSE)
      }
      unlist(lapply(terms, function(term) c(t(term$mean))), use.names = FALSE)
    },
    flist = stats::setNames(lapply(terms, `[[`, "factor"), vapply(terms, `[[`, "", "name")),
    cnms = stats::setNames(lapply(terms, `[[`, "effects"), vapply(terms, `[[`, "", "name")),
    y = ifelse(object$size > 0, object$y / object$size, 0),
    n = , N = length(object$y),
    p = sum(!object$aliased),
    q = sum(vapply(terms, function(term) nlevels(term$factor) * length(term$effects), 0)),
    q_i = vapply(terms, function(term) nlevels(term$factor) * length(term$effects), integer(1L)),
    p_i = vapply(terms, function(term) length(term$effects), integer(1L)),
    l_i = stats::setNames(vapply(terms, function(term) nlevels(term$factor), integer(1L)),
                          vapply(terms, `[[`, "", "name")),
    n_rtrms = length(terms),
    offset = if (is.null(object$offset)) rep(0, length(object$y)) else object$offset,
    sigma = 1)
}

#' @rdname lme4_generics
#' @exportS3Method lme4::ngrps
ngrps.binom_logitnorm <- function(object, ...) {
  check_unused("ngrps", ...)
  if (!is.null(object$shards)) refuse_rows_in_shards("ngrps()")
  terms <- lme4_terms(object)
  stats::setNames(vapply(terms, function(term) as.numeric(nlevels(term$factor)), numeric(1L)),
                  vapply(terms, `[[`, character(1L), "name"))
}

#' @rdname lme4_generics
#' @exportS3Method lme4::refit
refit.binom_logitnorm <- function(object, newresp, ...) {
  check_unused("refit", ...)
  if (!is.null(object$shards)) refuse_rows_in_shards("refit()")
  y <- new_successes(object, newresp)
  model <- model_of_fit(object)
  model$y <- y
  fit <- fit_model(model, settings_of_fit(object))
  # What the refit's model does not carry is the fit's: its call, terms and frame, with the
  # frame's response the new one.
  kept <- names(object)[vapply(names(object), function(name) is.null(fit[[name]]), TRUE)]
  fit[kept] <- object[kept]
  if (!is.null(fit$model)) {
    response <- fit$model[[1L]]
    if (is.matrix(response)) {
      response[, 1L] <- y
      response[, 2L] <- object$size - y
    } else {
      response <- as_response(y, object$size, object$response_form, NULL)
    }
    fit$model[[1L]] <- response
  }
  fit
}

# The successes of `newresp`, checked against the fit's trials.
new_successes <- function(fit, newresp) {
  if (is.data.frame(newresp)) {
    if (ncol(newresp) != 1L) {
      stop("`newresp` as a data frame must have one column (one simulation).", call. = FALSE)
    }
    newresp <- newresp[[1L]]
  }
  size <- fit$size
  n <- length(size)
  rows_of <- function(value) {
    count <- if (is.matrix(value)) nrow(value) else length(value)
    omitted <- fit$na.action
    if (count == n) return(value)
    if (!is.null(omitted) && count == n + length(omitted)) {
      return(if (is.matrix(value)) value[-omitted, , drop = FALSE] else value[-omitted])
    }
    stop("`newresp` must have one value per row of the fit (", n, "), not ", count, ".",
         call. = FALSE)
  }
  newresp <- rows_of(newresp)
  y <- if (is.matrix(newresp)) {
    if (ncol(newresp) != 2L || any(abs(rowSums(newresp) - size) > 1e-8 * pmax(1, size), na.rm = TRUE)) {
      stop("`newresp` as a matrix must hold successes and failures that add to each row's ",
           "trials.", call. = FALSE)
    }
    newresp[, 1L]
  } else if (is.factor(newresp)) {
    as.numeric(as.integer(newresp) != 1L)
  } else if (is.logical(newresp)) {
    as.numeric(newresp)
  } else if (identical(fit$response_form$kind, "proportion")) {
    newresp * size
  } else newresp
  y <- as.numeric(y)
  bad <- which(is.na(y) | abs(y - round(y)) > 1e-8 * pmax(1, size) | y < 0 | y > size + 1e-8)
  if (length(bad)) {
    stop("`newresp` must give whole successes between 0 and each row's trials: ",
         rows_named(bad[seq_len(min(5L, length(bad)))], rownames(fit$x), length(bad)),
         " do not.", call. = FALSE)
  }
  round(y)
}

#' @rdname lme4_generics
#' @param x A [VarCorr()] of a fit.
#' @param row.names,optional Not used (as in lme4's method).
#' @param order `"cov.last"` (lme4's default: each term's variances, then its covariances) or
#'   `"lower.tri"` (each term's lower triangle, column by column).
#' @return `as.data.frame()`: lme4's columns `grp`, `var1`, `var2`, `vcov` (variance or
#'   covariance) and `sdcor` (standard deviation or correlation).
#' @export
as.data.frame.VarCorr.binom_logitnorm <- function(x, row.names = NULL, optional = FALSE,
                                                  order = c("cov.last", "lower.tri"), ...) {
  check_unused("as.data.frame", ...)
  order <- match.arg(order)
  pieces <- lapply(names(x), function(group) {
    covariance <- x[[group]]
    correlation <- attr(covariance, "correlation")
    effects <- rownames(covariance)
    at <- which(lower.tri(covariance, diag = TRUE), arr.ind = TRUE)
    if (order == "cov.last") at <- at[base::order(at[, 1L] != at[, 2L]), , drop = FALSE]
    diagonal <- at[, 1L] == at[, 2L]
    values <- unname(covariance[at])
    data.frame(grp = group, var1 = effects[ifelse(diagonal, at[, 1L], at[, 2L])],
               var2 = ifelse(diagonal, NA_character_, effects[at[, 1L]]),
               vcov = values, sdcor = ifelse(diagonal, sqrt(values), unname(correlation[at])),
               stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, pieces)
  rownames(table) <- NULL
  table
}

#' Caterpillar and quantile plots of the groups' posteriors
#'
#' lattice's `dotplot()` and `qqmath()` of [ranef()]: each group's posterior mean with an
#' interval of `level` from its posterior variance, one panel per effect and a page per
#' grouping, as lme4 draws its conditional modes. Our `ranef()` has lme4's shape (a data
#' frame per grouping with the `"postVar"` array), so lme4's methods draw it; they need lme4
#' and lattice.
#'
#' @param x The [ranef()] of a fit, with `condVar = TRUE` for the intervals and without
#'   `drop = TRUE`.
#' @param data Not used (lattice's generics have it): giving it is an error.
#' @param ... Passed to lme4's method: `main`, `level` (0.95) and, for `dotplot()`, `transf`,
#'   and lattice's settings.
#' @return A list of trellis objects, one per grouping, as lme4's methods return.
#' @examples
#' \donttest{
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                          data = lme4::cbpp)
#'   lattice::dotplot(ranef(fit))
#' }
#' }
#' @name ranef_plots
#' @exportS3Method lattice::dotplot
dotplot.ranef.binom_logitnorm <- function(x, data, ...) {
  if (!missing(data)) stop("`data` is not used: the plot draws `x`.", call. = FALSE)
  lme4_ranef_plot("dotplot", x, ...)
}

#' @rdname ranef_plots
#' @exportS3Method lattice::qqmath
qqmath.ranef.binom_logitnorm <- function(x, data, ...) {
  if (!missing(data)) stop("`data` is not used: the plot draws `x`.", call. = FALSE)
  lme4_ranef_plot("qqmath", x, ...)
}

lme4_ranef_plot <- function(kind, x, ...) {
  for (package in c("lme4", "lattice")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop("lattice's ", kind, "() of ranef() draws through lme4's method: install ", package,
           ".", call. = FALSE)
    }
  }
  if (!length(x)) stop("`x` holds no groups: the fit has no group term.", call. = FALSE)
  if (!all(vapply(x, is.data.frame, logical(1L)))) {
    stop("`x` must be ranef(fit) without drop = TRUE: lme4's ", kind, "() draws its data ",
         "frames.", call. = FALSE)
  }
  class(x) <- "ranef.mer"
  switch(kind, dotplot = lattice::dotplot(x, ...), qqmath = lattice::qqmath(x, ...))
}
