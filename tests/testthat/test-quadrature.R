# Gauss-Hermite log weights, the mean log-logistic, and the R functions around them.

# ---- native Gauss-Hermite log weights ---------------------------------------------------

test_that("the three-point rule has weights sqrt(pi)/6, 2 sqrt(pi)/3, sqrt(pi)/6", {
  log_weight <- native$gh_log_weights(c(-sqrt(1.5), 0, sqrt(1.5)), 3L)
  expect_equal(log_weight, log(sqrt(pi) * c(1 / 6, 2 / 3, 1 / 6)), tolerance = 1e-15)
  expect_equal(sum(exp(log_weight)), sqrt(pi), tolerance = 1e-15)
})

test_that("log weights of classical Hermite roots match the classical weights", {
  skip_if_not_installed("statmod")
  for (order in c(3L, 4L, 10L, 41L, 100L)) {
    rule <- classical_rule(order)
    expect_equal(native$gh_log_weights(rule$node, order), log(rule$weight),
                 tolerance = 1e-11, label = paste("order", order))
  }
})

test_that("arbitrary nodes give the normalised Christoffel weights", {
  # q_i = 1 / p_{n-1}(x_i)^2 with p_2 the orthonormal Hermite polynomial of degree 2:
  # p_2(x) = (2 x^2 - 1) / sqrt(2) * pi^(-1/4).
  node <- c(-2, 0.3, 1.1)
  q <- 1 / (2 * node^2 - 1)^2
  expect_equal(native$gh_log_weights(node, 3L), log(sqrt(pi) * q / sum(q)),
               tolerance = 1e-14)
  # Equal nodes get equal weights; a permutation permutes the result.
  twice <- native$gh_log_weights(c(0.4, 0.4, -1, 2), 4L)
  expect_identical(twice[1], twice[2])
  expect_equal(native$gh_log_weights(c(2, -1, 0.4, 0.4), 4L), twice[c(4, 3, 1, 2)],
               tolerance = 1e-15)
})

test_that("each log-weight failure fires at its own step, the earliest first", {
  cases <- list(
    list(node = c(-1, 0, 1), order = 2L, message = "The quadrature order must match at least three nodes."),
    list(node = c(-1, 1), order = 2L, message = "The quadrature order must match at least three nodes."),
    list(node = numeric(0), order = 0L, message = "The quadrature order must match at least three nodes."),
    list(node = numeric(0), order = 3L, message = "The quadrature order must match at least three nodes."),
    list(node = c(NaN, 0, 1), order = -1L, message = "The quadrature order must match at least three nodes."),
    list(node = c(-1, 0, 1, 2), order = 3L, message = "The quadrature order must match at least three nodes."),
    list(node = c(-1, NA, 1), order = 3L, message = "Quadrature nodes must be finite."),
    list(node = c(-1, 1, Inf), order = 3L, message = "Quadrature nodes must be finite."),
    list(node = c(-1, 1e308, NaN), order = 3L, message = "Quadrature nodes must be finite."),
    list(node = c(-1, 1.7e308, NaN), order = 3L, message = "Hermite recurrence initialization failed."),
    list(node = c(-1, 0, 1, 2), order = 4L, message = "A Gauss-Hermite log weight is non-finite."),
    list(node = c(0, NaN, 1, 2), order = 4L, message = "A Gauss-Hermite log weight is non-finite.")
  )
  for (case in cases) {
    expect_identical(error_message(native$gh_log_weights(case$node, case$order)),
                     case$message, label = deparse(case[1:2]))
  }
  # Node 0 with an odd order is an ordinary node; 1e308 is still accepted.
  expect_true(all(is.finite(native$gh_log_weights(c(-1, 0, 1, 2, 3), 5L))))
  expect_true(all(is.finite(native$gh_log_weights(c(0.5, 1e308, 1), 3L))))
})

# ---- native mean log-logistic -----------------------------------------------------------

test_that("the one- and two-node rules give their closed forms", {
  expect_identical(native$mean_log_relative(0, 1, 0, 1), -log(2))
  expect_equal(native$mean_log_relative(0, 1, c(-1, 1), c(1, 1)),
               mean(log(plogis(c(-1, 1)))), tolerance = 1e-15)
  # Only the relative weights matter.
  z <- c(-1.5, 0, 0.5, 2)
  w <- c(0.1, 0.4, 0.3, 0.2)
  expect_equal(native$mean_log_relative(c(-3, 1), 0.7, z, w * sqrt(pi)),
               native$mean_log_relative(c(-3, 1), 0.7, z, w), tolerance = 1e-15)
})

test_that("the mapped Gauss-Hermite rule agrees with integrate()", {
  for (location in c(-6, -1, 0, 0.4, 3)) {
    for (sigma in c(0.2, 1, 2.5)) {
      truth <- integrate(function(z) plogis(location + sigma * z, log.p = TRUE) * dnorm(z),
                         -Inf, Inf, rel.tol = 1e-13)$value
      expect_equal(mean_log_logistic(location, sigma, order = 200L), truth,
                   tolerance = 1e-11, label = paste(location, sigma))
    }
  }
})

test_that("extreme logits neither overflow nor lose their value", {
  expect_identical(native$mean_log_relative(c(800, -800), 1, 0, 1), c(0, -800))
  expect_identical(native$mean_log_relative(0, 1e300, c(-1e10, 1), c(1, 1)), -Inf)
  expect_identical(native$mean_log_relative(0, 1e300, c(1e10, 1), c(1, 1)),
                   0)
  expect_identical(native$mean_log_relative(numeric(0), 1, 0, 1), numeric(0))
})

