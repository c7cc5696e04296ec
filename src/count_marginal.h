// count_marginal.h: binomial-logit-normal marginals by adaptive Gauss-Hermite quadrature.
#ifndef VELOR_COUNT_MARGINAL_H
#define VELOR_COUNT_MARGINAL_H

#include <Rcpp.h>

// log h_j, the marginal log-likelihood of y_j successes out of N_j trials with linear
// predictor eta_j and a latent N(0, sigma^2) deviation on the logit scale.
Rcpp::NumericVector velor_count_log_hy_adaptive_cpp(
    const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
    const Rcpp::NumericVector& eta, double sigma, const Rcpp::NumericVector& node,
    const Rcpp::NumericVector& log_raw_weight, int max_iter, double step_tol,
    double bracket_tol);

// The same marginal and, when with_moments is true, the posterior first and second moments
// of the latent deviation and the scores with respect to eta and log sigma.
Rcpp::List velor_count_moments_adaptive_cpp(
    const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
    const Rcpp::NumericVector& eta, double sigma, const Rcpp::NumericVector& node,
    const Rcpp::NumericVector& log_raw_weight, bool with_moments, int max_iter,
    double step_tol, double bracket_tol);

// Either routine's results on threads, bit for bit: without moments those of
// velor_count_log_hy_adaptive_cpp (as a list with log_h), with them those of
// velor_count_moments_adaptive_cpp. `control` holds the solver controls and the threads
// (velor_control() with threads). An error is the one the single-threaded routine raises,
// for the lowest observation that fails.
Rcpp::List velor_count_pass_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                const Rcpp::NumericVector& eta, double sigma,
                                const Rcpp::NumericVector& node,
                                const Rcpp::NumericVector& log_raw_weight, bool with_moments,
                                const Rcpp::List& control);

// The pass of every entry point over counts: each row in its mirror image with y <= N - y,
// the rows that the core resolves as the routines above compute them, the others in the
// frame of their posterior mode (row_routing.h), the moments turned back to each row's own
// frame. The results and errors are otherwise those of velor_count_pass_cpp.
Rcpp::List velor_row_marginal_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                  const Rcpp::NumericVector& eta, double sigma,
                                  const Rcpp::NumericVector& node,
                                  const Rcpp::NumericVector& log_weight, bool with_moments,
                                  const Rcpp::List& control);

#endif  // VELOR_COUNT_MARGINAL_H
