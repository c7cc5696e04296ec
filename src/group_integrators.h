// group_integrators.h: the integral of a group of counts over the latent normal deviation
// they share, by adaptive Gauss-Hermite quadrature in the frame of its posterior mode.
//
// Rows j of a group have y_j successes of N_j with logit eta_j + u (+ b_j), u ~ N(0, tau^2).
// The group's marginal likelihood is the integral over u of the product of its rows'
// likelihoods times the normal density, taken on a rule centred at the posterior mode m of u
// and scaled by the curvature kappa there. For binomial rows the integrand is written in
// the frame of the mode (binomial_terms.h); with a per-row deviation b_j ~ N(0, sigma^2) as
// well, each row's likelihood at eta + u is its own binomial-logit-normal marginal, the
// integral of a group of one row with tau = sigma, and the group's integral is taken over
// those. A group of one row with tau = sigma is the per-row model.
#ifndef VELOR_GROUP_INTEGRATORS_H
#define VELOR_GROUP_INTEGRATORS_H

#include <Rcpp.h>

#include "binomial_terms.h"
#include "group_pass_data.h"
#include "node_sums.h"
#include "numerics.h"
#include "threads.h"

#include <algorithm>
#include <cfloat>
#include <vector>

namespace velor {

// The statuses of a group's integral, and the messages the routines raise for them.
enum GroupStatus { kGroupOk = 0, kModeNotFound = 1, kNonFiniteMarginal = 2 };

const char* group_status_message(int status);

// The status of a group's integral by `group` that gave the log marginal `log_h`: its own
// failure, kNonFiniteMarginal, or kGroupOk where its results may be kept.
template <class Integrator>
int pass_status(const Integrator& group, double log_h) {
  if (group.stopped() || group.status() != kGroupOk) return group.status();
  if (!std::isfinite(log_h)) return kNonFiniteMarginal;
  return kGroupOk;
}

// Newton's method on F(u) = tau^2 g(u) - u, tau^2 times the gradient of the log posterior
// (finite however small tau is), with slope 1 + tau^2 c(u), c the likelihood's curvature.
// A bracket [lower, upper] holds the root; a step that leaves it or jumps past half its
// width is replaced by its midpoint. The iteration ends when the step is far below the
// posterior spread, where the error it leaves in the marginal, the square of the step
// times the curvature, is nil. `evaluate(u, g, c)` gives g and c at u. The start is
// `start` where it is finite (the mode found at a nearby point), otherwise it weighs the
// prior mean 0 (weight 1 / tau^2) against `empirical`, the group's empirical logit less its
// mean predictor (weight 1). Where the likelihood's exponential tail dominates, Newton's
// steps shrink to about one unit of u each, hence the generous bound. The point returned is
// the last one evaluated, so what `evaluate` left behind is its state at the mode.
template <class Evaluate>
double shared_mode(double lower, double upper, double tau, double empirical, double start,
                   Evaluate evaluate) {
  const double tau2 = tau * tau;
  double u = std::isfinite(start) ? start : empirical * (tau2 / (1.0 + tau2));
  u = std::min(upper, std::max(lower, u));
  for (int iteration = 0; iteration < 5000; ++iteration) {
    double gradient = 0.0, curvature = 0.0;
    evaluate(u, gradient, curvature);
    const double f = tau2 * gradient - u;
    const double slope = 1.0 + tau2 * curvature;
    if (f > 0.0) {
      lower = u;
    } else {
      upper = u;
    }
    const double step = f / slope;
    const double half_width = 0.5 * (upper - lower);
    if (!(std::fabs(step) > 1e-10 * tau / std::sqrt(slope)) ||
        half_width <= 2.0 * DBL_EPSILON * std::fabs(u)) {
      return u;
    }
    const double newton = u + step;
    const bool inside = std::isfinite(newton) && newton > lower && newton < upper &&
                        std::fabs(step) <= half_width;
    u = inside ? newton : lower + half_width;
  }
  return NAN;  // not found: the caller reports it
}

// The adapted rule of a deviation of scale tau whose likelihood has curvature
// `information` at its posterior mode: kappa = 1 + tau^2 information, the rule's stretch
// r = sqrt(2 / kappa), its scale tau r, and node_shrink = 1 - 1 / kappa, the share of x^2
// that the rule's weight function leaves to the node terms.
struct ModeFrame {
  double kappa;
  double r;
  double scale;
  double node_shrink;
};

inline ModeFrame mode_frame(double tau, double information) {
  const double spread = (tau * tau) * information;
  const double kappa = 1.0 + spread;
  const double r = std::sqrt(2.0 / kappa);
  return ModeFrame{kappa, r, tau * r, spread / kappa};
}

// The rule's points in increasing order: where each point's integrals over inner
// deviations start their mode searches at the modes of the point before, those are then
// close by.
std::vector<R_xlen_t> in_order(const Rcpp::NumericVector& node);

// The logit of the share of successes of rows begin .. end - 1 (with half a success added)
// less their mean predictor: where their likelihood alone would put a shared deviation.
double empirical_offset(const double* y, const double* N, const double* eta, R_xlen_t begin,
                        R_xlen_t end);

// The bracket of the mode of a deviation u ~ N(0, tau^2) shared by rows begin .. end - 1
// (`prior` their weights, or null): u lies between -tau^2 times the failures and tau^2
// times the successes, the root of tau^2 g(u) = u with the score g bounded by them.
void mode_bracket(const double* y, const double* N, const double* prior, R_xlen_t begin,
                  R_xlen_t end, double tau2, double& lower, double& upper);

// A pass's stop signal asked at the pace of an interrupt check: once per
// kPointsPerInterruptCheck units of work (a row at a node), so that a group of thousands of
// rows still answers an interrupt within a fraction of a second.
class PacedStop {
 public:
  explicit PacedStop(Stop* stop) : stop_(stop) {}
  // Counts `amount` more work; true where the pass is asked to stop.
  bool requested(R_xlen_t amount) {
    work_ += amount;
    if (work_ <= kPointsPerInterruptCheck) return false;
    work_ = 0;
    return stop_->requested();
  }
  void reset() { work_ = 0; }

