// count_marginal.cpp: binomial-logit-normal marginals by adaptive Gauss-Hermite quadrature.
//
// For observation j the latent value u = eta_j + b, b ~ N(0, sigma^2), is integrated out of
// the binomial likelihood. The caller's Gauss-Hermite rule (weight function exp(-x^2), log
// weights) is moved to the posterior mode m of u and stretched by s = sqrt(2 / kappa), kappa
// being the curvature of the log posterior at m, so that the integrand seen by the rule is
// close to a constant times exp(-x^2) and a few nodes suffice. The node terms are summed in
// one streaming pass as a log-sum-exp, so no observation can overflow or underflow however
// large its counts. Every operation below is in double, rounded one by one, except the
// running sums, which are carried in x87 extended precision; the order of operations is
// deliberate and fixes the result to the last bit.
#include "count_marginal.h"
#include "latent_mode.h"
#include "numerics.h"

#include <algorithm>

namespace {

// log(sigma * sqrt(2 pi)) is formed as log(sigma) + this constant: the double one unit in
// the last place below the double nearest to log(2 pi) / 2.
const double kHalfLogTwoPi = 0.9189385332046727;

struct SolverControls {
  int max_iter;
  double step_tol;
  double bracket_tol;
};

// The quantities of one call: the latent scale, the normal density's normalising constant
// and the rule.
struct LatentModel {
  double sigma;
  double sigma2;
  double two_sigma2;
  double log_normaliser;
  const Rcpp::NumericVector& node;
  const Rcpp::NumericVector& log_raw_weight;
  SolverControls controls;
};

// One observation with its adapted rule: centre, scale and the log terms that do not depend
// on the nodes (log binomial coefficient plus log scale).
struct AdaptedObservation {
  double y;
  double N;
  double eta;
  double mode;
  double scale;
  double log_offset;
};

void validate_count_data(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                         const Rcpp::NumericVector& eta, double sigma) {
  const R_xlen_t n = y.size();
  if (N.size() != n || eta.size() != n) {
    Rcpp::stop("y, N, and eta must have the same length.");
  }
  if (!std::isfinite(sigma) || sigma <= 0.0) Rcpp::stop("sigma must be finite and positive.");
  for (R_xlen_t i = 0; i < n; ++i) {
    const double successes = y[i], trials = N[i];
    const bool valid = std::isfinite(successes) && std::isfinite(trials) && std::isfinite(eta[i]) &&
                       successes >= 0.0 && trials >= 0.0 && successes <= trials &&
                       std::fabs(successes - std::round(successes)) <= velor::kCountTolerance &&
                       std::fabs(trials - std::round(trials)) <= velor::kCountTolerance;
    if (!valid) {
      Rcpp::stop(
          "y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be "
          "finite.");
    }
  }
}

// The checks that follow validate_count_data in both count routines: solver controls, then
// the rule's length, then its elements. A log weight of -Inf is a node of weight zero.
void validate_controls_and_rule(const SolverControls& controls,
                                const Rcpp::NumericVector& node,
                                const Rcpp::NumericVector& log_raw_weight) {
  if (controls.max_iter < 1 || !std::isfinite(controls.step_tol) ||
      !std::isfinite(controls.bracket_tol) || controls.step_tol <= 0.0 ||
      controls.bracket_tol <= 0.0) {
    Rcpp::stop("Invalid latent-mode solver controls.");
  }
  const R_xlen_t K = node.size();
  if (K == 0 || log_raw_weight.size() != K) {
    Rcpp::stop("node and log_raw_weight must have the same positive length.");
  }
  for (R_xlen_t k = 0; k < K; ++k) {
    if (!std::isfinite(node[k]) || std::isnan(log_raw_weight[k]) ||
        log_raw_weight[k] == R_PosInf) {
      Rcpp::stop("Quadrature nodes and log weights are invalid.");
    }
  }
}

LatentModel make_latent_model(double sigma, const Rcpp::NumericVector& node,
                              const Rcpp::NumericVector& log_raw_weight,
                              const SolverControls& controls) {
  const double sigma2 = sigma * sigma;
  return LatentModel{sigma,           sigma2, sigma2 + sigma2, std::log(sigma) + kHalfLogTwoPi,
                     node,            log_raw_weight, controls};
}

AdaptedObservation adapt_observation(double y, double N, double eta,
                                     const LatentModel& model) {
  const velor::LatentMode latent =
      velor::solve_latent_mode(y, N, eta, model.sigma, model.controls.max_iter,
                               model.controls.step_tol, model.controls.bracket_tol);
  const double v = 2.0 / latent.curvature;
  const double log_offset =
      ((Rf_lgammafn(N + 1.0) - Rf_lgammafn(y + 1.0)) - Rf_lgammafn((N - y) + 1.0)) +
      std::log(v) * 0.5;
  return AdaptedObservation{y, N, eta, latent.mode, std::sqrt(v), log_offset};
}

// Running log-sum-exp of the node terms, rescaled by double exponentials.
struct LogSum {
  double running_max = R_NegInf;
  long double sum = 0.0L;

  void fold(double term, double /* deviation */) {
    if (term > running_max) {
      if (std::isfinite(running_max)) {
        sum = sum * std::exp(running_max - term) + 1.0L;
      } else {
        sum = 1.0L;
      }
      running_max = term;
    } else if (std::isfinite(term)) {
      sum = sum + std::exp(term - running_max);
    }
  }
};

// Running log-sum-exp together with the first two moments of the deviation b, rescaled by
// extended-precision exponentials.
struct MomentSums {
  double running_max = R_NegInf;
  long double sum0 = 0.0L, sum1 = 0.0L, sum2 = 0.0L;