test_that("each mean log-logistic failure fires in its order", {
  cases <- list(
    list(args = list(NaN, 0, numeric(0), 1), message = "sigma must be finite and positive."),
    list(args = list(0, -0, 0, 1), message = "sigma must be finite and positive."),
    list(args = list(0, Inf, 0, 1), message = "sigma must be finite and positive."),
    list(args = list(NA, 1, numeric(0), numeric(0)), message = "z and weight must have the same positive length."),
    list(args = list(0, 1, c(0, 1), 1), message = "z and weight must have the same positive length."),
    list(args = list(NaN, 1, c(0, NA), c(1, 1)), message = "Quadrature nodes and weights must be finite."),
    list(args = list(0, 1, c(0, 1), c(1, Inf)), message = "Quadrature nodes and weights must be finite."),
    list(args = list(0, 1, c(0, 1), c(1, -1e-300)), message = "Quadrature nodes and weights must be finite."),
    list(args = list(NaN, 1, c(0, 1), c(0, -0)), message = "Quadrature weights must have a positive sum."),
    list(args = list(c(0, NA), 1, c(0, 1), c(0, 1)), message = "location must contain only finite values."),
    list(args = list(c(1, 2, -Inf), 1, 0, 1), message = "location must contain only finite values.")
  )
  for (case in cases) {
    expect_identical(error_message(do.call(native$mean_log_relative, case$args)),
                     case$message, label = deparse(case$args))
  }
})

# ---- gauss_hermite() and mean_log_logistic() --------------------------------------------

test_that("gauss_hermite() gives orders 1 and 2 in closed form and refuses bad orders", {
  expect_identical(gauss_hermite(1), list(node = 0, log_weight = 0.5 * log(pi)))
  two <- gauss_hermite(2L)
  expect_identical(two$node, c(-1, 1) / sqrt(2))
  expect_equal(exp(two$log_weight), rep(sqrt(pi) / 2, 2), tolerance = 1e-15)
  for (bad in list(0, -3, 2.5, NA, NaN, Inf, c(3, 4), "5", numeric(0), 2^31)) {
    expect_identical(error_message(gauss_hermite(bad)),
                     "`order` must be a single whole number >= 1.", label = deparse(bad))
  }
})

test_that("gauss_hermite() nodes are exact for closed forms and match a classical rule", {
  expect_identical(gauss_hermite(3)$node, c(-sqrt(1.5), 0, sqrt(1.5)))
  exact4 <- sqrt((3 + c(-1, 1) * sqrt(6)) / 2)
  expect_equal(gauss_hermite(4)$node[3:4], exact4, tolerance = 2 * .Machine$double.eps)
  skip_if_not_installed("statmod")
  for (order in c(5L, 20L, 64L, 150L)) {
    rule <- gauss_hermite(order)
    classical <- classical_rule(order)
    # The classical eigenvalue nodes carry up to ~20 ulps of error of their own.
    expect_lt(max(abs(rule$node - classical$node)) / max(rule$node),
              32 * .Machine$double.eps)
    expect_equal(exp(rule$log_weight), classical$weight, tolerance = 1e-10)
    expect_identical(rule$node, -rev(rule$node))
  }
})

test_that("high orders keep finite log weights and integrate polynomials exactly", {
  rule <- gauss_hermite(2000)
  expect_length(rule$node, 2000)
  expect_true(all(is.finite(rule$log_weight)))
  expect_true(any(exp(rule$log_weight) == 0))  # the classical weights underflow here
  expect_false(is.unsorted(rule$node, strictly = TRUE))
  weight <- exp(rule$log_weight)
  # Integral of x^(2j) exp(-x^2) is gamma(j + 1/2).
  for (j in c(0, 1, 3, 8)) {
    expect_equal(sum(weight * rule$node^(2 * j)), gamma(j + 0.5), tolerance = 1e-13)
  }
})

test_that("mean_log_logistic() with a tiny sigma is the log-logistic", {
  expect_equal(mean_log_logistic(c(-2, 0, 5), 1e-12), plogis(c(-2, 0, 5), log.p = TRUE),
               tolerance = 1e-15)
  expect_identical(error_message(mean_log_logistic(c(0, NA), 1)),
                   "location must contain only finite values.")
})

test_that("mean_log_logistic() keeps its value where location + sigma z overflows", {
  # E[min(mu + sigma Z, 0)] = mu pnorm(-mu / sigma) - sigma dnorm(mu / sigma) is the mean
  # when sigma is so large that the log1p term vanishes; the rule sees a kink there, and
  # 60 points hold it to a few parts in a thousand.
  for (case in list(c(0, 1e308), c(-1e307, 1e308), c(3e306, 5e306))) {
    mu <- case[1]
    sigma <- case[2]
    truth <- mu * pnorm(-mu / sigma) - sigma * dnorm(mu / sigma)
    expect_equal(mean_log_logistic(mu, sigma, order = 60L), truth, tolerance = 0.03,
                 label = paste(case, collapse = " "))
  }
  expect_true(is.finite(mean_log_logistic(0, 1e308)))
  cases <- list(
    list(args = list(factor(c("a", "b")), 1), message = "`location` must be a numeric vector."),
    list(args = list("1", 1), message = "`location` must be a numeric vector."),
    list(args = list(0, "1"), message = "`sigma` must be a single positive number."),
    list(args = list(0, c(1, 2)), message = "`sigma` must be a single positive number."),
    list(args = list(0, -1), message = "sigma must be finite and positive."),
    list(args = list(0, 1, 0), message = "`order` must be a single whole number >= 1."))
  for (case in cases) {
    expect_identical(error_message(do.call(mean_log_logistic, case$args)), case$message,
                     label = deparse(case$args))
  }
})
