# bootstrap.R: the parametric bootstrap of a fit, lme4's bootMer() for our fits, on this
# session or on a cluster's workers.

#' Parametric bootstrap of a fit
#'
#' lme4's `bootMer()` for our fits: `nsim` responses drawn from the fit ([simulate()], with
#' `seed`), the model refitted to each ([refit()][lme4_generics]), and the statistic `FUN`
#' of each refit. The draws are made in this session, so the same seed gives the same
#' replicates whether the refits run here (each on the fit's threads) or on the workers of
#' `cluster`. The result is the boot package's `"boot"` object, as bootMer's: `t0` is
#' `FUN(object)`, `t` the replicates a row each, and `boot::boot.ci()` gives its percentile,
#' normal and basic intervals; `confint(fit, method = "boot")` gives the percentile
#' intervals of the parameters. A refit that fails or does not converge is a row of `NA`,
#' counted in the attribute `"bootFail"` and in a warning.
#'
#' @param object A fit from [binom_logitnorm()].
#' @param FUN A function of a fit returning a numeric vector (of the same length for every
#'   fit); by default the coefficients and the scales as [confint()] names them.
#' @param nsim The number of responses drawn.
#' @param seed As for [simulate()].
#' @param groups With a group term, whether each draw takes new groups' deviations
#'   (`"new"`, bootMer's `use.u = FALSE`) or the fitted groups' from their posteriors
#'   (`"seen"`).
#' @param cluster `NULL`, or a cluster from [parallel::makeCluster()] whose workers refit
#'   the draws, a share each; they must run this session's VELOR (see [binom_logitnorm()]).
#' @param ... Not used: any further argument is an error.
#' @return An object of class `c("velor_boot", "boot")`.
#' @examples
#' \donttest{
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' boots <- velor_boot(fit, nsim = 50, seed = 1)
#' boot::boot.ci(boots, type = "perc", index = 2)
#' }
#' @export
velor_boot <- function(object, FUN = NULL, nsim = 200L, seed = NULL,
                       groups = c("new", "seen"), cluster = NULL, ...) {
  check_unused("velor_boot", ...)
  if (!inherits(object, "binom_logitnorm")) {
    stop("`object` must be a fit from binom_logitnorm().", call. = FALSE)
  }
  if (inherits(object, "binom_logitnorm_shards")) refuse_rows_in_shards("velor_boot()")
  groups <- match.arg(groups)
  if (!is_integer_from(nsim, 1)) stop("`nsim` must be a single whole number >= 1.", call. = FALSE)
  if (is.null(FUN)) FUN <- fit_parameters
  if (!is.function(FUN)) stop("`FUN` must be a function of a fit, or NULL.", call. = FALSE)
  t0 <- FUN(object)
  if (!is.numeric(t0) || !length(t0)) {
    stop("`FUN` must return a numeric vector; on the fit it returned ",
         class(t0)[1L], if (is.numeric(t0)) " of length 0", ".", call. = FALSE)
  }
  replicates <- boot_replicates(object, FUN, length(t0), nsim, seed, groups, cluster)
  failed <- sum(!replicates$converged)
  if (failed) {
    warning(failed, " of ", nsim, " refits of the bootstrap failed or did not converge: ",
            "their rows of `t` are NA.", call. = FALSE)
  }
  n <- length(object$y)
  structure(list(t0 = t0, t = t(replicates$values), R = as.integer(nsim), data = object$model,
                 seed = replicates$seed, statistic = FUN, sim = "parametric", stype = "i",
                 call = match.call(), strata = rep(1, n), weights = rep(1 / n, n),
                 ran.gen = "simulate", mle = NULL),
            class = c("velor_boot", "boot"), bootFail = failed, boot_type = "boot")
}

# The parameters as confint() names them: the coefficients, then the reported scales.
fit_parameters <- function(fit) {
  scales <- reported_scales(fit, 0.95)
  c(fit$coefficients, stats::setNames(scales[, "Estimate"], rownames(scales)))
}

# `statistic` (returning `size` values) of the fit refitted to each of `nsim` responses drawn
# from it: a size x nsim matrix (NA where a refit failed or did not converge), which refits
# converged, and the RNG state of the draws.
boot_replicates <- function(fit, statistic, size, nsim, seed, groups = "new", cluster = NULL) {
  draws <- stats::simulate(fit, nsim = nsim, seed = seed, groups = groups)
  responses <- unname(as.list(draws))
  values <- if (is.null(cluster)) {
    boot_refits(fit, responses, statistic, size)
  } else {
    workers <- cluster_workers(cluster)
    check_worker_identities(workers)
    shares <- split(seq_len(nsim), cut(seq_len(nsim), min(nsim, length(cluster)), labels = FALSE))
    # Each worker is sent the fit and its share of the draws once.
    parts <- workers_call(workers, seq_along(shares), on_worker("boot_refits"),
                          per_worker_args = lapply(shares, function(share) {
                            list(fit, responses[share], statistic, size)
                          }))
    do.call(cbind, parts)
  }
  list(values = values, converged = colSums(!is.na(values)) > 0L, seed = attr(draws, "seed"))
}

# `statistic` of `fit` refitted to each response of `responses` (in the form of the fit's),
# a column each; a refit that fails or does not converge is a column of NA. A refit of a
# draw from a fit near a boundary often ends there: said once, by the caller's count, not
# once per draw.
boot_refits <- function(fit, responses, statistic, size) {
  vapply(responses, function(response) {
    refitted <- tryCatch(suppressWarnings(refit.binom_logitnorm(fit, response)),
                         error = function(e) NULL)
    if (is.null(refitted) || !isTRUE(refitted$converged)) return(rep(NA_real_, size))
    value <- statistic(refitted)
    if (!is.numeric(value) || length(value) != size) {
      stop("`FUN` returned ", length(value), " values on a refit, ", size, " on the fit.",
           call. = FALSE)
    }
    as.numeric(value)
  }, numeric(size))
}
