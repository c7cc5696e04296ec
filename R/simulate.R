# simulate.R: new responses drawn from a fit.

#' Simulating responses from a fit
#'
#' Draws new success counts for the fitted rows, each with a new latent deviation, at the
#' estimated coefficients and `sigma`. With a group term, each group draws a new intercept:
#' from `N(0, tau^2)` (`groups = "new"`, new groups like those seen), or from its posterior
#' given its counts, taken as normal with the mean and standard deviation of
#' [latent_posterior()] (`groups = "seen"`, conditional on the groups of the fit).
#'
#' @param object A fit from [binom_logitnorm()].
#' @param nsim Number of simulated responses.
#' @param seed As for [stats::simulate()].
#' @param groups With a group term, `"new"` or `"seen"` (see above).
#' @param ... Unused.
#' @return A data frame with `nsim` columns of success counts (out of the fit's numbers of
#'   trials), with the RNG state as attribute `"seed"`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' head(simulate(fit, nsim = 3, seed = 1))
#' @export
simulate.binom_logitnorm <- function(object, nsim = 1, seed = NULL,
                                     groups = c("new", "seen"), ...) {
  groups <- match.arg(groups)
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
  eta <- object$linear.predictors
  draws <- lapply(seq_len(nsim), function(i) {
    if (object$spec$group) {
      # A new intercept for each group, from the model or from its posterior given the
      # group's counts (taken as normal).
      index <- as.integer(object$group$index)
      intercept <- if (groups == "new") {
        stats::rnorm(length(object$group$levels), 0, object$tau)
      } else {
        stats::rnorm(length(object$group$levels), object$group_posterior$mean,
                     object$group_posterior$sd)
      }
      rbinom_logitnorm(n, object$size, eta + intercept[index], object$sigma)
    } else {
      rbinom_logitnorm(n, object$size, eta, object$sigma)
    }
  })
  names(draws) <- paste0("sim_", seq_len(nsim))
  structure(as.data.frame(draws), seed = rng_state)
}
