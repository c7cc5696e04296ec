# binom_logitnorm.R: maximum-likelihood regression under the binomial-logit-normal model.

#' Binomial-logit-normal regression
#'
#' Fits, by maximum likelihood, the model in which row `i` has `successes[i]` out of
#' `successes[i] + failures[i]` trials with success probability
#' `plogis(x[i, ] %*% beta + offset[i] + b[i])`, the latent deviations `b[i]` being
#' independent normal with mean 0 and standard deviation `sigma`: a binomial GLM with one
#' normal random effect per row, the classical model for overdispersed proportions.
#'
#' The log-likelihood is the sum over rows of the marginal log-likelihoods computed by
#' adaptive Gauss-Hermite quadrature with `order` points (see [dbinom_logitnorm()]). It is
#' maximised over `(beta, omega)`, `omega = log(sigma)`, by Newton's method with a
#' backtracking line search, started from the binomial GLM. The gradient is analytic:
#' `t(X) %*% score_eta` for `beta` and `sum(score_omega)` for `omega`, where the scores are
#' posterior moments of the latent deviations computed in the same quadrature pass as the
#' likelihood. So is the coefficient block of the Hessian, from the posterior variances;
#' the row and column of `omega` are differenced from the analytic gradient. Where Newton's
#' method cannot go on (as when sigma heads for 0), [stats::nlminb()] takes over, and the
#' optimum is polished by Newton steps. The standard errors come from the observed
#' information, the same Hessian with a central difference.
#'
#' Where sigma is 0 is decided by the likelihood: when the score of the binomial GLM in
#' `sigma^2` at 0 is not positive, the likelihood falls as soon as sigma leaves 0, the fit
#' is the binomial GLM with `sigma = 0` and a warning says so; a fit that ends near 0 is
#' compared with the GLM, and the better of the two is returned. Each scale is searched
#' between a floor below which the likelihood cannot see it (1e-6 on the logit scale; for a
#' per-row deviation inside groups `1e-3 / sqrt(N)` for the most trials `N` of a row, where
#' its rows' curvatures still keep their digits) and the widest spread that the counts can
#' identify, which grows with the log of the most trials of a unit and of the number of
#' units (about 90 for 40 groups of binary rows). Where the likelihood keeps rising as a
#' scale grows (as it can when every row has a single trial, or every group is all
#' successes or all failures), the search stops at that limit, or where automatic orders of
#' `max_order` points no longer integrate the units, with a warning; wherever a fit ends,
#' its log-likelihood is that at its estimates and its quadrature error is computed there.
#' The spreads of a vector of effects are searched in units of their covariates' sizes, so
#' a fit is the same fit whatever unit a covariate is measured in. Columns of the model
#' matrix that are aliased with earlier
#' ones get an `NA` coefficient, as in [stats::glm()], and the rest are fitted; fitted
#' probabilities numerically 0 or 1 are warned of, as `glm()` does, since the estimates
#' behind them are at infinity.
#'
#' Random terms in the formula, written as for `lme4::glmer()`, add deviations shared by
#' the rows of a group: `(1 | g)` an intercept `u ~ N(0, tau^2)` per level of `g`;
#' `(1 + x | g)` (up to three effects) a vector of effects per group with an unstructured
#' covariance (see [VarCorr.binom_logitnorm()]), or `(1 + x || g)` uncorrelated (their
#' covariance diagonal); `(1 | a/b)`, or `(1 | a) + (1 | a:b)`,
#' nested intercepts with scales `tau` (of `a`) and `tau2` (of `b` within `a`), and
#' `(1 | a/b/c)` three levels, `tau3` the scale of `c` within `b`. Each
#' group's likelihood is integrated by adaptive Gauss-Hermite quadrature at its posterior
#' mode (a product rule for a vector of effects, the outer rule over each inner group's own
#' for nested ones, each level's rule in the frame of its own mode). A nested level whose
#' spread ends at its boundary 0 is reported near it (about 1e-6, at the likelihood of the
#' model without the level) with a warning, as lme4 reports a singular fit. `row_deviation` says whether each row keeps its own `b[i]` beside
#' them: both deviations together are the model for overdispersed counts in groups (on rows
#' of single trials, where the per-row deviation only bends the link and trades against the
#' groups' scales, it is refused beside a group term). A formula without fixed effects is
#' written `~ 0 + (1 | g)` or `~ (1 | g) - 1`, as `update()` writes it (glmer keeps an
#' intercept in the second).
#'
#' @section Which random terms are integrated exactly, and which by Laplace:
#' The terms above (one grouping with up to three effects, or up to three nested levels of
#' intercepts) are integrated exactly by the quadrature rules. Every other combination that
#' glmer fits is integrated jointly: crossed groupings `(1 | a) + (1 | b)` (the daily model
#' of subjects and items), partially crossed ones, slopes beside another term
#' `(1 + x | a) + (1 | b)`, `||` beside another term, a term of four or more effects
#' (`(1 + x1 + x2 + x3 | g)`, or a slope on a factor of four levels) and nesting four levels
#' deep. No exact rule reaches those integrals (their dimension is the number of all the
#' groups), and the fit takes all random effects as one vector `u ~ N(0, Sigma(theta))`:
#' its mode by penalised iteratively reweighted least squares on a sparse system, factored
#' by CHOLMOD (through the Matrix package), and the likelihood by the Laplace
#' approximation there, which is glmer's (`nAGQ = 1`); the gradient in the coefficients and
#' the covariances' Cholesky factors is analytic, the observed information its central
#' differences. With the per-row deviation, each row's deviation is one more effect of
#' the vector. `method = "laplace"` takes this route for any structure (to compare with
#' glmer); `method = "quadrature"` asks for the exact rules. At the optimum, importance
#' sampling around the mode, with the Laplace Gaussian as proposal (`draws` draws in
#' antithetic pairs, seeded by `seed`, R's own random numbers left alone), gives the
#' likelihood's log with its Monte Carlo standard error, and print() and summary() state
#' how far it lies from the Laplace value: the fit's integration error (`integration` in
#' the fit). `method = "importance"` maximises that sampled likelihood instead, with the
#' same draws at every point, from the Laplace optimum (each evaluation samples all rows
#' `draws` times, so it costs many Laplace fits). A Laplace fit costs a few sparse
#' factorisations per optimiser step: about 2 s for lme4's VerbAgg (7584 rows, 316
#' people by 24 items) on one thread, where glmer takes 2.7 s with its default controls
#' and 13.8 s with tight ones. Its methods
#' are those of the other fits (profile() profiles the Laplace likelihood, by nlminb on
#' its gradient at each point), but for fits on [velor_shards()].
#'
#' @param formula A formula `cbind(successes, failures) ~ predictors`, as for
#'   `glm(family = binomial)`, with the random terms described under Details.
#' @param data A data frame, as for [stats::glm()]; or data in files that the workers of
#'   `cluster` read, from [velor_shards()], which this session never holds.
#' @param subset,na.action,offset As for [stats::glm()].
#' @param weights Prior weights, as for a binomial [stats::glm()]: with a two-column
#'   response they multiply each row's log-likelihood (as frequency weights: whole numbers
#'   count repeated rows); with a response of proportions they are the numbers of trials,
#'   and each proportion times its weight must be a whole number. With a group term, a
#'   row's weight multiplies its log-likelihood inside its group's integral, as glmer's
#'   prior weights do: weight 2 is the row twice in its group. Positive weights that span
#'   more than 1e12 are refused: the rows of the smallest would be lost in the rounding of
#'   the fit's sums.
#' @param contrasts As for [stats::glm()]: a list of contrasts for factors of the formula.
#' @param row_deviation Whether the model has a latent deviation per row. By default
#'   (`NULL`) it has one unless every row has at most one trial (a 0/1, logical or factor
#'   response, or `N <= 1` throughout): for a Bernoulli row the deviation only bends the link,
#'   and its likelihood is flat at 0 or rises without bound. `FALSE` with a group term is
#'   the model of `lme4::glmer()`; `FALSE` without one is the binomial GLM. With three
#'   nested levels `(1 | a/b/c)` the default is `FALSE`: each row's own integral inside
#'   three levels' rules costs about 70 times the order squared a row (about 3 s a pass on
#'   450 rows at 20 points); `TRUE` fits it.
#' @param order Number of Gauss-Hermite points per observation, or `"auto"` to choose each
#'   observation's order as [dbinom_logitnorm()] does. With `"auto"` the optimiser starts
#'   on the 20-point rule, the least the search ends at; once it is near the optimum each
#'   observation's order is chosen there, and the optimiser goes on with them. At the
#'   optimum each order K is checked against 2K: an observation where the two differ by
#'   more than `order_tol` searches again, and the optimiser goes on until no order
#'   changes. When `order` is not given, the 20-point fit is checked in the units that
#'   matter: where doubling every order moves its log-likelihood by more than 1e-6, the
#'   gradient at the doubled orders gives the shift of the estimates (its Newton step), and
#'   the fit goes on with `"auto"` (from its optimum where the change is below 1e-3, else
#'   from the start) only where that shift exceeds 1% of a standard error, the
#'   log-likelihood moves by more than 0.005 (a likelihood-ratio statistic would lose its
#'   second decimal), or the fit did not converge on 20 points (wide group spreads over
#'   binary rows, say); it says so in a message, and its `quadrature` says so too.
#'   Otherwise the 20-point fit is kept, with its `quadrature_error` and
#'   `quadrature_shift`. An `order` given is kept as it is.
#' @param order_tol,max_order The accuracy asked of each observation's log marginal, and
#'   the largest order tried, with `order = "auto"`.
#' @param control Latent-mode solver controls from [velor_control()].
#' @param start Starting values: the coefficients, optionally followed by the model's
#'   scales in the order of the fit's `scale_names` without their logs: `sigma`, `tau`,
#'   `tau2`, `tau3`, or for a vector of effects the entries of the lower-triangular Cholesky factor
#'   `lambda` of their covariance, column by column (its diagonal positive). By default the
#'   binomial GLM fit, with the scales from its residuals' moments.
#' @param cluster `NULL`, or a cluster from [parallel::makeCluster()] (or
#'   [parallel::makePSOCKcluster()] over several hosts) to spread the work over. The rows
#'   are split once into one contiguous block per worker and sent once; each optimiser step
#'   then sends only the parameters, and each worker returns its block's log-likelihood,
#'   gradient and information. The fit equals the one without a cluster up to the order in
#'   which the blocks' sums are added. Every worker must run this session's version of
#'   VELOR, or the fit refuses the cluster; a local cluster sees this session's libraries
#'   after `parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths())`
#'   (passing `.libPaths` itself would set the paths of a copy of it). A worker listed
#'   twice is refused too. Should the fit be interrupted or lose a worker, the replies
#'   still due are read before it returns, and the workers are left holding nothing of the
#'   fit; where that cannot be done, a warning says that the cluster cannot be used again.
#' @param verbose If `TRUE`, a message for every optimiser step (the iteration, the
#'   log-likelihood, the largest component of its gradient, the length of the step, the
#'   orders in use and the seconds so far), and one for each check of the orders at the
#'   optimum, each change to [stats::nlminb()] and each comparison with a model without a
#'   deviation. `suppressMessages()` silences them. Independently of it, with the
#'   progressr package installed and its handlers switched on (`progressr::handlers()`,
#'   or `progressr::with_progress()`), the fit reports its steps as progress updates.
#' @param threads The number of threads of the compiled passes (on a cluster, of each
#'   worker); see [velor_threads()]. The fit is the same on any number.
#' @param method How the random terms are integrated: `NULL` (the default) by the exact
#'   rules wherever they reach and by the Laplace approximation elsewhere;
#'   `"quadrature"`, `"laplace"` or `"importance"` (see the section below).
#' @param draws,seed The number of importance-sampling draws (even; 0 for none) with
#'   which a fit integrated jointly measures its integration error, or which
#'   `method = "importance"` maximises, and their seed. Not used by the exact rules.
#' @param ... Further controls of the optimiser, by name: `iter.max` bounds the Newton
#'   iterations, and all of `eval.max`, `iter.max`, `trace`, `abs.tol`, `rel.tol`, `x.tol`,
#'   `xf.tol`, `step.min`, `step.max`, `sing.tol`, `scale.init` and `diff.g` are passed to
#'   [stats::nlminb()] where it takes over. Any other argument is an error.
#' @return An object of class `binom_logitnorm`: a list with, among others,
#'   `coefficients`, `sigma`, `loglik`, `vcov_full` (covariance of the coefficients and
#'   `log(sigma)`), `linear.predictors` (`eta` without the latent deviation),
#'   `fitted.values` (marginal mean probabilities `E[plogis(eta + b)]`), `y` (successes),
#'   `size` (trials), `offset` (`NULL` without one, as in a `glm` fit), `prior.weights`,
#'   `quadrature` (the order asked for), `orders` (each observation's number of points),
#'   `quadrature_error` (the change in the log-likelihood at the estimate when every
#'   observation's order is doubled: a small value says the quadrature is accurate enough),
#'   `quadrature_shift` (for a fit at the default order with an error above 1e-6, the
#'   largest shift of an estimate at the doubled orders, in units of its standard error;
#'   `NA` otherwise),
#'   `converged`, `call`, `terms` and `model`. The usual methods apply:
#'   `print`, `summary`, `coef`, `vcov`, `logLik`, `AIC`, `BIC`, `nobs`, `sigma`, `fitted`,
#'   `predict`, `residuals`, `confint`, `anova`, `simulate`, `update` and `plot`; see also
#'   [latent_posterior()].
#' @seealso [predict.binom_logitnorm()], [anova.binom_logitnorm()].
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ seed * extract,
#'                        data = seeds)
#' summary(fit)
#' # Likelihood-ratio test of the interaction.
#' anova(update(fit, . ~ seed + extract), fit)
#' confint(fit)
#' head(latent_posterior(fit))
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   cbpp <- lme4::cbpp
#'   # A random intercept per herd (tau), without and with each row's own deviation.
#'   herds <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                            data = cbpp, row_deviation = FALSE)
#'   both <- update(herds, row_deviation = TRUE)
#'   anova(herds, both)
#'   # A correlated intercept and trend per herd.
#'   cbpp$time <- as.numeric(cbpp$period) - 1
#'   trends <- binom_logitnorm(cbind(incidence, size - incidence) ~ time + (1 + time | herd),
#'                             data = cbpp, row_deviation = FALSE)
#'   VarCorr(trends)
#' }
#' # The same fit on two local worker processes.
#' \donttest{
#' cluster <- parallel::makeCluster(2)
#' invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths),
#'                                 .libPaths()))
#' on_cluster <- update(fit, cluster = cluster)
#' parallel::stopCluster(cluster)
#' all.equal(coef(on_cluster), coef(fit), tolerance = 1e-10)
#' }
#' @export
binom_logitnorm <- function(formula, data, subset, weights, na.action, offset,
                            contrasts = NULL, row_deviation = NULL,
                            order = 20L, control = velor_control(), start = NULL,
                            order_tol = 1e-8, max_order = 1280L, cluster = NULL,
                            verbose = FALSE, threads = velor_threads(), method = NULL,
                            draws = 1000L, seed = 1L, ...) {
  check_extra_arguments(names(match.call(expand.dots = FALSE)$...))
  check_flag(verbose, "verbose")
  settings <- fit_settings(order, order_tol, max_order, control, threads, cluster, list(...),
                           fit_monitor(verbose, environment()))
  settings$default_order <- missing(order)
  settings$joint <- joint_settings(method, draws, seed)
  if (!is.null(row_deviation)) check_flag(row_deviation, "row_deviation")
  if (!missing(data) && inherits(data, "velor_shards")) {
    if (!is.null(method) && method != "quadrature") {
      stop("`method = \"", method, "\"` is not used on shards: velor_shards() fits by ",
           "quadrature.", call. = FALSE)
    }
    fit <- fit_shards(match.call(expand.dots = FALSE), parent.frame(), data, settings,
                      row_deviation, contrasts, start)
    settings$monitor$note(sprintf("Done: logLik %.10g, %s", fit$loglik,
                                  if (fit$converged) "converged" else "not converged"))
    return(fit)
  }
  joint <- !is.null(method) && method != "quadrature"
  model <- parse_model(match.call(expand.dots = FALSE), parent.frame(), row_deviation,
                       contrasts, joint)
  check_joint_method(model$structure, method, settings, missing(order),
                     missing(order_tol) && missing(max_order), missing(draws) && missing(seed))
  if (model$structure$unit == "joint" && is.null(method)) settings$joint$method <- "laplace"
  model$call <- match.call()
  fit <- fit_model(model, settings, start)
  settings$monitor$note(sprintf("Done: logLik %.10g, %s", fit$loglik,
                                if (fit$converged) "converged" else "not converged"))
  fit
}

