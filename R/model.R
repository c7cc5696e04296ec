# model.R: a fit's model, parsed once from its formula and data: the frame, the response as
# counts, the design and its estimable columns, the weights, the offset, the groups and the
# random structure. Every later phase takes this one object.

# The model of a call of binom_logitnorm() (`call`, matched, evaluated in `env`), with the
# per-row deviation as asked (`row_deviation`, NULL for the default) and the contrasts of
# its factors.
parse_model <- function(call, env, row_deviation, contrasts, joint = FALSE) {
  framed <- model_frame_of(call, env)
  counts <- frame_counts(framed)
  check_some_trials(counts)
  model_from_frame(framed, counts, row_deviation, contrasts, joint = joint)
}

# The model frame of a call of binom_logitnorm(), with the formula, its random `parts` (see
# split_group_term()), the effects' variables and the frame's row names. `xlev`, the levels
# of the frame's factors (NULL for those of the data), makes every factor carry them all,
# used or not: the shards of one data set agree on their levels this way.
model_frame_of <- function(call, env, xlev = NULL) {
  # A terms object (as step() puts in the call) is taken as the formula it stands for.
  formula <- stats::as.formula(eval(call$formula, env))
  if (inherits(formula, "terms")) formula <- stats::formula(formula)
  parts <- split_group_term(formula)
  frame_call <- call[c(1L, match(c("formula", "data", "subset", "weights", "na.action",
                                   "offset"), names(call), 0L))]
  frame_call$formula <- parts$fixed
  # The grouping factors and the effects' variables ride along as extra variables of the
  # frame, so that subset and na.action treat them as they treat the rest, and the terms
  # are those of the fixed part.
  for (d in seq_along(parts$levels)) {
    frame_call[[paste0("velor_level_", d)]] <- group_call(parts$levels[[d]])
  }
  effects <- if (is.list(parts$effects)) parts$effects else list(parts$effects)
  effect_variables <- unique(unlist(lapply(effects, all.vars)))
  for (variable in effect_variables) {
    frame_call[[paste0("velor_effect_", variable)]] <- as.name(variable)
  }
  frame_call$drop.unused.levels <- TRUE
  if (!is.null(xlev)) frame_call$xlev <- xlev
  frame_call[[1L]] <- quote(stats::model.frame)
  frame <- model_frame(frame_call, env)
  list(formula = formula, parts = parts, effect_variables = effect_variables, frame = frame,
       terms = attr(frame, "terms"), row_names = frame_row_names(frame))
}

# The response of a model frame (see model_frame_of()) as counts, with its rows checked.
frame_counts <- function(framed) {
  frame <- framed$frame
  # The response as the frame holds it: model.response() would copy it to add the row
  # names, and the row names of a million rows as strings weigh more than the data.
  response <- if (attr(framed$terms, "response")) frame[[1L]] else NULL
  if (is.matrix(response) && ncol(response) == 1L) response <- drop(response)
  counts <- response_counts(response, framed$row_names, stats::model.weights(frame))
  counts$response <- response
  counts
}

