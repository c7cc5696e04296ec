# shards_workers.R: a fit on shards as the workers of its cluster run it (see shards.R for
# its passes). Each worker keeps, by the fit's key, what it holds of each of its shards:
# its data until its model is made, its model and its blocks; a shard taken over from a
# lost worker is caught up with the passes made so far.

# On a worker, what it holds of each fit on shards, by key: per shard its data (until its
# model is made), its model and its blocks.
worker_shards <- new.env(parent = emptyenv())

# Runs the worker function `name` for the shards of `job`, catching up first with the
# passes that the fit has made where the worker was given shards it does not hold yet.
shard_worker_call <- function(key, name, job, args) {
  state <- worker_shards[[key]]
  if (is.null(state)) {
    state <- new.env(parent = emptyenv())
    state$shards <- list()
    assign(key, state, envir = worker_shards)
  }
  # The reader and the frame's call come with the first pass (and with shards taken over).
  if (is.null(job$context)) job$context <- state$context else state$context <- job$context
  job[names(job$context)] <- job$context
  for (id in as.character(job$drop)) state$shards[[id]] <- NULL
  for (i in seq_along(job$shards)) {
    id <- as.character(job$shards[i])
    held <- state$shards[[id]]
    # Every pass goes to every shard, so a shard that missed one was served meanwhile by
    # another process (mirai sends a node's request to any free daemon): what this process
    # holds of it is out of date. It makes again the calls on the blocks that it missed, or,
    # where it missed a change of the model, is made again as a shard taken over.
    missed <- !is.null(held) && !is.null(held$pass) && held$pass < job$pass - 1L
    if (missed && held$pass >= (job$build$settled %||% Inf)) {
      replay_block_calls(held, job, state, after = held$pass)
    } else if (is.null(held) || missed) {
      shard <- new.env(parent = emptyenv())
      shard$path <- job$paths[i]
      shard$id <- job$shards[i]
      state$shards[[id]] <- shard
      if (name != "worker_survey_shards") catch_up_shard(shard, job, state)
    }
  }
  # A pass repeated after a worker was lost is answered from what each shard kept of it.
  # Back with the answers come the seconds they took (catching up aside), by which a
  # lagging worker is found.
  started <- proc.time()[["elapsed"]]
  answers <- lapply(as.character(job$shards), function(id) {
    shard <- state$shards[[id]]
    if (identical(shard$pass, job$pass)) return(shard$answer)
    own <- if (!is.null(job$per_shard)) list(job$per_shard[[match(id, job$shards)]])
    answer <- in_shard(shard$path, do.call(name, c(list(shard, job, state), args, own)))
    shard$pass <- job$pass
    shard$answer <- answer
    answer
  })
  structure(answers, seconds = proc.time()[["elapsed"]] - started)
}

# A shard taken over from a lost worker: read, its model made with the levels agreed, and
# its blocks made and brought to the state of the others' by the calls logged so far.
catch_up_shard <- function(shard, job, state) {
  in_shard(shard$path, {
    worker_survey_shards(shard, job, state)
    if (isTRUE(job$build$built)) {
      worker_build_shards(shard, job, state, job$build$xlev, job$build$row_deviation)
    }
    if (!is.null(job$build$estimable)) worker_set_estimable(shard, job, state, job$build$estimable)
  })
  replay_block_calls(shard, job, state, after = -Inf)
}

# Makes again, in order, the calls on the shard's blocks logged after pass `after` and
# before this one, their answers dropped.
replay_block_calls <- function(shard, job, state, after) {
  in_shard(shard$path, {
    for (entry in job$log) {
      if (entry$pass > after && entry$pass < job$pass) {
        do.call(entry$name, c(list(shard, job, state), entry$args))
      }
    }
  })
  invisible(NULL)
}

# An error in a shard names the shard's file.
in_shard <- function(path, expr) {
  tryCatch(expr, error = function(e) {
    stop("in shard ", path, ": ", conditionMessage(e), call. = FALSE)
  })
}

