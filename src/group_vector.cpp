// group_vector.cpp: a group's integral over the vector of deviations its rows share.
#include "group_vector.h"

#include <algorithm>
#include <cmath>

namespace velor {

namespace {

// The Cholesky factor C (lower) of the q x q symmetric positive definite matrix A (lower
// triangle read); false where A is not positive definite.
bool cholesky(const double* A, int q, double* C) {
  for (int j = 0; j < q; ++j) {
    double diagonal = A[j + j * q];
    for (int k = 0; k < j; ++k) diagonal -= C[j + k * q] * C[j + k * q];
    if (!(diagonal > 0.0) || !std::isfinite(diagonal)) return false;
    const double root = std::sqrt(diagonal);
    C[j + j * q] = root;
    for (int i = j + 1; i < q; ++i) {
      double value = A[i + j * q];
      for (int k = 0; k < j; ++k) value -= C[i + k * q] * C[j + k * q];
      C[i + j * q] = value / root;
    }
    for (int i = 0; i < j; ++i) C[i + j * q] = 0.0;
  }
  return true;
}

// x solving C x = b (forward) and C' x = b (backward), C lower triangular.
void forward_solve(const double* C, int q, const double* b, double* x) {
  for (int i = 0; i < q; ++i) {
    double value = b[i];
    for (int k = 0; k < i; ++k) value -= C[i + k * q] * x[k];
    x[i] = value / C[i + i * q];
  }
}

void backward_solve(const double* C, int q, const double* b, double* x) {
  for (int i = q - 1; i >= 0; --i) {
    double value = b[i];
    for (int k = i + 1; k < q; ++k) value -= C[k + i * q] * x[k];
    x[i] = value / C[i + i * q];
  }
}


// The width of a row's interpolant's pieces in its shift. A row's marginal is smoother than
// a group's (one row's likelihood under its own deviation), and the points of a K^q rule
// read it far more often than they build it: pieces of width 2 meet the interpolants'
// tolerance at 17 points, the fewest a piece has, and so cost least to read.
constexpr double kRowShiftWidth = 2.0;

}  // namespace

GroupVector::GroupVector(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                         const Rcpp::NumericVector& row_node,
                         const Rcpp::NumericVector& row_log_weight, int q, Stop* stop,
                         bool shift_functions)
    : node_(node), log_weight_(log_weight), row_(row_node, row_log_weight, stop),
      shift_functions_(shift_functions), q_(q), stop_(stop) {}

void GroupVector::offsets_at(const PassData& rows, R_xlen_t begin, R_xlen_t count,
                             const double* v) {
  const int q = q_;
  double u[kMaxEffects];
  for (int a = 0; a < q; ++a) {
    double value = 0.0;
    for (int b = 0; b <= a; ++b) value += lambda_[a + b * q] * v[b];
    u[a] = value;
  }
  offset_.resize(count);
  for (R_xlen_t j = 0; j < count; ++j) {
    const R_xlen_t row = begin + j;
    double value = 0.0;
    for (int a = 0; a < q; ++a) value += rows.z[row + a * rows.n] * u[a];
    offset_[j] = value;
  }
}

bool GroupVector::rows_at(const PassData& rows, R_xlen_t begin, R_xlen_t count,
                          const double* offset, double sigma, int moments) {
  log_f_.resize(count);
  score_.resize(count);
  curvature_.resize(count);
  if (sigma > 0.0) {
    cross_.resize(count);
    second_.resize(count);
    log_sigma_score_.resize(count);
  }
  const double sigma2 = sigma * sigma, sigma4 = sigma2 * sigma2;
  for (R_xlen_t j = 0; j < count; ++j) {
    const R_xlen_t row = begin + j;
    const double v = rows.eta[row] + offset[j];
    if (!(sigma > 0.0)) {
      const Probabilities pq = probabilities(v);
      log_f_[j] = log_binomial(rows.y[row], rows.N[row], v, pq, row_constant_[j]);
      score_[j] = row_score(rows.y[row], rows.N[row], pq);
      curvature_[j] = rows.N[row] * pq.p * pq.q;
      continue;
    }
    // By default a row is read from its interpolant in its shift (built from its own rule
    // at the interpolant's points); otherwise, and in an interpolant's unusable pieces, it
    // takes its own rule at the point, its mode searched from the last one.
    GroupOutcome out{};
    bool found = false;
    if (shift_functions_) {
      const int wanted = std::min(moments == 4 ? 5 : 3, row_shift_[j].components());
      found = row_shift_[j].at(offset[j], wanted, shifted_, [&](double t, double* values) {
        const double at = rows.eta[row] + t;
        const GroupOutcome o = row_.integrate(rows.y + row, rows.N + row, &at, 0, 1, sigma,
                                              nullptr, false, row_mode_[j], &row_constant_[j],
                                              row_moments_);
        if (row_.status() != kGroupOk || row_.stopped() || !std::isfinite(o.log_h)) return false;
        row_mode_[j] = o.mode;
        const double got[5] = {o.log_h, o.m1, o.m2, o.m3, o.m4};
        std::copy(got, got + (row_moments_ == 4 ? 5 : 3), values);
        return true;
      });
      if (row_.stopped()) return false;
      if (found) {
        out.log_h = shifted_[0];
        out.m1 = shifted_[1];
        out.m2 = shifted_[2];
        out.m3 = wanted == 5 ? shifted_[3] : 0.0;
        out.m4 = wanted == 5 ? shifted_[4] : 0.0;
      }
    }
    if (!found) {
      out = row_.integrate(rows.y + row, rows.N + row, &v, 0, 1, sigma, nullptr, false,
                           row_mode_[j], &row_constant_[j], moments);
      if (row_.status() != kGroupOk || row_.stopped()) {
        if (status_ == kGroupOk) status_ = row_.status();
        return false;
      }
      row_mode_[j] = out.mode;
    }
    const double variance = out.m2 - out.m1 * out.m1;
    log_f_[j] = out.log_h;
    score_[j] = out.m1 / sigma2;
    curvature_[j] = (sigma2 - variance) / sigma4;
    log_sigma_score_[j] = out.m2 / sigma2 - 1.0;
    if (moments == 4) {
      cross_[j] = (out.m3 - out.m1 * out.m2) / sigma4 - 2.0 * out.m1 / sigma2;
      second_[j] = (out.m4 - out.m2 * out.m2) / sigma4 - 2.0 * out.m2 / sigma2;
    }
  }
  return true;
}

double GroupVector::log_posterior(const PassData& rows, R_xlen_t begin, R_xlen_t count,
                                  const double* v, double sigma) {
  offsets_at(rows, begin, count, v);
  if (!rows_at(rows, begin, count, offset_.data(), sigma, 2)) return NAN;
  double value = 0.0;
  for (R_xlen_t j = 0; j < count; ++j) {
    value += (rows.prior ? rows.prior[begin + j] : 1.0) * log_f_[j];
  }
  for (int a = 0; a < q_; ++a) value -= 0.5 * v[a] * v[a];
  return value;
}

bool GroupVector::find_mode(const PassData& rows, R_xlen_t begin, R_xlen_t count,
                            double sigma, const double* start) {
  const int q = q_;
  double v[kMaxEffects], gradient[kMaxEffects], hessian[kMaxEffects * kMaxEffects],
      step[kMaxEffects], middle[kMaxEffects], trial[kMaxEffects];
  for (int a = 0; a < q; ++a) v[a] = std::isfinite(start[0]) ? start[a] : 0.0;
  double value = log_posterior(rows, begin, count, v, sigma);
  if (!std::isfinite(value)) return false;
  for (int iteration = 0; iteration < 200; ++iteration) {
    // The gradient L' sum_j w_j s_j z_j - v and minus the Hessian L' (sum_j w_j c_j z_j z_j')
    // L + I, from the rows at v.
    double zs[kMaxEffects] = {0.0, 0.0, 0.0}, zcz[kMaxEffects * kMaxEffects] = {};
    for (R_xlen_t j = 0; j < count; ++j) {
      const R_xlen_t row = begin + j;
      const double w = rows.prior ? rows.prior[row] : 1.0;
      for (int a = 0; a < q; ++a) {
        const double za = rows.z[row + a * rows.n];
        zs[a] += w * score_[j] * za;
        for (int b = 0; b <= a; ++b) {
          zcz[a + b * q] += w * curvature_[j] * za * rows.z[row + b * rows.n];
        }
      }
    }
    for (int a = 0; a < q; ++a) {
      double g = -v[a];
      for (int c = a; c < q; ++c) g += lambda_[c + a * q] * zs[c];
      gradient[a] = g;
    }
    for (int a = 0; a < q; ++a) {
      for (int b = 0; b <= a; ++b) {
        // (L' M L)[a, b] = sum_{c >= a, e >= b} L[c, a] M[c, e] L[e, b].
        double value_ab = a == b ? 1.0 : 0.0;
        for (int c = a; c < q; ++c) {
          for (int e = b; e < q; ++e) {
            const double m = c >= e ? zcz[c + e * q] : zcz[e + c * q];
            value_ab += lambda_[c + a * q] * m * lambda_[e + b * q];
          }
        }
        hessian[a + b * q] = value_ab;
      }
    }
    if (!cholesky(hessian, q, chol_)) return false;
    forward_solve(chol_, q, gradient, middle);
    backward_solve(chol_, q, middle, step);
    double decrement = 0.0;
    for (int a = 0; a < q; ++a) decrement += step[a] * gradient[a];
    if (!(decrement > 1e-22)) {
      for (int a = 0; a < q; ++a) mode_[a] = v[a];
      return true;
    }
    double scale = 1.0, trial_value = NAN;
    for (int halving = 0; halving < 60; ++halving) {
      for (int a = 0; a < q; ++a) trial[a] = v[a] + scale * step[a];
      trial_value = log_posterior(rows, begin, count, trial, sigma);
      if (status_ != kGroupOk || row_.stopped()) return false;
      if (std::isfinite(trial_value) && trial_value >= value - 1e-12 * std::fabs(value)) break;
      scale *= 0.5;
    }
    if (!std::isfinite(trial_value)) return false;
    const bool stalled = !(trial_value > value);
    for (int a = 0; a < q; ++a) v[a] = trial[a];
    value = trial_value;
    if (stalled) break;
  }
  // The last point's rows were evaluated last: the curvature there gives the rule's scale.
  for (int a = 0; a < q; ++a) mode_[a] = v[a];
  return true;
}

VectorOutcome GroupVector::integrate(const PassData& rows, R_xlen_t begin, R_xlen_t end,
                                     const double* lambda, double sigma, const Derivatives* d,
                                     const double* start) {
  status_ = kGroupOk;
  lambda_ = lambda;
  const int q = q_;
  const R_xlen_t count = end - begin;
  const bool row_deviation = sigma > 0.0;
  row_constant_.resize(count);
  row_mode_.assign(count, NAN);
  if (row_deviation && shift_functions_) {
    // Each row's interpolant for this pass: its moments to the fourth where the pass takes
    // derivatives (the points' rows need them), to the second otherwise.
    row_moments_ = d ? 4 : 2;
    row_shift_.resize(count);
    for (ShiftInterpolant& f : row_shift_) f.reset(row_moments_ == 4 ? 5 : 3, kRowShiftWidth);
  }
  for (R_xlen_t j = 0; j < count; ++j) {
    row_constant_[j] = binomial_constant(rows.y[begin + j], rows.N[begin + j]);
  }
  if (!find_mode(rows, begin, count, sigma, start)) {
    if (status_ == kGroupOk && !row_.stopped()) status_ = kModeNotFound;
    return VectorOutcome{};
  }
  // The rows at the mode, and the curvature's factor there: the rule is v = mode + sqrt(2)
  // C'^-1 x for the product nodes x.
  offsets_at(rows, begin, count, mode_);
  at_mode_offset_ = offset_;
  if (!rows_at(rows, begin, count, at_mode_offset_.data(), sigma, 2)) return VectorOutcome{};
  at_mode_log_f_ = log_f_;
  at_mode_.resize(count);
  for (R_xlen_t j = 0; j < count; ++j) {
    at_mode_[j] = probabilities(rows.eta[begin + j] + at_mode_offset_[j]);
  }
  double log_at_mode = 0.0;
  for (R_xlen_t j = 0; j < count; ++j) {
    log_at_mode += (rows.prior ? rows.prior[begin + j] : 1.0) * at_mode_log_f_[j];
  }
  double mode_square = 0.0, log_jacobian = 0.5 * q * std::log(2.0);
  for (int a = 0; a < q; ++a) {
    mode_square += mode_[a] * mode_[a];
    log_jacobian -= std::log(chol_[a + a * q]);
  }

  const int p = d ? d->p : 0;
  const int pairs = q * (q + 1) / 2;
  const int sigma_slot = row_deviation ? 1 : 0;
  const int k = d ? p + sigma_slot + pairs : 0;
  // The vector summed at each node: the scores (k) and then v (q); the matrix, the scores'
  // derivatives.
  projected_.assign(k + q, 0.0);
  sums_.reset(0, 0, k + q, 0, 1, k);
  std::vector<double> expected(static_cast<size_t>(k) * k);
  stop_.reset();

  const std::vector<R_xlen_t> order = in_order(node_);
  const R_xlen_t K = static_cast<R_xlen_t>(order.size());
  R_xlen_t points = 1;
  for (int a = 0; a < q; ++a) points *= K;
  std::vector<double> e(p + pairs);
  double x[kMaxEffects], v[kMaxEffects], shift[kMaxEffects];
  for (R_xlen_t point = 0; point < points; ++point) {
    double log_weight = 0.0, square = 0.0;
    R_xlen_t rest = point;
    for (int a = q - 1; a >= 0; --a) {
      const R_xlen_t index = order[rest % K];
      rest /= K;
      x[a] = node_[index];
      log_weight += log_weight_[index];
      square += x[a] * x[a];
    }
    // v = mode + sqrt(2) C'^-1 x.
    backward_solve(chol_, q, x, shift);
    double v_square = 0.0;
    for (int a = 0; a < q; ++a) {
      v[a] = mode_[a] + std::sqrt(2.0) * shift[a];
      v_square += v[a] * v[a];
    }
    offsets_at(rows, begin, count, v);
    double term = log_weight + square - 0.5 * (v_square - mode_square);
    if (row_deviation) {
      if (!rows_at(rows, begin, count, offset_.data(), sigma, d ? 4 : 2)) {
        return VectorOutcome{};
      }
      for (R_xlen_t j = 0; j < count; ++j) {
        term += (rows.prior ? rows.prior[begin + j] : 1.0) * (log_f_[j] - at_mode_log_f_[j]);
      }
    } else {
      // Each row's change from the mode, without cancellation, and its score and curvature.
      for (R_xlen_t j = 0; j < count; ++j) {
        const R_xlen_t row = begin + j;
        const double w = rows.prior ? rows.prior[row] : 1.0;
        const Probabilities& pq = at_mode_[j];
        const double z = offset_[j] - at_mode_offset_[j];
        const double mode_score = row_score(rows.y[row], rows.N[row], pq);
        // A pass without derivatives wants no scores of the rows.
        double change = 0.0;
        term += w * (mode_score * z - row_excess(rows.N[row], pq, z, d ? &change : nullptr));
        if (!d) continue;
        score_[j] = mode_score - rows.N[row] * change;
        curvature_[j] = rows.N[row] * (pq.p + change) * (pq.q - change);
      }
    }
    if (stop_.requested(count * (row_deviation ? row_.order() : 1))) {
      stopped_ = true;
      return VectorOutcome{};
    }
    if (!(term > R_NegInf)) continue;
    const long double weight = sums_.weigh(term);
    sums_.add_powers(weight, 0.0);
    std::fill(projected_.begin(), projected_.end(), 0.0);
    for (int a = 0; a < q; ++a) projected_[k + a] = v[a];
    if (d) {
      std::fill(expected.begin(), expected.end(), 0.0);
      for (R_xlen_t j = 0; j < count; ++j) {
        const R_xlen_t row = begin + j;
        const double w = rows.prior ? rows.prior[row] : 1.0;
        // The row's covariates of the coefficients and of the factor's entries L[a, b],
        // z_a v_b, column by column.
        for (int c = 0; c < p; ++c) e[c] = d->design[row + c * d->n];
        int t = p;
        for (int b = 0; b < q; ++b) {
          for (int a = b; a < q; ++a) e[t++] = rows.z[row + a * rows.n] * v[b];
        }
        const double s = w * score_[j], c_j = w * curvature_[j];
        for (int c = 0; c < p; ++c) projected_[c] += e[c] * s;
        for (int t2 = 0; t2 < pairs; ++t2) projected_[p + sigma_slot + t2] += e[p + t2] * s;
        // The scores' derivatives: minus the row's curvature on e e', and with the per-row
        // deviation its cross derivative in its logit and log sigma, and its second
        // derivative in log sigma.
        for (int i = 0; i < p + pairs; ++i) {
          const int a = i < p ? i : i + sigma_slot;
          const double ce = c_j * e[i];
          for (int i2 = 0; i2 <= i; ++i2) {
            const int b = i2 < p ? i2 : i2 + sigma_slot;
            expected[a + b * k] -= ce * e[i2];
          }
        }
        if (row_deviation) {
          projected_[p] += w * log_sigma_score_[j];
          for (int i = 0; i < p + pairs; ++i) {
            const int a = i < p ? i : i + sigma_slot;
            const double value = w * cross_[j] * e[i];
            if (a > p) {
              expected[a + p * k] += value;
            } else {
              expected[p + a * k] += value;
            }
          }
          expected[p + p * k] += w * second_[j];
        }
      }
      sums_.add_matrix(weight, expected.data());
    }
    sums_.add_vector(weight, projected_.data());
  }
  if (d) fold_derivatives(*d, k, p + sigma_slot);
  VectorOutcome out{};
  out.log_h = log_at_mode - 0.5 * mode_square - 0.5 * q * kLogTwoPi + log_jacobian +
              sums_.running_max() + sums_.log_weight_sum();
  // The moments of u = L v from those of v.
  double mean_v[kMaxEffects], second_v[kMaxEffects * kMaxEffects];
  for (int a = 0; a < q; ++a) {
    out.mode[a] = mode_[a];
    mean_v[a] = sums_.vector_mean(k + a);
    for (int b = 0; b <= a; ++b) {
      second_v[a + b * q] = second_v[b + a * q] = sums_.product_mean(k + a, k + b);
    }
  }
  for (int a = 0; a < q; ++a) {
    double mean = 0.0;
    for (int c = 0; c <= a; ++c) mean += lambda[a + c * q] * mean_v[c];
    out.mean[a] = mean;
    for (int b = 0; b < q; ++b) {
      double value = 0.0;
      for (int c = 0; c <= a; ++c) {
        for (int e2 = 0; e2 <= b; ++e2) value += lambda[a + c * q] * second_v[c + e2 * q] *
                                                 lambda[b + e2 * q];
      }
      out.second[a + b * q] = value;
    }
  }
  return out;
}

// The gradient and Hessian in the coefficients, log sigma and the entries of L from the node
// sums: the posterior covariance of the scores plus the posterior mean of their
// derivatives; then the diagonal entries of L as their logs, d/d log l = l d/dl and
// d2/d log l2 = l^2 d2/dl2 + l d/dl.
void GroupVector::fold_derivatives(const Derivatives& d, int k, int first_entry) const {
  const int q = q_;
  std::vector<double> gradient(k), hessian(static_cast<size_t>(k) * k), chain(k, 1.0);
  std::vector<bool> logged(k, false);
  int t = first_entry;
  for (int b = 0; b < q; ++b) {
    for (int a = b; a < q; ++a) {
      if (a == b) {
        chain[t] = lambda_[a + a * q];
        logged[t] = true;
      }
      ++t;
    }
  }
  for (int a = 0; a < k; ++a) gradient[a] = sums_.vector_mean(a);
  for (int a = 0; a < k; ++a) {
    for (int b = 0; b <= a; ++b) {
      hessian[a + b * k] = sums_.product_mean(a, b) - gradient[a] * gradient[b] +
                           sums_.matrix_mean(a, b);
    }
  }
  for (int a = 0; a < k; ++a) {
    d.gradient[a] += chain[a] * gradient[a];
    for (int b = 0; b <= a; ++b) {
      double value = chain[a] * hessian[a + b * k] * chain[b];
      if (a == b && logged[a]) value += chain[a] * gradient[a];
      d.hessian[a + b * d.k] += value;
    }
  }
}

int GroupVector::integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                           const PassResult& result) {
  const int q = data.q;
  const R_xlen_t count = data.count;
  double start[kMaxEffects];
  for (int a = 0; a < q; ++a) start[a] = data.mode_start[i + a * count];
  const int* cut = data.cuts[0];
  const VectorOutcome out =
      integrate(data, cut[i], cut[i + 1], data.lambda, data.sigma, d, start);
  const int status = pass_status(*this, out.log_h);
  if (status != kGroupOk) return status;
  result.log_h[i] = out.log_h;
  for (int a = 0; a < q; ++a) {
    result.mode[i + a * count] = out.mode[a];
    result.posterior[i + a * count] = out.mean[a];
    for (int b = 0; b < q; ++b) {
      result.posterior[i + (q + a + b * q) * count] = out.second[a + b * q];
    }
  }
  return status;
}

}  // namespace velor
