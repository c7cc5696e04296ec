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

NestedLevel::NestedLevel(const std::vector<const Rcpp::NumericVector*>& nodes,
                         const std::vector<const Rcpp::NumericVector*>& log_weights,
                         const Rcpp::NumericVector& row_node,
                         const Rcpp::NumericVector& row_log_weight, Stop* stop,
                         bool shift_functions, bool outermost)
    : node_(*nodes[0]), log_weight_(*log_weights[0]),
      below_levels_(static_cast<int>(nodes.size()) - 1),
      interpolated_(shift_functions && !outermost && below_levels_ == 1), work_per_row_(1),
      stop_(stop) {
  if (below_levels_ > 1) {
    const std::vector<const Rcpp::NumericVector*> child_nodes(nodes.begin() + 1, nodes.end()),
        child_log_weights(log_weights.begin() + 1, log_weights.end());
    child_.reset(new NestedLevel(child_nodes, child_log_weights, row_node, row_log_weight, stop,
                                 shift_functions, false));
  } else {
    binomial_.reset(new GroupBinomial(*nodes[1], *log_weights[1], stop));
    logitnorm_.reset(new GroupLogitnorm(*nodes[1], *log_weights[1], row_node, row_log_weight, stop));
    if (interpolated_) logitnorm_->set_framing(false);
  }
  for (size_t level = 1; level < nodes.size(); ++level) {
    work_per_row_ *= static_cast<R_xlen_t>(nodes[level]->size());
  }
}

bool NestedLevel::stopped() const {
  if (stopped_) return true;
  return child_ ? child_->stopped() : (binomial_->stopped() || logitnorm_->stopped());
}

void NestedLevel::forget_shift_functions() {
  shift_functions_.clear();
  if (child_) child_->forget_shift_functions();
}

bool NestedLevel::children_at(const NestedRows& rows, double u, bool with_derivatives) {
  if (interpolated_) return children_shifted(rows, u, with_derivatives);
  for (R_xlen_t j = 0; j < count_; ++j) eta_[j] = rows.eta[begin_ + j] + u;
  return children_direct(rows, rows.shift + u, with_derivatives);
}

bool NestedLevel::shift_components(const NestedRows& rows, double shift, bool with_derivatives,
                                   double* values) {
  if (!children_direct(rows, shift, with_derivatives)) return false;
  const R_xlen_t children = unit_count_[0];
  values[0] = children_log_h_;
  values[1] = children_score_;
  values[2] = children_information_;
  double* at = values + 3;
  for (R_xlen_t b = 0; b < children; ++b) {
    *at++ = child_outcome_[b].m1;
    *at++ = child_outcome_[b].m2;
  }
  if (!with_derivatives) return true;
  const int kc = kc_;
  for (int i = 0; i < kc; ++i) {
    double sum = 0.0;
    for (R_xlen_t b = 0; b < children; ++b) sum += child_gradient_[b * kc + i];
    *at++ = sum;
  }
  for (int j = 0; j < kc; ++j) {
    for (int i = j; i < kc; ++i) {
      double sum = 0.0;
      for (R_xlen_t b = 0; b < children; ++b) sum += child_hessian_[b * kc * kc + i + j * kc];
      *at++ = sum;
    }
  }
  return true;
}

bool NestedLevel::children_shifted(const NestedRows& rows, double u, bool with_derivatives) {
  const R_xlen_t children = unit_count_[0];
  const bool derivatives = has_derivatives_;
  const int kc = kc_;
  const int components = static_cast<int>(3 + 2 * children) +
                         (derivatives ? kc + kc * (kc + 1) / 2 : 0);
  ShiftInterpolant& f = shift_functions_[rows.origin + begin_];
  if (f.components() != components) f.reset(components);
  shift_values_.resize(components);
  const double* base = rows.base;
  // The search reads only the sums; the rule's points the children's moments too, and
  // where they fold them, the derivatives.
  const int wanted = with_derivatives ? components
                                      : (searching_ ? 3 : static_cast<int>(3 + 2 * children));
  const bool found = f.at(rows.shift + u, wanted, shift_values_.data(), [&](double c, double* values) {
    for (R_xlen_t j = 0; j < count_; ++j) eta_[j] = base[begin_ + j] + c;
    return shift_components(rows, c, derivatives, values);
  });
  if (!found) {
    if (stopped()) return false;
    // The piece is beyond the interpolant's reach: the children at this shift directly.
    status_ = kGroupOk;
    for (R_xlen_t j = 0; j < count_; ++j) eta_[j] = rows.eta[begin_ + j] + u;
    return children_direct(rows, rows.shift + u, with_derivatives);
  }
  children_log_h_ = shift_values_[0];
  children_score_ = shift_values_[1];
  children_information_ = shift_values_[2];
  const double* at = shift_values_.data() + 3;
  if (wanted == 3) return true;
  for (R_xlen_t b = 0; b < children; ++b) {
    child_outcome_[b].m1 = *at++;
    child_outcome_[b].m2 = *at++;
  }
  if (!with_derivatives) return true;
  std::copy(at, at + kc, child_gradient_.begin());
  at += kc;
  for (int j = 0; j < kc; ++j) {
    for (int i = j; i < kc; ++i) child_hessian_[i + j * kc] = *at++;
  }
  derivative_children_ = 1;
  return true;
}

