// adaptive_rule.h: one observation's marginal by adaptive Gauss-Hermite quadrature, the
// piece shared by every pass over counts.
//
// For observation j the latent value u = eta_j + b, b ~ N(0, sigma^2), is integrated out of
// the binomial likelihood. The caller's Gauss-Hermite rule (weight function exp(-x^2), log
// weights) is moved to the posterior mode m of u and stretched by s = sqrt(2 / kappa), kappa
// being the curvature of the log posterior at m, so that the integrand seen by the rule is
// close to a constant times exp(-x^2) and a few nodes suffice. The node terms are summed in
// one streaming pass as a log-sum-exp, so no observation can overflow or underflow however
// large its counts. Every operation below is in double, rounded one by one, except the
// running sums, which are carried in x87 extended precision; the order of operations is
// deliberate and fixes the result to the last bit. Nothing here calls R but its
// distribution and gamma functions, so any thread may run it.
#ifndef VELOR_ADAPTIVE_RULE_H
#define VELOR_ADAPTIVE_RULE_H

#include <Rcpp.h>

#include "latent_mode.h"
#include "numerics.h"

#include <algorithm>

namespace velor {

// log(sigma * sqrt(2 pi)) is formed as log(sigma) + this constant: the double one unit in
// the last place below the double nearest to log(2 pi) / 2.
constexpr double kHalfLogTwoPi = 0.9189385332046727;

struct SolverControls {
  int max_iter;
  double step_tol;
  double bracket_tol;
};

// The solver controls and the threads of a pass from the R layer's controls (a list with
// max_iter, step_tol, bracket_tol and, where an entry point set them, threads), each
// converted as Rcpp converts an argument.
inline SolverControls solver_controls(const Rcpp::List& control) {
  return SolverControls{Rcpp::as<int>(control["max_iter"]),
                        Rcpp::as<double>(control["step_tol"]),
                        Rcpp::as<double>(control["bracket_tol"])};
}

inline int control_threads(const Rcpp::List& control) {
  return control.containsElementNamed("threads") ? Rcpp::as<int>(control["threads"]) : 1;
}

// The quantities of one pass: the latent scale, the normal density's normalising constant
// and the controls. The rule is passed beside it.
struct LatentModel {
  double sigma;
  double sigma2;
  double two_sigma2;
  double log_normaliser;
  SolverControls controls;
};

inline LatentModel make_latent_model(double sigma, const SolverControls& controls) {
  const double sigma2 = sigma * sigma;
  return LatentModel{sigma, sigma2, sigma2 + sigma2, std::log(sigma) + kHalfLogTwoPi, controls};
}

// A rule as raw arrays of nodes and log weights.
struct Rule {
  const double* node;
  const double* log_raw_weight;
  R_xlen_t size;
};

inline Rule rule_of(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_raw_weight) {
  return Rule{node.begin(), log_raw_weight.begin(), node.size()};
}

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

// The log binomial coefficient of y of N, formed as the adapted rule's log offset forms it.
inline double log_binomial_coefficient(double y, double N) {
  return (Rf_lgammafn(N + 1.0) - Rf_lgammafn(y + 1.0)) - Rf_lgammafn((N - y) + 1.0);
}

// The adapted rule of one observation, `log_choose()` giving its log binomial coefficient
// once its mode is found; `found` is false where it was not, and the rest is then not
// formed.
template <class LogChoose>
inline AdaptedObservation adapt_observation_with(double y, double N, double eta,
                                                 const LatentModel& model, bool& found,
                                                 LogChoose log_choose) {
  const LatentMode latent =
      find_latent_mode(y, N, eta, model.sigma, model.controls.max_iter,
                       model.controls.step_tol, model.controls.bracket_tol, found);
  if (!found) return AdaptedObservation{y, N, eta, latent.mode, 0.0, 0.0};
  const double v = 2.0 / latent.curvature;
  const double log_offset = log_choose() + std::log(v) * 0.5;
  return AdaptedObservation{y, N, eta, latent.mode, std::sqrt(v), log_offset};
}

inline AdaptedObservation adapt_observation(double y, double N, double eta,
                                            const LatentModel& model, bool& found) {
  return adapt_observation_with(y, N, eta, model, found,
                                [=]() { return log_binomial_coefficient(y, N); });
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

// The sums of the fit's pass: the first four moments of b, whose third and fourth give the
// log(sigma) row of the Hessian. The exponentials of the fold are taken in double and the
// sums kept in extended precision: the weights are within one rounding of the
// extended-precision ones, which moves a log-likelihood by about 1e-15 relative, and the
// pass is about a third shorter.
struct FourMomentSums {
  double running_max = R_NegInf;
  long double sum0 = 0.0L, sum1 = 0.0L, sum2 = 0.0L, sum3 = 0.0L, sum4 = 0.0L;

  void fold(double term, double deviation) {
    const double square = deviation * deviation;
    if (term > running_max) {
      const long double rescale =
          std::isfinite(running_max) ? static_cast<long double>(std::exp(running_max - term))
                                     : 0.0L;
      sum0 = sum0 * rescale + 1.0L;
      sum1 = sum1 * rescale + deviation;
      sum2 = sum2 * rescale + square;
      sum3 = sum3 * rescale + square * deviation;
      sum4 = sum4 * rescale + square * square;
      running_max = term;
    } else if (std::isfinite(term)) {
      const long double weight = static_cast<long double>(std::exp(term - running_max));
      const long double weighted = weight * deviation;
      sum0 = sum0 + weight;
      sum1 = sum1 + weighted;
      sum2 = sum2 + weighted * deviation;
      sum3 = sum3 + (weighted * deviation) * deviation;
      sum4 = sum4 + weight * (square * square);
    }
  }
};

// One pass over the rule at the adapted nodes A = x s + m. Each term is the log integrand
// (binomial kernel times the normal density of b = A - eta) plus log weight plus x^2, the
// last undoing the weight function exp(-x^2) that the rule carries. A rule of millions of
// points is walked in chunks, with `stop.requested()` between them; a pass that is asked to
// stop returns what it has, and `stopped` says so.
template <class Sums, class Stop>
Sums sum_adapted_rule(const AdaptedObservation& obs, const LatentModel& model, const Rule& rule,
                      Stop& stop, bool& stopped) {
  Sums sums;
  stopped = false;
  const R_xlen_t K = rule.size;
  const double* const node = rule.node;
  const double* const log_raw_weight = rule.log_raw_weight;
  for (R_xlen_t chunk = 0; chunk < K; chunk += kPointsPerInterruptCheck) {
    if (chunk > 0 && stop.requested()) {
      stopped = true;
      return sums;
    }
    const R_xlen_t chunk_end = std::min(K, chunk + kPointsPerInterruptCheck);
    for (R_xlen_t k = chunk; k < chunk_end; ++k) {
      const double standard_node = node[k];
      const double adapted = standard_node * obs.scale + obs.mode;
      // The library calls come first, so that fewer values live across them; the other
      // products depend only on the adapted node, and their values are unchanged.
      const double log_partition = log1p_exp(adapted) * obs.N;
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

// The statuses of an observation's pass, and the messages the routines raise for them.
enum RowStatus { kRowOk = 0, kRowSolverFailed = 1, kRowNonFinite = 2 };

inline const char* row_status_message(int status) {
  return status == kRowSolverFailed ? kSolverFailure
                                    : "Adaptive quadrature produced a non-finite marginal.";
}

}  // namespace velor

#endif  // VELOR_ADAPTIVE_RULE_H
