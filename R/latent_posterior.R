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
#'   level), or per observation. With a vector of effects per group, the columns are the
#'   posterior means `mean.<effect>` and standard deviations `sd.<effect>` of each effect
#'   (their covariances are those of [ranef.binom_logitnorm()]); with nested groups, a row
#'   per outer group and then per inner group, with the grouping (`grouping`) and the
#'   group's `level`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' latent_posterior(fit)
#' @export
latent_posterior <- function(fit) {
  if (!inherits(fit, "binom_logitnorm")) {
    stop("`fit` must be a binom_logitnorm fit.", call. = FALSE)
  }
  if (inherits(fit, "binom_logitnorm_shards")) refuse_rows_in_shards("latent_posterior()")
  if (!is.null(fit$groups)) return(group_latent_posterior(fit))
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

# The posterior of each group's deviations: of nested levels a row per group, outermost
# level first; of one intercept per group its mean and sd; of a vector of effects theirs.
group_latent_posterior <- function(fit) {
  terms <- group_terms_of(fit)
  if (length(terms) > 1L) {
    return(do.call(rbind, lapply(rev(terms), function(term) {
      data.frame(grouping = term$name, level = term$levels, mean = term$mean[, 1L],
                 sd = sqrt(term$variance[1L, 1L, ]), row.names = NULL)
    })))
  }
  term <- terms[[1L]]
  if (identical(term$effects, "(Intercept)")) {
    return(data.frame(mean = term$mean[, 1L], sd = sqrt(term$variance[1L, 1L, ]),
                      row.names = term$levels))
  }
  sd <- sqrt(t(apply(term$variance, 3L, diag)))
  if (ncol(term$mean) == 1L) sd <- t(sd)
  colnames(sd) <- colnames(term$mean)
  frame <- data.frame(mean = term$mean, sd = sd, row.names = term$levels, check.names = FALSE)
  frame
}
