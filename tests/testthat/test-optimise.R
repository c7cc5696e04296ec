# The model-free optimiser, on a function with a known minimum.

test_that("the optimiser finds a known minimum with its Hessian", {
  # f(beta, omega) = (beta - b)' A (beta - b) / 2 + exp(omega - w) - (omega - w)
  #                  + c (beta_1 - b_1) (omega - w)^2,
  # convex near its minimum at (b, w); its Hessian there is A beside a 1 for omega.
  b <- c(0.5, -1.2)
  w <- -0.7
  A <- matrix(c(2, 0.6, 0.6, 1), 2)
  evaluate <- function(theta) {
    beta <- theta[1:2] - b
    omega <- theta[3] - w
    list(value = sum(beta * (A %*% beta)) / 2 + exp(omega) - omega + 0.1 * beta[1] * omega^2,
         gradient = c(A %*% beta + c(0.1 * omega^2, 0), exp(omega) - 1 + 0.2 * beta[1] * omega),
         hessian_beta = A)
  }
  optimum <- VELOR:::maximise_loglik(evaluate, c(3, 2, 1))
  expect_true(optimum$converged)
  expect_lt(max(abs(optimum$theta - c(b, w))), 1e-8)
  expect_equal(optimum$hessian, rbind(cbind(A, 0), c(0, 0, 1)), tolerance = 1e-6)
  # Where it cannot be evaluated at the start, it says so.
  expect_identical(error_message(VELOR:::maximise_loglik(function(theta) NULL, c(0, 0, 0))),
                   "The log-likelihood cannot be evaluated at the starting values.")
})

test_that("Newton's last step is taken without a pass to confirm it", {
  # An exact quadratic: the first step lands on the minimum, whose pass finds the decrement
  # 0, and the fit ends there: two evaluations in all.
  b <- c(0.5, -1.2, 2)
  A <- matrix(c(2, 0.6, 0, 0.6, 1, 0.2, 0, 0.2, 3), 3)
  at <- list()
  quadratic <- function(theta) {
    at[[length(at) + 1L]] <<- theta
    beta <- theta - b
    list(value = sum(beta * (A %*% beta)) / 2, gradient = c(A %*% beta),
         hessian_beta = A[1:2, 1:2, drop = FALSE], hessian = A, hessian_exact = 1)
  }
  optimum <- VELOR:::maximise_loglik(quadratic, c(3, 2, 1))
  expect_true(optimum$converged)
  expect_equal(optimum$theta, b, tolerance = 1e-12)
  expect_length(at, 2L)
  # A start for another objective ends with its full step unevaluated: nearer the
  # optimum than any point it evaluated.
  at <- list()
  curved <- function(theta) {
    at[[length(at) + 1L]] <<- theta
    omega <- theta - b
    list(value = sum(exp(omega) - omega), gradient = exp(omega) - 1,
         hessian_beta = diag(exp(omega[1:2])), hessian = diag(exp(omega)), hessian_exact = 1)
  }
  start <- VELOR:::maximise_loglik(curved, b + 1, near_enough = 1e-5)
  distance <- function(theta) max(abs(theta - b))
  expect_lt(distance(start$theta), min(vapply(at, distance, 1)) / 10)
  # From 3e-5 off the minimum the decrement, 2.7e-9, is below the tolerance at the start:
  # one evaluation, the step taken unevaluated, and the value Newton's model of it (the
  # start's value is 1.35e-9 above the minimum, the model's error of order 1e-14).
  at <- list()
  near <- VELOR:::maximise_loglik(curved, b + 3e-5)
  expect_length(at, 1L)
  expect_true(near$converged)
  expect_lt(distance(near$theta), 1e-8)
  expect_lt(abs(near$value - sum(exp(near$theta - b) - (near$theta - b))), 1e-12)
})

test_that("a scale whose optimum is its boundary 0 is reached without a crawl", {
  # f(beta, omega) = (beta - 1)^2 / 2 + exp(2 omega) / 2: the minimum is at omega = -Inf,
  # where Newton's steps in omega are a half each; from omega = -1 they would take 30
  # passes to 1e-7.
  passes <- 0L
  evaluate <- function(theta) {
    passes <<- passes + 1L
    beta <- theta[1] - 1
    scale2 <- exp(2 * theta[2])
    list(value = beta^2 / 2 + scale2 / 2, gradient = c(beta, scale2),
         hessian_beta = matrix(1), hessian = diag(c(1, 2 * scale2)), hessian_exact = 1)
  }
  optimum <- VELOR:::maximise_loglik(evaluate, c(3, -1))
  expect_true(optimum$converged)
  expect_lt(exp(optimum$theta[2]), 1e-5)
  expect_equal(optimum$theta[1], 1, tolerance = 1e-10)
  expect_lte(passes, 15L)
  # An interior optimum at a small scale (1e-2, below which the jump to 1e-6 would pass) is
  # kept.
  interior <- function(theta) {
    beta <- theta[1] - 1
    omega <- theta[2] - log(1e-2)
    list(value = beta^2 / 2 + (exp(omega) - 1 - omega), gradient = c(beta, exp(omega) - 1),
         hessian_beta = matrix(1), hessian = diag(c(1, exp(omega))), hessian_exact = 1)
  }
  expect_equal(VELOR:::maximise_loglik(interior, c(3, -1))$theta, c(1, log(1e-2)),
               tolerance = 1e-8)
})

test_that("a parameter held at its lower bound leaves the others to converge, by Newton's steps", {
  # The minimum of the quadratic lies below the third parameter's bound 0: the optimum is
  # on the bound, where the others solve their own equations, and the fit converges there
  # in a few evaluations (a step that the bound clamps would stall the line search).
  b <- c(0.5, -1.2, -3)
  A <- matrix(c(2, 0.6, 0.3, 0.6, 1, 0.2, 0.3, 0.2, 3), 3)
  evaluations <- 0L
  quadratic <- function(theta) {
    evaluations <<- evaluations + 1L
    beta <- theta - b
    list(value = sum(beta * (A %*% beta)) / 2, gradient = c(A %*% beta),
         hessian_beta = A[1:2, 1:2, drop = FALSE], hessian = A, hessian_exact = 1)
  }
  optimum <- VELOR:::maximise_loglik(quadratic, c(3, 2, 1), lower = c(-Inf, -Inf, 0))
  expect_true(optimum$converged)
  expect_identical(optimum$theta[3], 0)
  # The others where the gradient in them vanishes with the third at 0.
  expect_equal(optimum$theta[1:2], c(solve(A[1:2, 1:2], A[1:2, 1:2] %*% b[1:2] - A[1:2, 3] * (0 - b[3]))),
               tolerance = 1e-10)
  expect_lte(evaluations, 6L)
  expect_gt(optimum$gradient[3], 0)
})
