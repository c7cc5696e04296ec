// floor.cpp: the arithmetic floor of the adaptive count-data routines.
//
// Each kernel makes only the calls and the arithmetic that the adaptive quadrature cannot
// avoid, on the same data and rule, so that routine time / floor time measures everything
// else the routine does (bookkeeping, memory traffic, checks). Per observation: the
// solver's logistic evaluations (as many as the real solve makes, counted beforehand), one
// logistic quantile, three log-gamma values, two logs and one square root. Per node: the
// adapted node, the kernel y A, the log partition N log(1 + e^A) (one exp and one log1p),
// the quadratic term and its division, the sum of the terms, and the running maximum of the
// log-sum-exp with its exponential fold (double for the log marginal, extended for the
// moments, double exponentials into four extended moment sums for the fit's pass). The
// values are chained into the result so that nothing can be optimised away.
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

// How a kernel folds a node's term and its deviation into its sums.
enum class Fold { kLogSum, kMoments, kFourMoments };

template <Fold fold>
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
    double running_max = R_NegInf;
    long double sum0 = 0.0L, sum1 = 0.0L, sum2 = 0.0L, sum3 = 0.0L, sum4 = 0.0L;
    for (R_xlen_t k = 0; k < K; ++k) {
      const double adapted = x[k] * scale + mode;
      const double positive = adapted > 0.0 ? adapted : 0.0;
      const double partition = (positive + std::log1p(std::exp(-std::fabs(adapted)))) * N[j];
      const double deviation = adapted - eta[j];
      const double term = ((y[j] * adapted - partition) - (deviation * deviation) / two_sigma2) +
                          x[k] * x[k];
      long double weight;
      if (term > running_max) {
        const long double rescale =
            fold == Fold::kMoments ? std::exp(static_cast<long double>(running_max - term))
                                   : static_cast<long double>(std::exp(running_max - term));
        sum0 *= rescale;
        sum1 *= rescale;
        sum2 *= rescale;
        sum3 *= rescale;
        sum4 *= rescale;
        running_max = term;
        weight = 1.0L;
      } else {
        weight = fold == Fold::kMoments ? std::exp(static_cast<long double>(term - running_max))
                                        : static_cast<long double>(std::exp(term - running_max));
      }
      sum0 += weight;
      if (fold == Fold::kLogSum) continue;
      const long double weighted = weight * deviation;
      sum1 += weighted;
      sum2 += weighted * deviation;
      if (fold == Fold::kFourMoments) {
        sum3 += (weighted * deviation) * deviation;
        sum4 += weight * ((deviation * deviation) * (deviation * deviation));
      }
    }
    result[j] = std::log(scale) + running_max + std::log(static_cast<double>(sum0)) +
                static_cast<double>((sum1 + sum2 + sum3 + sum4) * 1e-300L);
  }
  return result;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector floor_log_marginal(Rcpp::NumericVector y, Rcpp::NumericVector N,
                                       Rcpp::NumericVector eta, double sigma,
                                       Rcpp::NumericVector node,
                                       Rcpp::IntegerVector evaluations) {
  return floor_kernel<Fold::kLogSum>(y, N, eta, sigma, node, evaluations);
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector floor_moments(Rcpp::NumericVector y, Rcpp::NumericVector N,
                                  Rcpp::NumericVector eta, double sigma,
                                  Rcpp::NumericVector node,
                                  Rcpp::IntegerVector evaluations) {
  return floor_kernel<Fold::kMoments>(y, N, eta, sigma, node, evaluations);
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector floor_fit_moments(Rcpp::NumericVector y, Rcpp::NumericVector N,
                                      Rcpp::NumericVector eta, double sigma,
                                      Rcpp::NumericVector node,
                                      Rcpp::IntegerVector evaluations) {
  return floor_kernel<Fold::kFourMoments>(y, N, eta, sigma, node, evaluations);
}
