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

# The package's own routines: `control` is velor_control() with the threads of an entry
# point (see with_threads()); `rows`, `groups` and `rules` are lists, as the routines'
# headers describe them.
velor_count_pass_cpp <- function(y, N, eta, sigma, node, log_raw_weight, with_moments, control) {
  .Call(`_VELOR_velor_count_pass_cpp`, y, N, eta, sigma, node, log_raw_weight, with_moments,
        control)
}

velor_row_marginal_cpp <- function(y, N, eta, sigma, node, log_weight, with_moments, control) {
  .Call(`_VELOR_velor_row_marginal_cpp`, y, N, eta, sigma, node, log_weight, with_moments,
        control)
}

velor_count_fit_cpp <- function(rows, beta, sigma, rules, control, with_derivatives) {
  .Call(`_VELOR_velor_count_fit_cpp`, rows, beta, sigma, rules, control, with_derivatives)
}

velor_row_constants_cpp <- function(y, N, threads) {
  .Call(`_VELOR_velor_row_constants_cpp`, y, N, threads)
}

velor_count_pairs_cpp <- function(y, N, eta) {
  .Call(`_VELOR_velor_count_pairs_cpp`, y, N, eta)
}

velor_sparse_inverse_cpp <- function(p, i, x) {
  .Call(`_VELOR_velor_sparse_inverse_cpp`, p, i, x)
}

velor_sparse_entries_cpp <- function(p, i, values, row, column) {
  .Call(`_VELOR_velor_sparse_entries_cpp`, p, i, values, row, column)
}

velor_chebyshev_sum_cpp <- function(y, N, eta, pair, lo, hi, coefficients, prior) {
  .Call(`_VELOR_velor_chebyshev_sum_cpp`, y, N, eta, pair, lo, hi, coefficients, prior)
}

velor_probability_moments_cpp <- function(eta, spread, z, weight, second, slopes, threads) {
  .Call(`_VELOR_velor_probability_moments_cpp`, eta, spread, z, weight, second, slopes, threads)
}

velor_numerics_cpp <- function() .Call(`_VELOR_velor_numerics_cpp`)

velor_group_pass_cpp <- function(code, groups, scales, rules, with_derivatives, threads) {
  .Call(`_VELOR_velor_group_pass_cpp`, code, groups, scales, rules, with_derivatives, threads)
}

velor_group_pass_codes_cpp <- function() .Call(`_VELOR_velor_group_pass_codes_cpp`)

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
