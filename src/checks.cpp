// checks.cpp: checks of the data of a fit that run over every row.
//
// They walk the data where it lies, whatever its length, so that checking a response or a
// design makes no logical vector or copy as long as the data, and they report the rows at
// fault by number, for the R layer to name.
#include <Rcpp.h>
#include <R_ext/Applic.h>

#include <algorithm>
#include <vector>

#include "checks.h"
#include "numerics.h"

namespace {

// A row here costs a few comparisons, so an interrupt is looked for once in this many rows
// rather than at every 64th, as in the passes whose rows cost a quadrature each.
constexpr R_xlen_t kRowsPerInterruptCheck = R_xlen_t(1) << 16;

double as_double(double x) { return x; }
double as_double(int x) { return x == NA_INTEGER ? NA_REAL : x; }

// The rows of the column-major `data` (rows x columns) failing `bad` in any column.
template <typename T, typename Bad>
Rcpp::List failing_rows(const T* data, R_xlen_t rows, R_xlen_t columns, int limit, Bad bad) {
  std::vector<int> first;
  R_xlen_t count = 0;
  for (R_xlen_t i = 0; i < rows; ++i) {
    if (i % kRowsPerInterruptCheck == 0) Rcpp::checkUserInterrupt();
    bool row_bad = false;
    for (R_xlen_t c = 0; c < columns && !row_bad; ++c) row_bad = bad(as_double(data[i + c * rows]));
    if (!row_bad) continue;
    if (count < limit) first.push_back(static_cast<int>(i + 1));
    ++count;
  }
  return Rcpp::List::create(Rcpp::Named("rows") = Rcpp::wrap(first),
                            Rcpp::Named("count") = static_cast<double>(count));
}

// The same for a double or integer vector or matrix (an integer NA is a missing value).
template <typename Bad>
Rcpp::List failing_rows(SEXP values, int limit, const char* what, Bad bad) {
  if (TYPEOF(values) != REALSXP && TYPEOF(values) != INTSXP) {
    Rcpp::stop("%s must be numeric.", what);
  }
  if (limit < 0) Rcpp::stop("limit must be >= 0.");
  const R_xlen_t length = Rf_xlength(values);
  const R_xlen_t rows = Rf_isMatrix(values) ? Rf_nrows(values) : length;
  const R_xlen_t columns = rows == 0 ? 0 : length / rows;
  if (TYPEOF(values) == REALSXP) return failing_rows(REAL(values), rows, columns, limit, bad);
  return failing_rows(INTEGER(values), rows, columns, limit, bad);
}

}  // namespace

Rcpp::List velor_invalid_counts_cpp(SEXP counts, int limit) {
  return failing_rows(counts, limit, "counts",
                      [](double x) { return !velor::is_whole_count(x); });
}

Rcpp::List velor_nonfinite_rows_cpp(SEXP values, int limit) {
  return failing_rows(values, limit, "values", [](double x) { return !std::isfinite(x); });
}

// The buffer holds the factor so far in its first rows and the next block's rows below
// them; LINPACK's dqrdc2, the decomposition behind R's qr(), reduces the two to a new
// factor in place. With a tolerance of 0 it moves no column, and the factor is put back in
// the design's column order all the same, so that what it returns never depends on that.
Rcpp::NumericMatrix velor_triangular_factor_cpp(const Rcpp::NumericMatrix& design,
                                                int block_rows) {
  const R_xlen_t n = design.nrow();
  const int p = design.ncol();
  if (block_rows < 1) Rcpp::stop("block_rows must be >= 1.");
  const R_xlen_t ld = static_cast<R_xlen_t>(block_rows) + p;
  if (ld > INT_MAX) Rcpp::stop("block_rows is too large.");
  std::vector<double> buffer(static_cast<size_t>(ld) * p, 0.0);
  std::vector<double> qraux(p), work(2 * static_cast<size_t>(p));
  std::vector<double> factor(static_cast<size_t>(p) * p);
  std::vector<int> pivot(p);
  const double* x = design.begin();
  int held = 0;  // rows of the factor at the top of the buffer
  for (R_xlen_t first = 0; first < n; first += block_rows) {
    Rcpp::checkUserInterrupt();
    const int rows = static_cast<int>(std::min<R_xlen_t>(block_rows, n - first));
    for (int c = 0; c < p; ++c) {
      std::copy(x + first + c * n, x + first + c * n + rows, buffer.begin() + held + c * ld);
    }
    int ldx = static_cast<int>(ld), total = held + rows, columns = p, rank = 0;
    double tol = 0.0;
    for (int c = 0; c < p; ++c) pivot[c] = c + 1;
    F77_CALL(dqrdc2)(buffer.data(), &ldx, &total, &columns, &tol, &rank, qraux.data(),
                     pivot.data(), work.data());
    held = std::min(total, p);
    // The upper triangle, back in the design's column order; zeros below it.
    std::fill(factor.begin(), factor.end(), 0.0);
    for (int c = 0; c < p; ++c) {
      for (int r = 0; r <= std::min(c, held - 1); ++r) {
        factor[r + static_cast<size_t>(pivot[c] - 1) * p] = buffer[r + c * ld];
      }
    }
    for (int c = 0; c < p; ++c) {
      std::copy(factor.begin() + static_cast<size_t>(c) * p,
                factor.begin() + static_cast<size_t>(c) * p + held, buffer.begin() + c * ld);
    }
  }
  Rcpp::NumericMatrix result(held, p);
  for (int c = 0; c < p; ++c) {
    std::copy(factor.begin() + static_cast<size_t>(c) * p,
              factor.begin() + static_cast<size_t>(c) * p + held, result.begin() + c * held);
  }
  return result;
}