# The model from its frame and counts. A shard's model (`shard` TRUE) leaves two checks to
# the fit over all shards, where they are decided: a group term of one row per group, and
# the estimable columns (every column is taken as estimable here).
model_from_frame <- function(framed, counts, row_deviation, contrasts, shard = FALSE,
                             joint = FALSE) {
  frame <- framed$frame
  terms <- framed$terms
  row_names <- framed$row_names
  response <- counts$response
  collect_garbage(length(counts$y))
  design <- stats::model.matrix(terms, frame, contrasts.arg = contrasts)
  # Rows named 1 to n are named so again when asked (see row_labels()): a million row
  # names held as strings weigh more than the design itself.
  if (is.null(row_names)) rownames(design) <- NULL
  check_finite_rows(design, "The predictors", row_names)
  # NULL without an offset, as in a glm.
  offset <- stats::model.offset(frame)
  if (!is.null(offset)) check_finite_rows(offset, "The offset", row_names)
  groups <- model_groups(framed$parts, frame, framed$effect_variables, row_names, joint)
  if (is.null(row_deviation)) {
    row_deviation <- default_row_deviation(all(counts$N <= 1), length(groups$levels))
  }
  structure <- structure_of(model_structure_recipe(framed$parts, groups, row_deviation))
  if (!shard) check_group_term(structure, groups, counts)
  units <- unit_trials(counts$N, counts$prior, groups, row_deviation)
  estimable <- if (shard) rep(TRUE, ncol(design)) else estimable_columns(design)
  list(formula = framed$formula, terms = terms, frame = frame, response_form =
         response_form(response, stats::model.weights(frame)),
       row_names = row_names, y = counts$y, N = counts$N, prior = counts$prior,
       weight_scale = weight_scale_of(weight_summary(counts$prior, counts$N), !is.null(groups)),
       design = design,
       estimable = estimable, used = estimable_design(design, estimable), offset = offset,
       groups = groups, structure = structure, unit_trials = units,
       single_trials = all(counts$N <= 1),
       scale_limits = scale_limits_of(units, max(c(0, counts$N))),
       contrasts = attr(design, "contrasts"),
       xlevels = stats::.getXlevels(terms, frame), na.action = attr(frame, "na.action"))
}

# The groups of a model's random terms `parts` (see split_group_term()) from its frame: the
# terms expanded (`term`) and as written (`written`), and the `levels` of nested groups
# (one for a group term), outermost first, each with its grouping's `name`, `expression`,
# each row's `index`, the `labels` of its groups and its frame `column`; for a vector term
# each row's effects' covariates `z` (a matrix of a column per effect) and their `effects`
# expression.
model_groups <- function(parts, frame, effect_variables, row_names, joint = FALSE) {
  if (!length(parts$levels)) return(NULL)
  levels <- lapply(seq_along(parts$levels), function(d) {
    column <- paste0("(velor_level_", d, ")")
    index <- droplevels(as.factor(frame[[column]]))
    list(name = deparse_one(parts$levels[[d]]), expression = parts$levels[[d]], index = index,
         labels = levels(index), column = column)
  })
  if (parts$kind == "group" && !joint) {
    return(list(levels = levels, term = parts$term, written = parts$written))
  }
  if (parts$kind == "nested" && !joint) {
    nested <- nesting_order(levels)
    if (!is.null(nested)) return(list(levels = nested, term = parts$term, written = parts$written))
  }
  if (parts$kind == "vector" && !joint) {
    z <- effect_covariates(parts$effects, parts$term[[1L]], frame, effect_variables, row_names)
    if (ncol(z) <= 3L) {
      return(list(levels = levels, term = parts$term, written = parts$written, z = z,
                  effects = parts$effects))
    }
  }
  joint_groups(as_joint_parts(parts), levels, frame, effect_variables, row_names)
}

# The groups of random terms integrated jointly: a level per term, as written (not nested),
# named uniquely ("g" and "g.1" for two terms of g, as lme4 names them), and `z` a list of
# each term's effects' covariates.
joint_groups <- function(parts, levels, frame, effect_variables, row_names) {
  levels <- lapply(seq_along(parts$term), function(t) {
    grouping <- parts$term[[t]][[3L]]
    match_level <- vapply(levels, function(level) identical(level$expression, grouping), logical(1L))
    levels[[which(match_level)[1L]]]
  })
  names <- make.unique(vapply(levels, `[[`, "", "name"), sep = ".")
  for (t in seq_along(levels)) levels[[t]]$name <- names[t]
  z <- lapply(seq_along(parts$term), function(t) {
    effect_covariates(parts$effects[[t]], parts$term[[t]], frame, effect_variables, row_names)
  })
  list(levels = levels, term = parts$term, written = parts$written, z = z,
       joint = list(diagonal = parts$diagonal, effects = parts$effects,
                    described = vapply(parts$term, deparse_one, "")))
}

