# simulate.R: new responses drawn from a fit.

#' Simulating responses from a fit
#'
#' Draws new success counts for the fitted rows, each with a new latent deviation, at the
#' estimated coefficients and `sigma`.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param nsim Number of simulated responses.
#' @param seed As for [stats::simulate()].
#' @param ... Unused.
#' @return A data frame with `nsim` columns of success counts (out of the fit's numbers of
#'   trials), with the RNG state as attribute `"seed"`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' head(simulate(fit, nsim = 3, seed = 1))
#' @export
simulate.binom_logitnorm <- function(object, nsim = 1, seed = NULL, ...) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    old_seed <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", old_seed, envir = .GlobalEnv))
  }
  n <- length(object$y)
  draws <- lapply(seq_len(nsim), function(i) {
    rbinom_logitnorm(n, object$size, object$linear.predictors, object$sigma)
  })
  names(draws) <- paste0("sim_", seq_len(nsim))
  structure(as.data.frame(draws), seed = rng_state)
}