 private:
  Stop* stop_;
  R_xlen_t work_ = 0;
};

// What a group's integral gives: the mode of u, the log marginal, the raw posterior
// moments of u (m3 and m4 only where asked for), and the scores with respect to a common
// shift of eta and to log tau, by the likelihood identities E[sum_j (y_j - N_j p_j(u))] and
// E[u sum_j (y_j - N_j p_j(u))], which do not cancel as tau goes to 0.
struct GroupOutcome {
  double mode;
  double log_h;
  double m1, m2, m3, m4;
  double score_eta;
  double score_omega;
};

// The raw moments of u = mode + scale x from the means of the powers of the node x (m3
// and m4 where `moments` is 4).
void raw_moments(const NodeSums& sums, double mode, double scale, int moments,
                 GroupOutcome& out);

// The integral over a group of binomial rows, on one rule; the rows are given with each
// call, so that one object serves every group, or every row of a group as a group of its
// own.
class GroupBinomial {
 public:
  GroupBinomial(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                Stop* stop);

  // Prior weights of the rows (indexed as y), each multiplying its row's log-likelihood
  // inside the group's integral; null (the default) for weights of 1.
  void set_prior(const double* prior) { prior_ = prior; }

  // After integrate(): whether the pass was asked to stop, and the group's status.
  bool stopped() const { return stopped_; }
  int status() const { return status_; }
  R_xlen_t order() const { return static_cast<R_xlen_t>(order_.size()); }

  // Rows begin .. end - 1 at scale tau. `d` (or null) takes the derivatives in the
  // coefficients and log tau (p + 1 entries);
  // `with_scores` asks for the scores (else they are 0); `moments` is 2, or 4 for the
  // third and fourth moments too; `start` is a mode found at a nearby point, or NaN;
  // `constants` the rows' binomial_constant(), or null.
  GroupOutcome integrate(const double* y, const double* N, const double* eta, R_xlen_t begin,
                         R_xlen_t end, double tau, const Derivatives* d, bool with_scores = true,
                         double start = NAN, const double* constants = nullptr,
                         int moments = 2);

  // The integrate of every group pass: outer group i of `data` at tau = data.tau[0], its
  // results into `result` with the scores; the status of its integral.
  int integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                const PassResult& result);

 private:
  double weight(R_xlen_t row) const { return prior_ ? prior_[row] : 1.0; }

  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  std::vector<R_xlen_t> order_;
  std::vector<Probabilities> at_mode_;
  std::vector<double> projected_;
  NodeSums sums_;
  PacedStop stop_;
  const double* prior_ = nullptr;
  bool stopped_ = false;
  int status_ = kGroupOk;
};

// Each row's rule over its own deviation b ~ N(0, sigma^2) in the frame of its posterior at
// a logit t*_j: its points b_m, their log terms, the constant beside them, and the largest
// shift of the logit that the frame serves (see frame() in group_logitnorm.cpp). A pass
// that evaluates the rows at many logits near t* (the nodes of a group's rule) then
// integrates each row at t*_j + shift at one exponential per point.
class RowFrames {
 public:
  RowFrames(const Rcpp::NumericVector& row_node, const Rcpp::NumericVector& row_log_weight);

