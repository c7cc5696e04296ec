# binomial.R: binomial log-probabilities that keep their digits for any count a double
# holds, by Loader's saddle-point form, and the small-argument differences they need; and
# the binomial GLM, where a fit starts and the model without deviations.
#
# log C(N, y) + y log p + (N - y) log q, formed as written, loses about N * eps: its terms are
# of order N log N and cancel to a value of order log N. Loader writes it instead as
#   stirling_error(N) - stirling_error(y) - stirling_error(N - y)
#     - deviance_part(y, N p) - deviance_part(N - y, N q) - log(2 pi y (N - y) / N) / 2,
# whose terms are each of the order of the result.

log1p_exp <- function(x) pmax(x, 0) + log1p(exp(-abs(x)))

# log(n!) - log(sqrt(2 pi n) (n / e)^n), by the Stirling series above 15 and from lgamma()
# below, where the terms are small enough to cancel harmlessly.
stirling_error <- function(n) {
  value <- numeric(length(n))
  small <- n <= 15
  ns <- n[small]
  value[small] <- lgamma(ns + 1) - (ns + 0.5) * log(ns) + ns - 0.5 * log(2 * pi)
  nl <- n[!small]
  nn <- nl * nl
  # The series 1/(12n) - 1/(360n^3) + 1/(1260n^5) - 1/(1680n^7) + 1/(1188n^9), cut where
  # the next term is below the double precision of the first.
  s0 <- 1 / 12
  s1 <- 1 / 360
  s2 <- 1 / 1260
  s3 <- 1 / 1680
  s4 <- 1 / 1188
  value[!small] <- ifelse(
    nl > 500, (s0 - s1 / nn) / nl,
    ifelse(nl > 80, (s0 - (s1 - s2 / nn) / nn) / nl,
           ifelse(nl > 35, (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / nl,
                  (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / nl)))
  value
}

# x log(x / M) + M - x, without the cancellation of its terms when x is near M: with
# v = (x - M) / (x + M) it is (x - M) v + 2 x (v^3 / 3 + v^5 / 5 + ...).
deviance_part <- function(x, M) {
  value <- x * log(x / M) + M - x
  near <- is.finite(x) & is.finite(M) & abs(x - M) < 0.2 * (x / 2 + M / 2)
  if (any(near)) {
    xs <- x[near]
    Ms <- M[near]
    # Halves keep x + M within range for counts near the largest double.
    v <- ((xs - Ms) / 2) / (xs / 2 + Ms / 2)
    sum <- (xs - Ms) * v
    term <- xs * (2 * v)
    v2 <- v * v
    for (j in 1:60) {
      term <- term * v2
      following <- sum + term / (2 * j + 1)
      if (all(following == sum)) break
      sum <- following
    }
    value[near] <- sum
  }
  value[x == 0] <- M[x == 0]
  value
}

# log of the binomial probability of y successes out of N with success probability
# plogis(u), for y <= N - y; p and q come from u separately, so that both keep their
# relative precision.
log_binomial_at_logit <- function(y, N, u) {
  value <- ifelse(y == N & N > 0, -N * log1p_exp(-u), -N * log1p_exp(u))
  interior <- y > 0 & y < N
  if (any(interior)) {
    yi <- y[interior]
    Ni <- N[interior]
    ui <- u[interior]
    p <- stats::plogis(ui)
    q <- stats::plogis(-ui)
    log_scale <- log(2 * pi) + log(yi) + log1p(-yi / Ni)
    loader <- stirling_error(Ni) - stirling_error(yi) - stirling_error(Ni - yi) -
      deviance_part(yi, Ni * p) - deviance_part(Ni - yi, Ni * q) - 0.5 * log_scale
    # Where p or q underflows, the terms from u itself are too large for their cancellation
    # to matter.
    raw <- lchoose(Ni, yi) - yi * log1p_exp(-ui) - (Ni - yi) * log1p_exp(ui)
    value[interior] <- ifelse(p == 0 | q == 0, raw, loader)
  }
  value
}

# Each row's binomial log-probability at logit eta, in its mirror image with y <= N - y.
binomial_loglik <- function(successes, size, eta) {
  mirrored <- successes > size - successes
  y <- ifelse(mirrored, size - successes, successes)
  log_binomial_at_logit(y, size, ifelse(mirrored, -eta, eta))
}

# The binomial GLM on the rows given (all by default), quiet, with the rows whose counts
# are separated: rows at 0 (or N) successes fitted near 0 (or 1) are suspect, and the GLM's
# iterations, carried on well past its own convergence, send the separated ones to
# probabilities numerically 0 or 1 while the others stay where they are. Their estimates
# are at infinity under this model as under the GLM.
binomial_glm <- function(design, successes, size, offset, rows = seq_along(successes),
                         prior = NULL, lean = FALSE) {
  proportion <- glm_proportion(successes[rows], size[rows])
  # Prior weights scaled as the fit scales them (see prior_scale()): glm.fit()'s test of
  # convergence is relative to the deviance plus 0.1.
  glm_weights <- size[rows] *
    (if (is.null(prior)) 1 else prior[rows] / prior_scale(prior[rows], size[rows]))
  quiet_glm <- function(control) {
    extreme <- FALSE
    fit <- withCallingHandlers(
      stats::glm.fit(design[rows, , drop = FALSE], proportion, weights = glm_weights,
                     offset = offset[rows], family = stats::binomial(), control = control),
      warning = function(w) {
        if (grepl("fitted probabilities numerically 0 or 1", conditionMessage(w))) {
          extreme <<- TRUE
        }
        invokeRestart("muffleWarning")
      })
    fit$extreme <- extreme
    fit
  }
  fit <- if (lean) {
    logit_irls(design[rows, , drop = FALSE], proportion, glm_weights, offset[rows])
  }
  if (is.null(fit)) fit <- quiet_glm(stats::glm.control())
  suspect <- suspect_of_separation(successes[rows], size[rows], fit$fitted.values)
  fit$separated <- integer(0)
  if (any(suspect)) {
    carried_on <- quiet_glm(stats::glm.control(epsilon = 1e-300, maxit = 60L))
    eps <- 10 * .Machine$double.eps
    far <- carried_on$fitted.values
    if (carried_on$extreme) fit$separated <- rows[which(far < eps | far > 1 - eps)]
  }
  fit
}

# The GLM's response, the proportion of successes (0 where a row has no trials).
glm_proportion <- function(successes, size) ifelse(size > 0, successes / size, 0)

# The rows that may be separated: at 0 (or N) successes and fitted near 0 (or 1).
suspect_of_separation <- function(successes, size, mu) {
  size > 0 & ((successes == 0 & mu < 1e-6) | (successes == size & mu > 1 - 1e-6))
}

# The same iterations as glm.fit()'s for the binomial logit, from its start and to its test
# of convergence, on the normal equations: for a fit's start, where only the coefficients
# and fitted values serve, in a fraction of glm.fit()'s time and memory (its QR and family
# functions on every row at every step). NULL where they fail (a singular or indefinite
# information, a deviance that is not finite), for glm.fit() to take over.
logit_irls <- function(design, proportion, weights, offset, epsilon = 1e-8, maxit = 25L) {
  fit <- irls_iterations(function(beta) irls_sums(design, proportion, weights, offset, beta),
                         colnames(design), epsilon, maxit)
  if (is.null(fit)) return(NULL)
  mu <- fit$at$fitted.values
  eps <- 10 * .Machine$double.eps
  list(coefficients = fit$coefficients, fitted.values = mu, converged = fit$converged,
       iter = fit$iter, extreme = any(mu > 1 - eps | mu < eps))
}

# The iterations of logit_irls() on the sums that `sums_at(beta)` gives (see irls_sums()),
# of the rows of one process or summed over shards: the coefficients, whether they
# converged, the iterations, and the last sums (`at`). NULL where they fail.
irls_iterations <- function(sums_at, coefficient_names, epsilon, maxit) {
  at <- sums_at(NULL)
  deviance_old <- at$deviance
  beta <- NULL
  converged <- FALSE
  for (iteration in seq_len(maxit)) {
    sums <- at$step()
    factor <- tryCatch(chol(sums$information), error = function(e) NULL)
    if (is.null(factor)) return(NULL)
    beta <- backsolve(factor, forwardsolve(t(factor), sums$score))
    if (!all(is.finite(beta))) return(NULL)
    at <- sums_at(beta)
    deviance <- at$deviance
    if (!is.finite(deviance)) return(NULL)
    converged <- abs(deviance - deviance_old) / (abs(deviance) + 0.1) < epsilon
    if (converged) break
    deviance_old <- deviance
  }
  list(coefficients = stats::setNames(c(beta), coefficient_names), converged = converged,
       iter = iteration, at = at)
}

# The binomial logit's GLM at `beta` (NULL: glm.fit()'s first fitted values, from the
# counts): its deviance and fitted values there, and `step()`, the sums of the normal
# equations of the iteration from there, X'WX (`information`) and X'Wz (`score`).
irls_sums <- function(design, proportion, weights, offset, beta) {
  if (is.null(offset)) offset <- 0
  if (is.null(beta)) {
    mu <- (weights * proportion + 0.5) / (weights + 1)
    eta <- stats::qlogis(mu)
  } else {
    eta <- c(design %*% beta) + offset
    mu <- stats::plogis(eta)
  }
  list(deviance = sum(stats::binomial()$dev.resids(proportion, mu, weights)),
       fitted.values = mu,
       step = function() {
         variance <- mu * (1 - mu)
         w <- weights * variance
         z <- eta - offset + (proportion - mu) / variance
         list(information = crossprod(design, design * w), score = crossprod(design, w * z))
       })
}
