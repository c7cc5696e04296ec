// latent_mode.h: the posterior mode and curvature of one observation's latent logit.
//
// For y successes out of N trials, linear predictor eta and a latent N(0, sigma^2)
// deviation, the log posterior of the latent logit u = eta + b is, up to a constant,
//   l(u) = y u - N log(1 + e^u) - (u - eta)^2 / (2 sigma^2),
// strictly concave, with curvature -l''(u) = N p (1 - p) + 1 / sigma^2, p = plogis(u).
// The adaptive quadrature centres its rule at the mode and scales it by the curvature.
#ifndef VELOR_LATENT_MODE_H
#define VELOR_LATENT_MODE_H

#include <Rcpp.h>

#include "numerics.h"

#include <algorithm>

namespace velor {

struct LatentMode {
  double mode;
  double curvature;
};

// Called once for each evaluation of the logistic function; the benchmark floor counts
// them, the core does not.
struct IgnoreEvaluation {
  void operator()() const {}
};

// Newton's method on l', safeguarded by a bracket [lower, upper] that always holds the mode:
// l' >= 0 at eta - sigma^2 (N - y) and <= 0 at eta + sigma^2 y. A Newton point that is not
// finite, leaves the bracket or jumps more than half its width is replaced by the bracket's
// midpoint. The iteration stops on a small step or a narrow bracket, but only the final test,
// a Newton step of at most 1e-8 (1 + |u|) at the point reached, accepts the mode; `found`
// says whether it did. This form calls nothing of R but its distribution functions, so
// that any thread may run it.
template <class OnEvaluation = IgnoreEvaluation>
inline LatentMode find_latent_mode(double y, double N, double eta, double sigma, int max_iter,
                                   double step_tol, double bracket_tol, bool& found,
                                   OnEvaluation on_evaluation = OnEvaluation()) {
  const double sigma2 = sigma * sigma;
  const double precision = 1.0 / sigma2;

  double p, gradient, curvature;
  auto evaluate = [&](double u) {
    on_evaluation();
    p = Rf_plogis(u, 0.0, 1.0, 1, 0);
    gradient = (y - N * p) - precision * (u - eta);
    curvature = (N * p) * (1.0 - p) + precision;
  };

  // Start between the prior mean eta (weight 1 / sigma^2) and the empirical logit (weight 1).
  double p_hat = (y + 0.5) / (N + 1.0);
  p_hat = std::max(1e-12, p_hat);
  p_hat = std::min(1.0 - 1e-12, p_hat);
  const double empirical_logit = Rf_qlogis(p_hat, 0.0, 1.0, 1, 0);
  const double start = (precision * eta + empirical_logit) / (precision + 1.0);

  double lower = eta - sigma2 * (N - y);
  double upper = eta + sigma2 * y;
  double u = std::min(upper, std::max(lower, start));

  bool stopped = false;
  for (int i = 0; i < max_iter; ++i) {
    evaluate(u);
    if (gradient > 0.0) {
      lower = u;
    } else {
      upper = u;
    }
    const double step = gradient / curvature;
    // Both tolerances are relative to 1 + |u|.
    const double tolerance_scale = 1.0 + std::fabs(u);
    if (std::fabs(step) <= step_tol * tolerance_scale ||
        upper - lower <= bracket_tol * tolerance_scale) {
      stopped = true;
      break;
    }
    const double newton = u + step;
    const double half_width = 0.5 * (upper - lower);
    const double midpoint = lower + half_width;
    const bool newton_ok = std::isfinite(newton) && lower < newton && newton < upper &&
                           std::fabs(newton - u) <= half_width;
    u = newton_ok ? newton : midpoint;
  }
  // After a stop, p, gradient and curvature already belong to u.
  if (!stopped) evaluate(u);

  found = std::isfinite(u) && std::isfinite(curvature) && curvature > 0.0 &&
          std::fabs(gradient / curvature) <= 1e-8 * (1.0 + std::fabs(u));
  return LatentMode{u, curvature};
}

constexpr const char* kSolverFailure = "Safeguarded latent-mode solver failed to converge.";

// The same, raising R's error where the mode is not found.
template <class OnEvaluation = IgnoreEvaluation>
inline LatentMode solve_latent_mode(double y, double N, double eta, double sigma, int max_iter,
                                    double step_tol, double bracket_tol,
                                    OnEvaluation on_evaluation = OnEvaluation()) {
  bool found = false;
  const LatentMode latent = find_latent_mode(y, N, eta, sigma, max_iter, step_tol, bracket_tol,
                                             found, on_evaluation);
  if (!found) Rcpp::stop(kSolverFailure);
  return latent;
}

}  // namespace velor

#endif  // VELOR_LATENT_MODE_H
