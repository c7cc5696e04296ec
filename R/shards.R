# shards.R: data that stay in files the workers of a cluster read, so that the session
# never holds the rows.
#
# A fit on shards runs in passes over the workers, each of which holds its own shards:
#   1. survey: each worker reads its shards and makes their model frames; back come each
#      shard's rows, the levels of its factors and its groups' labels;
#   2. the session agrees the levels (as rbind() of the shards would make them) and checks
#      that no group lies in two shards; each worker makes its shards' models with those
#      levels, and sends back the triangular factor of each design (p x p), from which the
#      session finds the aliased columns as one process would from the whole design;
#   3. the start: the rows that one process would start from (an evenly spread subset of at
#      most 1e5), and the groups' moments as sums;
#   4. the fit: each worker keeps a block per shard from one optimiser step to the next, so
#      only the parameters and the blocks' sums travel. Orders and posteriors stay there.
# The session's memory is the p x p sums, the start's subset and the groups' labels once.
# A worker lost on the way gives its shards to the others, which read them again, and the
# call that lost it is repeated.

#' Data in shards that the workers of a cluster read
#'
#' Describes a data set kept in files, one data frame per file, that every worker of a
#' cluster can read. `binom_logitnorm(formula, data = velor_shards(...), cluster = cl)` fits
#' it with the shards shared out among the workers: each reads its own, makes its model
#' frame and keeps its rows; the session holds only sums over them.
#'
#' Every variable of the formula, and of `subset`, `weights` and `offset`, must be a column
#' of the shards. Factors may have levels that some shards lack: the levels are agreed over
#' all shards first, as [rbind()] of the shards would make them (a factor's levels in the
#' order the shards bring them; a character column's sorted). Each group of a random term
#' must lie within one shard. Messages about rows name the shard's file and the row in it.
#'
#' @param paths The files, as the workers see them (a relative path is taken from each
#'   worker's working directory).
#' @param reader A function that takes a path (and the arguments in `...`) and returns a data
#'   frame: [readRDS()] by default; `utils::read.csv`, `data.table::fread`,
#'   `fst::read_fst` or `arrow::read_parquet` serve too. It runs on the workers, so a
#'   package's function must be installed there.
#' @param ... Further arguments of `reader`.
#' @return An object of class `"velor_shards"`.
#' @seealso [binom_logitnorm()], whose `cluster` reads the shards.
#' @examples
#' \donttest{
#' dir <- tempfile("shards")
#' dir.create(dir)
#' paths <- file.path(dir, c("a.rds", "b.rds"))
#' saveRDS(seeds[1:10, ], paths[1])
#' saveRDS(seeds[11:21, ], paths[2])
#' cluster <- parallel::makeCluster(2)
#' invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths()))
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = velor_shards(paths), cluster = cluster)
#' parallel::stopCluster(cluster)
#' summary(fit)
#' }
#' @export
velor_shards <- function(paths, reader = readRDS, ...) {
  if (!is.character(paths) || length(paths) == 0L || anyNA(paths) || any(!nzchar(paths))) {
    stop("`paths` must be the shards' files, a character vector without missing or empty ",
         "names.", call. = FALSE)
  }
  if (anyDuplicated(paths)) {
    stop("`paths` names the file ", paths[anyDuplicated(paths)], " twice.", call. = FALSE)
  }
  if (!is.function(reader)) {
    stop("`reader` must be a function that takes a path and returns a data frame.",
         call. = FALSE)
  }
  structure(list(paths = paths, reader = reader, reader_args = list(...)),
            class = "velor_shards")
}

#' @export
print.velor_shards <- function(x, ...) {
  check_unused("print", ...)
  cat("Data in", length(x$paths), if (length(x$paths) == 1L) "shard" else "shards", "\n")
  shown <- utils::head(x$paths, 5L)
  cat(paste0("  ", shown, collapse = "\n"), "\n")
  if (length(x$paths) > 5L) cat("  ... and", length(x$paths) - 5L, "more\n")
  invisible(x)
}

# --- the session's side --------------------------------------------------------------------