bool NestedLevel::children_direct(const NestedRows& rows, double shift, bool with_derivatives) {
  const int s = sigma_ > 0.0 ? 1 : 0;
  const int kc = kc_;
  const R_xlen_t children = unit_count_[0];
  const double tau_child = tau_below_[0];
  const double* y = rows.y + begin_;
  const double* N = rows.N + begin_;
  // A child's rows, from this group's first row.
  auto row_range = [&](R_xlen_t b, R_xlen_t& row_begin, R_xlen_t& row_end) {
    R_xlen_t at = unit_first_[0] + b, next = at + 1;
    for (int r = 0; r < below_levels_; ++r) {
      at = rows.starts[r][at];
      next = rows.starts[r][next];
    }
    row_begin = at - begin_;
    row_end = next - begin_;
  };
  const NestedRows local{y,
                         N,
                         eta_.data(),
                         prior_,
                         local_start_pointers_.data(),
                         count_,
                         s ? nullptr : constants_,
                         rows.base + begin_,
                         shift,
                         rows.origin + begin_};
  for (R_xlen_t b = 0; b < children; ++b) {
    Derivatives child{design_.data(), count_, p_ + 1, kc, nullptr, nullptr};
    if (with_derivatives) {
      child.gradient = child_gradient_.data() + b * kc;
      child.hessian = child_hessian_.data() + b * kc * kc;
      std::fill(child.gradient, child.gradient + kc, 0.0);
      std::fill(child.hessian, child.hessian + kc * kc, 0.0);
    }
    // Searches of a pass with derivatives still give an interpolating level below the
    // design of its rows (with nowhere to put derivatives), so that its interpolants,
    // built with the derivatives, serve the search and the rule's points alike.
    const Derivatives* target =
        (with_derivatives || (has_derivatives_ && child_)) ? &child : nullptr;
    R_xlen_t row_begin, row_end;
    row_range(b, row_begin, row_end);
    double log_h, m1, m2, mode;
    int status;
    if (child_) {
      // The child's units at each depth, from this group's first there; its descendants'
      // moments go to this group's buffers at its own first units.
      R_xlen_t at = unit_first_[0] + b, next = at + 1;
      at = rows.starts[0][at];
      next = rows.starts[0][next];
      const R_xlen_t child_first = at - unit_first_[1], child_last = next - unit_first_[1];
      for (int r = 1; r < below_levels_; ++r) {
        below_moments_[r - 1] = DescendantMoments{below_[r - 1].data() + (at - unit_first_[r]),
                                                  unit_count_[r]};
        at = rows.starts[r][at];
      }
      const NestedOutcome out = child_->integrate(local, child_first, child_last, tau_below_,
                                                  sigma_, target, child_mode_[b],
                                                  below_moments_.data());
      status = child_->status();
      log_h = out.log_h;
      m1 = out.m1;
      m2 = out.m2;
      mode = out.mode;
      child_outcome_[b] = out;
    } else {
      GroupOutcome out;
      if (s) {
        out = logitnorm_->integrate(y, N, eta_.data(), row_begin, row_end, tau_child, sigma_,
                                    target, child_mode_[b]);
        status = logitnorm_->stopped() ? kGroupOk : logitnorm_->status();
      } else {
        out = binomial_->integrate(y, N, eta_.data(), row_begin, row_end, tau_child, target,
                                   false, child_mode_[b], constants_ + row_begin);
        status = binomial_->stopped() ? kGroupOk : binomial_->status();
      }
      log_h = out.log_h;
      m1 = out.m1;
      m2 = out.m2;
      mode = out.mode;
      child_outcome_[b] = NestedOutcome{out.log_h, out.mode, out.m1, out.m2};
    }
    if (stopped()) return false;
    if (status != kGroupOk || !std::isfinite(log_h)) {
      status_ = status != kGroupOk ? status : static_cast<int>(kNonFiniteMarginal);
      return false;
    }
    child_mode_[b] = mode;
    child_curvature_[b] = shift_curvature(m1, m2, tau_child * tau_child, child_bound_[b], N,
                                          prior_, eta_.data(), row_begin, row_end, mode);
  }
  const double tau_b2 = tau_child * tau_child;
  children_log_h_ = children_score_ = children_information_ = 0.0;
  for (R_xlen_t b = 0; b < children; ++b) {
    children_log_h_ += child_outcome_[b].log_h;
    children_score_ += child_outcome_[b].m1 / tau_b2;
    children_information_ += child_curvature_[b];
  }
  derivative_children_ = children;
  return true;
}

