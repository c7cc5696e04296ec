// group_nested.cpp: an outer group's integral over its deviation, of its inner groups'
// integrals over theirs.
#include "group_nested.h"

#include <algorithm>
#include <cmath>

namespace velor {

namespace {

// The bound on the binomial information of rows begin .. end - 1 (weights prior, or null):
// a quarter of their weighted trials.
double information_bound(const double* N, const double* prior, R_xlen_t begin, R_xlen_t end) {
  double bound = 0.0;
  for (R_xlen_t j = begin; j < end; ++j) bound += (prior ? prior[j] : 1.0) * N[j];
  return 0.25 * bound;
}

// Minus the curvature, in the shift of its predictor, of the log-likelihood of a group of
// rows begin .. end - 1 (logits eta, weights prior or null) whose deviation of scale tau
// (tau2 its square) has posterior mode `mode` and moments m1 and m2: (tau2 - Var(u)) /
// tau2^2. That difference of nearly equal numbers keeps its digits only while tau2 times
// the curvature is well above rounding. The curvature is at most the rows' binomial
// information, at most `bound` (information_bound()); where tau2 times that is below 1e-6
// the posterior is the prior to within as much, and the curvature is the rows' binomial
// information at the mode to the same relative accuracy: it sets only the frame of the
// rule outside, which needs no more.
double shift_curvature(double m1, double m2, double tau2, double bound, const double* N,
                       const double* prior, const double* eta, R_xlen_t begin, R_xlen_t end,
                       double mode) {
  if (tau2 * bound >= 1e-6) return std::max(0.0, (tau2 - (m2 - m1 * m1)) / (tau2 * tau2));
  double information = 0.0;
  for (R_xlen_t j = begin; j < end; ++j) {
    const double p = Rf_plogis(eta[j] + mode, 0.0, 1.0, 1, 0);
    information += (prior ? prior[j] : 1.0) * N[j] * p * (1.0 - p);
  }
  return information;
}

// The covariates of rows begin .. begin + count - 1 of `d`, then a column of ones for a
// shift of all their predictors, into `design` (count rows, d.p + 1 columns).
void design_with_shift(const Derivatives& d, R_xlen_t begin, R_xlen_t count,
                       std::vector<double>& design) {
  design.resize(static_cast<size_t>(count) * (d.p + 1));
  for (int c = 0; c < d.p; ++c) {
    for (R_xlen_t j = 0; j < count; ++j) design[j + c * count] = d.design[(begin + j) + c * d.n];
  }
  std::fill(design.begin() + static_cast<size_t>(d.p) * count, design.end(), 1.0);
}

// Adds a group's gradient g and Hessian h (lower triangle) at shift u, kc entries in the
// coefficients (p), the shift, log sigma (s of them) and its own log scales, to an outer
// node's scores `projected` and their derivatives `expected` (k entries, lower triangle:
// the coefficients, log sigma, the outer log scale, at p + s, then the inner ones). With
// u = tau v the shift's derivatives are those in the outer log scale times u.
void fold_child(const double* g, const double* h, int kc, int p, int s, double u, int k,
                double* projected, double* expected) {
  auto outer_index = [&](int i) {
    if (i < p) return i;
    if (i == p) return -1;
    return (s && i == p + 1) ? p : i;
  };
  const int tau_at = p + s;
  for (int i = 0; i < kc; ++i) {
    const int a = outer_index(i);
    projected[a < 0 ? tau_at : a] += a < 0 ? u * g[i] : g[i];
    for (int j = 0; j <= i; ++j) {
      const int c = outer_index(j);
      const double value = h[i + j * kc];
      if (a < 0 && c < 0) {
        expected[tau_at * (k + 1)] += u * u * value + u * g[i];
        continue;
      }
      const int row = a < 0 ? tau_at : a, column = c < 0 ? tau_at : c;
      const double scaled = (a < 0 || c < 0) ? u * value : value;
      expected[std::max(row, column) + std::min(row, column) * k] += scaled;
    }
  }
}

// Adds the outer integral's gradient and Hessian from its node sums: the posterior mean of
// the nodes' scores, and their posterior covariance plus the mean of their derivatives.
void fold_outer(const NodeSums& sums, int k, const Derivatives* d) {
  for (int a = 0; a < k; ++a) {
    const double mean_a = sums.vector_mean(a);
    d->gradient[a] += mean_a;
    for (int c = 0; c <= a; ++c) {
      d->hessian[a + c * d->k] +=
          sums.product_mean(a, c) - mean_a * sums.vector_mean(c) + sums.matrix_mean(a, c);
    }
  }
}

// Adds an outer node's children (the groups one level in, at shift u) to the node sums,
// weighted: each child's posterior m1, m2 and u m1, in the sums' rows 0 .. count - 1.
template <class Outcome>
void add_children(NodeSums& sums, long double weight, const std::vector<Outcome>& children,
                  R_xlen_t count, double u) {
  for (R_xlen_t b = 0; b < count; ++b) {
    sums.add_row(weight, b, children[b].m1, 0);
    sums.add_row(weight, b, children[b].m2, 1);
    sums.add_row(weight, b, u * children[b].m1, 2);
  }
}

// Adds an outer node's scores and their derivatives to the node sums: the children's
// gradients and Hessians (kc entries each) folded at shift u (see fold_child()) into
// `projected` and `expected`, k entries.
void add_children_derivatives(NodeSums& sums, long double weight,
                              const std::vector<double>& child_gradient,
                              const std::vector<double>& child_hessian, R_xlen_t count,
                              int kc, int p, int s, double u, int k,
                              std::vector<double>& projected, std::vector<double>& expected) {
  std::fill(projected.begin(), projected.end(), 0.0);
  std::fill(expected.begin(), expected.end(), 0.0);
  for (R_xlen_t b = 0; b < count; ++b) {
    fold_child(child_gradient.data() + b * kc, child_hessian.data() + b * kc * kc, kc, p, s,
               u, k, projected.data(), expected.data());
  }
  sums.add_vector(weight, projected.data());
  sums.add_matrix(weight, expected.data());
}

// The outer group's log marginal and posterior moments from its node sums, its rule in
// the frame of its mode.
NestedOutcome outer_outcome(const NodeSums& sums, double mode, const ModeFrame& frame) {
  NestedOutcome out{};
  out.mode = mode;
  out.log_h = std::log(frame.r) - kHalfLogTwoPiNearest + sums.running_max() +
              sums.log_weight_sum();
  const double mean_x = sums.power_mean(1), mean_xx = sums.power_mean(2);
  out.m1 = mode + frame.scale * mean_x;
  out.m2 = mode * mode + 2.0 * mode * frame.scale * mean_x + frame.scale * frame.scale * mean_xx;
  return out;
}

}  // namespace

GroupNested::GroupNested(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                         const Rcpp::NumericVector& inner_node,
                         const Rcpp::NumericVector& inner_log_weight,
                         const Rcpp::NumericVector& row_node,
                         const Rcpp::NumericVector& row_log_weight, Stop* stop)
    : node_(node), log_weight_(log_weight), binomial_(inner_node, inner_log_weight, stop),
      logitnorm_(inner_node, inner_log_weight, row_node, row_log_weight, stop), stop_(stop) {}

bool GroupNested::inner_at(const NestedRows& rows, double u, bool with_derivatives) {
  for (R_xlen_t j = 0; j < count_; ++j) eta_[j] = rows.eta[begin_ + j] + u;
  const int s = sigma_ > 0.0 ? 1 : 0;
  const int kc = p_ + 2 + s;
  const double* y = rows.y + begin_;
  const double* N = rows.N + begin_;
  for (R_xlen_t b = 0; b < inner_count_; ++b) {
    const R_xlen_t row_begin = rows.inner_start[first_ + b] - begin_;
    const R_xlen_t row_end = rows.inner_start[first_ + b + 1] - begin_;
    Derivatives child{design_.data(), count_, p_ + 1, kc, nullptr, nullptr};
    if (with_derivatives) {
      child.gradient = child_gradient_.data() + b * kc;
      child.hessian = child_hessian_.data() + b * kc * kc;
      std::fill(child.gradient, child.gradient + kc, 0.0);
      std::fill(child.hessian, child.hessian + kc * kc, 0.0);
    }
    const Derivatives* target = with_derivatives ? &child : nullptr;
    GroupOutcome out;
    int status;
    if (s) {
      out = logitnorm_.integrate(y, N, eta_.data(), row_begin, row_end, tau_b_, sigma_, target,
                                 inner_mode_[b]);
      status = logitnorm_.stopped() ? kGroupOk : logitnorm_.status();
    } else {
      out = binomial_.integrate(y, N, eta_.data(), row_begin, row_end, tau_b_, target, false,
                                inner_mode_[b], constants_ + row_begin);
      status = binomial_.stopped() ? kGroupOk : binomial_.status();
    }
    if (stopped()) return false;
    if (status != kGroupOk || !std::isfinite(out.log_h)) {
      status_ = status != kGroupOk ? status : static_cast<int>(kNonFiniteMarginal);
      return false;
    }
    inner_mode_[b] = out.mode;
    inner_outcome_[b] = out;
    inner_curvature_[b] = shift_curvature(out.m1, out.m2, tau_b_ * tau_b_, inner_bound_[b], N,
                                          prior_, eta_.data(), row_begin, row_end, out.mode);
  }
  return true;
}

NestedOutcome GroupNested::integrate(const NestedRows& rows, R_xlen_t first, R_xlen_t last,
                                     double tau_a, double tau_b, double sigma,
                                     const Derivatives* d, double start, double* inner_m1,
                                     double* inner_m2, double* inner_cross) {
  status_ = kGroupOk;
  first_ = first;
  inner_count_ = last - first;
  begin_ = rows.inner_start[first];
  count_ = rows.inner_start[last] - begin_;
  tau_b_ = tau_b;
  sigma_ = sigma;
  p_ = d ? d->p : 0;
  const int s = sigma > 0.0 ? 1 : 0;
  const int kc = p_ + 2 + s;
  const int k = d ? p_ + s + 2 : 0;
  const double* prior = rows.prior ? rows.prior + begin_ : nullptr;
  binomial_.set_prior(prior);
  logitnorm_.set_prior(prior);
  eta_.resize(count_);
  // The binomial rows' constants, where the caller has not formed them once for many calls
  // (the three-level pass calls this at every node of its outer rule).
  constants_ = rows.constants ? rows.constants + begin_ : nullptr;
  if (!s && !constants_) {
    constant_.resize(count_);
    for (R_xlen_t j = 0; j < count_; ++j) {
      constant_[j] = binomial_constant(rows.y[begin_ + j], rows.N[begin_ + j]);
    }
    constants_ = constant_.data();
  }
  inner_mode_.assign(inner_count_, NAN);
  inner_outcome_.resize(inner_count_);
  inner_curvature_.resize(inner_count_);
  inner_bound_.resize(inner_count_);
  for (R_xlen_t b = 0; b < inner_count_; ++b) {
    inner_bound_[b] = information_bound(rows.N + begin_, prior,
                                        rows.inner_start[first + b] - begin_,
                                        rows.inner_start[first + b + 1] - begin_);
  }
  prior_ = prior;
  if (d) {
    // The coefficients' covariates of the outer group's rows, and a column of ones for the
    // shift u_a.
    design_with_shift(*d, begin_, count_, design_);
    child_gradient_.resize(static_cast<size_t>(inner_count_) * kc);
    child_hessian_.resize(static_cast<size_t>(inner_count_) * kc * kc);
  }

  // The mode of u_a, from the inner groups' scores and curvatures in the shift.
  const double tau_a2 = tau_a * tau_a, tau_b2 = tau_b * tau_b;
  double lower, upper;
  mode_bracket(rows.y + begin_, rows.N + begin_, prior, 0, count_, tau_a2, lower, upper);
  bool inner_done = true;
  const double mode = shared_mode(
      lower, upper, tau_a, empirical_offset(rows.y + begin_, rows.N + begin_,
                                            rows.eta + begin_, 0, count_),
      start, [&](double u, double& g, double& c) {
        if (!inner_done || !inner_at(rows, u, false)) {
          inner_done = false;
          return;
        }
        for (R_xlen_t b = 0; b < inner_count_; ++b) {
          g += inner_outcome_[b].m1 / tau_b2;
          c += inner_curvature_[b];
        }
      });
  if (!inner_done || stopped()) return NestedOutcome{};
  if (std::isnan(mode)) {
    status_ = kModeNotFound;
    return NestedOutcome{};
  }
  // The search's last evaluation was at the mode: the inner groups' outcomes there are at
  // hand.
  double information = 0.0;
  for (R_xlen_t b = 0; b < inner_count_; ++b) {
    information += inner_curvature_[b];
  }
  const ModeFrame frame = mode_frame(tau_a, information);
  const double mode_over_tau = mode / tau_a;

  projected_.assign(k, 0.0);
  expected_.assign(static_cast<size_t>(k) * k, 0.0);
  sums_.reset(2, 0, k, inner_count_, 3, k);
  stop_.reset();
  const R_xlen_t work = count_ * binomial_.order() * (s ? logitnorm_.row_order() : 1);
  for (R_xlen_t point : in_order(node_)) {
    const double x = node_[point];
    const double standard = mode_over_tau + frame.r * x;
    const double u = mode + frame.scale * x;
    if (!inner_at(rows, u, d != nullptr)) return NestedOutcome{};
    double term = log_weight_[point] + x * x - 0.5 * standard * standard;
    for (R_xlen_t b = 0; b < inner_count_; ++b) term += inner_outcome_[b].log_h;
    if (stop_.requested(work)) {
      stopped_ = true;
      return NestedOutcome{};
    }
    if (!(term > R_NegInf)) continue;
    const long double weight = sums_.weigh(term);
    sums_.add_powers(weight, x);
    add_children(sums_, weight, inner_outcome_, inner_count_, u);
    // The node's scores and their derivatives: the inner groups' in their own parameters,
    // with the shift's, times u, in log tau_a.
    if (d) {
      add_children_derivatives(sums_, weight, child_gradient_, child_hessian_, inner_count_,
                               kc, p_, s, u, k, projected_, expected_);
    }
  }
  const NestedOutcome out = outer_outcome(sums_, mode, frame);
  for (R_xlen_t b = 0; b < inner_count_; ++b) {
    inner_m1[b] = sums_.row_mean(b, 0);
    inner_m2[b] = sums_.row_mean(b, 1);
    inner_cross[b] = sums_.row_mean(b, 2);
  }
  if (d) fold_outer(sums_, k, d);
  return out;
}


// ---- three levels ------------------------------------------------------------------------

GroupNestedThree::GroupNestedThree(
    const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
    const Rcpp::NumericVector& middle_node, const Rcpp::NumericVector& middle_log_weight,
    const Rcpp::NumericVector& inner_node, const Rcpp::NumericVector& inner_log_weight,
    const Rcpp::NumericVector& row_node, const Rcpp::NumericVector& row_log_weight, Stop* stop)
    : node_(node), log_weight_(log_weight),
      middle_(middle_node, middle_log_weight, inner_node, inner_log_weight, row_node,
              row_log_weight, stop),
      work_per_row_(static_cast<R_xlen_t>(middle_node.size()) * inner_node.size()),
      stop_(stop) {}

bool GroupNestedThree::middle_at(const NestedRows& rows, const int* middle_start, double u,
                                 bool with_derivatives) {
  for (R_xlen_t j = 0; j < count_; ++j) eta_[j] = rows.eta[begin_ + j] + u;
  const NestedRows local{rows.y + begin_,       rows.N + begin_,     eta_.data(),
                         rows.prior ? rows.prior + begin_ : nullptr, local_start_.data(),
                         count_,                sigma_ > 0.0 ? nullptr : constant_.data()};
  const int kc = p_ + 3 + (sigma_ > 0.0 ? 1 : 0);
  for (R_xlen_t b = 0; b < middle_count_; ++b) {
    const R_xlen_t first = middle_start[first_ + b] - inner_first_;
    const R_xlen_t last = middle_start[first_ + b + 1] - inner_first_;
    Derivatives child{design_.data(), count_, p_ + 1, kc, nullptr, nullptr};
    if (with_derivatives) {
      child.gradient = child_gradient_.data() + b * kc;
      child.hessian = child_hessian_.data() + b * kc * kc;
      std::fill(child.gradient, child.gradient + kc, 0.0);
      std::fill(child.hessian, child.hessian + kc * kc, 0.0);
    }
    const NestedOutcome out = middle_.integrate(
        local, first, last, tau_b_, tau_c_, sigma_, with_derivatives ? &child : nullptr,
        middle_mode_[b], inner_m1_.data() + first, inner_m2_.data() + first,
        inner_cross_.data() + first);
    if (stopped()) return false;
    if (middle_.status() != kGroupOk || !std::isfinite(out.log_h)) {
      status_ = middle_.status() != kGroupOk ? middle_.status()
                                             : static_cast<int>(kNonFiniteMarginal);
      return false;
    }
    middle_mode_[b] = out.mode;
    middle_outcome_[b] = out;
    middle_curvature_[b] =
        shift_curvature(out.m1, out.m2, tau_b_ * tau_b_, middle_bound_[b], local.N, local.prior,
                        eta_.data(), local_start_[first], local_start_[last], out.mode);
  }
  return true;
}

NestedOutcome GroupNestedThree::integrate(const NestedRows& rows, const int* middle_start,
                                          R_xlen_t first, R_xlen_t last, const double* tau,
                                          double sigma, const Derivatives* d, double start,
                                          const ThreeLevelMoments& moments) {
  status_ = kGroupOk;
  first_ = first;
  middle_count_ = last - first;
  inner_first_ = middle_start[first];
  inner_count_ = middle_start[last] - inner_first_;
  begin_ = rows.inner_start[inner_first_];
  count_ = rows.inner_start[middle_start[last]] - begin_;
  tau_b_ = tau[1];
  tau_c_ = tau[2];
  sigma_ = sigma;
  p_ = d ? d->p : 0;
  const int s = sigma > 0.0 ? 1 : 0;
  const int k = d ? p_ + s + 3 : 0;
  const int kc = p_ + s + 3;
  eta_.resize(count_);
  local_start_.resize(inner_count_ + 1);
  for (R_xlen_t c = 0; c <= inner_count_; ++c) {
    local_start_[c] = static_cast<int>(rows.inner_start[inner_first_ + c] - begin_);
  }
  inner_m1_.resize(inner_count_);
  inner_m2_.resize(inner_count_);
  inner_cross_.resize(inner_count_);
  middle_mode_.assign(middle_count_, NAN);
  middle_outcome_.resize(middle_count_);
  middle_curvature_.resize(middle_count_);
  middle_bound_.resize(middle_count_);
  const double* prior = rows.prior ? rows.prior + begin_ : nullptr;
  for (R_xlen_t b = 0; b < middle_count_; ++b) {
    middle_bound_[b] =
        information_bound(rows.N + begin_, prior, local_start_[middle_start[first + b] - inner_first_],
                          local_start_[middle_start[first + b + 1] - inner_first_]);
  }
  // The binomial rows' constants, once for every node's middle integrals.
  if (sigma == 0.0) {
    constant_.resize(count_);
    for (R_xlen_t j = 0; j < count_; ++j) {
      constant_[j] = binomial_constant(rows.y[begin_ + j], rows.N[begin_ + j]);
    }
  }
  if (d) {
    // The coefficients' covariates of the outer group's rows, and a column of ones for the
    // shift u_a.
    design_with_shift(*d, begin_, count_, design_);
    child_gradient_.resize(static_cast<size_t>(middle_count_) * kc);
    child_hessian_.resize(static_cast<size_t>(middle_count_) * kc * kc);
  }

  // The mode of u_a, from the middle groups' scores and curvatures in the shift.
  const double tau_a = tau[0], tau_b2 = tau_b_ * tau_b_;
  double lower, upper;
  mode_bracket(rows.y + begin_, rows.N + begin_, prior, 0, count_, tau_a * tau_a, lower, upper);
  bool middle_done = true;
  double information = 0.0;
  const double mode = shared_mode(
      lower, upper, tau_a, empirical_offset(rows.y + begin_, rows.N + begin_,
                                            rows.eta + begin_, 0, count_),
      start, [&](double u, double& g, double& c) {
        if (!middle_done || !middle_at(rows, middle_start, u, false)) {
          middle_done = false;
          return;
        }
        information = 0.0;
        for (R_xlen_t b = 0; b < middle_count_; ++b) {
          g += middle_outcome_[b].m1 / tau_b2;
          information += middle_curvature_[b];
        }
        c += information;
      });
  if (!middle_done || stopped()) return NestedOutcome{};
  if (std::isnan(mode)) {
    status_ = kModeNotFound;
    return NestedOutcome{};
  }
  // The search's last evaluation was at the mode, so `information` is the curvature there.
  const ModeFrame frame = mode_frame(tau_a, information);
  const double mode_over_tau = mode / tau_a;

  projected_.assign(k, 0.0);
  expected_.assign(static_cast<size_t>(k) * k, 0.0);
  // Four values a group: the middle groups' first, then the inner groups'.
  sums_.reset(2, 0, k, middle_count_ + inner_count_, 4, k);
  stop_.reset();
  const R_xlen_t work = count_ * static_cast<R_xlen_t>(node_.size()) * work_per_row_;
  for (R_xlen_t point : in_order(node_)) {
    const double x = node_[point];
    const double standard = mode_over_tau + frame.r * x;
    const double u = mode + frame.scale * x;
    if (!middle_at(rows, middle_start, u, d != nullptr)) return NestedOutcome{};
    double term = log_weight_[point] + x * x - 0.5 * standard * standard;
    for (R_xlen_t b = 0; b < middle_count_; ++b) term += middle_outcome_[b].log_h;
    if (stop_.requested(work)) {
      stopped_ = true;
      return NestedOutcome{};
    }
    if (!(term > R_NegInf)) continue;
    const long double weight = sums_.weigh(term);
    sums_.add_powers(weight, x);
    add_children(sums_, weight, middle_outcome_, middle_count_, u);
    for (R_xlen_t c = 0; c < inner_count_; ++c) {
      const R_xlen_t at = middle_count_ + c;
      sums_.add_row(weight, at, inner_m1_[c], 0);
      sums_.add_row(weight, at, inner_m2_[c], 1);
      sums_.add_row(weight, at, inner_cross_[c], 2);
      sums_.add_row(weight, at, u * inner_m1_[c], 3);
    }
    if (d) {
      add_children_derivatives(sums_, weight, child_gradient_, child_hessian_, middle_count_,
                               kc, p_, s, u, k, projected_, expected_);
    }
  }
  const NestedOutcome out = outer_outcome(sums_, mode, frame);
  for (R_xlen_t b = 0; b < middle_count_; ++b) {
    moments.middle_m1[b] = sums_.row_mean(b, 0);
    moments.middle_m2[b] = sums_.row_mean(b, 1);
    moments.middle_cross[b] = sums_.row_mean(b, 2);
  }
  for (R_xlen_t c = 0; c < inner_count_; ++c) {
    moments.inner_m1[c] = sums_.row_mean(middle_count_ + c, 0);
    moments.inner_m2[c] = sums_.row_mean(middle_count_ + c, 1);
    moments.inner_cross[c] = sums_.row_mean(middle_count_ + c, 2);
    moments.inner_cross_outer[c] = sums_.row_mean(middle_count_ + c, 3);
  }
  if (d) fold_outer(sums_, k, d);
  return out;
}

}  // namespace velor