# The fit of a call of binom_logitnorm() whose data are `shards`.
fit_shards <- function(call, env, shards, settings, row_deviation, contrasts, start) {
  if (is.null(settings$cluster)) {
    stop("`data` = velor_shards(...) needs `cluster`: the workers read the shards, and ",
         "this session never holds their rows.", call. = FALSE)
  }
  source <- shard_source(call, env, shards, contrasts, settings$cluster)
  on.exit(shard_release(source), add = TRUE)
  surveys <- shard_calls(source, "worker_survey_shards")
  xlev <- agreed_levels(surveys)
  check_groups_within_shards(surveys, shards$paths, source$group_name)
  n_rows <- sum(vapply(surveys, `[[`, numeric(1L), "rows"))
  if (n_rows == 0) {
    stop("The shards have no rows to fit (after `subset` and `na.action`).", call. = FALSE)
  }
  binary <- all(vapply(surveys, `[[`, logical(1L), "binary"))
  if (is.null(row_deviation)) row_deviation <- !binary
  if (row_deviation && binary && !is.null(source$group_name)) {
    refuse_binary_row_deviation(terms_described(split_group_term(source$formula)$written))
  }
  source$build <- list(built = TRUE, xlev = xlev, row_deviation = row_deviation)
  built <- shard_calls(source, "worker_build_shards", xlev, row_deviation)
  source$shard_rows <- vapply(built, `[[`, numeric(1L), "rows")
  model <- shard_model(source, built, n_rows)
  if (!length(model$structure$parameters)) {
    stop("Without a latent deviation the model is the binomial GLM, which a fit on shards ",
         "does not offer: keep row_deviation = TRUE or add a group term.", call. = FALSE)
  }
  source$build$estimable <- model$estimable
  shard_calls(source, "worker_set_estimable", model$estimable)
  model$shards <- source
  model$single_trials <- binary
  model$call <- source$user_call
  sample <- shard_sample(source, n_rows)
  model[names(sample)] <- sample
  fit_model(model, settings, start)
}

