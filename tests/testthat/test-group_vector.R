# The native passes over groups that share a vector of deviations, and over nested groups:
# their log marginals against integrate(), their analytic derivatives against differences
# of the passes themselves, and their results on threads.

native <- asNamespace("VELOR")
rule_of <- function(order) native$rule_of_order(as.integer(order))

vector_fixture <- function() {
  set.seed(1)
  n <- 12
  x <- rnorm(n)
  list(y = rbinom(n, 5, 0.4), N = rep(5, n), eta = rnorm(n, -0.3, 0.2), x = x,
       design = cbind(1, x), group = rep(1:2, each = 6), start = c(0L, 6L, 12L))
}

# The pass at theta = (beta, log sigma where sigma is given, the entries of L by columns
# with the diagonal ones as logs).
vector_pass <- function(data, theta, q, sigma = FALSE, derivatives = TRUE, threads = 1L,
                        order = 20L) {
  p <- ncol(data$design)
  at <- p + sigma
  entries <- theta[-seq_len(at)]
  L <- matrix(0, q, q)
  L[lower.tri(L, diag = TRUE)] <- entries
  diag(L) <- exp(diag(L))
  groups <- list(y = data$y, N = data$N, eta = c(data$eta + data$design %*% theta[seq_len(p)]),
                 start = data$start, mode_start = rep(NaN, 2 * q), design = data$design,
                 prior = numeric(0),
                 z = if (q == 1) matrix(1, length(data$y), 1) else cbind(1, data$x))
  native_group_pass("vector", groups, list(lambda = L, sigma = if (sigma) exp(theta[p + 1]) else 0),
          list(rule_of(order)), rule_of(16), derivatives, threads)
}

test_that("a vector of deviations integrates as integrate() does, and one of them as the group intercept", {
  data <- vector_fixture()
  L <- matrix(c(0.8, 0.3, 0, 0.5), 2)
  theta <- c(0, 0, log(0.8), 0.3, log(0.5))
  truth <- integrated_vector_groups(data$y, data$N, data$eta, cbind(1, data$x), data$group, L)
  expect_equal(vector_pass(data, theta, 2, derivatives = FALSE)$log_h, unname(truth),
               tolerance = 1e-10)
  # q = 1 is the group intercept with tau = L.
  groups <- list(y = data$y, N = data$N, eta = data$eta, start = data$start,
                 mode_start = c(NaN, NaN), design = data$design, prior = numeric(0))
  intercept <- native_group_pass("binomial", groups, list(tau = 0.7, sigma = 0), list(rule_of(12)),
                       rule_of(12), TRUE, 1L)
  one <- vector_pass(data, c(0, 0, log(0.7)), 1, order = 12)
  expect_equal(one$log_h, intercept$log_h, tolerance = 1e-13)
  expect_equal(one$gradient, intercept$gradient, tolerance = 1e-7)
  expect_equal(one$hessian, intercept$hessian, tolerance = 1e-6)
})

test_that("the vector passes' gradients and Hessians are those of their log marginals", {
  data <- vector_fixture()
  cases <- list(list(sigma = FALSE, theta = c(0.1, -0.2, log(0.8), 0.3, log(0.5))),
                list(sigma = TRUE, theta = c(0.1, -0.2, log(0.6), log(0.8), 0.3, log(0.5))))
  for (case in cases) {
    pass <- vector_pass(data, case$theta, 2, case$sigma)
    log_h <- function(theta) sum(vector_pass(data, theta, 2, case$sigma, FALSE)$log_h)
    gradient <- function(theta) vector_pass(data, theta, 2, case$sigma)$gradient
    expect_equal(pass$gradient, central_differences(log_h, case$theta), tolerance = 1e-7)
    expect_equal(pass$hessian, central_differences(gradient, case$theta), tolerance = 1e-6)
    expect_identical(vector_pass(data, case$theta, 2, case$sigma, threads = 4L), pass)
  }
})

