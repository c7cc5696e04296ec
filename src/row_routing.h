// row_routing.h: which rows the core's adaptive rule resolves, and the frame of the
// posterior mode for those it does not.
//
// Two frames make every row exact. First the mirror image: a count y of N with predictor
// eta has the distribution of N - y with -eta, the latent deviation changing sign. Each row
// is computed in the image with y <= N - y, where the success probability at the mode is at
// most about one half and N p is not a difference of two large numbers.
//
// Then the frame of the posterior mode. The core adapts its rule on the logit scale,
// A = m + s x, and forms log-gamma values and kernels of the order of N in double. That is
// exact for ordinary counts and spreads, but it loses the nodes when s is below the spacing
// of doubles at m (a tiny sigma, a huge |eta|), and about N eps to cancellation when N is
// large. Such rows are integrated as groups of one row (group_integrators.h), in offsets
// z = s x from the mode, each of which a double holds, with the binomial term at the mode
// in Loader's form and its change over the rule as a difference that does not cancel.
#ifndef VELOR_ROW_ROUTING_H
#define VELOR_ROW_ROUTING_H

#include <Rcpp.h>

#include "adaptive_rule.h"
#include "group_integrators.h"
#include "numerics.h"

#include <cfloat>

namespace velor {

// Whether the core's rule resolves a row in its mirror image (y <= N - y): its adapted
// nodes must stay apart at the mode, |m| eps well below the smallest scale s of the rule,
// and its double sums of terms of the order of N must keep 1e-10 or better. The mode lies
// between eta and the logit of y / N (or, for y = 0, within log(1 + sigma^2 N e^eta) below
// eta), and s is at least sqrt(2 / (N / 4 + 1 / sigma^2)). `node_reach` is the largest
// |node| of the rule and `lgamma_N` is log(N!). Below a sigma of about 1e-154, 1 / sigma^2
// overflows and the core's solver cannot start.
inline bool rule_resolves(double y, double N, double eta, double sigma, double node_reach,
                          double lgamma_N) {
  const double eps = DBL_EPSILON;
  const double sigma2 = sigma * sigma;
  const double mode_reach =
      std::fabs(eta) + (y > 0.0 ? std::fabs(Rf_qlogis(y / N, 0.0, 1.0, 1, 0))
                                : log1p_exp(std::log(sigma2 * N) + eta));
  const double smallest_scale = sigma * std::sqrt(2.0 / (1.0 + sigma2 * N / 4.0));
  const double collapse = node_reach * eps * mode_reach / smallest_scale;
  const double cancellation = 4.0 * eps * (lgamma_N + N * (mode_reach + 1.0));
  return collapse <= 1e-12 && cancellation <= 5e-11 && std::isfinite(1.0 / sigma2);
}

// The largest |node| of a rule.
inline double node_reach(const double* node, R_xlen_t size) {
  double reach = 0.0;
  for (R_xlen_t k = 0; k < size; ++k) reach = std::max(reach, std::fabs(node[k]));
  return reach;
}

// A row in the frame of its mode (y <= N - y, as the caller mirrored it): a group of one
// row with tau = sigma. Its log marginal, the raw moments of b (the third and fourth where
// `moments` is 4), and the scores in eta and log sigma: above the sigma where the rounding of
// the moments, about eps sigma, is still small against sigma^2, the moments over sigma^2,
// as the core forms them; below it the likelihood identities E[b] / sigma^2 = E[y - N p]
// and E[b^2] / sigma^2 - 1 = E[b (y - N p)], which do not cancel as sigma goes to 0.
// Returns the integrator's status; `stopped()` of the integrator says whether it was asked
// to stop.
inline int mode_frame_row(GroupBinomial& integrator, double y, double N, double eta,
                          double sigma, int moments, GroupOutcome& out) {
  out = integrator.integrate(&y, &N, &eta, 0, 1, sigma, nullptr, true, NAN, nullptr, moments);
  if (integrator.stopped() || integrator.status() != kGroupOk) return integrator.status();
  if (!std::isfinite(out.log_h)) return kNonFiniteMarginal;
  if (sigma >= 1e-4) {
    const double sigma2 = sigma * sigma;
    out.score_eta = out.m1 / sigma2;
    out.score_omega = out.m2 / sigma2 - 1.0;
  }
  return kGroupOk;
}

// A row that fails in the frame of its mode reports the group status `status` of its
// integral as kModeFrameFailure + status, beside the core's row statuses, and its pass
// raises the message of that status.
constexpr int kModeFrameFailure = 16;

inline const char* routed_status_message(int status) {
  return status >= kModeFrameFailure ? group_status_message(status - kModeFrameFailure)
                                     : row_status_message(status);
}

}  // namespace velor

#endif  // VELOR_ROW_ROUTING_H
