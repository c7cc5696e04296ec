# model_frame.R: a fit's model frame, its response as counts of successes and trials, and
# the checks of its rows.

# The model frame that `frame_call`, a call of stats::model.frame(), makes in `env`, without
# the copy that the standard actions on missing values make where none is missing:
# na.omit() and na.exclude() subset the frame by rows all the same, which copies every
# column, and na.fail() makes a logical matrix of the frame's size. Where model.frame()
# would take one of them, the frame is made with no action, as they would leave it, and
# made again with the action only where some value is missing. Any other action (a
# function of the user's, or none under na.action = NULL) is left to model.frame() as it
# stands. The data are evaluated once.
model_frame <- function(frame_call, env) {
  data <- NULL
  if (!is.null(frame_call$data)) {
    # The call takes the data themselves, not a copy of them.
    data <- eval(frame_call$data, env)
    frame_call$data <- data
  }
  if (!standard_na_action(frame_na_action(frame_call, env, data))) {
    return(eval(frame_call, env))
  }
  lean_call <- frame_call
  lean_call$na.action <- quote(stats::na.pass)
  frame <- eval(lean_call, env)
  if (!anyNA(frame)) return(frame)
  rm(frame)
  eval(frame_call, env)
}

# The action on missing values that model.frame() takes: its argument, else the data's own
# (unless it is the record of rows an action dropped), else the option, else na.fail().
frame_na_action <- function(frame_call, env, data) {
  if ("na.action" %in% names(frame_call)) return(eval(frame_call$na.action, env))
  own <- attr(data, "na.action")
  if (!is.null(own) && mode(own) != "numeric") return(own)
  option <- getOption("na.action")
  if (is.null(option)) stats::na.fail else option
}

# na.omit, na.exclude or na.fail, as functions or by name (model.frame() looks a name up
# from the stats namespace, where these are the standard ones).
standard_na_action <- function(action) {
  standard <- c("na.omit", "na.exclude", "na.fail")
  if (is.character(action)) return(length(action) >= 1L && action[1L] %in% standard)
  is.function(action) && any(vapply(standard, function(name) {
    identical(action, get(name, envir = asNamespace("stats")))
  }, logical(1L)))
}

# Successes, trials and prior weights from the response and `weights`, as glm() takes them
# for the binomial: a two-column matrix of whole numbers >= 0 (successes, failures), whose
# rows' log-likelihoods the weights multiply; or a vector of proportions, 0/1, logical, or
# a factor whose first level is failure, whose weights are the numbers of trials (one by
# default). `prior` is NULL where every weight is 1.
response_counts <- function(response, row_names, weights = NULL) {
  if (!is.null(weights)) {
    bad <- which(!(is.finite(weights) & weights >= 0))
    if (length(bad)) {
      stop("`weights` must be finite and >= 0; ", rows_named(bad, row_names),
           if (length(bad) == 1L) " is" else " are", " not.", call. = FALSE)
    }
    check_weight_span(weights, row_names)
  }
  if (is.factor(response)) response <- as.numeric(as.integer(response) != 1L)
  if (is.logical(response)) response <- as.numeric(response)
  if (is.numeric(response) && is.null(dim(response))) {
    trials <- if (is.null(weights)) rep(1, length(response)) else as.numeric(weights)
    if (is.null(weights)) {
      bad <- which(!(response %in% c(0, 1)))
      if (length(bad)) {
        stop("A response of single trials must be 0 or 1; ", rows_named(bad, row_names),
             if (length(bad) == 1L) " is" else " are", " not; a proportion needs its ",
             "numbers of trials as `weights`.", call. = FALSE)
      }
    }
    successes <- response * trials
    bad <- which(!(is.finite(response) & response >= 0 & response <= 1 &
                     is_near_whole(successes)))
    if (length(bad)) {
      stop("A proportion times its `weights` (the trials) must be a whole number of ",
           "successes; ", rows_named(bad, row_names), if (length(bad) == 1L) " is" else " are",
           " not.", call. = FALSE)
    }
    return(list(y = round(successes), N = trials, prior = NULL))
  }
  if (!is.matrix(response) || ncol(response) != 2L || !is.numeric(response)) {
    stop("The response must be a two-column matrix cbind(successes, failures), or single ",
         "trials: 0/1, logical or a factor.", call. = FALSE)
  }
  # Checked where it lies, before any vector as long as the data is made of it.
  bad <- velor_invalid_counts_cpp(response, 5L)
  if (bad$count > 0) {
    stop("The response must hold whole numbers of successes and failures, both >= 0; ",
         rows_named(bad$rows, row_names, bad$count), if (bad$count == 1) " does" else " do",
         " not.", call. = FALSE)
  }
  successes <- as.numeric(response[, 1L])
  prior <- if (is.null(weights) || all(weights == 1)) NULL else as.numeric(weights)
  list(y = successes, N = successes + as.numeric(response[, 2L]), prior = prior)
}

