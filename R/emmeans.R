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
#' With `re.form = NA` (lme4's name, given to `emmeans()`) they are instead `plogis(eta)`,
#' the probability at every latent deviation 0, as emmeans gives them for glmer and
#' glmmTMB fits: the probability of a typical group rather than the population's mean.
#'
#' With a vector of effects, `(1 + days | subject)` say, the deviations' spread varies with
#' the effects' covariates, and each row of the reference grid has its own marginal
#' probability: where the grid holds one value of them (a covariate at its mean, as
#' emmeans puts it by default) the response scale is as above; with several,
#' `regrid(ref_grid(fit, at = ...))` or `emmeans(fit, ..., regrid = "response")` takes each
#' row's marginal probability at its own spread, and means over rows are then means of
#' probabilities. A mean of eta over rows of different spreads (or its confidence limits on
#' the link scale) has no one spread, and its response scale is refused with a message
#' that names this way.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param trms,xlev,grid As emmeans passes them.
#' @param re.form Left out for the marginal mean probabilities; `NA` (or `~ 0`) for the
#'   probabilities at every deviation 0.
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
emm_basis.binom_logitnorm <- function(object, trms, xlev, grid, re.form, ...) {
  check_emmeans_arguments(names(list(...)))
  # lme4's re.form = NA: the response at every deviation 0, plogis(eta), as glmer's.
  at_zero <- !missing(re.form) && re_form_at_zero(re.form, object)
  if (!missing(re.form) && !at_zero) {
    stop("emmeans() averages over the rows' groups: its response scale is marginal ",
         "(re.form left out) or at every deviation 0 (re.form = NA), not conditional on ",
         "each group.", call. = FALSE)
  }
  frame <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, frame, contrasts.arg = object$contrasts)
  estimable <- !object$aliased
  nbasis <- if (all(estimable)) estimability::all.estble else
    estimability::nonest.basis(qr(object$x))
  list(X = X, bhat = object$coefficients, nbasis = nbasis,
       V = stats::vcov(object)[estimable, estimable, drop = FALSE],
       dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(tran = if (at_zero) "logit" else {
         marginal_link(grid_spread(object, grid, frame,
                                   drop(X[, estimable, drop = FALSE] %*%
                                          object$coefficients[estimable])))
       },
                   inv.lbl = "prob"))
}

# The arguments that emmeans passes on to emm_basis() from a user's call, besides its own
# `misc` and `options`: those of emmeans(), ref_grid(), their summaries and update(). Any
# other is not used by anything, and is refused.
emmeans_arguments <- function() {
  own <- c("misc", "options", "tran", "tran2", "inv.lbl", "estName", "estType", "famSize",
           "avgd.over", "by.vars", "pri.vars", "mesg", "predict.type", "type", "transform",
           "mult.name", "mult.levs", "contr", "method", "interaction", "name", "simple",
           "combine", "ratios", "parens", "enhance.levels", "vcov.", "data", "weights")
  functions <- list(emmeans::emmeans, emmeans::ref_grid,
                    utils::getS3method("summary", "emmGrid", envir = asNamespace("emmeans")))
  union(own, setdiff(unlist(lapply(functions, function(f) names(formals(f)))), "..."))
}

check_emmeans_arguments <- function(given) {
  unknown <- setdiff(given, emmeans_arguments())
  if (length(unknown)) {
    stop("`", unknown[1L], "` is not an argument of emmeans() for a binom_logitnorm fit.",
         call. = FALSE)
  }
}

# The spread of a fit's deviations for the response scale of emmeans: one for all rows; or,
# for a fit whose effects' spread varies with their covariates, each row of the reference
# grid `grid` (as model.frame() kept it, `frame`) with its own, beside the row's eta
# `grid_eta`. emmeans hands its link only values of eta, so a value is given the spread of
# the grid row whose eta it is (see spread_of_eta()). Where the grid lacks the effects'
# covariates, every use of the spread is an error.
grid_spread <- function(fit, grid = NULL, frame = NULL, grid_eta = NULL) {
  spread <- unique(total_scale(fit))
  if (length(spread) == 1L) return(spread)
  varying <- deparse_one(fit$groups$term[[1L]])
  z <- if (!is.null(grid)) tryCatch(new_effects(fit, grid, frame), error = function(e) NULL)
  if (is.null(z)) return(structure(NA_real_, varying = varying))
  spread <- total_scale(fit, z)
  # A grid whose rows share the effects' covariates (a covariate at its mean, say) has one.
  if (length(unique(signif(spread, 12L))) == 1L) return(spread[[1L]])
  structure(spread, grid_eta = grid_eta, varying = varying)
}

