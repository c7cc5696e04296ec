// group_logitnorm.cpp: a group's integral over its shared deviation where each row has a
// latent deviation of its own as well: each row's likelihood at eta + u is its
// binomial-logit-normal marginal, itself by adaptive quadrature, and the group's integral
// is taken over those in the frame of the shared deviation's posterior mode.
#include "group_integrators.h"

namespace velor {

namespace {

// The relative error allowed to a row rule on a normal integrand moved off its frame.
constexpr double kFrameTolerance = 1e-15;

// How far, in units of the group rule's scale, a group's mode may lie from where its
// search framed the rows before they are framed again at the mode.
constexpr double kReframeShare = 0.5;

// The rule's relative error on exp(-(x - a)^2), whose integral is sqrt(pi): the sum of
// w_m exp(2 a x_m - a^2) against sqrt(pi).
double shifted_error(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                     double a) {
  long double sum = 0.0L;
  for (R_xlen_t m = 0; m < node.size(); ++m) {
    sum += std::exp(static_cast<long double>(log_weight[m]) + 2.0L * a * node[m] -
                    static_cast<long double>(a) * a);
  }
  return std::fabs(static_cast<double>(sum / 1.7724538509055160273L) - 1.0);
}

// The largest shift a within [0, 8] at which the rule's error stays below kFrameTolerance;
// the error grows with a (as a^(2K) / (2K)! for K points), so a bisection finds it.
double frame_reach(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight) {
  if (node.size() == 0 || !(shifted_error(node, log_weight, 0.0) <= kFrameTolerance)) return 0.0;
  double low = 0.0, high = 8.0;
  if (shifted_error(node, log_weight, high) <= kFrameTolerance) return high;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (low + high);
    if (shifted_error(node, log_weight, mid) <= kFrameTolerance) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

RowFrames::RowFrames(const Rcpp::NumericVector& row_node,
                     const Rcpp::NumericVector& row_log_weight)
    : row_node_(row_node), row_log_weight_(row_log_weight),
      frame_reach_(frame_reach(row_node, row_log_weight)) {}

GroupLogitnorm::GroupLogitnorm(const Rcpp::NumericVector& node,
                               const Rcpp::NumericVector& log_weight,
                               const Rcpp::NumericVector& row_node,
                               const Rcpp::NumericVector& row_log_weight, Stop* stop)
    : node_(node), log_weight_(log_weight), row_node_(row_node),
      row_log_weight_(row_log_weight), order_(in_order(node)),
      row_(row_node, row_log_weight, stop), frames_(row_node, row_log_weight), stop_(stop) {}

// A row's marginal at logit t = eta + u is the integral over v = t + b of its binomial
// likelihood at v times the normal density of v - t. In the frame of its posterior at u*
// (mode b*, scale s) the rule's points v_m = eta + u* + b* + s x_m serve any nearby u as
// well: the binomial terms stay, and only the normal density's exponent changes, by
// shift (b_m - shift / 2) / sigma^2 with b_m = b* + s x_m and shift = u - u*. The
// integrand's peak moves by shift / kappa in v (kappa = 1 + sigma^2 N p q), that is by
// shift / (kappa s) in the rule's units; while that is within the rule's reach on a
// shifted normal, the frame at u* serves, at one exponential per point instead of a mode
// search and three transcendental functions per point. Each shift is judged on its own:
// the inner nodes of the group's rule keep the frame where the outer ones, whose weights
// are small but must be integrated as exactly, take the row's own rule.
void RowFrames::frame(const double* y, const double* N, const double* logit,
                      const double* mode_at, const double* constant, R_xlen_t rows,
                      double sigma) {
  const R_xlen_t points = row_node_.size();
  frame_term_.resize(static_cast<size_t>(rows) * points);
  frame_point_.resize(static_cast<size_t>(rows) * points);
  frame_offset_.resize(rows);
  frame_limit_.resize(rows);
  frame_exponent_.resize(points);
  for (R_xlen_t j = 0; j < rows; ++j) {
    const double mode = mode_at[j];
    const double v = logit[j];
    const Probabilities pq = probabilities(v + mode);
    const ModeFrame frame = mode_frame(sigma, N[j] * pq.p * pq.q);
    // The peak moves by the shift over kappa s in the rule's units.
    frame_limit_[j] = frame_reach_ * (frame.kappa * frame.scale);
    const double mode_over_sigma = mode / sigma;
    frame_offset_[j] = log_binomial(y[j], N[j], v + mode, pq, constant[j]) -
                       0.5 * mode_over_sigma * mode_over_sigma - kHalfLogTwoPiNearest +
                       std::log(frame.r);
    double* term = frame_term_.data() + static_cast<size_t>(j) * points;
    double* point = frame_point_.data() + static_cast<size_t>(j) * points;
    for (R_xlen_t m = 0; m < points; ++m) {
      const double x = row_node_[m];
      const double z = frame.scale * x;
      point[m] = mode + z;
      term[m] = (row_log_weight_[m] + x * x * frame.node_shrink) -
                count_excess_toward(N[j], pq, z);
    }
  }
}

RowFrames::Near RowFrames::near(R_xlen_t j, double shift, double sigma, int moments,
                                double* log_h_out, double* m1, double* m2, double* m3,
                                double* m4) {
  if (!(std::fabs(shift) <= frame_limit_[j])) return kFar;
  const R_xlen_t points = row_node_.size();
  const double sigma2 = sigma * sigma;
  const double half_shift = 0.5 * shift;
  const double* term = frame_term_.data() + static_cast<size_t>(j) * points;
  const double* point = frame_point_.data() + static_cast<size_t>(j) * points;
  double largest = R_NegInf;
  for (R_xlen_t m = 0; m < points; ++m) {
    frame_exponent_[m] = term[m] + shift * (point[m] - half_shift) / sigma2;
    if (frame_exponent_[m] > largest) largest = frame_exponent_[m];
  }
  long double s0 = 0.0L, s1 = 0.0L, s2 = 0.0L, s3 = 0.0L, s4 = 0.0L;
  for (R_xlen_t m = 0; m < points; ++m) {
    if (!(frame_exponent_[m] > R_NegInf)) continue;
    const long double w = std::exp(frame_exponent_[m] - largest);
    const double b = point[m] - shift;
    const long double wb = w * b;
    s0 += w;
    s1 += wb;
    s2 += wb * b;
    if (moments > 2) {
      s3 += wb * b * b;
      s4 += wb * b * b * b;
    }
  }
  const double log_h = frame_offset_[j] + largest + std::log(static_cast<double>(s0));
  if (!std::isfinite(log_h)) return kNotFinite;
  *log_h_out = log_h;
  *m1 = static_cast<double>(s1 / s0);
  *m2 = static_cast<double>(s2 / s0);
  *m3 = static_cast<double>(s3 / s0);
  *m4 = static_cast<double>(s4 / s0);
  return kFramed;
}

void GroupLogitnorm::frame_rows(const double* y, const double* N, const double* eta,
                                R_xlen_t begin, R_xlen_t rows, double u, double sigma) {
  frame_logit_.resize(rows);
  for (R_xlen_t j = 0; j < rows; ++j) frame_logit_[j] = eta[begin + j] + u;
  frames_.frame(y + begin, N + begin, frame_logit_.data(), row_mode_.data(),
                row_constant_.data(), rows, sigma);
}

bool GroupLogitnorm::row_in_own_frame(const double* y, const double* N, const double* eta,
                                      R_xlen_t begin, R_xlen_t j, double u, double sigma,
                                      int moments) {
  const R_xlen_t row = begin + j;
  const double v = eta[row] + u;
  const GroupOutcome out = row_.integrate(y + row, N + row, &v, 0, 1, sigma, nullptr, false,
                                          row_mode_[j], &row_constant_[j], moments);
  if (row_.status() != kGroupOk || row_.stopped()) {
    if (status_ == kGroupOk) status_ = row_.status();
    return false;
  }
  row_log_h_[j] = out.log_h;
  row_m1_[j] = out.m1;
  row_m2_[j] = out.m2;
  row_m3_[j] = out.m3;
  row_m4_[j] = out.m4;
  row_mode_[j] = out.mode;
  return true;
}

bool GroupLogitnorm::rows_near(const double* y, const double* N, const double* eta,
                               R_xlen_t begin, R_xlen_t rows, double u, double shift,
                               double sigma, int moments) {
  for (R_xlen_t j = 0; j < rows; ++j) {
    const RowFrames::Near near =
        framing_ ? frames_.near(j, shift, sigma, moments, &row_log_h_[j], &row_m1_[j],
                                &row_m2_[j], &row_m3_[j], &row_m4_[j])
                 : RowFrames::kFar;
    if (near == RowFrames::kFar) {
      if (!row_in_own_frame(y, N, eta, begin, j, u, sigma, moments)) return false;
    } else if (near == RowFrames::kNotFinite) {
      if (status_ == kGroupOk) status_ = kNonFiniteMarginal;
      return false;
    }
  }
  return true;
}

// The mode of b found at the previous u starts the next search. A row whose mode is not
// found, or a request to stop, ends the group (its status and stopped() say which).
bool GroupLogitnorm::rows_at(const double* y, const double* N, const double* eta,
                             R_xlen_t begin, R_xlen_t rows, double u, double sigma,
                             int moments) {
  for (R_xlen_t j = 0; j < rows; ++j) {
    if (!row_in_own_frame(y, N, eta, begin, j, u, sigma, moments)) return false;
  }
  return true;
}

GroupOutcome GroupLogitnorm::integrate(const double* y, const double* N, const double* eta,
                                       R_xlen_t begin, R_xlen_t end, double tau, double sigma,
                                       const Derivatives* d, double start) {
  const double tau2 = tau * tau;
  const double sigma2 = sigma * sigma;
  const R_xlen_t rows = end - begin;
  status_ = kGroupOk;
  row_log_h_.resize(rows);
  row_m1_.resize(rows);
  row_m2_.resize(rows);
  row_m3_.resize(rows);
  row_m4_.resize(rows);
  row_mode_.assign(rows, NAN);
  row_constant_.resize(rows);
  for (R_xlen_t j = 0; j < rows; ++j) {
    row_constant_[j] = binomial_constant(y[begin + j], N[begin + j]);
  }
  double lower, upper;
  mode_bracket(y, N, prior_, begin, end, tau2, lower, upper);
  // The row's score in its logit is E[b] / sigma^2, and minus its curvature is
  // 1 / sigma^2 - Var(b) / sigma^4, from the row's posterior moments.
  auto information_of_rows = [&]() {
    double information = 0.0;
    for (R_xlen_t j = 0; j < rows; ++j) {
      information += weight(begin + j) *
                     ((sigma2 - (row_m2_[j] - row_m1_[j] * row_m1_[j])) / (sigma2 * sigma2));
    }
    return information;
  };
  // The search's first evaluation integrates each row in its own frame and frames the rows
  // there, at u0; its later steps, within each row's reach of u0, take the row from its
  // frame at one exponential a point.
  bool rows_done = true;
  double frame_u = NAN;
  const double mode = shared_mode(lower, upper, tau, empirical_offset(y, N, eta, begin, end),
                                  start, [&](double u, double& g, double& c) {
    if (!rows_done) return;
    const bool framed = !std::isnan(frame_u);
    if (!(framed ? rows_near(y, N, eta, begin, rows, u, u - frame_u, sigma, 2)
                 : rows_at(y, N, eta, begin, rows, u, sigma, 2))) {
      rows_done = false;
      return;
    }
    for (R_xlen_t j = 0; j < rows; ++j) g += weight(begin + j) * (row_m1_[j] / sigma2);
    c += information_of_rows();
    if (!framed && framing_) {
      frame_u = u;
      frame_rows(y, N, eta, begin, rows, u, sigma);
    }
  });
  if (!rows_done || stopped()) return GroupOutcome{};
  if (std::isnan(mode)) {
    status_ = kModeNotFound;
    return GroupOutcome{};
  }
  // The search's last evaluation was at the mode: the rows' moments there are at hand. The
  // frames of the search serve the group's nodes unless the search went far from its start
  // (a group's first search), where the rows are integrated afresh at the mode and framed
  // there, so that the inner nodes, which weigh most, stay within the frames' reach.
  const double kappa = 1.0 + tau2 * information_of_rows();
  const double r = std::sqrt(2.0 / kappa);
  const double scale = tau * r;
  const double mode_over_tau = mode / tau;
  if (framing_ && !(std::fabs(mode - frame_u) <= kReframeShare * scale)) {
    if (!rows_at(y, N, eta, begin, rows, mode, sigma, 2)) return GroupOutcome{};
    frame_u = mode;
    frame_rows(y, N, eta, begin, rows, mode, sigma);
  }
  const double frame_offset = mode - frame_u;

  // With derivatives the vector of scores is the coefficients', log sigma's and log tau's at
  // each node, from the rows' posterior moments of b there; the rows' values are minus their
  // curvature in their predictor, 1 / sigma^2 - Var(b) / sigma^4, and their cross derivative
  // in it and log sigma, (m3 - m1 m2) / sigma^4 - 2 m1 / sigma^2; the scalars are the rows'
  // second derivatives in log sigma, (m4 - m2^2) / sigma^4 - 2 m2 / sigma^2, and u^2 / tau^2.
  const int p = d ? d->p : 0;
  const int q = d ? p + 2 : 0;
  const int moments = d ? 4 : 2;
  const double sigma4 = sigma2 * sigma2;
  projected_.assign(q, 0.0);
  sums_.reset(2, 2, q, d ? rows : 0, 2);
  stop_.reset();
  for (R_xlen_t k : order_) {
    const double x = node_[k];
    const double standard = mode_over_tau + r * x;
    if (!rows_near(y, N, eta, begin, rows, mode + scale * x, frame_offset + scale * x, sigma,
                   moments)) {
      return GroupOutcome{};
    }
    double term = log_weight_[k] + x * x - 0.5 * standard * standard;
    for (R_xlen_t j = 0; j < rows; ++j) term += weight(begin + j) * row_log_h_[j];
    if (stop_.requested(rows * row_.order())) {
      stopped_ = true;
      return GroupOutcome{};
    }
    if (!(term > R_NegInf)) continue;
    const long double weight = sums_.weigh(term);
    sums_.add_powers(weight, x);
    if (!d) continue;
    std::fill(projected_.begin(), projected_.end(), 0.0);
    double log_sigma_score = 0.0, log_sigma_curvature = 0.0;
    for (R_xlen_t j = 0; j < rows; ++j) {
      const R_xlen_t row = begin + j;
      const double w = this->weight(row);
      const double m1 = row_m1_[j], m2 = row_m2_[j];
      const double score = w * (m1 / sigma2);
      const double variance = m2 - m1 * m1;
      for (int c = 0; c < p; ++c) projected_[c] += d->design[row + c * d->n] * score;
      sums_.add_row(weight, j, w * ((sigma2 - variance) / (sigma2 * sigma2)), 0);
      sums_.add_row(weight, j, w * ((row_m3_[j] - m1 * m2) / sigma4 - 2.0 * m1 / sigma2), 1);
      log_sigma_score += w * (m2 / sigma2 - 1.0);
      log_sigma_curvature += w * ((row_m4_[j] - m2 * m2) / sigma4 - 2.0 * m2 / sigma2);
    }
    const double square = standard * standard;
    projected_[p] = log_sigma_score;
    projected_[p + 1] = square - 1.0;
    sums_.add_scalar(0, weight, log_sigma_curvature);
    sums_.add_scalar(1, weight, square);
    sums_.add_vector(weight, projected_.data());
  }
  GroupOutcome out{};
  out.mode = mode;
  out.log_h = std::log(r) - kHalfLogTwoPiNearest + sums_.running_max() + sums_.log_weight_sum();
  raw_moments(sums_, mode, scale, 2, out);
  if (d) {
    sums_.fold_scores(*d);
    sums_.fold_rows_outer(*d, begin, 0, -1.0);
    sums_.fold_rows_linear(*d, begin, 1, p);
    d->hessian[p + p * d->k] += sums_.scalar_mean(0);
    d->hessian[(p + 1) + (p + 1) * d->k] -= 2.0 * sums_.scalar_mean(1);
  }
  return out;
}

int GroupLogitnorm::integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                              const PassResult& result) {
  const int* start = data.cuts[0];
  const GroupOutcome out = integrate(data.y, data.N, data.eta, start[i], start[i + 1],
                                     data.tau[0], data.sigma, d, data.mode_start[i]);
  const int status = pass_status(*this, out.log_h);
  if (status == kGroupOk) result.keep_scalar(i, out.log_h, out.mode, out.m1, out.m2);
  return status;
}

}  // namespace velor
