# plot.R: diagnostic plots of a fit.

#' Plots of a binomial-logit-normal fit
#'
#' Up to four panels, chosen by `which`: (1) observed against fitted (marginal mean)
#' proportions, with the line of equality (for binary rows, whose observed proportions
#' are 0 or 1, the rows binned by their fitted proportion: each point a bin's mean, with
#' bars of two binomial standard errors); (2) the posterior means of the latent
#' deviations (of the groups' effects with a group term, of the rows' deviations
#' otherwise) with bars of two posterior standard deviations, ordered by their mean,
#' against the fitted spread (dashed lines at two standard deviations); with several
#' groupings (nested levels, crossed terms) or several effects per group, one such panel
#' for each grouping and effect, titled by them, and past 100 groups the bars drawn as a
#' band;
#' (3) randomized quantile residuals against the fitted proportions; (4) their normal Q-Q
#' plot. Quantile residuals are standard normal when the model holds (see
#' [residuals.binom_logitnorm()]), so (3) should show no pattern and (4) a straight line;
#' in (3) the three rows of largest residual are labelled with their names in the data.
#' Each panel's legend says what its bars and lines are. The panels are laid out side by
#' side unless the device already has a layout of several (`par(mfrow = ...)`), which is
#' kept.
#'
#' @param x A fit from [binom_logitnorm()].
#' @param which The panels, a subset of `1:4`.
#' @param ... Further graphical parameters for every panel.
#' @return `x`, invisibly.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' plot(fit)
#' set.seed(1)
#' plot(fit, which = 3:4)
#' @export
plot.binom_logitnorm <- function(x, which = c(1L, 2L), ...) {
  if (!is.numeric(which) || length(which) == 0L || !all(which %in% 1:4)) {
    stop("`which` must be a subset of 1:4.", call. = FALSE)
  }
  which <- unique(as.integer(which))
  # Panel 2 is one panel per grouping and effect.
  posteriors <- if (2L %in% which) plotted_posteriors(x)
  count <- length(which) - (2L %in% which) + length(posteriors)
  # A layout the user set up is theirs; a single panel's device is split for the panels.
  if (count > 1L && all(graphics::par("mfrow") == 1L)) {
    old <- graphics::par(mfrow = if (count <= 4L) c(1L, count) else grDevices::n2mfrow(count))
    on.exit(graphics::par(old))
  }
  observed <- x$y / x$size
  if (any(which >= 3L)) quantile <- residuals_without_padding(x)
  key <- function(...) graphics::legend("topleft", bty = "n", cex = 0.8, ...)
  for (panel in which) {
    switch(panel,
      if (all(x$size <= 1)) {
        bins <- binned_rows(x$fitted.values, observed)
        graphics::plot(bins$fitted, bins$observed, xlim = c(0, 1), ylim = c(0, 1), pch = 19L,
                       xlab = "Fitted marginal proportion (bin mean)",
                       ylab = "Observed proportion (bin mean)",
                       main = "Observed against fitted, binned", ...)
        graphics::segments(bins$fitted, pmax(bins$observed - 2 * bins$se, 0), bins$fitted,
                           pmin(bins$observed + 2 * bins$se, 1), col = "grey30")
        graphics::abline(0, 1, lty = 2L, col = "grey40")
        sizes <- range(bins$size)
        key(legend = c(paste("bins of", if (sizes[1L] == sizes[2L]) sizes[1L] else
                               paste(sizes, collapse = " to "), "rows"), "2 binomial SE",
                       "equality"), lty = c(NA, 1L, 2L), pch = c(19L, NA, NA),
            col = c("black", "grey30", "grey40"))
      } else {
        graphics::plot(x$fitted.values, observed, xlim = c(0, 1), ylim = c(0, 1),
                       xlab = "Fitted marginal proportion", ylab = "Observed proportion",
                       main = "Observed against fitted", ...)
        graphics::abline(0, 1, lty = 2L, col = "grey40")
        key(legend = "equality", lty = 2L, col = "grey40")
      },
      for (latent in posteriors) {
        grouped <- !is.null(x$groups)
        spread <- latent$spread
        ord <- order(latent$mean)
        centre <- latent$mean[ord]
        lower <- centre - 2 * latent$sd[ord]
        upper <- centre + 2 * latent$sd[ord]
        rank <- seq_along(centre)
        graphics::plot(rank, centre, ylim = range(lower, upper, -2 * spread, 2 * spread,
                                                  na.rm = TRUE),
                       xlab = if (grouped) paste(latent$grouping, "(ordered)") else
                         "Observation (ordered)",
                       ylab = latent$label, main = latent$title, type = "n", ...)
        # Past 100 units their bars would run together into a block: the intervals are drawn
        # as a band, which the ordered means keep smooth, and the means as small points.
        if (length(rank) > 100L) {
          graphics::polygon(c(rank, rev(rank)), c(lower, rev(upper)), col = "grey80",
                            border = NA)
          graphics::points(rank, centre, pch = 20L, cex = 0.4)
        } else {
          graphics::segments(rank, lower, rank, upper, col = "grey30")
          graphics::points(rank, centre, pch = 19L)
        }
        graphics::abline(h = c(-2, 0, 2) * spread, lty = c(2L, 1L, 2L), col = "grey40")
        band <- length(rank) > 100L
        key(legend = c("posterior mean", "2 posterior sd", "2 fitted sd (prior)"),
            lty = c(NA, if (band) NA else 1L, 2L),
            pch = c(if (band) 20L else 19L, if (band) 15L else NA, NA),
            pt.cex = c(1, if (band) 2 else 1, 1),
            col = c("black", if (band) "grey80" else "grey30", "grey40"))
      },
      {
        graphics::plot(x$fitted.values, quantile, xlab = "Fitted marginal proportion",
                       ylab = "Quantile residual", main = "Quantile residuals", ...)
        graphics::abline(h = c(-2, 0, 2), lty = c(2L, 1L, 2L), col = "grey40")
        far <- utils::head(order(-abs(quantile)), 3L)
        graphics::text(x$fitted.values[far], quantile[far], labels = names(quantile)[far],
                       pos = 4L, cex = 0.75)
        key(legend = "0 and 2 standard normal sd", lty = 2L, col = "grey40")
      },
      {
        stats::qqnorm(quantile, main = "Normal Q-Q of quantile residuals", ...)
        stats::qqline(quantile, lty = 2L, col = "grey40")
      })
  }
  invisible(x)
}

