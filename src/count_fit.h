// count_fit.h: the pass of the binomial-logit-normal fit over its rows.
#ifndef VELOR_COUNT_FIT_H
#define VELOR_COUNT_FIT_H

#include <Rcpp.h>

// At beta and sigma, the log-likelihood sum_j w_j log h_j of the rows, eta_j = offset_j +
// design[j, ] beta, with its gradient in (beta, log sigma) and its Hessian, every entry
// analytic: the log(sigma) row and column come from the third and fourth posterior moments
// of the latent deviation. Row j is integrated on rule rule_index[j] (0-based) of `nodes` and
// `log_weights` (rule 0 for every row when rule_index is empty); `prior` holds the weights
// w_j (all 1 when empty), and an empty `offset` is 0 for every row. Each row is computed in
// its mirror image with y <= N - y. Rows whose adapted nodes would not stay apart at the
// mode, or whose double sums of terms of the order of N would lose more than 1e-10, are left
// out and listed in `unresolved` (1-based), for the caller to take in a frame that resolves
// them. A rule_index of -1 leaves its row out. `with_derivatives` 0 gives the log-likelihood
// and each row's log marginal `log_h` (NA for the rows left out or unresolved) instead, and
// 2 gives both. On `threads` threads, with every result bit for bit that of one.
Rcpp::List velor_count_fit_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                               const Rcpp::NumericVector& offset,
                               const Rcpp::NumericMatrix& design,
                               const Rcpp::NumericVector& beta, double sigma,
                               const Rcpp::NumericVector& prior, const Rcpp::List& nodes,
                               const Rcpp::List& log_weights,
                               const Rcpp::IntegerVector& rule_index, int max_iter,
                               double step_tol, double bracket_tol, int with_derivatives,
                               int threads);

#endif  // VELOR_COUNT_FIT_H
