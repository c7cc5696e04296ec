// floor.cpp: the arithmetic floor of the adaptive count-data routines.
//
// Each kernel makes only the calls that the adaptive quadrature cannot avoid, on the same
// data and rule, so that routine time / floor time measures everything else the routine
// does (bookkeeping, memory traffic, checks). Per observation: the solver's logistic
// evaluations (as many as the real solve makes, counted beforehand), one logistic quantile,
// three log-gamma values, two logs and one square root. Per node: one double exp and one
// log1p for the log partition term, the division of the quadratic term, and one exponential
// to fold the term (double for the log marginal, extended for the moments). The values are
// chained into the result so that nothing can be optimised away.
#include <Rcpp.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// The number of logistic evaluations the safeguarded Newton solve makes for each
// observation: the same iteration, stopping rules and bracket as the package's solver.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector solver_evaluations(Rcpp::NumericVector y, Rcpp::NumericVector N,
                                       Rcpp::NumericVector eta, double sigma, int max_iter,
                                       double step_tol, double bracket_tol) {
  const R_xlen_t n = y.size();
  Rcpp::IntegerVector evaluations(n);
  const double sigma2 = sigma * sigma, precision = 1.0 / sigma2;
  for (R_xlen_t j = 0; j < n; ++j) {
    double p_hat = std::min(1.0 - 1e-12, std::max(1e-12, (y[j] + 0.5) / (N[j] + 1.0)));
    const double start = (precision * eta[j] + Rf_qlogis(p_hat, 0.0, 1.0, 1, 0)) /
                         (precision + 1.0);
    double lower = eta[j] - sigma2 * (N[j] - y[j]), upper = eta[j] + sigma2 * y[j];
    double u = std::min(upper, std::max(lower, start));
    int count = 0;
    bool stopped = false;
    for (int i = 0; i < max_iter; ++i) {
      const double p = Rf_plogis(u, 0.0, 1.0, 1, 0);
      ++count;
      const double gradient = (y[j] - N[j] * p) - precision * (u - eta[j]);
      const double curvature = (N[j] * p) * (1.0 - p) + precision;
      if (gradient > 0.0) lower = u; else upper = u;
      const double step = gradient / curvature, reach = 1.0 + std::fabs(u);
      if (std::fabs(step) <= step_tol * reach || upper - lower <= bracket_tol * reach) {
        stopped = true;
        break;
      }
      const double newton = u + step, half_width = 0.5 * (upper - lower);
      u = (R_finite(newton) && lower < newton && newton < upper &&
           std::fabs(newton - u) <= half_width) ? newton : lower + half_width;
    }
    evaluations[j] = stopped ? count : count + 1;
  }
  return evaluations;
}

namespace {

template <bool extended>
Rcpp::NumericVector floor_kernel(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                 const Rcpp::NumericVector& eta, double sigma,
                                 const Rcpp::NumericVector& node,
                                 const Rcpp::IntegerVector& evaluations) {
  const R_xlen_t n = y.size(), K = node.size();
  const double two_sigma2 = 2.0 * sigma * sigma;
  const double* x = node.begin();
  Rcpp::NumericVector result(n);
  for (R_xlen_t j = 0; j < n; ++j) {
    double u = eta[j], chain = 0.0;
    for (int i = 0; i < evaluations[j]; ++i) {
      chain += Rf_plogis(u, 0.0, 1.0, 1, 0);
      u += 1e-3;
    }
    chain += Rf_qlogis((y[j] + 0.5) / (N[j] + 1.0), 0.0, 1.0, 1, 0);
    chain += (Rf_lgammafn(N[j] + 1.0) - Rf_lgammafn(y[j] + 1.0)) -
             Rf_lgammafn((N[j] - y[j]) + 1.0);
    const double scale = std::sqrt(0.5 + chain * 1e-300);
    const double mode = u;
    long double sum = 0.0L;
    for (R_xlen_t k = 0; k < K; ++k) {
      const double adapted = x[k] * scale + mode;
      const double partition = std::log1p(std::exp(-std::fabs(adapted)));
      const double deviation = adapted - eta[j];
      const double term = partition - (deviation * deviation) / two_sigma2;
      if (extended) {
        sum += std::exp(static_cast<long double>(term));
      } else {
        sum += std::exp(term);
      }
    }
    result[j] = std::log(scale) + std::log(static_cast<double>(sum));
  }
  return result;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector floor_log_marginal(Rcpp::NumericVector y, Rcpp::NumericVector N,
                                       Rcpp::NumericVector eta, double sigma,
                                       Rcpp::NumericVector node,
                                       Rcpp::IntegerVector evaluations) {
  return floor_kernel<false>(y, N, eta, sigma, node, evaluations);
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector floor_moments(Rcpp::NumericVector y, Rcpp::NumericVector N,
                                  Rcpp::NumericVector eta, double sigma,
                                  Rcpp::NumericVector node,
                                  Rcpp::IntegerVector evaluations) {
  return floor_kernel<true>(y, N, eta, sigma, node, evaluations);
}