NestedOutcome NestedLevel::integrate(const NestedRows& rows, R_xlen_t first, R_xlen_t last,
                                     const double* tau, double sigma, const Derivatives* d,
                                     double start, const DescendantMoments* moments) {
  status_ = kGroupOk;
  const int levels = below_levels_;
  // This group's first unit and count at each relative depth, its rows last.
  unit_first_.assign(levels + 1, 0);
  unit_count_.assign(levels + 1, 0);
  std::vector<R_xlen_t> unit_last(levels + 1);
  unit_first_[0] = first;
  unit_last[0] = last;
  for (int r = 0; r < levels; ++r) {
    unit_first_[r + 1] = rows.starts[r][unit_first_[r]];
    unit_last[r + 1] = rows.starts[r][unit_last[r]];
  }
  for (int r = 0; r <= levels; ++r) unit_count_[r] = unit_last[r] - unit_first_[r];
  begin_ = unit_first_[levels];
  count_ = unit_count_[levels];
  const R_xlen_t children = unit_count_[0];
  tau_below_ = tau + 1;
  sigma_ = sigma;
  p_ = d ? d->p : 0;
  has_derivatives_ = d != nullptr;
  // Where d has nowhere to put them, the derivatives are only the pass's (see
  // children_direct()): the design is kept, nothing is folded.
  const bool folding = d && d->gradient;
  const int s = sigma > 0.0 ? 1 : 0;
  kc_ = p_ + 1 + s + levels;
  const int kc = kc_;
  const int k = folding ? p_ + s + levels + 1 : 0;
  const double* prior = rows.prior ? rows.prior + begin_ : nullptr;
  prior_ = prior;
  if (!child_) {
    binomial_->set_prior(prior);
    logitnorm_->set_prior(prior);
  }
  eta_.resize(count_);
  // The binomial rows' constants, once for every node's integrals of the levels below.
  constants_ = rows.constants ? rows.constants + begin_ : nullptr;
  if (!s && !constants_) {
    constant_.resize(count_);
    for (R_xlen_t j = 0; j < count_; ++j) {
      constant_[j] = binomial_constant(rows.y[begin_ + j], rows.N[begin_ + j]);
    }
    constants_ = constant_.data();
  }
  child_mode_.assign(children, NAN);
  child_outcome_.resize(children);
  child_curvature_.resize(children);
  child_bound_.resize(children);
  for (R_xlen_t b = 0; b < children; ++b) {
    R_xlen_t at = first + b, next = at + 1;
    for (int r = 0; r < levels; ++r) {
      at = rows.starts[r][at];
      next = rows.starts[r][next];
    }
    child_bound_[b] = information_bound(rows.N + begin_, prior, at - begin_, next - begin_);
  }
  // The children's starts of their units, from this group's first unit at each depth, and
  // buffers for the moments of the descendants below the children.
  local_starts_.resize(levels > 1 ? levels - 1 : 0);
  local_start_pointers_.resize(local_starts_.size());
  below_.resize(local_starts_.size());
  below_moments_.resize(local_starts_.size());
  for (int r = 1; r < levels; ++r) {
    std::vector<int>& local = local_starts_[r - 1];
    local.resize(unit_count_[r] + 1);
    for (R_xlen_t c = 0; c <= unit_count_[r]; ++c) {
      local[c] = static_cast<int>(rows.starts[r][unit_first_[r] + c] - unit_first_[r + 1]);
    }
    local_start_pointers_[r - 1] = local.data();
    below_[r - 1].resize(static_cast<size_t>(unit_count_[r]) * (r + 2));
  }
  if (d) {
    // The coefficients' covariates of the group's rows, and a column of ones for the shift.
    design_with_shift(*d, begin_, count_, design_);
    child_gradient_.resize(static_cast<size_t>(children) * kc);
    child_hessian_.resize(static_cast<size_t>(children) * kc * kc);
  }

  // The mode of the level's deviation, from the children's scores and curvatures in the
  // shift.
  const double tau_a = tau[0];
  double lower, upper;
  mode_bracket(rows.y + begin_, rows.N + begin_, prior, 0, count_, tau_a * tau_a, lower, upper);
  bool children_done = true;
  double information = 0.0;
  searching_ = true;
  const double mode = shared_mode(
      lower, upper, tau_a, empirical_offset(rows.y + begin_, rows.N + begin_,
                                            rows.eta + begin_, 0, count_),
      start, [&](double u, double& g, double& c) {
        if (!children_done || !children_at(rows, u, false)) {
          children_done = false;
          return;
        }
        g += children_score_;
        information = children_information_;
        c += information;
      });
  searching_ = false;
  if (!children_done || stopped()) return NestedOutcome{};
  if (std::isnan(mode)) {
    status_ = kModeNotFound;
    return NestedOutcome{};
  }
  // The search's last evaluation was at the mode, so `information` is the curvature there.
  const ModeFrame frame = mode_frame(tau_a, information);
  const double mode_over_tau = mode / tau_a;

  projected_.assign(k, 0.0);
  expected_.assign(static_cast<size_t>(k) * k, 0.0);
  // A row of sums for every group below: the children first, then each deeper level's.
  R_xlen_t descendants = 0;
  for (int r = 0; r < levels; ++r) descendants += unit_count_[r];
  sums_.reset(2, 0, k, descendants, levels + 2, k);
  stop_.reset();
  const R_xlen_t work = count_ * work_per_row_ * (child_ ? 1 : (s ? logitnorm_->row_order() : 1));
  for (R_xlen_t point : in_order(node_)) {
    const double x = node_[point];
    const double standard = mode_over_tau + frame.r * x;
    const double u = mode + frame.scale * x;
    if (!children_at(rows, u, folding)) return NestedOutcome{};
    double term = log_weight_[point] + x * x - 0.5 * standard * standard;
    term += children_log_h_;
    if (stop_.requested(work)) {
      stopped_ = true;
      return NestedOutcome{};
    }
    if (!(term > R_NegInf)) continue;
    const long double weight = sums_.weigh(term);
    sums_.add_powers(weight, x);
    // Each group below: its moments given u, and its mean times u (its cross with this
    // level's deviation) last.
    for (R_xlen_t b = 0; b < children; ++b) {
      sums_.add_row(weight, b, child_outcome_[b].m1, 0);
      sums_.add_row(weight, b, child_outcome_[b].m2, 1);
      sums_.add_row(weight, b, u * child_outcome_[b].m1, 2);
    }
    R_xlen_t row = children;
    for (int r = 1; r < levels; ++r) {
      const DescendantMoments given{below_[r - 1].data(), unit_count_[r]};
      for (R_xlen_t c = 0; c < unit_count_[r]; ++c, ++row) {
        for (int v = 0; v <= r + 1; ++v) sums_.add_row(weight, row, *given.at(c, v), v);
        sums_.add_row(weight, row, u * *given.at(c, 0), r + 2);
      }
    }
    // The node's scores and their derivatives: the children's in their own parameters,
    // with the shift's, times u, in this level's log scale.
    if (folding) {
      add_children_derivatives(sums_, weight, child_gradient_, child_hessian_,
                               derivative_children_, kc, p_, s, u, k, projected_, expected_);
    }
  }
  const NestedOutcome out = outer_outcome(sums_, mode, frame);
  R_xlen_t row = 0;
  for (int r = 0; r < levels; ++r) {
    for (R_xlen_t c = 0; c < unit_count_[r]; ++c, ++row) {
      for (int v = 0; v <= r + 2; ++v) *moments[r].at(c, v) = sums_.row_mean(row, v);
    }
  }
  if (folding) fold_outer(sums_, k, d);
  return out;
}

// ---- as a group pass -----------------------------------------------------------------------

int NestedLevel::integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                           const PassResult& result) {
  const int depth = static_cast<int>(data.cuts.size());
  // The moments of this outer group's groups at each depth, from its first there.
  std::vector<DescendantMoments> below(depth - 1);
  R_xlen_t at = i;
  for (int e = 1; e < depth; ++e) {
    at = data.cuts[e - 1][at];
    below[e - 1] = DescendantMoments{result.level_moments[e] + at, result.level_groups[e]};
  }
  // The outer groups' children's starts onwards, as a level takes them.
  const NestedRows rows{data.y, data.N, data.eta, data.prior, data.cuts.data() + 1, data.n,
                        nullptr, data.eta};
  forget_shift_functions();
  const NestedOutcome out = integrate(rows, data.cuts[0][i], data.cuts[0][i + 1], data.tau,
                                      data.sigma, d, data.mode_start[i], below.data());
  const int status = pass_status(*this, out.log_h);
  if (status == kGroupOk) result.keep_scalar(i, out.log_h, out.mode, out.m1, out.m2);
  return status;
}

}  // namespace velor
