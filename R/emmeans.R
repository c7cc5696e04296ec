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
       misc = list(tran = if (at_zero) "logit" else marginal_link(grid_spread(object)),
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

# The spread of a fit's deviations for the response scale of emmeans: one for all rows, or
# for a fit whose effects' spread varies with its covariates, a spread whose use is an
# error, since emmeans transforms means of eta without the rows' covariates.
grid_spread <- function(fit) {
  spread <- unique(total_scale(fit))
  if (length(spread) == 1L) return(spread)
  structure(NA_real_, varying = deparse_one(fit$groups$term[[1L]]))
}

# The "link" from eta to the marginal mean probability over a latent spread s, as a
# family's link: the mean E[plogis(eta + s Z)], its slope E[p (1 - p)], and its inverse by
# bisection (the mean increases in eta). Its scale is that of eta, the logit of a row whose
# latent deviations are 0: contrasts on it are log odds ratios between rows at the same
# deviations, as glmer's are, and emmeans gives them as odds ratios.
marginal_link <- function(spread) {
  varying <- attr(spread, "varying")
  # Both the mean and its slope (which regrid() and the response scale's standard errors
  # take) need the one spread.
  one_spread <- function() {
    if (!is.null(varying)) {
      stop("The marginal mean probability of a fit with (", varying, ") depends on the ",
           "covariates of its effects, which emmeans's means of eta leave behind: use the ",
           "link scale, or predict(type = \"response\") at the rows of interest.",
           call. = FALSE)
    }
  }
  linkinv <- function(eta) {
    one_spread()
    marginal_probability_moments(eta, spread)$mean
  }
  linkfun <- function(mu) {
    vapply(mu, function(m) {
      stats::uniroot(function(eta) linkinv(eta) - m, c(-50, 50), tol = 1e-12)$root
    }, numeric(1L))
  }
  structure(list(linkfun = linkfun, linkinv = linkinv,
                 mu.eta = function(eta) {
                   one_spread()
                   marginal_mean_slopes(eta, spread)$eta
                 },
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
