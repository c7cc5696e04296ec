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
#   3. the start: the GLM on the rows that one process would start from (an evenly spread
#      subset of at most 1e5), by the sums of its iterations, one pass each (the rows
#      themselves only where its test of separation needs them), and the groups' moments
#      as sums;
#   4. the fit: each worker keeps a block per shard from one optimiser step to the next, so
#      only the parameters and the blocks' sums travel. Orders and posteriors stay there.
# The session's memory is the p x p sums and the groups' labels once (and the start's
# subset where the GLM's test of separation takes it).
# A worker lost on the way (its process gone, or no reply within the deadline) gives its
# shards to the others, which read them again and catch up with the passes that were
# complete, and the pass that lost it is repeated. Every pass is numbered, and a worker
# keeps each shard's answer to the last one: the repeat is answered from it, so no shard's
# work is done twice, and a shard's data, dropped once its model is made, is never needed
# again. The calls on the blocks are logged, and a shard taken over makes them again, so it
# is in the state the lost worker had it in. A worker that lags hands shards on the same way.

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
#' A worker lost during the fit, because its process ended or because it gave no reply
#' within `velor_control(reply_timeout = )` seconds (a host cut off by the network), gives
#' its shards to the others, which read them again; a worker that lags gives them one by one
#' to the workers that would finish sooner. Either way the estimates are those the fit would
#' have given undisturbed, and a warning names a lost worker, its host and why.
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
  source <- shard_source(call, env, shards, contrasts, settings$cluster,
                         reply_timeout_of(settings$control))
  on.exit(shard_release(source), add = TRUE)
  source$note <- settings$monitor$note
  # The bytes that the fit's requests and replies carry, told under `verbose`.
  if (isTRUE(settings$monitor$verbose)) {
    traffic <- getOption("VELOR.traffic")
    if (!is.environment(traffic)) {
      traffic <- new.env(parent = emptyenv())
      old <- options(VELOR.traffic = traffic)
      on.exit(options(old), add = TRUE)
    }
    before <- c(traffic$sent %||% 0, traffic$received %||% 0)
    on.exit(settings$monitor$note(sprintf(
      "the workers were sent %s and sent back %s",
      format_bytes((traffic$sent %||% 0) - before[1L]),
      format_bytes((traffic$received %||% 0) - before[2L]))), add = TRUE)
  }
  surveys <- shard_calls(source, "worker_survey_shards")
  xlev <- agreed_levels(surveys)
  check_groups_within_shards(surveys, shards$paths, source$group_name)
  n_rows <- sum(vapply(surveys, `[[`, numeric(1L), "rows"))
  if (n_rows == 0) {
    stop("The shards have no rows to fit (after `subset` and `na.action`).", call. = FALSE)
  }
  binary <- all(vapply(surveys, `[[`, logical(1L), "binary"))
  if (is.null(row_deviation)) {
    row_deviation <- default_row_deviation(binary, length(split_group_term(source$formula)$levels))
  }
  built <- shard_calls(source, "worker_build_shards", xlev, row_deviation)
  # What a shard taken over later catches up with; set once the pass is complete, so that
  # one taken over during it is built by the pass alone.
  source$build <- list(built = TRUE, xlev = xlev, row_deviation = row_deviation)
  source$shard_rows <- vapply(built, `[[`, numeric(1L), "rows")
  model <- shard_model(source, built, n_rows, binary)
  if (!length(model$structure$parameters)) {
    stop("Without a latent deviation the model is the binomial GLM, which a fit on shards ",
         "does not offer: keep row_deviation = TRUE or add a group term.", call. = FALSE)
  }
  shard_calls(source, "worker_set_estimable", model$estimable)
  source$build$estimable <- model$estimable
  # The last pass that changed a shard's model; after it, only the logged calls on its
  # blocks change what a shard holds.
  source$build$settled <- source$pass
  model$shards <- source
  model$single_trials <- binary
  model$call <- source$user_call
  # The start's GLM by sums where it can, else from the start's rows themselves.
  model$start_glm <- shard_start_glm(source, model)
  if (is.null(model$start_glm)) {
    sample <- shard_sample(source, n_rows)
    model[names(sample)] <- sample
  } else {
    model$used <- estimable_design(model$design, model$estimable)
  }
  fit <- fit_model(model, settings, start)
  source$finished <- TRUE
  fit
}