# The description of a fit's shards and workers that every pass uses: the workers, which
# shards each holds, the call that the workers make their model frames with, and a key
# under which they keep what they hold.
shard_source <- function(call, env, shards, contrasts, cluster) {
  workers <- cluster_workers(cluster)
  check_worker_identities(workers)
  # The frame's call as the workers evaluate it: the formula with its variables in the
  # shards, and the arguments that are not expressions in the data (na.action, contrasts)
  # evaluated here.
  formula <- stats::as.formula(eval(call$formula, env))
  if (inherits(formula, "terms")) formula <- stats::formula(formula)
  session_formula <- formula
  environment(formula) <- globalenv()
  frame_call <- call[c(1L, match(c("subset", "weights", "na.action", "offset"), names(call),
                                 0L))]
  frame_call$formula <- formula
  if (!is.null(frame_call$na.action)) frame_call$na.action <- eval(frame_call$na.action, env)
  frame_call$data <- quote(shard_data)
  source <- new.env(parent = emptyenv())
  source$workers <- workers
  source$paths <- shards$paths
  source$reader <- shards$reader
  source$reader_args <- shards$reader_args
  source$call <- frame_call
  source$contrasts <- contrasts
  source$user_call <- call
  source$formula <- session_formula
  source$blocks <- list()
  source$group_name <- {
    parts <- split_group_term(formula)
    if (length(parts$levels)) deparse_one(parts$term[[1L]])
  }
  source$key <- paste0(".VELOR_shards_", Sys.getpid(), "_",
                       format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  n_workers <- length(workers$cluster)
  parts <- parallel::splitIndices(length(shards$paths), min(length(shards$paths), n_workers))
  source$held <- vector("list", n_workers)
  source$held[seq_along(parts)] <- parts
  source$lost <- character()
  source
}

# Runs the worker function `name` on every worker that holds shards and returns the results
# shard by shard, in the shards' order. A worker lost on the way gives its shards to the
# others, which read them again and catch up with the passes so far; then the call is made
# again.
shard_calls <- function(source, name, ...) {
  repeat {
    holding <- which(lengths(source$held) > 0L)
    values <- workers_call(source$workers, holding, shard_worker_call,
                           per_worker_args = lapply(holding, function(w) {
                             list(source$key, name, shard_job(source, w), list(...))
                           }), lost_ok = TRUE)
    lost <- attr(values, "lost")
    if (!length(lost)) break
    reassign_shards(source, holding[lost])
  }
  results <- vector("list", length(source$paths))
  for (i in seq_along(holding)) results[source$held[[holding[i]]]] <- values[[i]]
  results
}

# What a worker needs to hold its shards: their numbers and paths, the reader, the frame's
# call, and what the passes so far agreed, so that a worker given a lost worker's shards
# can catch up.
shard_job <- function(source, w) {
  list(shards = source$held[[w]], paths = source$paths[source$held[[w]]],
       reader = source$reader, reader_args = source$reader_args, call = source$call,
       contrasts = source$contrasts, build = source$build, blocks = source$blocks)
}

# The shards of the lost workers `lost` go to the workers still there, the fewest first.
reassign_shards <- function(source, lost) {
  alive <- which(source$workers$alive)
  if (!length(alive)) {
    stop("The fit lost every worker of `cluster`; it cannot go on.", call. = FALSE)
  }
  for (w in lost) {
    source$lost <- c(source$lost, sprintf("worker %d", w))
    for (shard in source$held[[w]]) {
      target <- alive[which.min(lengths(source$held[alive]))]
      source$held[[target]] <- c(source$held[[target]], shard)
    }
    source$held[w] <- list(NULL)
  }
  # A worker's shards in the data's order, so that results come back in it.
  source$held <- lapply(source$held, function(shards) if (length(shards)) sort(shards))
  source$workers$alive[lost] <- FALSE
  source$workers$usable <- FALSE
  invisible(NULL)
}

# The workers drop what they hold of the fit; a lost worker is warned of here, once.
shard_release <- function(source) {
  if (length(source$lost)) {
    warning("The fit lost ", paste(unique(source$lost), collapse = ", "), " of `cluster`; ",
            "its shards were read again by the other workers, and the fit went on.",
            call. = FALSE)
  }
  workers_release(source$workers, worker_drop_shards, list(source$key))
}

# The levels of the frames' factors over all shards, as rbind() of the shards' frames would
# make them: a factor's levels in the order the shards bring them, a character column's
# sorted.
agreed_levels <- function(surveys) {
  xlev <- list()
  kinds <- list()
  for (survey in surveys) {
    for (name in names(survey$levels)) {
      kinds[[name]] <- kinds[[name]] %||% survey$kinds[[name]]
      xlev[[name]] <- union(xlev[[name]], survey$levels[[name]])
    }
  }
  for (name in names(xlev)) if (kinds[[name]] == "character") xlev[[name]] <- sort(xlev[[name]])
  if (length(xlev)) xlev else NULL
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Each group must lie within one shard: its rows are integrated together.
check_groups_within_shards <- function(surveys, paths, group_name) {
  labels <- lapply(surveys, `[[`, "groups")
  if (is.null(group_name) || !length(unlist(labels))) return(invisible(NULL))
  shard <- rep(seq_along(labels), lengths(labels))
  all_labels <- unlist(labels, use.names = FALSE)
  twice <- which(duplicated(all_labels))
  if (length(twice)) {
    label <- all_labels[twice[1L]]
    holding <- unique(shard[all_labels == label])
    stop("Group ", label, " of (", group_name, ") lies in shards ",
         paste(paths[holding], collapse = " and "), ": each group must lie within one ",
         "shard, where its rows are integrated together.", call. = FALSE)
  }
  invisible(NULL)
}

# The fit's model as the session holds it: the formula, terms and levels, the design's
# columns (no rows) and which are estimable, the structure, the weights' scale, and the
# counts that the fit object reports.
shard_model <- function(source, built, n_rows) {
  first <- built[[which.max(vapply(built, `[[`, numeric(1L), "rows") > 0)]]
  factors <- do.call(rbind, lapply(built, `[[`, "factor"))
  estimable <- estimable_columns(factors)
  design <- first$design
  counted <- sum(vapply(built, `[[`, numeric(1L), "counted"))
  if (counted == 0) {
    stop("No row of the shards has a trial (every row's number of trials, or its weight, ",
         "is 0): there is nothing to fit.", call. = FALSE)
  }
  groups <- first$groups
  if (length(groups$levels) > 2L) {
    stop(terms_described(groups$term), " nests three levels of groups, which velor_shards() ",
         "does not fit: it fits one level or two nested ones. Fit three levels in one session ",
         "with binom_logitnorm().", call. = FALSE)
  }
  if (!is.null(groups)) {
    if (first$structure$spec$row && all(vapply(built, `[[`, logical(1L), "single"))) {
      stop("(1 | ", groups$levels[[1L]]$name, ") has one row in each group: it is the per-row ",
           "deviation, which the model already has (sigma). Drop the term, or keep it with ",
           "row_deviation = FALSE.", call. = FALSE)
    }
    if (!is.null(groups$z_columns)) {
      sums <- Reduce(`+`, lapply(built, `[[`, "z_sums"))
      groups$z_spread <- sqrt(pmax(sums[3L, ] - sums[2L, ]^2 / sums[1L, ], 0) /
                                (sums[1L, ] - 1))
    }
  }
  # The effects' units and the largest spread the counts identify, over all shards.
  structure <- first$structure
  if (!is.null(groups$z_columns)) {
    spec <- structure$spec
    spec$effect_units <- effect_units_of(do.call(pmax, lapply(built, `[[`, "z_largest")))
    structure <- structure_of(spec)
  }
  units <- lapply(built, `[[`, "unit_trials")
  scale_limits <- scale_limits_of(
    list(max_trials = max(vapply(units, `[[`, numeric(1L), "max_trials")),
         count = sum(vapply(units, `[[`, numeric(1L), "count"))),
    max(vapply(built, `[[`, numeric(1L), "max_row_trials")))
  log_weights <- Reduce(`+`, lapply(built, `[[`, "log_weights"))
  weight_scale <- if (!is.null(groups) || log_weights[2L] == 0) 1 else
    2^round(log_weights[1L] / log_weights[2L])
  environment(first$terms) <- environment(source$formula)
  list(formula = source$formula, terms = first$terms, design = design, estimable = estimable,
       structure = structure, scale_limits = scale_limits, groups = groups,
       contrasts = first$contrasts,
       xlevels = first$xlevels, response_form = first$response_form,
       weight_scale = weight_scale, n_rows = n_rows, n_counted = counted,
       saturated_loglik = sum(vapply(built, `[[`, numeric(1L), "saturated")),
       counts_digest = Reduce(`+`, lapply(built, `[[`, "digest")))
}

# The rows that one process would start from: all of them up to 1e5, else 1e5 evenly
# spread; each shard sends its own of them, with their labels (file and row).
shard_sample <- function(source, n_rows) {
  counts <- vapply(source$shard_rows, identity, numeric(1L))
  wanted <- if (n_rows <= 1e5) seq_len(n_rows) else
    unique(round(seq(1, n_rows, length.out = 1e5)))
  first <- c(0, cumsum(counts))
  local <- lapply(seq_along(counts), function(s) {
    wanted[wanted > first[s] & wanted <= first[s + 1L]] - first[s]
  })
  parts <- shard_calls(source, "worker_sample_shards", local)
  pick <- function(name) {
    values <- lapply(parts, `[[`, name)
    if (all(vapply(values, is.null, logical(1L)))) return(NULL)
    if (is.matrix(values[[1L]])) do.call(rbind, values) else unlist(values, use.names = FALSE)
  }
  used <- pick("used")
  list(used = used, y = pick("y"), N = pick("N"), offset = pick("offset"),
       prior = pick("prior"), row_names = pick("labels"))
}

# The group moments of the start (see group_moments()) summed over the shards.
shard_group_moments <- function(source, beta, depth) {
  parts <- shard_calls(source, "worker_group_moments", beta, depth)
  Reduce(function(a, b) Map(`+`, a, b), parts)
}

# The blocks of an objective on the shards: each worker makes one per shard it holds, from
# the rows it keeps, and answers for all of them at once.
shard_blocks <- function(source, block_settings, release) {
  source$made <- (if (is.null(source$made)) 0L else source$made) + 1L
  block_key <- paste0("blocks_", source$made)
  source$blocks[[block_key]] <- block_settings
  release$tasks <- c(release$tasks, function() {
    source$blocks[[block_key]] <- NULL
    tryCatch(shard_calls(source, "worker_drop_blocks", block_key), error = function(e) NULL)
  })
  shard_calls(source, "worker_store_blocks", block_key, block_settings)
  list(call = function(name, ...) shard_calls(source, "worker_call_blocks", block_key, name, ...),
       remote = TRUE)
}

# --- the workers' side ---------------------------------------------------------------------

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
  state$job <- job
  for (i in seq_along(job$shards)) {
    id <- as.character(job$shards[i])
    if (is.null(state$shards[[id]])) {
      shard <- new.env(parent = emptyenv())
      shard$path <- job$paths[i]
      shard$id <- job$shards[i]
      state$shards[[id]] <- shard
      if (name != "worker_survey_shards") catch_up_shard(shard, job, state)
    }
  }
  lapply(as.character(job$shards), function(id) {
    shard <- state$shards[[id]]
    in_shard(shard$path, do.call(name, c(list(shard, job, state), args)))
  })
}

# A shard taken over from a lost worker: read, its model made with the levels agreed, and
# its blocks made as the others hold theirs.
catch_up_shard <- function(shard, job, state) {
  in_shard(shard$path, {
    worker_survey_shards(shard, job, state)
    if (isTRUE(job$build$built)) {
      worker_build_shards(shard, job, state, job$build$xlev, job$build$row_deviation)
    }
    if (!is.null(job$build$estimable)) worker_set_estimable(shard, job, state, job$build$estimable)
    for (block_key in names(job$blocks)) {
      worker_store_blocks(shard, job, state, block_key, job$blocks[[block_key]])
    }
  })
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
  weights <- if (is.null(model$prior)) numeric(0) else model$prior[counted]
  prior <- if (is.null(model$prior)) 1 else model$prior
  terms <- model$terms
  environment(terms) <- globalenv()
  list(rows = length(model$y), factor = factor, design = columns,
       terms = terms, xlevels = model$xlevels, contrasts = model$contrasts,
       response_form = model$response_form, structure = model$structure, groups = groups,
       counted = sum(counted),
       single = if (!is.null(model$groups)) {
         all(tabulate(model$groups$levels[[1L]]$index) <= 1L)
       } else FALSE,
       z_sums = if (!is.null(model$groups$z)) rbind(nrow(model$groups$z),
                                                    colSums(model$groups$z),
                                                    colSums(model$groups$z^2)),
       z_largest = if (!is.null(model$groups$z)) largest_effects(model$groups$z),
       unit_trials = model$unit_trials, max_row_trials = max(c(0, model$N)),
       log_weights = c(sum(log2(weights)), length(weights)),
       digest = c(length(model$y), sum(prior * model$y), sum(prior * model$N),
                  sum(prior * model$y^2), sum(prior)),
       saturated = saturated_loglik(model$y, model$N, prior))
}

# A shard's rows by the labels that messages give them, "file:row", made only for the rows
# a message names: a label for each of 1e7 rows would weigh more than the rows.
shard_labels <- function(path, labels) {
  structure(list(path = path, labels = labels), class = "velor_shard_labels")
}

#' @export
`[.velor_shard_labels` <- function(x, i) paste0(x$path, ":", x$labels[i])

#' @export
length.velor_shard_labels <- function(x) length(x$labels)

# The estimable columns, decided over all shards.
worker_set_estimable <- function(shard, job, state, estimable) {
  shard$model$estimable <- estimable
  shard$model$used <- estimable_design(shard$model$design, estimable)
  NULL
}

# The shard's rows of the start's subset.
worker_sample_shards <- function(shard, job, state, wanted) {
  rows <- wanted[[shard$id]]
  model <- shard$model
  list(used = model$used[rows, , drop = FALSE], y = model$y[rows], N = model$N[rows],
       offset = if (!is.null(model$offset)) model$offset[rows],
       prior = if (!is.null(model$prior)) model$prior[rows], labels = model$labels[rows])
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

# --- the fit's methods that need the rows ----------------------------------------------------

# The methods that need the rows of a fit on shards say where they are.
refuse_rows_in_shards <- function(what) {
  stop(what, " needs the rows of the fit, and they are in its shards (the fit on ",
       "velor_shards() kept only sums in this session); predict(fit, newdata = ...) works ",
       "on new rows, and summary(), coef(), vcov(), logLik(), anova() and confint() on the ",
       "fit itself.", call. = FALSE)
}

#' @export
fitted.binom_logitnorm_shards <- function(object, ...) refuse_rows_in_shards("fitted()")

#' @export
residuals.binom_logitnorm_shards <- function(object, ...) refuse_rows_in_shards("residuals()")

#' @export
simulate.binom_logitnorm_shards <- function(object, nsim = 1, seed = NULL, ...) {
  refuse_rows_in_shards("simulate()")
}

#' @export
plot.binom_logitnorm_shards <- function(x, ...) refuse_rows_in_shards("plot()")

#' @export
model.frame.binom_logitnorm_shards <- function(formula, ...) {
  refuse_rows_in_shards("model.frame()")
}

#' @export
profile.binom_logitnorm_shards <- function(fitted, ...) {
  refuse_rows_in_shards("profile() (and confint(method = \"profile\"))")
}

#' @export
ranef.binom_logitnorm_shards <- function(object, ...) {
  refuse_rows_in_shards("ranef() (the groups' posteriors stay with the workers)")
}

#' @exportS3Method generics::augment
augment.binom_logitnorm_shards <- function(x, ...) refuse_rows_in_shards("augment()")

#' @export
weights.binom_logitnorm_shards <- function(object, ...) refuse_rows_in_shards("weights()")

#' @export
model.matrix.binom_logitnorm_shards <- function(object, ...) {
  refuse_rows_in_shards("model.matrix()")
}

# Tests of terms refit the model on its rows; anova() between fits on shards compares them.
#' @export
drop1.binom_logitnorm_shards <- function(object, ...) {
  refuse_rows_in_shards("drop1() (and step())")
}

#' @export
add1.binom_logitnorm_shards <- function(object, ...) refuse_rows_in_shards("add1()")

# emmeans makes its reference grid from the fit's data, which are in the shards; given
# `data` (rows that span the grid), it works as for any fit.
#' @exportS3Method emmeans::recover_data
recover_data.binom_logitnorm_shards <- function(object, data = NULL, ...) {
  if (is.null(data)) {
    refuse_rows_in_shards("emmeans without `data` (rows whose factors span the grid)")
  }
  emmeans::recover_data(object$call, stats::delete.response(object$terms), NULL,
                        data = data, ...)
}

#' @exportS3Method performance::check_overdispersion
check_overdispersion.binom_logitnorm_shards <- function(x, ...) {
  refuse_rows_in_shards("check_overdispersion()")
}

#' @exportS3Method performance::model_performance
model_performance.binom_logitnorm_shards <- function(model, ...) {
  refuse_rows_in_shards("model_performance()")
}

#' Predictions of a fit on shards
#'
#' A fit on [velor_shards()] predicts for new rows as any fit does (see
#' [predict.binom_logitnorm()]); its own rows are in its shards, so `newdata` is required.
#' New rows in shards are predicted shard by shard: in this session one shard at a time, or
#' on the workers of `cluster`, each reading its own.
#'
#' @param object A fit of [binom_logitnorm()] on shards.
#' @param newdata A data frame, or new data in shards from [velor_shards()].
#' @param ... The arguments of [predict.binom_logitnorm()] (`type`, `se.fit`, ...).
#' @param cluster For `newdata` in shards, `NULL` (read in this session, one shard at a
#'   time) or a cluster whose workers read them.
#' @param write For `newdata` in shards, `FALSE` to return the predictions, or `TRUE` to
#'   write each shard's beside it, as an `.rds` file named after the shard with
#'   `-predicted` added, and return those files' paths. Each file is written whole under a
#'   temporary name and then renamed into place; two shards that would write the same file
#'   (`a.rds` and `a.csv`) are refused, as is a file that is one of the shards.
#' @param overwrite With `write = TRUE`, whether a file of that name that is already there
#'   may be replaced; by default such a file is left alone and the call refused.
#' @return For a data frame, what [predict.binom_logitnorm()] returns; for shards, a list
#'   of it per shard, named by the shards' paths, or with `write = TRUE` the paths written.
#' @export
predict.binom_logitnorm_shards <- function(object, newdata, ..., cluster = NULL,
                                           write = FALSE, overwrite = FALSE) {
  if (missing(newdata) || is.null(newdata)) refuse_rows_in_shards("predict() without newdata")
  args <- list(...)
  # The groups' posteriors stayed with the workers: a prediction given them needs them.
  if (isTRUE(args$conditional) || ("re.form" %in% names(args) &&
                                   !re_form_at_zero(args$re.form, object))) {
    refuse_rows_in_shards(paste("predict() given the groups' posteriors (conditional = TRUE",
                                "or re.form = NULL; the posteriors stay with the workers)"))
  }
  if (!inherits(newdata, "velor_shards")) {
    if (!is.null(cluster) || !isFALSE(write) || !isFALSE(overwrite)) {
      stop("`cluster`, `write` and `overwrite` are for new data in shards (velor_shards()).",
           call. = FALSE)
    }
    return(NextMethod())
  }
  check_flag(write, "write")
  check_flag(overwrite, "overwrite")
  if (!write && overwrite) stop("`overwrite` is for `write = TRUE`.", call. = FALSE)
  if (write) check_prediction_targets(newdata$paths, overwrite)
  # The fit's call and shards' list are what it needs to predict, not where it was made.
  fit <- object
  fit$call <- NULL
  parts <- if (is.null(cluster)) {
    lapply(newdata$paths, predict_one_shard, fit, newdata, write, args)
  } else {
    workers <- cluster_workers(cluster)
    check_worker_identities(workers)
    on.exit(workers_release(workers, NULL, list()), add = TRUE)
    chunks <- parallel::splitIndices(length(newdata$paths),
                                     min(length(newdata$paths), length(cluster)))
    values <- workers_call(workers, seq_along(chunks), predict_shards_on_worker,
                           per_worker_args = lapply(chunks, function(chunk) {
                             list(newdata$paths[chunk], fit, newdata, write, args)
                           }))
    unlist(values, recursive = FALSE)
  }
  if (write) return(unlist(parts, use.names = FALSE))
  stats::setNames(parts, newdata$paths)
}

predict_shards_on_worker <- function(paths, fit, shards, write, args) {
  lapply(paths, predict_one_shard, fit, shards, write, args)
}

# The predictions for one shard of new rows: returned, or written beside it, whole under a
# temporary name in the same directory and then renamed into place, so that a failure part
# way leaves no broken file.
predict_one_shard <- function(path, fit, shards, write, args) {
  data <- in_shard(path, do.call(shards$reader, c(list(path), shards$reader_args)))
  predicted <- in_shard(path, do.call(stats::predict, c(list(fit, newdata = data), args)))
  if (!write) return(predicted)
  target <- prediction_target(path)
  partial <- tempfile(paste0(".", basename(target), "-"), tmpdir = dirname(target))
  on.exit(unlink(partial), add = TRUE)
  in_shard(path, {
    saveRDS(predicted, partial)
    if (!file.rename(partial, target)) stop("cannot rename ", partial, " to ", target, ".")
  })
  target
}

# The file a shard's predictions are written to.
prediction_target <- function(path) paste0(sub("\\.[^./]*$", "", path), "-predicted.rds")

# Every shard's predictions go to a file of their own that is not a shard, and a file that
# is there already is replaced only where `overwrite` says so.
check_prediction_targets <- function(paths, overwrite) {
  targets <- prediction_target(paths)
  twice <- which(duplicated(targets))
  if (length(twice)) {
    sharing <- paths[targets == targets[twice[1L]]]
    stop("Shards ", paste(sharing, collapse = " and "), " would both write their predictions ",
         "to ", targets[twice[1L]], ": give the shards names that differ before their ",
         "extensions, or predict them with write = FALSE.", call. = FALSE)
  }
  is_shard <- which(normalizePath(targets, mustWork = FALSE) %in%
                      normalizePath(paths, mustWork = FALSE))
  if (length(is_shard)) {
    stop("The predictions of shard ", paths[is_shard[1L]], " would be written to ",
         targets[is_shard[1L]], ", which is one of the shards.", call. = FALSE)
  }
  there <- which(file.exists(targets))
  if (length(there) && !overwrite) {
    stop("The predictions of shard ", paths[there[1L]], " would replace ", targets[there[1L]],
         ", which is there already", if (length(there) > 1L) {
           paste0(" (", length(there), " such files in all)")
         }, ": remove it, or give overwrite = TRUE.", call. = FALSE)
  }
  invisible(targets)
}