test_that("a vector of deviations beside each row's own integrates as integrate() does", {
  skip_if_integrated_truth()
  data <- vector_fixture()
  rows <- 1:6
  L <- matrix(c(0.8, 0.3, 0, 0.5), 2)
  # Each row's own deviation by a Golub-Welsch rule (itself checked against integrate()),
  # the group's two by integrate().
  expect_equal(row_marginals(2, 5, 0.3, 0.6),
               integrate(function(b) dbinom(2, 5, plogis(0.3 + b)) * dnorm(b, 0, 0.6),
                         -Inf, Inf, rel.tol = 1e-13)$value, tolerance = 1e-12)
  inner <- function(v2) vapply(v2, function(second) {
    integrate(function(v1) {
      u1 <- L[1, 1] * v1
      u2 <- L[2, 1] * v1 + L[2, 2] * second
      logit <- outer(u1, data$eta[rows], `+`) + outer(u2, data$x[rows])
      m <- matrix(row_marginals(rep(data$y[rows], each = length(v1)), 5, c(logit), 0.6),
                  length(v1))
      apply(m, 1L, prod) * dnorm(v1)
    }, -Inf, Inf, rel.tol = 1e-10)$value
  }, 0) * dnorm(v2)
  truth <- log(integrate(inner, -Inf, Inf, rel.tol = 1e-10)$value)
  pass <- vector_pass(data, c(0, 0, log(0.6), log(0.8), 0.3, log(0.5)), 2, TRUE, FALSE)
  expect_equal(pass$log_h[1], truth, tolerance = 1e-9)
})

nested_fixture <- function() {
  set.seed(2)
  sizes <- c(2, 3, 2, 3, 2)
  n <- sum(sizes)
  x <- rnorm(n)
  list(y = rbinom(n, 4, 0.5), N = rep(4, n), eta = -0.2 + 0.3 * x, design = cbind(1, x),
       inner = rep(1:5, sizes), outer = rep(c(1, 1, 1, 2, 2), sizes),
       start = as.integer(c(0, cumsum(sizes))), outer_start = c(0L, 3L, 5L))
}

# The nested pass at theta = (beta, log sigma where sigma is given, log tau_a, log tau_b).
nested_pass <- function(data, theta, sigma = FALSE, derivatives = TRUE, threads = 1L) {
  p <- ncol(data$design)
  groups <- list(y = data$y, N = data$N, eta = c(data$eta + data$design %*% theta[seq_len(p)]),
                 start = data$start, level_starts = list(data$outer_start),
                 mode_start = c(NaN, NaN), design = data$design, prior = numeric(0))
  native_group_pass("nested", groups,
          list(tau = exp(theta[p + sigma + 1:2]), sigma = if (sigma) exp(theta[p + 1]) else 0),
          rep(list(rule_of(20)), 2), rule_of(20), derivatives, threads)
}

test_that("nested intercepts integrate as integrate() does, with derivatives of their log marginals", {
  data <- nested_fixture()
  pass <- nested_pass(data, c(0, 0, log(0.7), log(0.5)))
  truth <- integrated_nested_groups(data$y, data$N, data$eta, data$outer, data$inner,
                                    c(0.7, 0.5))
  expect_equal(pass$log_h, unname(truth), tolerance = 1e-12)
  for (case in list(list(sigma = FALSE, theta = c(0.1, 0.2, log(0.7), log(0.5))),
                    list(sigma = TRUE, theta = c(0.1, 0.2, log(0.4), log(0.7), log(0.5))))) {
    pass <- nested_pass(data, case$theta, case$sigma)
    log_h <- function(theta) sum(nested_pass(data, theta, case$sigma, FALSE)$log_h)
    gradient <- function(theta) nested_pass(data, theta, case$sigma)$gradient
    expect_equal(pass$gradient, central_differences(log_h, case$theta), tolerance = 1e-7)
    expect_equal(pass$hessian, central_differences(gradient, case$theta), tolerance = 1e-6)
    expect_identical(nested_pass(data, case$theta, case$sigma, threads = 4L), pass)
  }
})

