# emmeans.R: estimated marginal means of a fit, through emmeans, registered when it is
# loaded.

#' Estimated marginal means of a fit, for emmeans
#'
#' With emmeans loaded, `emmeans(fit, ~ factor)` works on a fit: its reference grid is built
#' from the fit's terms, coefficients and covariance as for a glm. On the link scale the
#' means are of `eta`; on the response scale (`type = "response"`) they are the marginal
#' mean probabilities `E[plogis(eta + b)]`, averaged over all the latent deviations of a
#' row, as [predict.binom_logitnorm()] gives them, with standard errors by the delta
#' method through `d E[p] / d eta = E[p (1 - p)]` (the scales held at their estimates).
#'
#' @param object A fit from [binom_logitnorm()].
#' @param trms,xlev,grid As emmeans passes them.
#' @param ... Passed on.
#' @return What emmeans expects of these methods.
#' @name emmeans-support
NULL

#' @rdname emmeans-support
#' @exportS3Method emmeans::recover_data
recover_data.binom_logitnorm <- function(object, ...) {
  emmeans::recover_data(object$call, stats::delete.response(object$terms), object$na.action,
                        ...)
}

#' @rdname emmeans-support
#' @exportS3Method emmeans::emm_basis
emm_basis.binom_logitnorm <- function(object, trms, xlev, grid, ...) {
  frame <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, frame, contrasts.arg = object$contrasts)
  estimable <- !object$aliased
  nbasis <- if (all(estimable)) estimability::all.estble else
    estimability::nonest.basis(qr(object$x))
  list(X = X, bhat = object$coefficients, nbasis = nbasis,
       V = stats::vcov(object)[estimable, estimable, drop = FALSE],
       dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(tran = marginal_link(total_scale(object)), inv.lbl = "prob"))
}

# The "link" from eta to the marginal mean probability over a latent spread s, as a
# family's link: the mean E[plogis(eta + s Z)], its slope E[p (1 - p)], and its inverse by
# bisection (the mean increases in eta).
marginal_link <- function(spread) {
  linkinv <- function(eta) marginal_probability_moments(eta, spread)$mean
  linkfun <- function(mu) {
    vapply(mu, function(m) {
      stats::uniroot(function(eta) linkinv(eta) - m, c(-50, 50), tol = 1e-12)$root
    }, numeric(1L))
  }
  structure(list(linkfun = linkfun, linkinv = linkinv,
                 mu.eta = function(eta) marginal_mean_slopes(eta, spread)$eta,
                 valideta = function(eta) TRUE, name = "marginal logit"),
            class = "velor_marginal_link")
}

# emmeans's contrast() asks `tran %in% c("log", ...)` of the link, which for a plain list is
# one answer per element and ends in `&&` with a vector (a warning in R 4.2, an error since
# 4.3). match() compares a classed object by what mtfrm() makes of it: here its name. The
# method is registered at load time where base R has the generic.
mtfrm_marginal_link <- function(x) x$name
