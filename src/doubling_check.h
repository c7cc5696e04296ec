// doubling_check.h: the change in a per-row fit's log-likelihood when every order is
// doubled, through the rows that share their counts.
#ifndef VELOR_DOUBLING_CHECK_H
#define VELOR_DOUBLING_CHECK_H

#include <Rcpp.h>

// The rows' distinct counts, each row taken in its mirror image (y <= N - y, eta negated
// with it), in which a row's log marginal is the same function of eta at every order: each
// row's 1-based `pair`, and for each pair its `y`, `N`, `count` of rows and the range of
// the rows' (mirrored) eta, `lo` and `hi`.
Rcpp::List velor_count_pairs_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                 const Rcpp::NumericVector& eta);

// sum_j w_j c(eta_j), with c the Chebyshev series of row j's pair on the pair's [lo, hi]
// (the row's eta mirrored as above), over the rows whose pair has a series (`coefficients`
// a pairs x terms matrix; a pair whose first coefficient is NA has none). `sum`, and `rest`,
// the 1-based rows of the pairs without one. `prior` empty for unit weights.
Rcpp::List velor_chebyshev_sum_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                   const Rcpp::NumericVector& eta,
                                   const Rcpp::IntegerVector& pair,
                                   const Rcpp::NumericVector& lo, const Rcpp::NumericVector& hi,
                                   const Rcpp::NumericMatrix& coefficients,
                                   const Rcpp::NumericVector& prior);

#endif  // VELOR_DOUBLING_CHECK_H