# The description of a fit's shards and workers that every pass uses: the workers, which
# shards each holds, the call that the workers make their model frames with, and a key
# under which they keep what they hold.
shard_source <- function(call, env, shards, contrasts, cluster, reply_timeout) {
  workers <- cluster_workers(cluster, reply_timeout)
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
  source$log <- list()
  source$group_name <- {
    parts <- split_group_term(formula)
    if (length(parts$levels)) deparse_one(parts$term[[1L]])
  }
  source$key <- paste0(".VELOR_shards_", Sys.getpid(), "_",
                       format(as.numeric(Sys.time()) * 1e6, scientific = FALSE))
  source$pass <- 0L
  n_workers <- length(workers$cluster)
  parts <- parallel::splitIndices(length(shards$paths), min(length(shards$paths), n_workers))
  source$held <- vector("list", n_workers)
  source$held[seq_along(parts)] <- parts
  source$told <- vector("list", n_workers)
  source$dropped <- vector("list", n_workers)
  source$note <- function(text) invisible(NULL)
  source$sticky <- all(vapply(workers$cluster, function(node) {
    !is.null(node_connection(node))
  }, logical(1L)))
  source$lost <- character()
  source
}

# Runs the worker function `name` on every worker that holds shards and returns the results
# shard by shard, in the shards' order; `per_shard`, a list by shard, gives each shard its
# own further argument, sent only to the worker that holds it. A worker lost on the way
# gives its shards to the others, which read them again and catch up with the passes so
# far; then the pass is made again, under its number, which the workers that answered it
# answer from what they kept.
shard_calls <- function(source, name, ..., per_shard = NULL) {
  source$pass <- source$pass + 1L
  repeated <- FALSE
  repeat {
    holding <- which(lengths(source$held) > 0L)
    values <- workers_call(source$workers, holding, on_worker("shard_worker_call"),
                           per_worker_args = lapply(holding, function(w) {
                             job <- shard_job(source, w)
                             if (!is.null(per_shard)) job$per_shard <- per_shard[source$held[[w]]]
                             list(source$key, name, job, list(...))
                           }), lost_ok = TRUE)
    lost <- attr(values, "lost")
    if (!length(lost)) break
    reassign_shards(source, holding[lost])
    repeated <- TRUE
  }
  results <- vector("list", length(source$paths))
  for (i in seq_along(holding)) results[source$held[[holding[i]]]] <- values[[i]]
  # A pass made again after a loss, answered in part from what the workers kept, is not
  # timed.
  if (!repeated) {
    balance_shards(source, holding, vapply(values, function(value) {
      attr(value, "seconds") %||% NA_real_
    }, numeric(1L)))
  }
  results
}

# A worker that lags (a slow host, or one on a busy core) sets the pace of every pass, so
# after a pass it gives one of its shards to the worker that would take it soonest, where
# that makes the pass at least a quarter shorter, as its workers' seconds a row in this pass
# predict it. The shard is caught up there as one taken over, and gives the same values.
# Only socket nodes, each always the same process, hold shards that can be moved; and only
# once the shards' models are made (their rows known), on passes long enough to time.
balance_shards <- function(source, holding, seconds) {
  if (!source$sticky || is.null(source$build$settled) || length(holding) < 2L ||
      anyNA(seconds) || max(seconds) < 0.05) {
    return(invisible(NULL))
  }
  rows <- vapply(source$held[holding], function(shards) sum(source$shard_rows[shards]),
                 numeric(1L))
  rate <- seconds / pmax(rows, 1)
  slow <- which.max(seconds)
  shards <- source$held[[holding[slow]]]
  # Its smallest shard, to the worker that would end the pass first with it.
  shard <- shards[which.min(source$shard_rows[shards])]
  size <- source$shard_rows[shard]
  after <- seconds + size * rate
  after[slow] <- Inf
  fast <- which.min(after)
  if (max(seconds[slow] - size * rate[slow], after[fast]) >= 0.75 * seconds[slow]) {
    return(invisible(NULL))
  }
  from <- holding[slow]
  to <- holding[fast]
  source$held[[from]] <- setdiff(source$held[[from]], shard)
  source$held[[to]] <- sort(c(source$held[[to]], shard))
  source$dropped[[from]] <- c(source$dropped[[from]], shard)
  source$told[[from]] <- setdiff(source$told[[from]], shard)
  source$note(sprintf("shard %d moved from %s (%.2f s a pass) to %s (%.2f s)", shard,
                      worker_name(source$workers, from), seconds[slow],
                      worker_name(source$workers, to), seconds[fast]))
  invisible(NULL)
}

