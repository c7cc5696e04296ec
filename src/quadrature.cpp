// quadrature.cpp: Gauss-Hermite log weights and the mean log-logistic over a quadrature rule.
#include "quadrature.h"
#include "numerics.h"

namespace {

// pi^(-1/4) and sqrt(2), correctly rounded to x87 extended precision, and the double
// nearest to log(pi) / 2, the log of the integral of exp(-x^2).
const long double kPiToMinusQuarter = 0.75112554446494248287L;
const long double kSqrtTwo = 1.4142135623730950488L;
const double kHalfLogPi = 0.5723649429247001;

// log |p_{n-1}(x)| for the Hermite polynomials orthonormal under exp(-x^2), by the
// three-term recurrence in extended precision. After every step the two latest values are
// divided by the larger of their magnitudes and the log of that factor is carried apart, so
// neither can overflow or underflow whatever the order; the returned value is
// log_scale + log |scaled p_{n-1}|, still in extended precision.
long double log_abs_hermite(double x, int order) {
  const long double X = x;
  const long double p1 = (X * kSqrtTwo) * kPiToMinusQuarter;
  const long double first_scale = std::fmax(std::fabs(p1), kPiToMinusQuarter);
  if (!R_finite(static_cast<double>(first_scale))) {
    Rcpp::stop("Hermite recurrence initialization failed.");
  }
  long double previous = kPiToMinusQuarter / first_scale;
  long double current = p1 / first_scale;
  long double log_scale = std::log(first_scale);
  for (int j = 1; j <= order - 2; ++j) {
    const long double a = std::sqrt(2.0L / static_cast<long double>(j + 1));
    const long double b =
        std::sqrt(static_cast<long double>(j) / static_cast<long double>(j + 1));
    const long double next = (a * X) * current - b * previous;
    const long double rescale = std::fmax(std::fabs(next), std::fabs(current));
    if (!(rescale > 0.0L) || !R_finite(static_cast<double>(rescale))) {
      Rcpp::stop("Hermite recurrence failed.");
    }
    previous = current / rescale;
    current = next / rescale;
    log_scale = log_scale + std::log(rescale);
  }
  return log_scale + std::log(std::fabs(current));
}

}  // namespace

// The Christoffel formula gives the weight of a root x of p_n as 1 / (n p_{n-1}(x)^2). The
// raw log weights are shifted by one common amount so that their exponentials sum to
// sqrt(pi): for true roots that only corrects rounding, for other nodes it makes the result
// a normalised rule. The order of every operation below is deliberate and part of the result.
Rcpp::NumericVector velor_gh_log_weights_cpp(const Rcpp::NumericVector& node, int order) {
  if (order <= 2 || node.size() != order) {
    Rcpp::stop("The quadrature order must match at least three nodes.");
  }
  const R_xlen_t n = order;
  Rcpp::NumericVector log_weight(n);
  const long double log_order = std::log(static_cast<long double>(order));

  for (R_xlen_t i = 0; i < n; ++i) {
    if (velor::interrupt_due(i)) Rcpp::checkUserInterrupt();
    const double x = node[i];
    if (!R_finite(x)) Rcpp::stop("Quadrature nodes must be finite.");
    const double raw = static_cast<double>(-log_order - 2.0L * log_abs_hermite(x, order));
    if (!R_finite(raw)) Rcpp::stop("A Gauss-Hermite log weight is non-finite.");
    log_weight[i] = raw;
  }

  double largest = R_NegInf;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (log_weight[i] > largest) largest = log_weight[i];
  }
  long double relative_sum = 0.0L;
  for (R_xlen_t i = 0; i < n; ++i) {
    relative_sum += std::exp(static_cast<long double>(log_weight[i] - largest));
  }
  const double shift = kHalfLogPi - (std::log(static_cast<double>(relative_sum)) + largest);
  for (R_xlen_t i = 0; i < n; ++i) log_weight[i] = log_weight[i] + shift;
  return log_weight;
}

// The rule is checked and its weights summed once; then each location gets one pass over
// the nodes, the weighted log-logistic values summed in extended precision.
Rcpp::NumericVector velor_mean_log_relative_cpp(const Rcpp::NumericVector& location,
                                                double sigma, const Rcpp::NumericVector& z,
                                                const Rcpp::NumericVector& weight) {
  if (!R_finite(sigma) || !(sigma > 0.0)) Rcpp::stop("sigma must be finite and positive.");
  const R_xlen_t K = z.size();
  if (K == 0 || weight.size() != K) {
    Rcpp::stop("z and weight must have the same positive length.");
  }
  long double weight_sum = 0.0L;
  for (R_xlen_t k = 0; k < K; ++k) {
    if (!R_finite(z[k]) || !R_finite(weight[k]) || weight[k] < 0.0) {
      Rcpp::stop("Quadrature nodes and weights must be finite.");
    }
    weight_sum += weight[k];
  }
  if (!(weight_sum > 0.0L)) Rcpp::stop("Quadrature weights must have a positive sum.");

  const R_xlen_t J = location.size();
  Rcpp::NumericVector mean_log_logistic(J);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (velor::interrupt_due(j)) Rcpp::checkUserInterrupt();
    const double mu = location[j];
    if (!R_finite(mu)) Rcpp::stop("location must contain only finite values.");
    long double weighted_sum = 0.0L;
    for (R_xlen_t k = 0; k < K; ++k) {
      const double v = z[k] * sigma + mu;
      const double negative_part = v > 0.0 ? 0.0 : -v;
      const double log_logistic = -(negative_part + std::log1p(std::exp(-std::fabs(v))));
      weighted_sum += static_cast<double>(log_logistic * weight[k]);
    }
    mean_log_logistic[j] = static_cast<double>(weighted_sum / weight_sum);
  }
  return mean_log_logistic;
}
