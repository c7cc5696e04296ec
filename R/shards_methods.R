# shards_methods.R: the methods of a fit on shards. Those that need the fit's rows refuse,
# naming where the rows are; predict() on new rows reads them on the workers, shard by
# shard, and writes each shard's predictions beside it.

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
    workers <- cluster_workers(cluster, reply_timeout_of(object$control))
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