# The covariates of the effects `effects` of the term `term`, one column per effect,
# checked.
effect_covariates <- function(effects, term, frame, effect_variables, row_names) {
  variables <- stats::setNames(lapply(effect_variables, function(variable) {
    frame[[paste0("(velor_effect_", variable, ")")]]
  }), effect_variables)
  effect_frame <- if (length(variables)) as.data.frame(variables, optional = TRUE) else
    data.frame(row.names = seq_len(nrow(frame)))
  z <- stats::model.matrix(stats::reformulate(deparse_one(effects)), effect_frame)
  attr(z, "assign") <- NULL
  attr(z, "contrasts") <- NULL
  rownames(z) <- NULL
  check_finite_rows(z, paste0("The effects of (", deparse_one(term), ")"), row_names)
  if (ncol(z) == 0L) {
    stop("(", deparse_one(term), ") has no effects.", call. = FALSE)
  }
  z
}

# The recipe of a model's random structure (see structure_of()): its groups' kind of term
# (`parts`, see split_group_term()), and the per-row deviation where `row`.
model_structure_recipe <- function(parts, groups, row) {
  if (!is.null(groups$joint)) {
    terms <- lapply(seq_along(groups$levels), function(t) {
      z <- groups$z[[t]]
      list(name = groups$levels[[t]]$name, group = deparse_one(groups$term[[t]][[3L]]),
           written = groups$joint$described[t],
           effects = colnames(z), diagonal = isTRUE(groups$joint$diagonal[t]) && ncol(z) > 1L,
           units = effect_units_of(largest_effects(z)))
    })
    return(structure_recipe(TRUE, row, "joint", terms = terms))
  }
  z <- groups$z
  structure_recipe(!is.null(groups), row, parts$kind, if (!is.null(z)) ncol(z),
                 parts$diagonal, length(groups$levels),
                 if (!is.null(z)) effect_units_of(largest_effects(z)), colnames(z))
}

# The largest absolute value of each column of the effects' covariates.
largest_effects <- function(z) {
  if (!nrow(z)) return(rep(0, ncol(z)))
  apply(abs(z), 2L, max)
}

# The units whose spread the finest deviation describes (the rows with a per-row
# deviation, else the innermost groups), as spread_limit_of() takes them: their `count` and
# the most trials in one (counting the rows with a weight).
unit_trials <- function(N, prior, groups, row) {
  trials <- if (is.null(prior)) N else N * (prior > 0)
  if (!row && !is.null(groups)) {
    finest <- groups$levels[[length(groups$levels)]]
    trials <- rowsum(trials, as.integer(finest$index), reorder = FALSE)
  }
  list(count = sum(trials > 0), max_trials = if (length(trials)) max(trials) else 0)
}

# Whether each level of `inner` lies within one level of `outer`.
is_nested_in <- function(inner, outer) {
  all(tapply(as.integer(outer), inner, function(levels) length(unique(levels))) == 1L)
}

# Data with no rows, or no trials, have nothing to fit.
check_some_trials <- function(counts) {
  if (length(counts$y) == 0L) {
    stop("`data` has no rows to fit (after `subset` and `na.action`).", call. = FALSE)
  }
  if (n_rows_with_trials(counts$N, counts$prior) == 0L) {
    stop("No row has a trial (every row's number of trials, or its weight, is 0): there is ",
         "nothing to fit.", call. = FALSE)
  }
}

# A group term of one row per group beside the per-row deviation is that deviation again;
# beside rows of single trials the per-row deviation is not identified (see
# refuse_binary_row_deviation()).
check_group_term <- function(structure, groups, counts) {
  if (is.null(groups)) return(invisible(NULL))
  check_group_rows(structure$recipe$row, all(tabulate(groups$levels[[1L]]$index) == 1L),
                   all(counts$N <= 1), groups)
}

