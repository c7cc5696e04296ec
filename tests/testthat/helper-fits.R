# Fits shared by the tests of the model and its methods, and the glmer reference.

seeds_formula <- cbind(germinated, total - germinated) ~ seed * extract
seeds_fit <- binom_logitnorm(seeds_formula, data = seeds)

simulated_rows <- function() {
  set.seed(42)
  n <- 80
  data <- data.frame(x1 = rnorm(n), group = factor(sample(c("a", "b", "c"), n, TRUE)),
                     trials = sample(5:40, n, TRUE))
  eta <- -0.3 + 0.7 * data$x1 + c(a = 0, b = 0.5, c = -0.4)[as.character(data$group)]
  data$successes <- rbinom_logitnorm(n, data$trials, eta, 0.8)
  data
}

glmer_fit <- function(formula, data) {
  testthat::skip_if_not_installed("lme4")
  data$row <- factor(seq_len(nrow(data)))
  lme4::glmer(update(formula, . ~ . + (1 | row)), data = data, family = binomial,
              nAGQ = 20,
              control = lme4::glmerControl(optimizer = "bobyqa",
                                           optCtrl = list(rhoend = 1e-10, maxfun = 1e5)))
}

expect_agrees_with_glmer <- function(fit, formula, data) {
  testthat::skip_if_not_installed("lme4")
  reference <- glmer_fit(formula, data)
  expect_lt(max(abs(coef(fit) - lme4::fixef(reference))), 1e-4)
  expect_lt(abs(sigma(fit) - unname(lme4::getME(reference, "theta"))), 1e-4)
  se_ratio <- sqrt(diag(vcov(fit))) / sqrt(diag(as.matrix(vcov(reference))))
  expect_lt(max(abs(se_ratio - 1)), 1e-3)
  # glmer reports its log-likelihood on another scale: use our marginals at its estimates.
  at_reference <- sum(dbinom_logitnorm(fit$y, fit$size, drop(fit$x %*% lme4::fixef(reference)),
                                       unname(lme4::getME(reference, "theta")), log = TRUE))
  expect_lte(at_reference, c(logLik(fit)) + 1e-10)
  expect_lt(c(logLik(fit)) - at_reference, 1e-7)
}


