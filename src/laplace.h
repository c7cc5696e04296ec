// laplace.h: the sparse pieces of the Laplace approximation over all random effects
// jointly: entries of the inverse of a matrix from its Cholesky factor.
#ifndef VELOR_LAPLACE_H
#define VELOR_LAPLACE_H

#include <Rcpp.h>

// The entries of H^-1 on the pattern of the Cholesky factor L of H = L L' (L lower
// triangular, compressed by column: `p` the columns' starts, `i` their rows, sorted with
// the diagonal first, `x` the values), in the same layout as `x`. NA_REAL throughout where
// the pattern is not closed under the recurrence (an entry it needs is not in the pattern).
Rcpp::NumericVector velor_sparse_inverse_cpp(const Rcpp::IntegerVector& p,
                                             const Rcpp::IntegerVector& i,
                                             const Rcpp::NumericVector& x);

// The entries (row[k], column[k]) of a symmetric matrix held by its lower triangle `values`
// on the pattern (`p`, `i`) above, 1-based; NA_REAL for an entry outside the pattern.
Rcpp::NumericVector velor_sparse_entries_cpp(const Rcpp::IntegerVector& p,
                                             const Rcpp::IntegerVector& i,
                                             const Rcpp::NumericVector& values,
                                             const Rcpp::IntegerVector& row,
                                             const Rcpp::IntegerVector& column);

#endif  // VELOR_LAPLACE_H
