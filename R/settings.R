# settings.R: how a fit is computed, apart from what it fits: its quadrature, the solver's
# controls and threads, the cluster, the optimiser's controls and what it reports as it goes.

# The settings of a call of binom_logitnorm(), its arguments checked; `monitor` is what the
# fit reports to (see progress.R).
fit_settings <- function(order, order_tol, max_order, control, threads, cluster,
                         optimiser_control, monitor) {
  list(quadrature = check_quadrature(order, order_tol, max_order),
       control = with_threads(check_control(control), threads), cluster = cluster,
       optimiser_control = optimiser_control, monitor = monitor)
}

# The settings of a refit on a fit's own rows (in anova(), profile() and the like): the
# fit's quadrature and controls, in this process, quiet.
settings_of_fit <- function(fit) {
  list(quadrature = fit$quadrature, control = fit$control, cluster = NULL,
       optimiser_control = list(), monitor = quiet_monitor(),
       joint = if (!is.null(fit$integration)) fit$integration[c("method", "draws", "seed")] else
         joint_settings(NULL, 1000L, 1L))
}

# How random terms integrated jointly are integrated: `method` ("laplace", "importance", or
# NULL for the exact rules wherever they reach), the number of importance-sampling draws
# (even, at least 2; 0 for none) and their seed.
joint_settings <- function(method, draws, seed) {
  if (!is.null(method) &&
      !(is.character(method) && length(method) == 1L &&
        method %in% c("quadrature", "laplace", "importance"))) {
    stop("`method` must be \"quadrature\", \"laplace\" or \"importance\".", call. = FALSE)
  }
  if (!is_integer_from(draws, 0) || draws == 1 || draws %% 2 != 0 || draws > 1e6) {
    stop("`draws` must be 0 or an even whole number from 2 to 1e6 (the importance sampler ",
         "draws in antithetic pairs).", call. = FALSE)
  }
  if (identical(method, "importance") && draws < 2) {
    stop("`method = \"importance\"` needs `draws` of at least 2.", call. = FALSE)
  }
  if (!(is.numeric(seed) && length(seed) == 1L && is.finite(seed) && seed == round(seed))) {
    stop("`seed` must be a whole number.", call. = FALSE)
  }
  list(method = method, draws = as.integer(draws), seed = as.integer(seed))
}
