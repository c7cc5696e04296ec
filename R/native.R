# native.R: the compiled routines, one thin wrapper each. Every argument is passed on as it
# is; the routines convert and check them and carry their own messages.

velor_gh_log_weights_cpp <- function(node, order) {
  .Call(`_VELOR_velor_gh_log_weights_cpp`, node, order)
}

velor_mean_log_relative_cpp <- function(location, sigma, z, weight) {
  .Call(`_VELOR_velor_mean_log_relative_cpp`, location, sigma, z, weight)
}

velor_count_log_hy_adaptive_cpp <- function(y, N, eta, sigma, node, log_raw_weight,
                                            max_iter, step_tol, bracket_tol) {
  .Call(`_VELOR_velor_count_log_hy_adaptive_cpp`, y, N, eta, sigma, node, log_raw_weight,
        max_iter, step_tol, bracket_tol)
}

velor_count_moments_adaptive_cpp <- function(y, N, eta, sigma, node, log_raw_weight,
                                             with_moments, max_iter, step_tol,
                                             bracket_tol) {
  .Call(`_VELOR_velor_count_moments_adaptive_cpp`, y, N, eta, sigma, node, log_raw_weight,
        with_moments, max_iter, step_tol, bracket_tol)
}

velor_count_pass_cpp <- function(y, N, eta, sigma, node, log_raw_weight, with_moments,
                                 max_iter, step_tol, bracket_tol, threads) {
  .Call(`_VELOR_velor_count_pass_cpp`, y, N, eta, sigma, node, log_raw_weight, with_moments,
        max_iter, step_tol, bracket_tol, threads)
}

velor_count_fit_cpp <- function(y, N, offset, design, beta, sigma, prior, nodes, log_weights,
                                rule_index, max_iter, step_tol, bracket_tol, with_derivatives,
                                threads) {
  .Call(`_VELOR_velor_count_fit_cpp`, y, N, offset, design, beta, sigma, prior, nodes,
        log_weights, rule_index, max_iter, step_tol, bracket_tol, with_derivatives, threads)
}

# A pass of the count routines with a rule from rule_of_order() and controls from
# velor_control(), on the threads that an entry point put in the controls: the log marginal
# alone (the results of velor_count_log_hy_adaptive_cpp) or with the moments (those of
# velor_count_moments_adaptive_cpp), bit for bit on any number of threads.
count_pass_native <- function(x, size, eta, sigma, rule, control, with_moments) {
  velor_count_pass_cpp(x, size, eta, sigma, rule$node, rule$log_weight, with_moments,
                       control$max_iter, control$step_tol, control$bracket_tol,
                       control_threads(control))
}

velor_probability_moments_cpp <- function(eta, spread, z, weight, second, slopes, threads) {
  .Call(`_VELOR_velor_probability_moments_cpp`, eta, spread, z, weight, second, slopes, threads)
}

velor_numerics_cpp <- function() .Call(`_VELOR_velor_numerics_cpp`)

velor_group_binomial_cpp <- function(y, N, eta, group_start, mode_start, design, tau, node,
                                     log_weight, with_derivatives, threads) {
  .Call(`_VELOR_velor_group_binomial_cpp`, y, N, eta, group_start, mode_start, design, tau,
        node, log_weight, with_derivatives, threads)
}

velor_group_logitnorm_cpp <- function(y, N, eta, group_start, mode_start, design, tau, sigma,
                                      node, log_weight, row_node, row_log_weight,
                                      with_derivatives, threads) {
  .Call(`_VELOR_velor_group_logitnorm_cpp`, y, N, eta, group_start, mode_start, design, tau,
        sigma, node, log_weight, row_node, row_log_weight, with_derivatives, threads)
}

# `expr` evaluated in the caller's frame with SIGINT blocked (see cluster.R).
with_sigint_held <- function(expr) {
  .Call(`_VELOR_velor_with_sigint_held`, substitute(expr), parent.frame())
}

velor_invalid_counts_cpp <- function(counts, limit) {
  .Call(`_VELOR_velor_invalid_counts_cpp`, counts, limit)
}

velor_nonfinite_rows_cpp <- function(values, limit) {
  .Call(`_VELOR_velor_nonfinite_rows_cpp`, values, limit)
}

velor_triangular_factor_cpp <- function(design, block_rows) {
  .Call(`_VELOR_velor_triangular_factor_cpp`, design, block_rows)
}