test_that("rows beside a vector of effects read from their interpolants in their shift give the rows' own rules", {
  # Each row's marginal and the moments of its b as functions of its shift z_j' L v, against
  # each row integrated at every point (from its frame at the group's mode, or by its own
  # rule): two and three effects, counts of few and of many trials, coarse and fine rules.
  set.seed(5)
  cases <- list(list(q = 2, N = 5, order = 20, sigma = 0.5),
                list(q = 3, N = 5, order = 12, sigma = 0.8),
                list(q = 2, N = 40, order = 20, sigma = 0.3),
                list(q = 2, N = 1, order = 40, sigma = 1.5))
  for (case in cases) {
    groups <- 6L
    n <- groups * 8L
    x <- rnorm(n)
    z <- cbind(1, x, rnorm(n))[, seq_len(case$q), drop = FALSE]
    L <- diag(c(0.8, 0.4, 0.3)[seq_len(case$q)], case$q)
    L[2, 1] <- 0.2
    u <- matrix(rnorm(groups * case$q), groups) %*% t(L)
    eta <- -0.2 + 0.4 * x
    y <- rbinom(n, case$N, plogis(eta + rowSums(z * u[rep(seq_len(groups), each = 8L), , drop = FALSE]) +
                                    rnorm(n, 0, case$sigma)))
    pass <- function(shift_functions, derivatives = TRUE) {
      native_group_pass("vector", list(y = y, N = rep(case$N, n), eta = eta,
                                       start = seq.int(0L, n, by = 8L),
                                       mode_start = rep(NaN, groups * case$q),
                                       design = cbind(1, x), prior = numeric(0), z = z),
                        list(lambda = L, sigma = case$sigma), list(rule_of(case$order)),
                        rule_of(case$order), derivatives, 1L, shift_functions)
    }
    direct <- pass(FALSE)
    interpolated <- pass(TRUE)
    label <- paste("q", case$q, "N", case$N, "order", case$order)
    expect_pass_as_direct(interpolated, direct, label)
    expect_equal(pass(TRUE, FALSE)$log_h, interpolated$log_h, tolerance = 1e-12, label = label)
  }
})

# Three levels: the nested fixture's inner groups as innermost ones, cut into middle groups
# of 2 and 1 (first outer group) and 2 (second).
three_level_pass <- function(data, theta, sigma = FALSE, derivatives = TRUE, threads = 1L,
                             middle_start = c(0L, 2L, 3L, 5L), outer_start = c(0L, 2L, 3L)) {
  p <- ncol(data$design)
  groups <- list(y = data$y, N = data$N, eta = c(data$eta + data$design %*% theta[seq_len(p)]),
                 start = data$start, level_starts = list(middle_start, outer_start),
                 mode_start = c(NaN, NaN), design = data$design, prior = numeric(0))
  native_group_pass("nested", groups,
          list(tau = exp(theta[p + sigma + 1:3]), sigma = if (sigma) exp(theta[p + 1]) else 0),
          rep(list(rule_of(20)), 3), rule_of(20), derivatives, threads)
}

test_that("three nested levels integrate as integrate() does, with derivatives, on any threads", {
  skip_if_integrated_truth()
  data <- nested_fixture()
  middle <- rep(c(1, 1, 2, 3, 3), c(2, 3, 2, 3, 2))
  tau <- c(0.7, 0.5, 0.6)
  pass <- three_level_pass(data, c(0, 0, log(tau)))
  truth <- integrated_levels(data$y, data$N, data$eta, list(data$outer, middle, data$inner),
                             tau, rel.tol = 1e-11, points = 60)
  expect_equal(pass$log_h, unname(truth), tolerance = 1e-11)
  for (case in list(list(sigma = FALSE, theta = c(0.1, 0.2, log(tau))),
                    list(sigma = TRUE, theta = c(0.1, 0.2, log(0.4), log(tau))))) {
    pass <- three_level_pass(data, case$theta, case$sigma)
    log_h <- function(theta) sum(three_level_pass(data, theta, case$sigma, FALSE)$log_h)
    gradient <- function(theta) three_level_pass(data, theta, case$sigma)$gradient
    expect_equal(pass$gradient, central_differences(log_h, case$theta), tolerance = 1e-7)
    expect_equal(pass$hessian, central_differences(gradient, case$theta), tolerance = 1e-6)
    expect_identical(three_level_pass(data, case$theta, case$sigma, threads = 4L), pass)
  }
  expect_error(three_level_pass(data, c(0, 0, log(tau)), middle_start = c(0L, 2L, 4L)),
               "level_starts must run from 0 to the number of groups of the level below.",
               fixed = TRUE)
  expect_error(three_level_pass(data, c(0, 0, log(tau)), outer_start = c(0L, 2L, 1L, 3L)),
               "level_starts must not decrease.", fixed = TRUE)
})