# The method of a fit against its structure: the exact rules where they reach (and only
# there); for terms integrated jointly, the rules' arguments are not used, and an error;
# the sampler's draws and seed are not used by the exact rules.
check_joint_method <- function(structure, method, settings, no_order, no_rule_controls,
                               no_sampling) {
  joint <- structure$unit == "joint"
  if (identical(method, "quadrature") && joint) {
    stop("`method = \"quadrature\"`: these random terms (", terms_described_of(structure),
         ") are not integrated exactly by nested rules; use method = \"laplace\" or ",
         "\"importance\".", call. = FALSE)
  }
  if (joint && !(no_order && no_rule_controls)) {
    stop("`order`, `order_tol` and `max_order` are not used: the random terms are ",
         "integrated jointly by the Laplace approximation (`method`, `draws`, `seed`).",
         call. = FALSE)
  }
  if (!joint && !no_sampling) {
    stop("`draws` and `seed` are not used: the random terms are integrated exactly by ",
         "quadrature (they serve method = \"laplace\" or \"importance\").", call. = FALSE)
  }
  if (joint && !is.null(settings$cluster)) {
    stop("`cluster` is not used by fits whose random terms are integrated jointly.",
         call. = FALSE)
  }
}

terms_described_of <- function(structure) {
  paste0("(", vapply(structure$recipe$terms, `[[`, "", "written"), ")", collapse = " + ")
}

# nlminb's controls, which the optimiser passes on; every other argument in `...` is an
# error, with a word on the arguments of glm() and glmer() that users bring along.
nlminb_controls <- c("eval.max", "iter.max", "trace", "abs.tol", "rel.tol", "x.tol",
                     "xf.tol", "step.min", "step.max", "sing.tol", "scale.init", "diff.g")

check_extra_arguments <- function(given) {
  if (any(given == "")) {
    stop("binom_logitnorm() takes no further unnamed arguments.", call. = FALSE)
  }
  unknown <- setdiff(given, nlminb_controls)
  if (length(unknown)) {
    name <- unknown[1L]
    hint <- switch(name,
      family = " The model is always binomial with the logit link.",
      nAGQ = " The number of quadrature points is `order`.",
      random = " A random intercept per group is written in the formula, as (1 | group).",
      "")
    stop("binom_logitnorm() has no argument `", name, "`.", hint, call. = FALSE)
  }
}