# Weights whose positive values span more than weight_span lose the rows of the smallest in
# the rounding of the fit's sums (a row of weight 1 beside one of 1e300 counts for nothing),
# and the curvature of the log-likelihood with them: refused, naming the rows at the ends.
check_weight_span <- function(weights, row_names) {
  positive <- which(weights > 0)
  if (!length(positive)) return(invisible(NULL))
  smallest <- positive[which.min(weights[positive])]
  largest <- positive[which.max(weights[positive])]
  if (weights[largest] > weight_span * weights[smallest]) {
    stop("`weights` span more than ", format(weight_span), " (from ",
         format(weights[smallest], digits = 3L), " in ", rows_named(smallest, row_names),
         " to ", format(weights[largest], digits = 3L), " in ", rows_named(largest, row_names),
         "): the fit's sums would lose the rows of the smallest weights in their rounding. ",
         "Rescale the weights, or leave those rows out.", call. = FALSE)
  }
  invisible(NULL)
}

weight_span <- 1e12

# The form of the response, for simulate() to return its draws in: a matrix of successes
# and failures (with its column names), a factor (with its levels), a logical, 0/1, or
# proportions over their weights.
response_form <- function(response, weights) {
  if (is.matrix(response)) return(list(kind = "matrix", names = colnames(response)))
  if (is.factor(response)) return(list(kind = "factor", levels = levels(response)))
  if (is.logical(response)) return(list(kind = "logical"))
  if (is.null(weights)) return(list(kind = "binary"))
  list(kind = "proportion")
}

# The frame's row names for messages about rows: NULL for 1 to n, which name themselves by
# their index, else as the frame keeps them (integers after a subset).
frame_row_names <- function(frame) {
  # c(NA, n) or c(NA, -n) is R's compact form of the row names 1 to n.
  compact <- .row_names_info(frame, 0L)
  if (is.integer(compact) && length(compact) == 2L && is.na(compact[1L])) return(NULL)
  attr(frame, "row.names")
}

# "row 3" or "rows 3, 7, 12", up to five of them, by the data's row names; `total` is the
# number of rows at fault, where `rows` holds only the first of them.
rows_named <- function(rows, row_names = NULL, total = length(rows)) {
  force(total)
  rows <- rows[seq_len(min(5L, length(rows)))]
  labels <- if (is.null(row_names)) as.character(rows) else row_names[rows]
  shown <- paste(labels, collapse = ", ")
  if (total > 5L) shown <- paste0(shown, ", ... (", format(total, scientific = FALSE), " in all)")
  paste(if (total == 1L) "row" else "rows", shown)
}

# A design or an offset must be finite: under na.action = NULL or na.pass a missing value
# reaches them. min() and max() tell whether every value is finite without a copy of the
# values, and only then are the rows at fault looked for.
check_finite_rows <- function(values, what, row_names) {
  if (length(values) == 0L || all(is.finite(c(min(values), max(values))))) {
    return(invisible(NULL))
  }
  bad <- velor_nonfinite_rows_cpp(values, 5L)
  stop(what, " must be finite, with no missing values; ",
       rows_named(bad$rows, row_names, bad$count), if (bad$count == 1) " is" else " are",
       " not.", call. = FALSE)
}
