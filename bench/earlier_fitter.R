# earlier_fitter.R: the per-row fitter that the package used before its own fit pass, kept
# here as the benchmark's baseline. Its evaluations went through the moments routine: the
# value, the gradient and the coefficients' block of the Hessian from each row's posterior
# moments (the curvature of a row's marginal log-likelihood in eta is
# Var(b | y) / sigma^4 - 1 / sigma^2), the log(sigma) row and column left to the optimiser's
# differences of the gradient.

earlier_row_evaluate <- function(block, theta) {
  ns <- asNamespace("VELOR")
  n_coef <- ncol(block$design)
  sigma <- exp(theta[[n_coef + 1L]])
  eta <- ns$linear_predictor(block$design, theta[seq_len(n_coef)], block$offset)
  moments <- tryCatch(
    ns$pass_by_order(block$orders, ns$count_pass(block$y, block$N, eta, sigma, block$control)),
    error = function(e) NULL)
  if (is.null(moments)) return(NULL)
  sigma2 <- sigma^2
  posterior_variance <- moments$posterior_m2 - moments$posterior_m1^2
  design <- block$design
  prior <- if (is.null(block$prior)) 1 else block$prior
  list(value = -sum(prior * moments$log_h),
       gradient = -c(crossprod(design, prior * moments$score_eta),
                     sum(prior * moments$score_omega)),
       hessian_beta = crossprod(design,
                                design * (prior * (1 / sigma2 - posterior_variance / sigma2^2))))
}

# A per-row fit by the earlier fitter: the package's per-row evaluation replaced by the one
# above for the length of the fit.
earlier_fit <- function(formula, d) {
  ns <- asNamespace("VELOR")
  own <- ns$row_block_evaluate
  utils::assignInNamespace("row_block_evaluate", earlier_row_evaluate, "VELOR")
  on.exit(utils::assignInNamespace("row_block_evaluate", own, "VELOR"))
  binom_logitnorm(formula, d, threads = 1L)
}
