// count_fit.h: the pass of the binomial-logit-normal fit over its rows.
#ifndef VELOR_COUNT_FIT_H
#define VELOR_COUNT_FIT_H

#include <Rcpp.h>

// At beta and sigma, the log-likelihood sum_j w_j log h_j of the rows, eta_j = offset_j +
// design[j, ] beta, with its gradient in (beta, log sigma) and its Hessian, every entry
// analytic: the log(sigma) row and column come from the third and fourth posterior moments
// of the latent deviation. `rows` is a list of y, N, offset (empty for 0 throughout),
// design and prior (the weights w_j, empty for all 1); `rules` a list of nodes and
// log_weights (lists of rules) and index, each row's 0-based rule (empty for rule 0 for
// every row, -1 to leave a row out); `control` the solver controls with the threads. Each
// row is computed in its mirror image with y <= N - y, and in the frame of its posterior
// mode where the core's rule does not resolve it. `with_derivatives` 0 gives the
// log-likelihood and each row's log marginal `log_h` (NA for the rows left out) instead,
// and 2 gives both. On any number of threads, with every result bit for bit that of one.
Rcpp::List velor_count_fit_cpp(const Rcpp::List& rows, const Rcpp::NumericVector& beta,
                               double sigma, const Rcpp::List& rules,
                               const Rcpp::List& control, int with_derivatives);

// Each row's constants of the fit's pass, formed once for all its passes: log(N!) and the
// log binomial coefficient of the row's mirror image (y <= N - y), each as the pass forms
// it, so that the pass given them (as `rows$lgamma_N` and `rows$log_choose`) gives the same
// bits as without them.
Rcpp::List velor_row_constants_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                   int threads);

#endif  // VELOR_COUNT_FIT_H
