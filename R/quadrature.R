# quadrature.R: Gauss-Hermite rules, the session's cache of them, and the mean log-logistic
# over a rule.

#' Gauss-Hermite quadrature rule
#'
#' The `order`-point Gauss-Hermite rule for the weight function `exp(-x^2)`:
#' `sum(exp(log_weight) * f(node))` approximates the integral of `f(x) * exp(-x^2)` over the
#' real line, exactly when `f` is a polynomial of degree below `2 * order`.
#'
#' Orders 1 and 2 are given in closed form. From order 3 on, the nodes are found by Newton's
#' method on the orthonormal Hermite recurrence, started from the WKB approximation of the
#' roots (which is within about 1% of the local node spacing at every order), and the log
#' weights come from the Christoffel formula evaluated in extended precision with a running
#' scale, renormalised so that the weights sum to `sqrt(pi)`. The weights are returned as
#' logarithms because at high orders the outer weights lie far below the smallest double:
#' every log weight stays finite at order 2000 and beyond, where a classical rule reports
#' zero weights.
#'
#' @param order Number of points: a single whole number, at least 1.
#' @return A list with `node`, the nodes in increasing order (symmetric about 0, with an exact
#'   0 for odd orders), and `log_weight`, the natural logarithms of their weights.
#' @examples
#' rule <- gauss_hermite(5)
#' rule
#' # The weights integrate exp(-x^2) exactly: sqrt(pi).
#' sum(exp(rule$log_weight))
#' # E[X^4] = 3 for a standard normal X, from the rule mapped to N(0, 1).
#' sum(exp(rule$log_weight) * (sqrt(2) * rule$node)^4) / sqrt(pi)
#' # High orders keep every weight on the log scale.
#' range(gauss_hermite(2000)$log_weight)
#' @export
gauss_hermite <- function(order) {
  if (!is_integer_from(order, 1)) {
    stop("`order` must be a single whole number >= 1.", call. = FALSE)
  }
  order <- as.integer(order)
  if (order == 1L) return(list(node = 0, log_weight = 0.5 * log(pi)))
  if (order == 2L) {
    return(list(node = c(-1, 1) / sqrt(2), log_weight = rep(0.5 * log(pi) - log(2), 2L)))
  }
  positive <- hermite_positive_roots(order)
  node <- c(-rev(positive), if (order %% 2L == 1L) 0, positive)
  list(node = node, log_weight = velor_gh_log_weights_cpp(node, order))
}

# Rules are built once per order and session.
rule_cache <- new.env(parent = emptyenv())

rule_of_order <- function(order) {
  key <- as.character(order)
  rule <- rule_cache[[key]]
  if (is.null(rule)) {
    rule <- gauss_hermite(order)
    assign(key, rule, envir = rule_cache)
  }
  rule
}

# The positive roots of the degree-n Hermite polynomial, increasing. Initial values from the
# WKB phase of the Hermite function: with nu = 2n + 1 and x = sqrt(nu) sin(phi), the k-th
# positive root solves (nu / 4) (2 phi + sin(2 phi)) = (2k - 1 + n mod 2) pi / 2. Newton's
# method on that concave phase converges monotonically from phi = target / nu. All roots are
# then polished together by Newton steps p_n / p_n' on the orthonormal recurrence.
hermite_positive_roots <- function(n) {
  nu <- 2 * n + 1
  k <- seq_len(n %/% 2L)
  target <- (2 * k - 1 + n %% 2L) * pi / 2
  phi <- target / nu
  for (iter in 1:200) {
    step <- (nu / 4 * (2 * phi + sin(2 * phi)) - target) / (nu * cos(phi)^2)
    phi <- phi - step
    if (max(abs(step)) <= 1e-15) break
  }
  x <- sqrt(nu) * sin(phi)
  j <- seq_len(n - 1L)
  recurrence <- list(a = sqrt(2 / (j + 1)), b = sqrt(j / (j + 1)))
  converged <- FALSE
  for (iter in 1:50) {
    step <- hermite_newton_step(x, n, recurrence)
    x <- x - step
    if (converged) break
    # One more step once converged, to settle the last bits.
    converged <- max(abs(step)) <= 4 * .Machine$double.eps * max(x)
  }
  if (!converged || is.unsorted(x, strictly = TRUE) || x[1L] <= 0) {
    stop("Hermite root finding failed at order ", n, ".", call. = FALSE)
  }
  x
}

# p_n(x) / p_n'(x) for the orthonormal Hermite polynomials, using p_n' = sqrt(2n) p_{n-1}.
# The common factor pi^(-1/4) cancels, and both values are rescaled every few steps so that
# they never overflow at high orders (p_n grows like exp(x^2 / 2)). `recurrence` holds the
# coefficients sqrt(2 / (j + 1)) and sqrt(j / (j + 1)) for j = 1, ..., n - 1.
hermite_newton_step <- function(x, n, recurrence) {
  a <- recurrence$a
  b <- recurrence$b
  previous <- rep(1, length(x))
  current <- sqrt(2) * x
  for (i in seq_len(n - 1L)) {
    following <- a[i] * x * current - b[i] * previous
    previous <- current
    current <- following
    if (i %% 8L == 0L) {
      scale <- pmax(abs(current), abs(previous))
      previous <- previous / scale
      current <- current / scale
    }
  }
  current / (sqrt(2 * n) * previous)
}

#' Mean log-logistic under a normal logit
#'
#' `E[log(plogis(location + sigma * Z))]` for a standard normal `Z`, by the `order`-point
#' Gauss-Hermite rule mapped to the standard normal. The log-logistic is evaluated without
#' overflow, so large negative locations give their own value (about `location`) rather than
#' `-Inf`, and so does a `sigma` so large that `location + sigma * z` leaves the range of
#' doubles (the mean is then about `-sigma / sqrt(2 pi)`).
#'
#' @param location Numeric vector of locations on the logit scale; each must be finite.
#' @param sigma Standard deviation of the normal logit: a single positive number.
#' @param order Number of quadrature points (see [gauss_hermite()]).
#' @return A numeric vector as long as `location`.
#' @examples
#' mean_log_logistic(c(-2, 0, 2), sigma = 1)
#' # sigma near zero gives log(plogis(location)).
#' mean_log_logistic(0, sigma = 1e-12)
#' log(plogis(0))
#' mean_log_logistic(-800, sigma = 1)
#' @export
mean_log_logistic <- function(location, sigma, order = 20L) {
  if (!(is.numeric(location) || is.logical(location)) || is.object(location)) {
    stop("`location` must be a numeric vector.", call. = FALSE)
  }
  sigma <- check_sigma(sigma)
  if (!is_integer_from(order, 1)) gauss_hermite(order)
  rule <- rule_of_order(as.integer(order))
  z <- sqrt(2) * rule$node
  weight <- exp(rule$log_weight)
  location <- as.double(location)
  value <- velor_mean_log_relative_cpp(location, sigma, z, weight)
  # Where location + sigma z overflows, log plogis(v) = min(v, 0) - log(1 + e^-|v|) is
  # taken in units of sigma, whose mean of min(z + location / sigma, 0) is finite.
  overflows <- abs(location) + sigma * max(abs(z)) > 1e300
  if (any(overflows)) {
    value[overflows] <- vapply(location[overflows], function(mu) {
      standard <- z + mu / sigma
      (sigma * sum(weight * pmin(standard, 0)) -
         sum(weight * log1p(exp(-sigma * abs(standard))))) / sum(weight)
    }, numeric(1L))
  }
  value
}
