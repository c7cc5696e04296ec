// checks.h: checks of the data of a fit that run over every row.
#ifndef VELOR_CHECKS_H
#define VELOR_CHECKS_H

#include <Rcpp.h>

// The rows of `counts` (a numeric vector, or a matrix whose row fails if any of its columns
// does) that are not whole counts: finite, >= 0 and whole within the count tolerance. The
// first `limit` of them (1-based) in `rows`, and how many there are in all in `count`.
Rcpp::List velor_invalid_counts_cpp(SEXP counts, int limit);

// The same for rows of a numeric matrix that hold a missing or infinite value.
Rcpp::List velor_nonfinite_rows_cpp(SEXP values, int limit);

// A p x p matrix R with t(R) %*% R equal to t(design) %*% design, and so with the design's
// ranks and aliased columns, from Householder QR decompositions of the design's rows in
// blocks, each folded into the factor of the blocks before it: no copy of the design is
// made, only a buffer of a block's rows.
Rcpp::NumericMatrix velor_triangular_factor_cpp(const Rcpp::NumericMatrix& design,
                                                int block_rows);

#endif  // VELOR_CHECKS_H
