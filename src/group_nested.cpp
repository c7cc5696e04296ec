// group_nested.cpp: an outer group's integral over its deviation, of its inner groups'
// integrals over theirs.
#include "group_nested.h"

#include <algorithm>
#include <cmath>

namespace velor {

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
                                inner_mode_[b], constant_.data() + row_begin);
      status = binomial_.stopped() ? kGroupOk : binomial_.status();
    }
    if (stopped()) return false;
    if (status != kGroupOk || !std::isfinite(out.log_h)) {
      status_ = status != kGroupOk ? status : static_cast<int>(kNonFiniteMarginal);
      return false;
    }
    inner_mode_[b] = out.mode;
    inner_outcome_[b] = out;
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
  constant_.resize(count_);
  for (R_xlen_t j = 0; j < count_; ++j) {
    constant_[j] = binomial_constant(rows.y[begin_ + j], rows.N[begin_ + j]);
  }
  inner_mode_.assign(inner_count_, NAN);
  inner_outcome_.resize(inner_count_);
  if (d) {
    // The coefficients' covariates of the outer group's rows, and a column of ones for the
    // shift u_a.
    design_.resize(static_cast<size_t>(count_) * (p_ + 1));
    for (int c = 0; c < p_; ++c) {
      for (R_xlen_t j = 0; j < count_; ++j) {
        design_[j + c * count_] = d->design[(begin_ + j) + c * d->n];
      }
    }
    std::fill(design_.begin() + static_cast<size_t>(p_) * count_, design_.end(), 1.0);
    child_gradient_.resize(static_cast<size_t>(inner_count_) * kc);
    child_hessian_.resize(static_cast<size_t>(inner_count_) * kc * kc);
  }

  // The mode of u_a, from the inner groups' scores and curvatures in the shift.
  const double tau_a2 = tau_a * tau_a, tau_b2 = tau_b * tau_b;
  auto shift_curvature = [&](const GroupOutcome& out) {
    return std::max(0.0, (tau_b2 - (out.m2 - out.m1 * out.m1)) / (tau_b2 * tau_b2));
  };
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
          c += shift_curvature(inner_outcome_[b]);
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
  for (R_xlen_t b = 0; b < inner_count_; ++b) information += shift_curvature(inner_outcome_[b]);
  const double kappa = 1.0 + tau_a2 * information;
  const double r = std::sqrt(2.0 / kappa);
  const double scale = tau_a * r;
  const double mode_over_tau = mode / tau_a;

  projected_.assign(k, 0.0);
  expected_.assign(static_cast<size_t>(k) * k, 0.0);
  sums_.reset(2, 0, k, inner_count_, 3, k);
  stop_.reset();
  const R_xlen_t work = count_ * binomial_.order() * (s ? logitnorm_.row_order() : 1);
  // The outer index of each of an inner group's parameters (coefficients, shift, log sigma,
  // log tau_b) among the outer ones (coefficients, log sigma, log tau_a, log tau_b); the
  // shift's is -1.
  auto outer_index = [&](int i) {
    if (i < p_) return i;
    if (i == p_) return -1;
    return (s && i == p_ + 1) ? p_ : i;
  };
  for (R_xlen_t point : in_order(node_)) {
    const double x = node_[point];
    const double standard = mode_over_tau + r * x;
    const double u = mode + scale * x;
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
    for (R_xlen_t b = 0; b < inner_count_; ++b) {
      sums_.add_row(weight, b, inner_outcome_[b].m1, 0);
      sums_.add_row(weight, b, inner_outcome_[b].m2, 1);
      sums_.add_row(weight, b, u * inner_outcome_[b].m1, 2);
    }
    if (!d) continue;
    // The node's scores and their derivatives: the inner groups' in their own parameters,
    // with the shift's, times u, in log tau_a.
    std::fill(projected_.begin(), projected_.end(), 0.0);
    std::fill(expected_.begin(), expected_.end(), 0.0);
    const int tau_a_at = p_ + s;
    for (R_xlen_t b = 0; b < inner_count_; ++b) {
      const double* g = child_gradient_.data() + b * kc;
      const double* h = child_hessian_.data() + b * kc * kc;
      for (int i = 0; i < kc; ++i) {
        const int a = outer_index(i);
        projected_[a < 0 ? tau_a_at : a] += a < 0 ? u * g[i] : g[i];
        for (int j = 0; j <= i; ++j) {
          const int c = outer_index(j);
          const double value = h[i + j * kc];
          if (a < 0 && c < 0) {
            expected_[tau_a_at * (k + 1)] += u * u * value + u * g[i];
            continue;
          }
          const int row = a < 0 ? tau_a_at : a, column = c < 0 ? tau_a_at : c;
          const double scaled = (a < 0 || c < 0) ? u * value : value;
          expected_[std::max(row, column) + std::min(row, column) * k] += scaled;
        }
      }
    }
    sums_.add_vector(weight, projected_.data());
    sums_.add_matrix(weight, expected_.data());
  }
  NestedOutcome out{};
  out.mode = mode;
  out.log_h = std::log(r) - kHalfLogTwoPiNearest + sums_.running_max() + sums_.log_weight_sum();
  const double mean_x = sums_.power_mean(1), mean_xx = sums_.power_mean(2);
  out.m1 = mode + scale * mean_x;
  out.m2 = mode * mode + 2.0 * mode * scale * mean_x + scale * scale * mean_xx;
  for (R_xlen_t b = 0; b < inner_count_; ++b) {
    inner_m1[b] = sums_.row_mean(b, 0);
    inner_m2[b] = sums_.row_mean(b, 1);
    inner_cross[b] = sums_.row_mean(b, 2);
  }
  if (d) {
    for (int a = 0; a < k; ++a) {
      const double mean_a = sums_.vector_mean(a);
      d->gradient[a] += mean_a;
      for (int c = 0; c <= a; ++c) {
        d->hessian[a + c * d->k] +=
            sums_.product_mean(a, c) - mean_a * sums_.vector_mean(c) + sums_.matrix_mean(a, c);
      }
    }
  }
  return out;
}

}  // namespace velor