# Reads the shard and makes its model frame: back come its rows, the levels of its factors
# and character columns, its groups' labels and whether every row is a single trial.
worker_survey_shards <- function(shard, job, state) {
  data <- do.call(job$reader, c(list(shard$path), job$reader_args))
  if (!is.data.frame(data)) {
    stop("the reader returned ", class(data)[1L], ", not a data frame.", call. = FALSE)
  }
  shard$data <- data
  framed <- shard_frame(shard, job, NULL)
  counts <- frame_counts(framed)
  frame <- framed$frame
  local_columns <- c("(weights)", "(offset)", grep("^\\(velor_level_", names(frame), value = TRUE))
  levels <- list()
  kinds <- list()
  for (name in setdiff(names(frame), local_columns)) {
    column <- frame[[name]]
    if (is.factor(column)) {
      levels[[name]] <- levels(droplevels(column))
      kinds[[name]] <- "factor"
    } else if (is.character(column)) {
      levels[[name]] <- sort(unique(column))
      kinds[[name]] <- "character"
    }
  }
  groups <- if ("(velor_level_1)" %in% names(frame)) {
    as.character(unique(frame[["(velor_level_1)"]]))
  }
  list(rows = nrow(frame), levels = levels, kinds = kinds, groups = groups,
       binary = all(counts$N <= 1))
}

# The shard's model frame, with the levels `xlev`.
shard_frame <- function(shard, job, xlev) {
  env <- new.env(parent = globalenv())
  env$shard_data <- shard$data
  model_frame_of(job$call, env, xlev)
}

# The shard's model, with the levels agreed and the per-row deviation decided over all
# shards; back come what the session needs of it: its design's triangular factor and
# columns (no rows), its terms and levels, its structure and groups, and sums.
worker_build_shards <- function(shard, job, state, xlev, row_deviation) {
  framed <- shard_frame(shard, job, xlev)
  counts <- frame_counts(framed)
  model <- model_from_frame(framed, counts, row_deviation, job$contrasts, shard = TRUE)
  shard$data <- NULL
  model$frame <- NULL
  model$labels <- shard_labels(shard$path, model_row_labels(model))
  shard$model <- model
  design <- model$design
  factor <- if (nrow(design) <= ncol(design)) design else {
    decomposition <- qr(triangular_factor(design))
    qr.R(decomposition)[, order(decomposition$pivot), drop = FALSE]
  }
  colnames(factor) <- colnames(design)
  columns <- design[0L, , drop = FALSE]
  attr(columns, "assign") <- attr(design, "assign")
  attr(columns, "contrasts") <- attr(design, "contrasts")
  groups <- model$groups
  if (!is.null(groups)) {
    groups$z_columns <- colnames(groups$z)
    groups$z <- NULL
    groups$levels <- lapply(groups$levels, function(level) {
      level[c("index", "labels")] <- list(NULL)
      level
    })
  }
  counted <- model$N > 0 & (if (is.null(model$prior)) TRUE else model$prior > 0)
  prior <- if (is.null(model$prior)) 1 else model$prior
  terms <- model$terms
  environment(terms) <- globalenv()
  list(rows = length(model$y), factor = factor, design = columns,
       terms = terms, xlevels = model$xlevels, contrasts = model$contrasts,
       response_form = model$response_form, structure = structure_to_send(model$structure),
       groups = groups,
       counted = sum(counted),
       single = if (!is.null(model$groups)) {
         all(tabulate(model$groups$levels[[1L]]$index) <= 1L)
       } else FALSE,
       z_sums = if (!is.null(model$groups$z)) rbind(nrow(model$groups$z),
                                                    colSums(model$groups$z),
                                                    colSums(model$groups$z^2)),
       z_largest = if (!is.null(model$groups$z)) largest_effects(model$groups$z),
       unit_trials = model$unit_trials, max_row_trials = max(c(0, model$N)),
       log_weights = weight_summary(model$prior, model$N),
       digest = c(length(model$y), sum(prior * model$y), sum(prior * model$N),
                  sum(prior * model$y^2), sum(prior)),
       saturated = saturated_loglik(model$y, model$N, prior))
}

# Rows by the labels that messages give them, "file:row", made only for the rows a message
# names: a label for each of 1e7 rows would weigh more than the rows. The rows of one shard
# (`path` its file), or of several (`shard` each row's, in `path`).
shard_labels <- function(path, labels, shard = NULL) {
  structure(list(path = path, labels = labels, shard = shard), class = "velor_shard_labels")
}