# The spreads of values of eta that emmeans hands the link: each the spread of the grid row
# whose eta it is (to rounding; the grid's own rows, in any order, as regrid() hands them).
# A value that is no grid row's eta (a mean over rows of different covariates of the
# effects, or a confidence limit on the link scale) or that is the eta of rows of different
# spreads has no one spread, and is refused.
spread_of_eta <- function(eta, spread) {
  grid_eta <- attr(spread, "grid_eta")
  if (is.null(grid_eta)) {
    stop("The marginal mean probability of a fit with (", attr(spread, "varying"),
         ") depends on the covariates of its effects, which emmeans's means of eta leave ",
         "behind: use the link scale, or predict(type = \"response\") at the rows of ",
         "interest.", call. = FALSE)
  }
  vapply(as.numeric(eta), function(value) {
    at <- abs(grid_eta - value) <= 1e-10 * max(1, abs(value))
    spreads <- unique(signif(as.numeric(spread)[at], 12L))
    if (length(spreads) != 1L) {
      stop("The marginal mean probability of a fit with (", attr(spread, "varying"),
           ") depends on the covariates of its effects, which differ between the ",
           "reference grid's rows, and emmeans's means and limits on the link scale leave ",
           "them behind: take the response scale before averaging, with ",
           "emmeans(..., regrid = \"response\") or regrid(ref_grid(fit)), or use the link ",
           "scale.", call. = FALSE)
    }
    as.numeric(spread)[at][1L]
  }, numeric(1L))
}

# The "link" from eta to the marginal mean probability over a latent spread s, as a
# family's link: the mean E[plogis(eta + s Z)], its slope E[p (1 - p)], and its inverse by
# bisection (the mean increases in eta). Its scale is that of eta, the logit of a row whose
# latent deviations are 0: contrasts on it are log odds ratios between rows at the same
# deviations, as glmer's are, and emmeans gives them as odds ratios.
marginal_link <- function(spread) {
  # Both the mean and its slope (which regrid() and the response scale's standard errors
  # take) need each value's spread.
  spread_at <- function(eta) {
    if (is.null(attr(spread, "varying"))) spread else spread_of_eta(eta, spread)
  }
  linkinv <- function(eta) marginal_probability_moments(eta, spread_at(eta))$mean
  linkfun <- function(mu) {
    vapply(mu, function(m) {
      stats::uniroot(function(eta) linkinv(eta) - m, c(-50, 50), tol = 1e-12)$root
    }, numeric(1L))
  }
  structure(list(linkfun = linkfun, linkinv = linkinv,
                 mu.eta = function(eta) marginal_mean_slopes(eta, spread_at(eta))$eta,
                 valideta = function(eta) TRUE, name = "logit"),
            class = "velor_marginal_link")
}

# emmeans's contrast() asks `tran %in% c("log", "logit", ...)` of the link and then
# `tran == "logit"`, to give contrasts of logits as odds ratios. For a plain list the first
# is one answer per element, ending in `&&` with a vector (a warning in R 4.2, an error
# since 4.3), and the second compares every element. match() compares a classed object by
# what mtfrm() makes of it, and == by its Ops method: both see the link as the logit it is.
# mtfrm's method is registered at load time where base R has the generic.
mtfrm_marginal_link <- function(x) "logit"

#' @export
Ops.velor_marginal_link <- function(e1, e2) {
  as_logit <- function(x) if (inherits(x, "velor_marginal_link")) "logit" else x
  get(.Generic)(as_logit(e1), as_logit(e2))
}
