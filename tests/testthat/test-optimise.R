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
