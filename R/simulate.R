# simulate.R: new responses drawn from a fit.

#' Simulating responses from a fit
#'
#' Draws new success counts for the fitted rows, each with a new latent deviation, at the
#' estimated coefficients and `sigma`. With a group term, each group draws new deviations:
#' from their fitted distribution (`groups = "new"`, new groups like those seen: `N(0,
#' tau^2)`, the effects' covariance, or with nested groups each level's own), or from
#' their posterior given the group's counts, taken as normal with the means and
#' covariances of [ranef()] (`groups = "seen"`, conditional on the groups of the fit; with
#' nested groups the outer deviation first and each inner one given it).
#'
#' @param object A fit from [binom_logitnorm()].
#' @param nsim Number of simulated responses.
#' @param seed As for [stats::simulate()].
#' @param groups With a group term, `"new"` or `"seen"` (see above).
#' @param re.form lme4's name for the same choice: `NA` or `~ 0` is `groups = "new"`, `NULL`
#'   or the fit's random terms is `groups = "seen"` (drawn from the groups' posteriors,
#'   where glmer holds them at their conditional modes). Give `groups` or `re.form`, not
#'   both.
#' @param ... Not used: any further argument is an error.
#' @return A data frame with `nsim` columns `sim_1`, ... of draws in the form of the fit's
#'   response, as [stats::simulate()] gives them for a binomial glm: each a two-column
#'   matrix of successes and failures for a `cbind()` response, a factor, a logical, 0/1 or
#'   proportions otherwise; rows left out under `na.exclude` are `NA`. The RNG state is the
#'   attribute `"seed"`.
#' @examples
#' fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
#' head(simulate(fit, nsim = 3, seed = 1))
#' @export
simulate.binom_logitnorm <- function(object, nsim = 1, seed = NULL,
                                     groups = c("new", "seen"), re.form, ...) {
  check_unused("simulate", ...)
  groups_given <- !missing(groups)
  groups <- match.arg(groups)
  if (!missing(re.form)) {
    if (groups_given) stop("Give `groups` or lme4's `re.form`, not both.", call. = FALSE)
    groups <- if (re_form_at_zero(re.form, object)) "new" else "seen"
  }
  if (!is_integer_from(nsim, 0)) {
    stop("`nsim` must be a single whole number >= 0.", call. = FALSE)
  }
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
  labels <- names(stats::naresid(object$na.action, by_row(object, object$fitted.values)))
  draws <- lapply(seq_len(nsim), function(i) {
    # New deviations for each group, from the model or from their posterior given the
    # group's counts (taken as normal); none without a group term.
    counts <- rbinom_logitnorm(n, object$size, eta + drawn_group_deviations(object, groups),
                               object$sigma)
    padded <- stats::naresid(object$na.action, counts)
    as_response(padded, stats::naresid(object$na.action, object$size), object$response_form,
                labels)
  })
  result <- if (nsim == 0L) {
    data.frame(row.names = labels)
  } else {
    frame <- data.frame(row.names = labels)
    for (i in seq_len(nsim)) frame[[paste0("sim_", i)]] <- draws[[i]]
    frame
  }
  structure(result, seed = rng_state)
}

# Simulated counts in the form of the fit's response, as glm()'s simulate() gives them:
# a matrix of successes and failures, a factor, a logical, 0/1, or proportions.
as_response <- function(counts, size, form, row_names) {
  switch(form$kind,
    matrix = {
      value <- cbind(counts, size - counts)
      second <- if (length(form$names) > 1L) form$names[2L] else ""
      dimnames(value) <- list(row_names, c(form$names[1L], second))
      value
    },
    factor = factor(form$levels[counts + 1L], levels = form$levels),
    logical = counts == 1L,
    binary = as.numeric(counts),
    proportion = ifelse(size > 0, counts / size, 0))
}
