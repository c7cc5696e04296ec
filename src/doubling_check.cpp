// doubling_check.cpp: the change in a per-row fit's log-likelihood when every order is
// doubled, through the rows that share their counts.
//
// A row's log marginal at a given order is a smooth function of its eta for fixed counts
// and sigma, and so is its change from order K to 2K. Where many rows share their counts,
// that change is resolved on a few Chebyshev points of the rows' range of eta in the R
// layer, and each row's change is read off the series here: a few multiplications a row
// instead of a quadrature at 3K points.
#include "doubling_check.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "numerics.h"

namespace {

// A row's counts and eta in its mirror image, y <= N - y.
struct Mirrored {
  double y, N, eta;
};

Mirrored mirrored(double y, double N, double eta) {
  if (y > N - y) return {N - y, N, -eta};
  return {y, N, eta};
}

// Whole counts below 2^53 as one 128-bit key; the hash mixes both halves.
struct CountKey {
  std::uint64_t y, N;
  bool operator==(const CountKey& other) const { return y == other.y && N == other.N; }
};

struct CountKeyHash {
  std::size_t operator()(const CountKey& key) const {
    return std::hash<std::uint64_t>()(key.y * 0x9E3779B97F4A7C15ULL ^ key.N);
  }
};

constexpr R_xlen_t kRowsPerInterruptCheck = R_xlen_t(1) << 16;

}  // namespace

Rcpp::List velor_count_pairs_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                 const Rcpp::NumericVector& eta) {
  const R_xlen_t n = y.size();
  if (N.size() != n || eta.size() != n) Rcpp::stop("y, N and eta must have the same length.");
  std::unordered_map<CountKey, int, CountKeyHash> index;
  std::vector<double> pair_y, pair_N, lo, hi;
  std::vector<int> count;
  Rcpp::IntegerVector pair(n);
  for (R_xlen_t j = 0; j < n; ++j) {
    if (j % kRowsPerInterruptCheck == 0) Rcpp::checkUserInterrupt();
    if (!velor::is_whole_count(y[j]) || !velor::is_whole_count(N[j]) || y[j] > N[j] ||
        N[j] >= 9007199254740992.0 || !std::isfinite(eta[j])) {
      Rcpp::stop("Invalid counts or linear predictor.");
    }
    const Mirrored row = mirrored(y[j], N[j], eta[j]);
    const CountKey key{static_cast<std::uint64_t>(row.y), static_cast<std::uint64_t>(row.N)};
    auto found = index.find(key);
    int at;
    if (found == index.end()) {
      at = static_cast<int>(pair_y.size());
      index.emplace(key, at);
      pair_y.push_back(row.y);
      pair_N.push_back(row.N);
      lo.push_back(row.eta);
      hi.push_back(row.eta);
      count.push_back(0);
    } else {
      at = found->second;
      if (row.eta < lo[at]) lo[at] = row.eta;
      if (row.eta > hi[at]) hi[at] = row.eta;
    }
    ++count[at];
    pair[j] = at + 1;
  }
  return Rcpp::List::create(Rcpp::Named("pair") = pair, Rcpp::Named("y") = Rcpp::wrap(pair_y),
                            Rcpp::Named("N") = Rcpp::wrap(pair_N),
                            Rcpp::Named("count") = Rcpp::wrap(count),
                            Rcpp::Named("lo") = Rcpp::wrap(lo),
                            Rcpp::Named("hi") = Rcpp::wrap(hi));
}

Rcpp::List velor_chebyshev_sum_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                   const Rcpp::NumericVector& eta,
                                   const Rcpp::IntegerVector& pair,
                                   const Rcpp::NumericVector& lo, const Rcpp::NumericVector& hi,
                                   const Rcpp::NumericMatrix& coefficients,
                                   const Rcpp::NumericVector& prior) {
  const R_xlen_t n = y.size();
  const int pairs = coefficients.nrow(), terms = coefficients.ncol();
  if (N.size() != n || eta.size() != n || pair.size() != n ||
      (prior.size() != 0 && prior.size() != n)) {
    Rcpp::stop("The rows' vectors must have the same length.");
  }
  if (lo.size() != pairs || hi.size() != pairs || terms < 1) {
    Rcpp::stop("One range and at least one coefficient per pair are needed.");
  }
  // Each pair's coefficients together, in the order Clenshaw's recurrence takes them, and
  // the centre and half-width of its range.
  std::vector<double> series(static_cast<std::size_t>(pairs) * terms), centre(pairs),
      half_width(pairs);
  for (int p = 0; p < pairs; ++p) {
    for (int k = 0; k < terms; ++k) series[std::size_t(p) * terms + k] = coefficients(p, k);
    centre[p] = 0.5 * (lo[p] + hi[p]);
    half_width[p] = 0.5 * (hi[p] - lo[p]);
  }
  long double sum = 0.0L;
  std::vector<int> rest;
  for (R_xlen_t j = 0; j < n; ++j) {
    if (j % kRowsPerInterruptCheck == 0) Rcpp::checkUserInterrupt();
    const int p = pair[j] - 1;
    if (p < 0 || p >= pairs) Rcpp::stop("A row's pair is out of range.");
    const double* c = &series[std::size_t(p) * terms];
    if (std::isnan(c[0])) {
      rest.push_back(static_cast<int>(j + 1));
      continue;
    }
    const double x = mirrored(y[j], N[j], eta[j]).eta;
    double u = half_width[p] > 0.0 ? (x - centre[p]) / half_width[p] : 0.0;
    u = std::fmin(1.0, std::fmax(-1.0, u));
    // Clenshaw's recurrence for sum_k c_k T_k(u).
    double b1 = 0.0, b2 = 0.0;
    for (int k = terms - 1; k >= 1; --k) {
      const double b0 = c[k] + 2.0 * u * b1 - b2;
      b2 = b1;
      b1 = b0;
    }
    const double value = c[0] + u * b1 - b2;
    sum += prior.size() ? static_cast<long double>(prior[j]) * value : value;
  }
  return Rcpp::List::create(Rcpp::Named("sum") = static_cast<double>(sum),
                            Rcpp::Named("rest") = Rcpp::wrap(rest));
}
