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

# A confidence level: a single number strictly between 0 and 1.
check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !isTRUE(level > 0 && level < 1)) {
    stop("`level` must be a single number between 0 and 1.", call. = FALSE)
  }
  level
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

# TRUE or FALSE, also given as 1 or 0, as the stats distribution functions take them.
check_switch <- function(value, name) {
  if (is.numeric(value) && length(value) == 1L && value %in% c(0, 1)) value <- as.logical(value)
  check_flag(value, name)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop("`", name, "` must be TRUE or FALSE.", call. = FALSE)
  }
  value
}

# A method's `...` is there because its generic has one, not to swallow arguments: one that
# the method does not use (a misspelt `type`, glm's `dispersion`) is refused by name rather
# than dropped, since dropping it would return an answer to a different question.
check_unused <- function(method, ...) {
  if (...length() == 0L) return(invisible(NULL))
  names <- names(list(...))
  named <- if (is.null(names)) character(0) else names[nzchar(names)]
  if (length(named)) {
    stop("`", named[1L], "` is not an argument of ", method, "() for a binom_logitnorm fit",
         lme4_hint(named[1L]), ".", call. = FALSE)
  }
  stop(method, "() for a binom_logitnorm fit takes no further unnamed arguments.",
       call. = FALSE)
}

# A word on what to use where a user brings one of lme4's names to a method.
lme4_hint <- function(name) {
  hints <- c(
    allow.new.levels = "rows of groups not in the fit get the marginal prediction",
    use.u = "draws given the groups' posteriors are groups = \"seen\"",
    newparams = "refit with `start` instead",
    REML = "the fit is by maximum likelihood, and REML is not defined for it")
  if (name %in% names(hints)) paste0(" (", hints[[name]], ")") else ""
}

# The arguments of the distribution functions, recycled to a common length as dbinom()
# recycles them (length 0 if any is empty), with `missing` marking the elements where any
# is NA (their result is NA) and the attributes (names, dims) of the first argument. Each
# is checked where it is not missing: `size` whole numbers >= 0, `sigma` finite and > 0
# (or >= 0 with `zero_sigma`) and at most 1e150, `eta` a number (+-Inf allowed: the success
# probability is then 1 or 0).
distribution_arguments <- function(first, first_name, size, eta, sigma, zero_sigma = FALSE) {
  values <- stats::setNames(list(first, size, eta, sigma), c(first_name, "size", "eta", "sigma"))
  for (name in names(values)) {
    value <- values[[name]]
    if (!(is.numeric(value) || is.logical(value)) || is.object(value)) {
      stop("`", name, "` must be numeric.", call. = FALSE)
    }
  }
  lengths <- lengths(values)
  n <- if (all(lengths > 0L)) max(lengths) else 0L
  recycled <- lapply(values, function(value) {
    value <- as.double(value)
    if (length(value) != n) value <- rep_len(value, n)
    value
  })
  missing <- Reduce(`|`, lapply(recycled, is.na))
  first_bad <- function(bad, name, requirement) {
    bad <- which(bad & !missing)
    if (length(bad)) {
      stop("`", name, "` must be ", requirement, "; element ", bad[1L], " is ",
           format(recycled[[name]][bad[1L]]), ".", call. = FALSE)
    }
  }
  size <- recycled$size
  first_bad(!(is.finite(size) & size >= 0 & is_near_whole(size)), "size",
            "whole numbers >= 0")
  sigma <- recycled$sigma
  first_bad(!(is.finite(sigma) & (sigma > 0 | (zero_sigma & sigma == 0))), "sigma",
            if (zero_sigma) "finite and >= 0" else "finite and > 0")
  first_bad(sigma > 1e150, "sigma", "at most 1e150, so that sigma^2 is within the range of doubles")
  c(recycled, list(n = n, missing = missing,
                   attributes = if (length(first) == n) attributes(first)))
}
