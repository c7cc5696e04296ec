# checks.R: argument checks shared by the entry points. Each names the argument it refuses;
# the numeric checks of counts, sigma and rules are left to the compiled core.

is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x == floor(x)
}

# A single whole number from `lower` up to the largest integer, as the core's 32-bit
# arguments (orders, iteration limits) require.
is_integer_from <- function(x, lower) {
  is_whole_number(x) && x >= lower && x <= .Machine$integer.max
}

# Within the core's tolerance of a whole number, elementwise.
is_near_whole <- function(x) abs(x - round(x)) <= core_numerics$count_tolerance

is_positive_number <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0
}

check_control <- function(control) {
  if (!inherits(control, "velor_control")) {
    stop("`control` must be made by velor_control().", call. = FALSE)
  }
  control
}

check_sigma <- function(sigma) {
  if (!is.numeric(sigma) || length(sigma) != 1L) {
    stop("`sigma` must be a single positive number.", call. = FALSE)
  }
  as.numeric(sigma)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop("`", name, "` must be TRUE or FALSE.", call. = FALSE)
  }
  value
}

# Recycles the count arguments to a common length, as dbinom() does.
recycle_counts <- function(x, size, eta) {
  for (arg in c("x", "size", "eta")) {
    value <- get(arg)
    if (!is.numeric(value) && !is.logical(value)) {
      stop("`", arg, "` must be numeric.", call. = FALSE)
    }
  }
  n <- if (length(x) && length(size) && length(eta)) max(length(x), length(size), length(eta)) else 0L
  # Vectors already of the common length are used as they are, without copies.
  fit_length <- function(value) {
    if (!is.double(value)) value <- as.double(value)
    if (length(value) != n) value <- rep_len(value, n)
    value
  }
  list(x = fit_length(x), size = fit_length(size), eta = fit_length(eta))
}
