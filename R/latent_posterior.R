# latent_posterior.R: the posterior of each row's latent deviation at the estimates.

#' Posterior of the latent deviations
#'
#' The posterior mean and standard deviation of each latent deviation given the counts, at
#' the estimates of a fit: the empirical Bayes estimates. For a fit with a group term,
#' those of each group's intercept `u` given all of the group's counts; otherwise those of
#' each row's deviation `b`.
#'
#' @param fit A fit from [binom_logitnorm()].
#' @return A data frame with columns `mean` and `sd`, one row per group (named by its
#'   level), or per observation.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' latent_posterior(fit)
#' @export
latent_posterior <- function(fit) {
  if (!inherits(fit, "binom_logitnorm")) {
    stop("`fit` must be a binom_logitnorm fit.", call. = FALSE)
  }
  if (!is.null(fit$group)) {
    posterior <- fit$group_posterior
    return(data.frame(mean = posterior$mean, sd = posterior$sd, row.names = fit$group$levels))
  }
  # At sigma = 0 every latent deviation is 0.
  if (fit$sigma == 0) {
    return(pad_rows(fit$na.action,
                    data.frame(mean = numeric(length(fit$y)), sd = numeric(length(fit$y)),
                               row.names = rownames(fit$x))))
  }
  moments <- pass_by_order(fit$orders,
                           count_pass(fit$y, fit$size, fit$linear.predictors, fit$sigma,
                                      fit$control))
  # Under na.exclude, the rows left out are NA, as fitted() and residuals() pad them.
  posterior <- data.frame(mean = moments$posterior_m1,
                          sd = sqrt(pmax(moments$posterior_m2 - moments$posterior_m1^2, 0)),
                          row.names = rownames(fit$x))
  pad_rows(fit$na.action, posterior)
}

# The rows of a data frame padded under na.exclude with NA rows for the rows left out, named
# as the data's rows.
pad_rows <- function(na.action, frame) {
  if (!inherits(na.action, "exclude")) return(frame)
  index <- stats::naresid(na.action, stats::setNames(seq_len(nrow(frame)), rownames(frame)))
  padded <- frame[index, , drop = FALSE]
  rownames(padded) <- names(index)
  padded
}
