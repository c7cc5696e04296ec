# group_terms.R: the random terms of a formula: one intercept per group `(1 | g)`, a
# vector of effects per group `(1 + x | g)`, or nested intercepts `(1 | a/b)`, written as
# `(1 | a) + (1 | a:b)` too; and the rows of each group.

# Splits `formula` into its fixed part and its random terms: `fixed` without them, `bars`
# the terms `lhs | group` as written, `(1 | a/b)` as the two it stands for.
split_group_term <- function(formula) {
  bars <- list()
  is_bar <- function(term) {
    is.call(term) && (identical(term[[1L]], as.name("|")) || identical(term[[1L]], as.name("||")))
  }
  strip <- function(term) {
    if (is.call(term) && identical(term[[1L]], as.name("(")) && is_bar(term[[2L]])) {
      bars[[length(bars) + 1L]] <<- term[[2L]]
      return(NULL)
    }
    if (is_bar(term)) {
      bars[[length(bars) + 1L]] <<- term
      return(NULL)
    }
    if (is.call(term) && identical(term[[1L]], as.name("+"))) {
      parts <- Filter(Negate(is.null), lapply(as.list(term)[-1L], strip))
      if (length(parts) == 0L) return(NULL)
      if (length(parts) == 1L) return(parts[[1L]])
      return(as.call(c(as.name("+"), parts)))
    }
    # A term taken away, as in (1 | g) - 1 (which update() writes): the random terms come
    # out of what it is taken from, and what is left of that keeps the minus.
    if (is.call(term) && identical(term[[1L]], as.name("-")) && length(term) == 3L) {
      left <- strip(term[[2L]])
      return(if (is.null(left)) call("-", term[[3L]]) else call("-", left, term[[3L]]))
    }
    term
  }
  rhs <- formula[[length(formula)]]
  fixed_rhs <- strip(rhs)
  fixed <- formula
  if (length(bars)) {
    fixed[[length(formula)]] <- if (is.null(fixed_rhs)) 1 else fixed_rhs
    environment(fixed) <- environment(formula)
  }
  random <- random_terms(bars)
  # The terms as the user wrote them, (1 | a/b) as it stands, so that update() finds them.
  c(list(fixed = fixed, written = bars), random)
}

# What the random terms `bars` ask for: `kind` ("none", "group", "vector" or "nested"),
# `levels` the grouping expressions (one, or the nested levels from the one of fewest
# variables in; the data decide their order, see nesting_order()), `effects` the left side
# of a vector term, and `term` the terms expanded. Terms that cannot be integrated exactly
# by nested rules are refused, with what can.
random_terms <- function(bars) {
  if (!length(bars)) return(list(kind = "none", levels = list()))
  described <- vapply(bars, function(bar) paste0("(", deparse_one(bar), ")"), "")
  for (bar in bars) {
    if (!is_grouping_expression(bar[[3L]]) && !is_nesting(bar[[3L]])) {
      stop("binom_logitnorm() takes random terms (effects | grouping); the grouping of ",
           paste0("(", deparse_one(bar), ")"), " is not a variable, an interaction a:b or a ",
           "nesting a/b.", call. = FALSE)
    }
  }
  # (e || g) is the vector of effects e per group with their correlations at 0.
  uncorrelated <- vapply(bars, function(bar) identical(bar[[1L]], as.name("||")), logical(1L))
  expanded <- lapply(bars, expand_nesting)
  diagonal <- rep(uncorrelated, lengths(expanded))
  bars <- unlist(expanded, recursive = FALSE)
  intercept_only <- vapply(bars, function(bar) identical(bar[[2L]], 1), logical(1L))
  if (length(bars) == 1L) {
    bar <- bars[[1L]]
    if (intercept_only) return(list(kind = "group", levels = list(bar[[3L]]), term = bars))
    return(list(kind = "vector", levels = list(bar[[3L]]), effects = bar[[2L]], term = bars,
                diagonal = diagonal))
  }
  # Intercepts of up to three groupings are nested levels where the data nest them (see
  # nesting_order()); anything else is integrated jointly.
  if (all(intercept_only) && length(bars) <= 3L) {
    # The outer grouping is the one with fewest variables; whether each of the others is
    # nested in the one before is checked on the data (nesting_order()).
    sizes <- vapply(bars, function(bar) length(all.vars(bar[[3L]])), integer(1L))
    ordered <- bars[order(sizes)]
    return(list(kind = "nested", levels = lapply(ordered, function(bar) bar[[3L]]),
                term = bars, described = paste(described, collapse = " + ")))
  }
  joint_terms_of(bars, diagonal, paste(described, collapse = " + "))
}

# Random terms `bars` (expanded) integrated jointly: each term's grouping (`levels`), its
# effects (`effects`, a list of their expressions) and whether they are uncorrelated.
joint_terms_of <- function(bars, diagonal, described) {
  list(kind = "joint", levels = lapply(bars, function(bar) bar[[3L]]),
       effects = lapply(bars, function(bar) bar[[2L]]), diagonal = diagonal, term = bars,
       described = described)
}

# The random terms `parts` (see split_group_term()) as terms integrated jointly, whatever
# their kind.
as_joint_parts <- function(parts) {
  if (parts$kind %in% c("none", "joint")) return(parts)
  utils::modifyList(parts, joint_terms_of(parts$term, rep(isTRUE(parts$diagonal),
                                                          length(parts$term)),
                                          terms_described(parts$term)))
}

deparse_one <- function(expression) paste(deparse(expression), collapse = " ")