test_that("depth is data: four nested levels integrate as integrate() does, on any threads", {
  # The three levels above with each row a group of its own inside its innermost group.
  skip_if_integrated_truth()
  data <- nested_fixture()
  n <- length(data$y)
  middle <- rep(c(1, 1, 2, 3, 3), c(2, 3, 2, 3, 2))
  tau <- c(0.7, 0.5, 0.6, 0.4)
  groups <- list(y = data$y, N = data$N, eta = data$eta, start = seq.int(0L, n),
                 level_starts = list(data$start, c(0L, 2L, 3L, 5L), c(0L, 2L, 3L)),
                 mode_start = c(NaN, NaN), design = data$design, prior = numeric(0))
  pass <- function(threads) {
    native_group_pass("nested", groups, list(tau = tau, sigma = 0), rep(list(rule_of(16)), 4),
            rule_of(16), TRUE, threads)
  }
  truth <- integrated_levels(data$y, data$N, data$eta,
                             list(data$outer, middle, data$inner, seq_len(n)), tau,
                             rel.tol = 1e-10, points = 24)
  expect_equal(pass(1L)$log_h, unname(truth), tolerance = 1e-9)
  expect_identical(pass(3L), pass(1L))
  # Each level's groups' moments: a row per group, their mean, second moment and one
  # product per level above.
  expect_identical(lapply(pass(1L)$levels, dim),
                   list(NULL, c(3L, 3L), c(5L, 4L), c(n, 5L)))
})

test_that("a nested level of scale far below rounding integrates as the levels without it", {
  # At tau_b = 1e-12 the curvature (tau_b^2 - Var) / tau_b^4 is all rounding: the outer
  # rule must be framed otherwise, and the marginal is the one without the level.
  skip_if_integrated_truth()
  data <- nested_fixture()
  without_inner <- vapply(split(seq_along(data$y), data$outer), function(rows) {
    f <- function(u) {
      logit <- outer(u, data$eta[rows], `+`)
      exp(rowSums(dbinom(matrix(data$y[rows], length(u), length(rows), byrow = TRUE),
                         4, plogis(logit), log = TRUE))) * dnorm(u, 0, 0.7)
    }
    log(integrate(f, -15 * 0.7, 15 * 0.7, rel.tol = 1e-12)$value)
  }, 0)
  pass <- nested_pass(data, c(0, 0, log(0.7), log(1e-12)), derivatives = FALSE)
  expect_equal(pass$log_h, unname(without_inner), tolerance = 1e-10)
  middle <- rep(c(1, 1, 2, 3, 3), c(2, 3, 2, 3, 2))
  three <- three_level_pass(data, c(0, 0, log(c(0.7, 1e-12, 0.6))), derivatives = FALSE)
  expect_equal(three$log_h, unname(integrated_nested_groups(data$y, data$N, data$eta,
                                                            data$outer, data$inner,
                                                            c(0.7, 0.6))),
               tolerance = 1e-10)
})

test_that("a vector fit's start on coarse rules stops where their gradient's error does", {
  # On 10-point rules per dimension this fit's gradient is off by 1e-4 near their optimum:
  # Newton's full steps there no longer pay, and halving them would take a pass each.
  skip_on_cran()
  set.seed(1)
  g <- sample.int(200, 2000, TRUE)
  x <- stats::rnorm(2000)
  u <- matrix(stats::rnorm(400), 200) %*% t(matrix(c(1, 0.3, 0, 0.5), 2))
  d <- data.frame(x = x, g = factor(g))
  d$y <- stats::rbinom(2000, 1, stats::plogis(-0.5 + 0.5 * x + u[g, 1] + u[g, 2] * x))
  fit <- binom_logitnorm(y ~ x + (1 + x | g), d)
  expect_true(fit$converged)
  expect_lte(fit$iter, 10L)
  expect_lt(max(abs(fit$gradient)), 1e-6)
})