#' @export
`[.velor_shard_labels` <- function(x, i) {
  paste0(if (is.null(x$shard)) x$path else x$path[x$shard[i]], ":", x$labels[i])
}

#' @export
length.velor_shard_labels <- function(x) length(x$labels)

# The estimable columns, decided over all shards.
worker_set_estimable <- function(shard, job, state, estimable) {
  shard$model$estimable <- estimable
  shard$model$used <- estimable_design(shard$model$design, estimable)
  NULL
}

# The shard's rows among the start's subset of all `n_rows` rows, its own beginning after
# row `first`.
shard_start_rows <- function(model, n_rows, first) {
  wanted <- start_rows(n_rows)
  as.integer(wanted[wanted > first & wanted <= first + length(model$y)] - first)
}

# The shard's rows of the start's subset, with their labels in the shard (the file's name
# is the session's to add).
worker_sample_shards <- function(shard, job, state, n_rows, first) {
  model <- shard$model
  rows <- shard_start_rows(model, n_rows, first)
  list(used = model$used[rows, , drop = FALSE], y = whole_as_integer(model$y[rows]),
       N = whole_as_integer(model$N[rows]),
       offset = if (!is.null(model$offset)) model$offset[rows],
       prior = if (!is.null(model$prior)) model$prior[rows],
       labels = model$labels$labels[rows])
}

# The summary of the prior weights of the shard's rows of the start's subset (see
# weight_summary()), from which the session scales them as one process would.
worker_start_weights <- function(shard, job, state, n_rows, first) {
  model <- shard$model
  rows <- shard_start_rows(model, n_rows, first)
  weight_summary(if (!is.null(model$prior)) model$prior[rows], model$N[rows])
}

# One step of the start's GLM on the shard's rows of the start's subset (all its rows where
# `all`), with the prior weights over `prior_scale`: the sums of its iterations at `beta`
# (see irls_sums()), and beside them the rows' moments that start sigma (see row_start())
# and the number of rows at 0 or N successes fitted near 0 or 1, which the session's
# test of separation needs the rows for.
worker_start_glm <- function(shard, job, state, n_rows, beta, all, prior_scale, first) {
  model <- shard$model
  rows <- if (all) seq_along(model$y) else shard_start_rows(model, n_rows, first)
  y <- model$y[rows]
  N <- model$N[rows]
  prior <- if (!is.null(model$prior)) model$prior[rows]
  weights <- N * (if (is.null(prior)) 1 else prior / prior_scale)
  sums <- irls_sums(model$used[rows, , drop = FALSE], glm_proportion(y, N), weights,
                    if (!is.null(model$offset)) model$offset[rows], beta)
  mu <- sums$fitted.values
  c(list(deviance = sums$deviance), sums$step(),
    list(suspect = sum(suspect_of_separation(y, N, mu)),
         row_moments = row_moments(model, mu, rows)))
}

# Counts as integers where they are whole and fit, which halves their bytes; the session
# takes them back as doubles, the same numbers.
whole_as_integer <- function(x) {
  if (length(x) && all(x == trunc(x)) && max(abs(x)) <= .Machine$integer.max) as.integer(x) else x
}

# The start's moments of the shard's groups.
worker_group_moments <- function(shard, job, state, beta, depth) {
  group_moments(shard$model, list(coefficients = beta), depth)
}

# The shard's block of an objective, from its model's rows.
worker_store_blocks <- function(shard, job, state, block_key, block_settings) {
  model <- shard$model
  if (is.null(shard$blocks)) shard$blocks <- list()
  settings <- block_settings
  settings$level_labels <- lapply(model$groups$levels, `[[`, "labels")
  rows <- objective_rows(model, block_settings$weight_scale)
  rows$row_labels <- model$labels
  shard$blocks[[block_key]] <- new_block(rows, settings)
  NULL
}

worker_call_blocks <- function(shard, job, state, block_key, name, ...) {
  get(name)(shard$blocks[[block_key]], ...)
}

worker_drop_blocks <- function(shard, job, state, block_key) {
  shard$blocks[[block_key]] <- NULL
  NULL
}

worker_drop_shards <- function(key) {
  if (exists(key, envir = worker_shards, inherits = FALSE)) rm(list = key, envir = worker_shards)
  NULL
}