# The log marginal of each group under the model with a group intercept (and, with sigma,
# a per-row deviation) by integrate(): over u of the product of the rows' binomial
# probabilities, or of their binomial-logit-normal marginals, each by integrate() again.
# The integrand is split at its mode and scaled there.
integrated_groups <- function(y, size, eta, group, tau, sigma = 0) {
  row_marginal <- function(j, v) {
    if (sigma == 0) return(dbinom(y[j], size[j], plogis(v), log = TRUE))
    f <- function(b) dbinom(y[j], size[j], plogis(v + b)) * dnorm(b, 0, sigma)
    log(integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
  }
  vapply(split(seq_along(y), group), function(rows) {
    log_f <- function(u) {
      sum(vapply(rows, function(j) row_marginal(j, eta[j] + u), 0)) + dnorm(u, 0, tau, log = TRUE)
    }
    mode <- optimize(log_f, c(-10, 10) * tau, maximum = TRUE, tol = 1e-10)
    f <- function(u) exp(vapply(u, log_f, 0) - mode$objective)
    area <- integrate(f, -Inf, mode$maximum, rel.tol = 1e-12)$value +
      integrate(f, mode$maximum, Inf, rel.tol = 1e-12)$value
    log(area) + mode$objective
  }, numeric(1))
}

# The same for groups that share two deviations u = L v, v ~ N(0, I): row j at logit
# eta_j + z_j' u, integrated over v by integrate() twice, split at 0.
integrated_vector_groups <- function(y, size, eta, z, group, L) {
  vapply(split(seq_along(y), group), function(rows) {
    f <- function(v1, v2) {
      # Each node of v1 at once: a row of logits per node.
      logit <- outer(rep(1, length(v1)), eta[rows]) +
        outer(L[1, 1] * v1 + L[1, 2] * v2, z[rows, 1]) +
        outer(L[2, 1] * v1 + L[2, 2] * v2, z[rows, 2])
      counts <- matrix(rep(y[rows], each = length(v1)), length(v1))
      trials <- matrix(rep(size[rows], each = length(v1)), length(v1))
      exp(rowSums(dbinom(counts, trials, plogis(logit), log = TRUE))) * dnorm(v1) * dnorm(v2)
    }
    inner <- function(v2) vapply(v2, function(second) {
      integrate(f, -Inf, Inf, v2 = second, rel.tol = 1e-12)$value
    }, 0)
    log(integrate(inner, -Inf, Inf, rel.tol = 1e-11)$value)
  }, numeric(1))
}

# The log marginal of each outer group under nested intercepts, u_a ~ N(0, tau[1]^2) over
# the inner groups' own integrals over u_b ~ N(0, tau[2]^2), by integrate() at both levels
# (over 15 scales each side).
integrated_nested_groups <- function(y, size, eta, outer, inner, tau) {
  integrated_levels(y, size, eta, list(outer, inner), tau)
}

# The same for any number of nested `levels` (groupings of the rows, outermost first), with
# scales `tau`: each level's integral over its deviation of the integrals of its groups in
# the level below, by integrate() at the outer level and, below it, by integrate() or (with
# `points`) statmod's Gauss-Hermite rule of that many points for the normal, not adapted to
# the groups: a rule of another package, and far cheaper than integrate() nested three deep.
integrated_levels <- function(y, size, eta, levels, tau, rel.tol = 1e-12, points = NULL) {
  if (is.null(points) && length(levels) == 2L) {
    return(nested_by_integrate(y, size, eta, levels[[1L]], levels[[2L]], tau, rel.tol))
  }
  depth <- length(levels)
  testthat::skip_if_not_installed("statmod")
  rule <- statmod::gauss.quad.prob(points, "normal")
  # The marginal of the rows `rows` of a group of `level` at each of the shifts `shift` of
  # their predictor.
  marginal <- function(rows, shift, level) {
    at <- c(outer(shift, tau[level] * rule$nodes, `+`))
    inner <- if (level == depth) {
      log_lik <- 0
      for (j in rows) log_lik <- log_lik + dbinom(y[j], size[j], plogis(eta[j] + at), log = TRUE)
      exp(log_lik)
    } else {
      parts <- split(rows, levels[[level + 1L]][rows], drop = TRUE)
      Reduce(`*`, lapply(parts, marginal, shift = at, level = level + 1L))
    }
    c(matrix(inner, length(shift)) %*% rule$weights)
  }
  vapply(split(seq_along(y), levels[[1L]], drop = TRUE), function(rows) {
    parts <- split(rows, levels[[2L]][rows], drop = TRUE)
    f <- function(u) Reduce(`*`, lapply(parts, marginal, shift = u, level = 2L)) * dnorm(u, 0, tau[1])
    log(integrate(f, -15 * tau[1], 15 * tau[1], rel.tol = rel.tol)$value)
  }, numeric(1))
}

# Two levels by integrate() at both.
nested_by_integrate <- function(y, size, eta, outer, inner, tau, rel.tol) {
  inner_marginal <- function(rows, shift) {
    f <- function(u) {
      logit <- outer(u, eta[rows] + shift, `+`)
      counts <- matrix(rep(y[rows], each = length(u)), length(u))
      trials <- matrix(rep(size[rows], each = length(u)), length(u))
      exp(rowSums(dbinom(counts, trials, plogis(logit), log = TRUE))) * dnorm(u, 0, tau[2])
    }
    integrate(f, -15 * tau[2], 15 * tau[2], rel.tol = rel.tol)$value
  }
  vapply(split(seq_along(y), outer), function(rows) {
    parts <- split(rows, inner[rows], drop = TRUE)
    f <- function(u) vapply(u, function(shift) {
      prod(vapply(parts, inner_marginal, 0, shift = shift))
    }, 0) * dnorm(u, 0, tau[1])
    log(integrate(f, -15 * tau[1], 15 * tau[1], rel.tol = rel.tol)$value)
  }, numeric(1))
}

# Central differences of `f` at x, of step h in each coordinate: a vector for a scalar f,
# the Jacobian (by columns) for a vector one.
central_differences <- function(f, x, h = 1e-5) {
  columns <- lapply(seq_along(x), function(i) {
    step <- replace(numeric(length(x)), i, h)
    (f(x + step) - f(x - step)) / (2 * h)
  })
  if (length(columns[[1L]]) == 1L) unlist(columns) else do.call(cbind, columns)
}

# The successes of each draw of simulate(), rows by draws.
simulated_successes <- function(draws) vapply(draws, function(draw) draw[, 1L], numeric(nrow(draws)))

# Local clusters for the tests of fits spread over workers.

# Functions sent to the workers live in the global environment: one defined here would
# carry the test environment, and with it the package's namespace, which the worker would
# load as it reads the function, from whatever library it had.
on_workers <- function(f) {
  environment(f) <- globalenv()
  f
}

local_cluster <- function(workers) {
  cluster <- parallel::makePSOCKcluster(workers)
  invisible(parallel::clusterCall(cluster, on_workers(function(paths) .libPaths(paths)),
                                  .libPaths()))
  cluster
}

held_blocks <- function(cluster) {
  unlist(parallel::clusterEvalQ(cluster, length(ls(VELOR:::worker_blocks, all.names = TRUE))))
}

# A Gauss-Hermite rule for the standard normal weight by the Golub-Welsch construction (the
# eigen decomposition of the Hermite polynomials' Jacobi matrix), independent of the
# package's own rules; 80 points integrate each row's smooth marginal to rounding.
hermite_rule <- local({
  rule <- NULL
  function() {
    if (is.null(rule)) {
      n <- 80L
      jacobi <- matrix(0, n, n)
      off <- sqrt(seq_len(n - 1L))
      jacobi[cbind(seq_len(n - 1L), 2:n)] <- off
      jacobi[cbind(2:n, seq_len(n - 1L))] <- off
      e <- eigen(jacobi, symmetric = TRUE)
      rule <<- list(nodes = e$values, weights = e$vectors[1L, ]^2)
    }
    rule
  }
})

# Each row's binomial-logit-normal marginal at logits `logit` (recycled over y, size) with
# row scale sigma, by the rule above: a vector as long as the longest argument.
row_marginals <- function(y, size, logit, sigma) {
  rule <- hermite_rule()
  n <- max(length(y), length(size), length(logit))
  y <- rep_len(y, n); size <- rep_len(size, n); logit <- rep_len(logit, n)
  p <- stats::plogis(outer(logit, sigma * rule$nodes, `+`))
  drop(stats::dbinom(y, size, p) %*% rule$weights)
}