  void fold(double term, double deviation) {
    if (term > running_max) {
      const long double rescale = std::isfinite(running_max)
                                      ? std::exp(static_cast<long double>(running_max - term))
                                      : 0.0L;
      sum0 = sum0 * rescale + 1.0L;
      sum1 = sum1 * rescale + deviation;
      sum2 = sum2 * rescale + deviation * deviation;
      running_max = term;
    } else if (std::isfinite(term)) {
      const long double weight = std::exp(static_cast<long double>(term - running_max));
      sum0 = sum0 + weight;
      sum1 = sum1 + weight * deviation;
      sum2 = sum2 + (weight * deviation) * deviation;
    }
  }
};

// One pass over the rule at the adapted nodes A = x s + m. Each term is the log integrand
// (binomial kernel times the normal density of b = A - eta) plus log weight plus x^2, the
// last undoing the weight function exp(-x^2) that the rule carries.
template <class Sums>
Sums sum_adapted_rule(const AdaptedObservation& obs, const LatentModel& model) {
  Sums sums;
  const R_xlen_t K = model.node.size();
  const double* const node = model.node.begin();
  const double* const log_raw_weight = model.log_raw_weight.begin();
  for (R_xlen_t chunk = 0; chunk < K; chunk += velor::kPointsPerInterruptCheck) {
    if (chunk > 0) Rcpp::checkUserInterrupt();
    const R_xlen_t chunk_end = std::min(K, chunk + velor::kPointsPerInterruptCheck);
    for (R_xlen_t k = chunk; k < chunk_end; ++k) {
      const double standard_node = node[k];
      const double adapted = standard_node * obs.scale + obs.mode;
      // The library calls come first, so that fewer values live across them; the other
      // products depend only on the adapted node, and their values are unchanged.
      const double log_partition = velor::log1p_exp(adapted) * obs.N;
      const double deviation = adapted - obs.eta;
      const double kernel = obs.y * adapted;
      const double quadratic = (deviation * deviation) / model.two_sigma2;
      const double log_integrand =
          ((kernel - log_partition) - quadratic) - model.log_normaliser;
      sums.fold((standard_node * standard_node + log_integrand) + log_raw_weight[k],
                deviation);
    }
  }
  return sums;
}

}  // namespace

Rcpp::NumericVector velor_count_log_hy_adaptive_cpp(
    const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
    const Rcpp::NumericVector& eta, double sigma, const Rcpp::NumericVector& node,
    const Rcpp::NumericVector& log_raw_weight, int max_iter, double step_tol,
    double bracket_tol) {
  const SolverControls controls{max_iter, step_tol, bracket_tol};
  validate_count_data(y, N, eta, sigma);
  validate_controls_and_rule(controls, node, log_raw_weight);
  const LatentModel model = make_latent_model(sigma, node, log_raw_weight, controls);

  const R_xlen_t n = y.size();
  Rcpp::NumericVector log_h(n);
  for (R_xlen_t j = 0; j < n; ++j) {
    if (velor::interrupt_due(j)) Rcpp::checkUserInterrupt();
    const AdaptedObservation obs = adapt_observation(y[j], N[j], eta[j], model);
    const LogSum sums = sum_adapted_rule<LogSum>(obs, model);
    // A marginal whose terms are all -Inf (or +Inf) is returned as such, not raised.
    const double log_sum = std::isfinite(sums.running_max)
                               ? sums.running_max + std::log(static_cast<double>(sums.sum))
                               : sums.running_max;
    log_h[j] = obs.log_offset + log_sum;
  }
  return log_h;
}

Rcpp::List velor_count_moments_adaptive_cpp(
    const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
    const Rcpp::NumericVector& eta, double sigma, const Rcpp::NumericVector& node,
    const Rcpp::NumericVector& log_raw_weight, bool with_moments, int max_iter,
    double step_tol, double bracket_tol) {
  const SolverControls controls{max_iter, step_tol, bracket_tol};
  validate_count_data(y, N, eta, sigma);
  validate_controls_and_rule(controls, node, log_raw_weight);
  const LatentModel model = make_latent_model(sigma, node, log_raw_weight, controls);

  const R_xlen_t n = y.size();
  Rcpp::NumericVector log_h(n), posterior_m1(n), posterior_m2(n), score_eta(n),
      score_omega(n);
  for (R_xlen_t j = 0; j < n; ++j) {
    if (velor::interrupt_due(j)) Rcpp::checkUserInterrupt();
    const AdaptedObservation obs = adapt_observation(y[j], N[j], eta[j], model);
    const MomentSums sums = sum_adapted_rule<MomentSums>(obs, model);
    if (!std::isfinite(sums.running_max) || !(sums.sum0 > 0.0L)) {
      Rcpp::stop("Adaptive quadrature produced a non-finite marginal.");
    }
    log_h[j] = obs.log_offset + (sums.running_max + std::log(static_cast<double>(sums.sum0)));
    if (with_moments) {
      posterior_m1[j] = static_cast<double>(sums.sum1 / sums.sum0);
      posterior_m2[j] = static_cast<double>(sums.sum2 / sums.sum0);
      score_eta[j] = posterior_m1[j] / model.sigma2;
      score_omega[j] = posterior_m2[j] / model.sigma2 - 1.0;
    }
  }
  if (!with_moments) return Rcpp::List::create(Rcpp::Named("log_h") = log_h);
  return Rcpp::List::create(Rcpp::Named("log_h") = log_h,
                            Rcpp::Named("posterior_m1") = posterior_m1,
                            Rcpp::Named("posterior_m2") = posterior_m2,
                            Rcpp::Named("score_eta") = score_eta,
                            Rcpp::Named("score_omega") = score_omega);
}
