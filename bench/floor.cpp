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

#include "../src/latent_mode.h"

#include <algorithm>
#include <cmath>

// The number of logistic evaluations the package's safeguarded Newton solve makes for each
// observation, counted by the solver itself.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector solver_evaluations(Rcpp::NumericVector y, Rcpp::NumericVector N,
                                       Rcpp::NumericVector eta, double sigma, int max_iter,
                                       double step_tol, double bracket_tol) {
  const R_xlen_t n = y.size();
  Rcpp::IntegerVector evaluations(n);
  for (R_xlen_t j = 0; j < n; ++j) {
    int count = 0;
    velor::solve_latent_mode(y[j], N[j], eta[j], sigma, max_iter, step_tol, bracket_tol,
                             [&count]() { ++count; });
    evaluations[j] = count;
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