# The same from what a model on shards has too: whether every group has a row of its own
# (`single`) and every row a single trial (`binary`).
check_group_rows <- function(row, single, binary, groups) {
  if (row && single) {
    stop("(1 | ", groups$levels[[1L]]$name, ") has one row in each group: it is the per-row ",
         "deviation, which the model already has (sigma). Drop the term, or keep it with ",
         "row_deviation = FALSE, glmer's model of overdispersion.", call. = FALSE)
  }
  if (row && binary) refuse_binary_row_deviation(terms_described(groups$written))
}

# The per-row deviation of a model by default: with more than single trials (not `binary`),
# and not inside three nested levels (`depth`), whose rules it would cost the order to the
# fourth power a row.
default_row_deviation <- function(binary, depth) !binary && depth < 3L

# Random terms as the formula has them, "(1 | a) + (1 | b)".
terms_described <- function(bars) {
  paste0("(", vapply(bars, deparse_one, ""), ")", collapse = " + ")
}

# For a row of a single trial the per-row deviation only bends the link: its success
# probability E[plogis(eta + u + b)] is close to plogis((eta + u) / sqrt(1 + 0.35 sigma^2)),
# so beside a group's deviation sigma trades against the coefficients and tau along a ridge
# of nearly equal likelihood, which the optimiser crawls along with ever finer rules and at
# whose end no standard error holds.
refuse_binary_row_deviation <- function(terms) {
  stop("Every row is a single trial, where the per-row deviation only bends the link: ",
       "beside the deviations of ", terms, " its sigma trades against their scales and the ",
       "coefficients, and is not identified. Fit row_deviation = FALSE, glmer's model.",
       call. = FALSE)
}

# The model of a fit again, for a refit on its rows: with the columns `columns` of its design
# only (all by default) and the random structure `structure` (its own by default).
model_of_fit <- function(fit, columns = TRUE, structure = fit$structure) {
  design <- fit$x[, columns, drop = FALSE]
  estimable <- if (isTRUE(columns)) !fit$aliased else estimable_columns(design)
  prior <- if (any(fit$prior.weights != 1)) fit$prior.weights
  list(row_names = if (!is.null(rownames(fit$x))) rownames(fit$x), y = fit$y, N = fit$size,
       prior = prior, weight_scale = weight_scale_of(weight_summary(prior, fit$size), !is.null(fit$groups)),
       design = design,
       estimable = estimable, used = estimable_design(design, estimable), offset = fit$offset,
       groups = fit$groups, structure = structure, scale_limits = fit$scale_limits,
       single_trials = all(fit$size <= 1))
}

# The rows of a model by the labels its messages give them: their names, or 1 to n.
model_row_labels <- function(model) {
  if (is.null(model$row_names)) seq_along(model$y) else model$row_names
}

# The scale of the prior weights as the optimiser sees them (`grouped`: with a group term
# none, since the weights are powers of each row's likelihood inside its group's integral,
# and a common factor of them is another model there), from their summary (see
# weight_summary()), of one process's rows or summed over shards: the power of 2 nearest
# the geometric mean of the weights of the rows that count (1 without weights). The
# optimiser's tolerances are absolute, on a log-likelihood of the order of the number of
# rows, and a power of 2 changes no estimate and leaves no bit behind when the sums are
# scaled back.
weight_scale_of <- function(summary, grouped) {
  if (grouped || summary[[2L]] == 0) 1 else 2^round(summary[[1L]] / summary[[2L]])
}

# The sum of log2 of the prior weights of the rows that count (a weight and a trial), and
# their number.
weight_summary <- function(prior, size) {
  counted <- if (is.null(prior)) numeric(0) else prior[prior > 0 & size > 0]
  c(sum(log2(counted)), length(counted))
}

# The scale of weights without a group term (see weight_scale_of()).
prior_scale <- function(prior, size) weight_scale_of(weight_summary(prior, size), FALSE)