# What a worker needs to hold its shards: the pass's number, their numbers and paths, and,
# where it holds a shard it has not been told of (at the first pass, or given a lost
# worker's), the reader, the frame's call, what the passes so far agreed and the log of the
# calls on the blocks, for it to catch up with; it keeps the reader and the call for the passes after. An optimiser step thus
# sends the parameters, not the blocks' settings. That takes a node that is always the same
# process, as a socket node is; a node of another kind (mirai's, whose requests go to any
# free daemon) is told everything every time, so that whichever process answers can catch
# up.
shard_job <- function(source, w) {
  held <- source$held[[w]]
  job <- list(pass = source$pass, shards = held, paths = source$paths[held])
  # A shard moved to another worker is dropped by the one that held it.
  if (length(source$dropped[[w]])) {
    job$drop <- source$dropped[[w]]
    source$dropped[w] <- list(NULL)
  }
  if (source$sticky && all(held %in% source$told[[w]])) return(job)
  source$told[[w]] <- held
  c(job, list(context = list(reader = source$reader, reader_args = source$reader_args,
                             call = source$call, contrasts = source$contrasts),
              build = source$build, log = source$log))
}

# The shards of the lost workers `lost` go to the workers still there, the fewest first.
reassign_shards <- function(source, lost) {
  alive <- which(source$workers$alive)
  if (!length(alive)) {
    why <- source$workers$lost_why
    stop("The fit lost every worker of `cluster` (",
         paste(vapply(which(!is.na(why)), function(w) {
           paste0(worker_name(source$workers, w), ": ", why[w])
         }, character(1L)), collapse = "; "),
         "); it cannot go on.", call. = FALSE)
  }
  for (w in lost) {
    source$lost <- c(source$lost, sprintf("%s (%s)", worker_name(source$workers, w),
                                         source$workers$lost_why[w]))
    for (shard in source$held[[w]]) {
      target <- alive[which.min(lengths(source$held[alive]))]
      source$held[[target]] <- c(source$held[[target]], shard)
    }
    source$held[w] <- list(NULL)
  }
  # A worker's shards in the data's order, so that results come back in it.
  source$held <- lapply(source$held, function(shards) if (length(shards)) sort(shards))
  invisible(NULL)
}

