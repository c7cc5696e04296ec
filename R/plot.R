# plot.R: diagnostic plots of a fit.

#' Plots of a binomial-logit-normal fit
#'
#' Two panels: observed against fitted (marginal mean) proportions, with the line of
#' equality; and the posterior means of the latent deviations (of the groups' intercepts
#' with a group term, of the rows' deviations otherwise) with bars of two posterior
#' standard deviations, ordered by their mean, against the fitted spread (dashed lines at
#' two standard deviations, `tau` or `sigma`).
#'
#' @param x A fit from [binom_logitnorm()].
#' @param ... Further graphical parameters for both panels.
#' @return `x`, invisibly.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' plot(fit)
#' @export
plot.binom_logitnorm <- function(x, ...) {
  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old))
  observed <- x$y / x$size
  graphics::plot(x$fitted.values, observed, xlim = c(0, 1), ylim = c(0, 1),
                 xlab = "Fitted marginal proportion", ylab = "Observed proportion",
                 main = "Observed against fitted", ...)
  graphics::abline(0, 1, lty = 2L, col = "grey40")

  latent <- latent_posterior(x)
  spread <- if (x$spec$group) x$tau else x$sigma
  ord <- order(latent$mean)
  centre <- latent$mean[ord]
  lower <- centre - 2 * latent$sd[ord]
  upper <- centre + 2 * latent$sd[ord]
  rank <- seq_along(centre)
  graphics::plot(rank, centre, ylim = range(lower, upper, -2 * spread, 2 * spread),
                 xlab = if (x$spec$group) "Group (ordered)" else "Observation (ordered)",
                 ylab = if (x$spec$group) "Group intercept u" else "Latent deviation b",
                 main = "Posterior of latent deviations", pch = 19L, ...)
  graphics::segments(rank, lower, rank, upper, col = "grey30")
  graphics::abline(h = c(-2, 0, 2) * spread, lty = c(2L, 1L, 2L), col = "grey40")
  invisible(x)
}