# The posteriors of panel 2, a panel each, with their prior spread, the axis's label and
# the panel's title: the rows' deviations; or each grouping's groups (innermost first, as
# lme4 lists them) for each of its effects.
plotted_posteriors <- function(fit) {
  if (is.null(fit$groups)) {
    return(list(c(latent_posterior(fit),
                  list(spread = fit$sigma, label = "Latent deviation b",
                       title = "Posterior of latent deviations", grouping = "Observation"))))
  }
  unlist(lapply(group_terms_of(fit), function(term) {
    lapply(seq_len(ncol(term$mean)), function(k) {
      effect <- colnames(term$mean)[k]
      label <- if (effect == "(Intercept)") paste("Intercept of", term$name) else
        paste(effect, "of", term$name)
      list(mean = term$mean[, k], sd = sqrt(pmax(term$variance[k, k, ], 0)),
           spread = sqrt(term$covariance[k, k]), label = label, grouping = term$name,
           title = paste("Posterior:", label))
    })
  }), recursive = FALSE)
}

# Binary rows binned by their fitted proportion into about sqrt(n) bins of equal count
# (at most 50): each bin's mean fitted and observed proportion, the binomial standard error
# of its observed mean, and its size. Rows of one fitted value (one covariate pattern, as in
# a panel whose visits share their covariates) always share a bin: a bin boundary never
# splits a tie by the rows' order, which would set bins of the same fitted value apart by
# whatever order the data came in. With few distinct values, each is a bin of its own.
binned_rows <- function(fitted, observed) {
  n <- length(fitted)
  bins <- max(1L, min(50L, floor(sqrt(n))))
  value <- signif(fitted, 12L)
  bin <- ceiling(rank(value, ties.method = "max") * bins / n)
  bin <- match(bin, sort(unique(bin)))
  size <- tabulate(bin)
  mean_fitted <- as.numeric(tapply(fitted, bin, mean))
  list(fitted = mean_fitted, observed = as.numeric(tapply(observed, bin, mean)),
       se = sqrt(mean_fitted * (1 - mean_fitted) / size), size = size, bin = bin)
}

# Quantile residuals of the fitted rows alone, as the panels need them.
residuals_without_padding <- function(fit) {
  fit$na.action <- NULL
  stats::residuals(fit, "quantile")
}