# The workers drop what they hold of the fit; a lost worker is warned of here, once (that
# the fit went on, only where it did).
shard_release <- function(source) {
  if (length(source$lost)) {
    warning("The fit lost ", paste(unique(source$lost), collapse = ", "), " of `cluster`; ",
            "its shards were read again by the other workers",
            if (isTRUE(source$finished)) ", and the fit went on." else
              ", before the fit stopped.", call. = FALSE)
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

format_bytes <- function(bytes) {
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI", digits = 1L)
}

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
shard_model <- function(source, built, n_rows, binary) {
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
  if (!is.null(groups$joint)) {
    stop(terms_described(groups$term), " are integrated jointly by the Laplace approximation, ",
         "over all rows at once, which velor_shards() does not fit: it fits one grouping or ",
         "two nested ones. Fit these terms in one session with binom_logitnorm().",
         call. = FALSE)
  }
  if (length(groups$levels) > 2L) {
    stop(terms_described(groups$term), " nests three levels of groups, which velor_shards() ",
         "does not fit: it fits one level or two nested ones. Fit three levels in one session ",
         "with binom_logitnorm().", call. = FALSE)
  }
  if (!is.null(groups)) {
    check_group_rows(first$structure$recipe$row, all(vapply(built, `[[`, logical(1L), "single")),
                     binary, groups)
    if (!is.null(groups$z_columns)) {
      sums <- Reduce(`+`, lapply(built, `[[`, "z_sums"))
      groups$z_spread <- sqrt(pmax(sums[3L, ] - sums[2L, ]^2 / sums[1L, ], 0) /
                                (sums[1L, ] - 1))
    }
  }
  # The effects' units and the largest spread the counts identify, over all shards.
  structure <- structure_received(first$structure)
  if (!is.null(groups$z_columns)) {
    recipe <- structure$recipe
    recipe$effect_units <- effect_units_of(do.call(pmax, lapply(built, `[[`, "z_largest")))
    structure <- structure_of(recipe)
  }
  units <- lapply(built, `[[`, "unit_trials")
  scale_limits <- scale_limits_of(
    list(max_trials = max(vapply(units, `[[`, numeric(1L), "max_trials")),
         count = sum(vapply(units, `[[`, numeric(1L), "count"))),
    max(vapply(built, `[[`, numeric(1L), "max_row_trials")))
  weight_summary <- Reduce(`+`, lapply(built, `[[`, "log_weights"))
  weight_scale <- weight_scale_of(weight_summary, !is.null(groups))
  environment(first$terms) <- environment(source$formula)
  list(formula = source$formula, terms = first$terms, design = design, estimable = estimable,
       structure = structure, scale_limits = scale_limits, groups = groups,
       contrasts = first$contrasts,
       xlevels = first$xlevels, response_form = first$response_form,
       weight_scale = weight_scale, weight_summary = weight_summary, n_rows = n_rows,
       n_counted = counted,
       saturated_loglik = sum(vapply(built, `[[`, numeric(1L), "saturated")),
       counts_digest = Reduce(`+`, lapply(built, `[[`, "digest")))
}

# The start's GLM (see binomial_glm()) on the rows that one process would start from (see
# start_rows()), or on all rows (`all`), by the sums of its iterations over the shards, one
# pass each: only p x p sums travel, not the rows. Its coefficients, and the moments of the
# rows that start sigma (`row_moments`, see row_start()). NULL where the iterations fail, or
# where rows at 0 or N successes are fitted near 0 or 1: the test of separation, and
# glm.fit() where the iterations fail, take the rows themselves (see shard_sample()).
shard_start_glm <- function(source, model, all = FALSE) {
  n_rows <- model$n_rows
  first <- as.list(c(0, cumsum(source$shard_rows))[seq_along(source$shard_rows)])
  # The prior weights scaled over the rows the GLM takes, as one process scales them.
  summary <- model$weight_summary
  if (!all && summary[[2L]] > 0 && length(start_rows(n_rows)) < n_rows) {
    summary <- Reduce(`+`, shard_calls(source, "worker_start_weights", n_rows,
                                       per_shard = first))
  }
  scale <- weight_scale_of(summary, FALSE)
  sums_at <- function(beta) {
    parts <- shard_calls(source, "worker_start_glm", n_rows, beta, all, scale,
                         per_shard = first)
    total <- Reduce(function(a, b) Map(`+`, a, b), parts)
    list(deviance = total$deviance, total = total,
         step = function() total[c("information", "score")])
  }
  fit <- irls_iterations(sums_at, colnames(model$design)[model$estimable], 1e-8, 25L)
  if (is.null(fit) || (!all && fit$at$total$suspect > 0)) return(NULL)
  list(coefficients = fit$coefficients, converged = fit$converged, iter = fit$iter,
       separated = integer(0), row_moments = fit$at$total$row_moments)
}

# The rows that one process would start from: all of them up to 1e5, else 1e5 evenly
# spread. Each shard, told the count of all rows and where its own begin, finds its rows
# among them and sends them back, with whole counts as integers and their labels in the
# shard, to which the session adds the file's name only where a message names a row.
shard_sample <- function(source, n_rows) {
  counts <- vapply(source$shard_rows, identity, numeric(1L))
  first <- c(0, cumsum(counts))
  parts <- shard_calls(source, "worker_sample_shards", n_rows,
                       per_shard = as.list(first[seq_along(counts)]))
  sizes <- vapply(parts, function(part) length(part$y), integer(1L))
  pick <- function(name) {
    values <- lapply(parts, `[[`, name)
    if (all(vapply(values, is.null, logical(1L)))) return(NULL)
    if (is.matrix(values[[1L]])) do.call(rbind, values) else unlist(values, use.names = FALSE)
  }
  used <- pick("used")
  list(used = used, y = as.double(pick("y")), N = as.double(pick("N")), offset = pick("offset"),
       prior = pick("prior"),
       row_names = shard_labels(source$paths, pick("labels"), rep.int(seq_along(sizes), sizes)))
}

# The group moments of the start (see group_moments()) summed over the shards.
shard_group_moments <- function(source, beta, depth) {
  parts <- shard_calls(source, "worker_group_moments", beta, depth)
  Reduce(function(a, b) Map(`+`, a, b), parts)
}

# The blocks of an objective on the shards: each worker makes one per shard it holds, from
# the rows it keeps, and answers for all of them at once. Every call on the blocks is
# logged with its pass: a block's state (its rules' orders, raised or coarse, and its
# groups' modes, from which each search starts) is what those calls made it, so a shard
# taken over, or served by a process that missed passes, is caught up by making them again,
# and gives what it would have given where it was.
shard_blocks <- function(source, block_settings, release) {
  source$made <- (if (is.null(source$made)) 0L else source$made) + 1L
  block_key <- paste0("blocks_", source$made)
  block_settings$structure <- structure_to_send(block_settings$structure)
  logged_call <- function(name, ...) {
    value <- shard_calls(source, name, block_key, ...)
    source$log[[length(source$log) + 1L]] <- list(pass = source$pass, name = name,
                                                  args = list(block_key, ...))
    value
  }
  release$tasks <- c(release$tasks, function() {
    # Blocks that are dropped need no catching up.
    source$log <- Filter(function(entry) !identical(entry$args[[1L]], block_key), source$log)
    tryCatch(shard_calls(source, "worker_drop_blocks", block_key), error = function(e) NULL)
  })
  logged_call("worker_store_blocks", block_settings)
  list(call = function(name, ...) logged_call("worker_call_blocks", name, ...),
       remote = TRUE)
}
