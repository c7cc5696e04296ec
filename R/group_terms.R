# group_terms.R: the random intercept of a formula, `(1 | group)`, and the rows of each group.

# Splits `formula` into its fixed part and its one random intercept term, if any: `fixed`
# without the term and `group` the grouping expression (a name, or an interaction a:b) or
# NULL. Any other random term is refused, with what is supported.
split_group_term <- function(formula) {
  bars <- list()
  strip <- function(term) {
    if (is.call(term) && identical(term[[1L]], as.name("(")) && is.call(term[[2L]]) &&
        (identical(term[[2L]][[1L]], as.name("|")) ||
         identical(term[[2L]][[1L]], as.name("||")))) {
      bars[[length(bars) + 1L]] <<- term[[2L]]
      return(NULL)
    }
    if (is.call(term) && (identical(term[[1L]], as.name("|")) ||
                          identical(term[[1L]], as.name("||")))) {
      bars[[length(bars) + 1L]] <<- term
      return(NULL)
    }
    if (is.call(term) && identical(term[[1L]], as.name("+"))) {
      parts <- Filter(Negate(is.null), lapply(as.list(term)[-1L], strip))
      if (length(parts) == 0L) return(NULL)
      if (length(parts) == 1L) return(parts[[1L]])
      return(as.call(c(as.name("+"), parts)))
    }
    term
  }
  rhs <- formula[[length(formula)]]
  fixed_rhs <- strip(rhs)
  if (length(bars) == 0L) return(list(fixed = formula, group = NULL))
  supported <- paste0("binom_logitnorm() fits one random intercept for one grouping factor, ",
                      "written (1 | group), beside the per-row deviation")
  described <- paste(vapply(bars, function(bar) paste(deparse(bar), collapse = " "), ""),
                     collapse = ", ")
  if (length(bars) > 1L) {
    stop(supported, "; this formula has ", length(bars), " random terms: ", described, ".",
         call. = FALSE)
  }
  bar <- bars[[1L]]
  if (identical(bar[[1L]], as.name("||")) || !identical(bar[[2L]], 1) ||
      !is_grouping_expression(bar[[3L]])) {
    stop(supported, "; (", described, ") is not supported.", call. = FALSE)
  }
  group <- bar[[3L]]
  if (is.null(fixed_rhs)) fixed_rhs <- 1
  fixed <- formula
  fixed[[length(formula)]] <- fixed_rhs
  environment(fixed) <- environment(formula)
  list(fixed = fixed, group = group, term = bar)
}

# The whole formula of a fit: its fixed part with the random term written back, however
# the fixed part was kept (step() puts the terms object in its place).
whole_formula <- function(fit) {
  fixed <- split_group_term(stats::formula(stats::as.formula(fit$formula)))$fixed
  if (is.null(fit$group$term)) return(fixed)
  with_random_term(fixed, fit$group$term)
}

# `formula` with the random term `bar` added to its right-hand side, in parentheses.
with_random_term <- function(formula, bar) {
  side <- length(formula)
  formula[[side]] <- call("+", formula[[side]], call("(", bar))
  formula
}

# A name, or names joined by `:`, as a grouping factor is written.
is_grouping_expression <- function(expression) {
  is.name(expression) ||
    (is.call(expression) && identical(expression[[1L]], as.name(":")) &&
       all(vapply(as.list(expression)[-1L], is_grouping_expression, logical(1L))))
}

# The call that gives each row's group: the variable itself, or the interaction of the
# variables joined by `:`.
group_call <- function(group) {
  if (is.name(group)) return(group)
  as.call(c(quote(interaction), lapply(all.vars(group), as.name), list(drop = TRUE)))
}

# The rows of each group, for passes that take whole groups in turn: `order` puts the rows
# group by group (in the order of the data within a group), `start` is the 0-based index of
# each group's first row in that order, with the number of rows last.
group_layout <- function(index) {
  order <- order(index)
  sizes <- tabulate(index, nbins = max(c(0L, index)))
  list(order = order, start = c(0L, cumsum(sizes)), sizes = sizes)
}