# a/b, with a and b grouping expressions.
is_nesting <- function(expression) {
  is.call(expression) && identical(expression[[1L]], as.name("/")) &&
    all(vapply(as.list(expression)[-1L], function(part) {
      is_grouping_expression(part) || is_nesting(part)
    }, logical(1L)))
}

# A term with the grouping a/b as the terms (lhs | a) and (lhs | b:a), the inner grouping
# written innermost first as lme4 writes it (its levels "b:a" too); a/b/c as three.
expand_nesting <- function(bar) {
  group <- bar[[3L]]
  if (!is_nesting(group)) return(list(bar))
  outer <- expand_nesting(call("|", bar[[2L]], group[[2L]]))
  last <- outer[[length(outer)]][[3L]]
  c(outer, list(call("|", bar[[2L]], call(":", group[[3L]], last))))
}

# The groupings `levels` (as model_groups() makes them) from the outermost in, each nested
# in the one before: their order as written where it nests, else the first order that does
# (groupings of one variable each may be written in any order); NULL where none does.
nesting_order <- function(levels) {
  nests <- function(order) {
    all(vapply(seq_along(order)[-1L], function(i) {
      is_nested_in(levels[[order[i]]]$index, levels[[order[i - 1L]]]$index)
    }, logical(1L)))
  }
  for (order in permutations(length(levels))) if (nests(order)) return(levels[order])
  # Crossed (or partially crossed) groupings: no order nests them, and they are
  # integrated jointly.
  NULL
}

# The orderings of 1..n, in lexicographic order.
permutations <- function(n) {
  if (n <= 1L) return(list(seq_len(n)))
  unlist(lapply(seq_len(n), function(first) {
    lapply(permutations(n - 1L), function(rest) c(first, setdiff(seq_len(n), first)[rest]))
  }), recursive = FALSE)
}

# The whole formula of a fit: its fixed part with the random terms written back, however
# the fixed part was kept (step() puts the terms object in its place).
whole_formula <- function(fit) {
  fixed <- split_group_term(stats::formula(stats::as.formula(fit$formula)))$fixed
  if (is.null(fit$groups$term)) return(fixed)
  with_random_term(fixed, if (!is.null(fit$groups$written)) fit$groups$written else fit$groups$term)
}

# `formula` with the random terms `bars` (a term or a list of them) added to its
# right-hand side, in parentheses.
with_random_term <- function(formula, bars) {
  if (!is.list(bars)) bars <- list(bars)
  side <- length(formula)
  for (bar in bars) formula[[side]] <- call("+", formula[[side]], call("(", bar))
  formula
}

# A name, or names joined by `:`, as a grouping factor is written (in parentheses too, as
# the innermost level of a/b/c, c:(b:a), is written back).
is_grouping_expression <- function(expression) {
  if (is.call(expression) && identical(expression[[1L]], as.name("("))) {
    return(is_grouping_expression(expression[[2L]]))
  }
  is.name(expression) ||
    (is.call(expression) && identical(expression[[1L]], as.name(":")) &&
       all(vapply(as.list(expression)[-1L], is_grouping_expression, logical(1L))))
}

# The call that gives each row's group: the variable itself, or the interaction of the
# variables joined by `:`, its levels joined by ":" and ordered as `:` orders them (the first
# variable slowest), as lme4 names and orders them.
group_call <- function(group) {
  if (is.name(group)) return(group)
  as.call(c(group_interaction, lapply(all.vars(group), as.name)))
}

# The groups of the rows' combinations of `...` as interaction(..., drop = TRUE, sep = ":",
# lex.order = TRUE) gives them, in time linear in the rows: only the combinations present
# are labelled, where interaction() pastes every combination of the levels first (quadratic
# in the groups of a nested term). A row with a missing value has none.
group_interaction <- function(...) {
  factors <- lapply(list(...), as.factor)
  codes <- lapply(factors, as.integer)
  # Each combination's rank in the lexical order, the first variable slowest: a number,
  # exact while the product of the levels stays below 2^53, else the codes' joint order.
  sizes <- vapply(factors, nlevels, integer(1L))
  key <- if (prod(as.numeric(sizes)) < 2^53) {
    Reduce(function(key, d) key * sizes[d] + (codes[[d]] - 1), seq_along(codes)[-1L],
           codes[[1L]] - 1)
  } else {
    complete <- which(Reduce(`&`, lapply(codes, function(code) !is.na(code))))
    ranks <- complete[do.call(order, lapply(codes, `[`, complete))]
    changed <- c(TRUE, Reduce(`|`, lapply(codes, function(code) {
      code[ranks][-1L] != code[ranks][-length(ranks)]
    })))
    replace(rep(NA_real_, length(codes[[1L]])), ranks, cumsum(changed))
  }
  present <- sort(unique(key[!is.na(key)]))
  index <- match(key, present)
  first <- match(seq_along(present), index)
  labels <- do.call(paste, c(Map(function(f, code) levels(f)[code[first]], factors, codes),
                             list(sep = ":")))
  # Labels that coincide (levels that hold ":") name one group, as interaction()'s do.
  unique_labels <- unique(labels)
  factor(unique_labels[match(labels, unique_labels)][index], levels = unique_labels)
}

# The rows of each group, for passes that take whole groups in turn: `order` puts the rows
# group by group (in the order of the data within a group), `start` is the 0-based index of
# each group's first row in that order, with the number of rows last.
group_layout <- function(index) {
  order <- order(index)
  sizes <- tabulate(index, nbins = max(c(0L, index)))
  list(order = order, start = c(0L, cumsum(sizes)), sizes = sizes)
}
