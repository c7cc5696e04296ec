// laplace.cpp: entries of the inverse of a sparse symmetric positive definite matrix from
// its Cholesky factor, on the factor's own pattern (Takahashi's recurrence).
//
// With H = L L' and Z = H^-1, Z L = L'^-1 is upper triangular with diagonal 1 / L_jj, so
// that column by column, from the last,
//   Z_jj = (1 / L_jj - sum_{k in S_j} L_kj Z_kj) / L_jj,
//   Z_ij = -(sum_{k in S_j} L_kj Z_ik) / L_jj        for i in S_j,
// where S_j holds the rows below the diagonal of column j of L. Every Z_ik it needs (i and
// k both in S_j) lies in the pattern of L, by the fill of the factorisation, in a column
// after j: a pass costs sum_j |S_j|^2 lookups, where H^-1 whole would cost a dense solve
// of every column. The Laplace gradient needs H^-1 only where two effects share a row,
// which is within that pattern.
#include "laplace.h"

#include <algorithm>
#include <vector>

#include "numerics.h"

namespace {

// The position of row r in column c of the pattern, or -1.
R_xlen_t find_entry(const int* p, const int* i, int r, int c) {
  const int* first = i + p[c];
  const int* last = i + p[c + 1];
  const int* at = std::lower_bound(first, last, r);
  return (at != last && *at == r) ? static_cast<R_xlen_t>(at - i) : -1;
}

void check_pattern(const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& i, R_xlen_t n_values) {
  const R_xlen_t n = p.size() - 1;
  if (n < 0 || p[0] != 0 || p[n] != n_values || i.size() != n_values) {
    Rcpp::stop("The factor's pattern is not a compressed column layout of its values.");
  }
  for (R_xlen_t c = 0; c < n; ++c) {
    if (p[c + 1] <= p[c] || i[p[c]] != c) {
      Rcpp::stop("Column %d of the factor does not start at its diagonal.", (int)c + 1);
    }
    for (int k = p[c] + 1; k < p[c + 1]; ++k) {
      if (i[k] <= i[k - 1] || i[k] >= n) {
        Rcpp::stop("The rows of column %d of the factor are not sorted below it.", (int)c + 1);
      }
    }
  }
}

}  // namespace

Rcpp::NumericVector velor_sparse_inverse_cpp(const Rcpp::IntegerVector& p,
                                             const Rcpp::IntegerVector& i,
                                             const Rcpp::NumericVector& x) {
  check_pattern(p, i, x.size());
  const int n = static_cast<int>(p.size()) - 1;
  const int* pp = p.begin();
  const int* ii = i.begin();
  Rcpp::NumericVector z(x.size());
  std::vector<R_xlen_t> at;  // for each pair of S_j, where Z_ik lies
  for (int j = n - 1; j >= 0; --j) {
    const int start = pp[j], end = pp[j + 1];
    const double diagonal = x[start];
    // Off the diagonal, from the bottom up: each Z_ij needs the Z_ik of the same column's
    // rows, all in columns after j.
    for (int a = end - 1; a > start; --a) {
      const int row = ii[a];
      double sum = 0.0;
      for (int b = start + 1; b < end; ++b) {
        const int k = ii[b];
        const R_xlen_t where = row >= k ? find_entry(pp, ii, row, k) : find_entry(pp, ii, k, row);
        if (where < 0) {
          std::fill(z.begin(), z.end(), NA_REAL);
          return z;
        }
        sum += x[b] * z[where];
      }
      z[a] = -sum / diagonal;
    }
    double sum = 0.0;
    for (int b = start + 1; b < end; ++b) sum += x[b] * z[b];
    z[start] = (1.0 / diagonal - sum) / diagonal;
  }
  return z;
}

Rcpp::NumericVector velor_sparse_entries_cpp(const Rcpp::IntegerVector& p,
                                             const Rcpp::IntegerVector& i,
                                             const Rcpp::NumericVector& values,
                                             const Rcpp::IntegerVector& row,
                                             const Rcpp::IntegerVector& column) {
  check_pattern(p, i, values.size());
  const int n = static_cast<int>(p.size()) - 1;
  const R_xlen_t m = row.size();
  if (column.size() != m) Rcpp::stop("`row` and `column` must have the same length.");
  Rcpp::NumericVector out(m);
  for (R_xlen_t k = 0; k < m; ++k) {
    const int r = row[k] - 1, c = column[k] - 1;
    if (r < 0 || c < 0 || r >= n || c >= n) Rcpp::stop("Entry %d lies outside the matrix.", (int)k + 1);
    const R_xlen_t where = r >= c ? find_entry(p.begin(), i.begin(), r, c)
                                  : find_entry(p.begin(), i.begin(), c, r);
    out[k] = where < 0 ? NA_REAL : values[where];
  }
  return out;
}
