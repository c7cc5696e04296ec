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
       optimiser_control = list(), monitor = quiet_monitor())
}