  // Frames rows 0 .. rows - 1 (y, N and the constants from row 0) at their logits `logit`,
  // from their posterior modes `mode` there.
  void frame(const double* y, const double* N, const double* logit, const double* mode,
             const double* constant, R_xlen_t rows, double sigma);

  enum Near { kFar, kFramed, kNotFinite };
  // Row j at logit t*_j + shift: kFar where the shift is beyond the frame's reach (the row
  // takes its own rule there), else its log marginal and the moments of b (the third and
  // fourth where `moments` > 2) in `out`, or kNotFinite.
  Near near(R_xlen_t j, double shift, double sigma, int moments, double* log_h,
            double* m1, double* m2, double* m3, double* m4);

 private:
  const Rcpp::NumericVector& row_node_;
  const Rcpp::NumericVector& row_log_weight_;
  // The largest shift, in units of the row rule's scale, of a normal integrand that the row
  // rule still integrates to within its tolerance.
  double frame_reach_;
  std::vector<double> frame_term_, frame_point_, frame_offset_, frame_exponent_, frame_limit_;
};

// The integral over u of the product of the rows' marginals, each row's marginal at
// eta + u by its own adaptive quadrature over b ~ N(0, sigma^2). `d` gains the gradient in
// the coefficients, log sigma and log tau (p + 2 entries) and the Hessian in all three.
class GroupLogitnorm {
 public:
  GroupLogitnorm(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                 const Rcpp::NumericVector& row_node,
                 const Rcpp::NumericVector& row_log_weight, Stop* stop);

  bool stopped() const { return stopped_ || row_.stopped(); }
  int status() const { return status_; }
  // The order of each row's own rule.
  R_xlen_t row_order() const { return row_.order(); }
  // As GroupBinomial's: each row's log marginal times its weight.
  void set_prior(const double* prior) { prior_ = prior; }
  // False: every row by its own adaptive rule at every point, never from a frame, so that
  // the group's integral is a smooth function of its shift (as the interpolants in the
  // shift of nested levels need; a frame's rule and the row's own differ by their errors).
  void set_framing(bool framing) { framing_ = framing; }

  GroupOutcome integrate(const double* y, const double* N, const double* eta, R_xlen_t begin,
                         R_xlen_t end, double tau, double sigma, const Derivatives* d,
                         double start);

  // The integrate of every group pass (see GroupBinomial's), at data.tau[0] and data.sigma.
  int integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                const PassResult& result);

 private:
  // Each row's marginal at logit eta + u, with the posterior moments of its b; false where a
  // row's mode is not found or the pass is asked to stop.
  bool rows_at(const double* y, const double* N, const double* eta, R_xlen_t begin,
               R_xlen_t rows, double u, double sigma, int moments);
  // Row begin + j's marginal there, by its own adaptive rule in its frame at u.
  bool row_in_own_frame(const double* y, const double* N, const double* eta, R_xlen_t begin,
                        R_xlen_t j, double u, double sigma, int moments);
  // The same at u = u* + shift, u* where the rows were framed: a row whose posterior moves
  // by little enough at this shift keeps the rule of its frame at u* (see frame_rows()),
  // the others are integrated in their own frame at u.
  bool rows_near(const double* y, const double* N, const double* eta, R_xlen_t begin,
                 R_xlen_t rows, double u, double shift, double sigma, int moments);
  // Each row's rule in the frame of its posterior at u*, from the rows' modes there (the
  // state rows_at() left at u*): its points b_m, their log terms, the constant beside them,
  // and the largest shift of u that the frame serves.
  void frame_rows(const double* y, const double* N, const double* eta, R_xlen_t begin,
                  R_xlen_t rows, double u, double sigma);
  double weight(R_xlen_t row) const { return prior_ ? prior_[row] : 1.0; }

  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  const Rcpp::NumericVector& row_node_;
  const Rcpp::NumericVector& row_log_weight_;
  std::vector<R_xlen_t> order_;
  GroupBinomial row_;
  RowFrames frames_;
  std::vector<double> row_log_h_, row_m1_, row_m2_, row_m3_, row_m4_, row_mode_, row_constant_,
      projected_, frame_logit_;
  NodeSums sums_;
  PacedStop stop_;
  const double* prior_ = nullptr;
  bool framing_ = true;
  bool stopped_ = false;
  int status_ = kGroupOk;
};

}  // namespace velor

#endif  // VELOR_GROUP_INTEGRATORS_H
