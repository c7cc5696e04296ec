// group_integrators.cpp: a group's integral over its shared deviation, in the frame of the
// deviation's posterior mode, for binomial rows; the rows with deviations of their own are
// in group_logitnorm.cpp.
#include "group_integrators.h"

namespace velor {

namespace {

// The rule's points from its middle outwards: the largest term usually comes first, and
// the running sums are seldom rescaled.
std::vector<R_xlen_t> middle_out(const Rcpp::NumericVector& node) {
  std::vector<R_xlen_t> order(node.size());
  for (R_xlen_t k = 0; k < node.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&node](R_xlen_t a, R_xlen_t b) {
    return std::fabs(node[a]) < std::fabs(node[b]);
  });
  return order;
}

}  // namespace

// The raw moments of u = mode + scale x from the means of the powers of the node x.
void raw_moments(const NodeSums& sums, double mode, double scale, int moments,
                 GroupOutcome& out) {
  const double mean_x = sums.power_mean(1);
  const double mean_xx = sums.power_mean(2);
  out.m1 = mode + scale * mean_x;
  out.m2 = mode * mode + 2.0 * mode * scale * mean_x + scale * scale * mean_xx;
  if (moments < 4) return;
  const double mean_x3 = sums.power_mean(3);
  const double mean_x4 = sums.power_mean(4);
  const double mode2 = mode * mode, scale2 = scale * scale;
  out.m3 = mode2 * mode + 3.0 * mode2 * scale * mean_x + 3.0 * mode * scale2 * mean_xx +
           scale2 * scale * mean_x3;
  out.m4 = mode2 * mode2 + 4.0 * mode2 * mode * scale * mean_x +
           6.0 * mode2 * scale2 * mean_xx + 4.0 * mode * scale2 * scale * mean_x3 +
           scale2 * scale2 * mean_x4;
}

std::vector<R_xlen_t> in_order(const Rcpp::NumericVector& node) {
  std::vector<R_xlen_t> order(node.size());
  for (R_xlen_t k = 0; k < node.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&node](R_xlen_t a, R_xlen_t b) { return node[a] < node[b]; });
  return order;
}

double empirical_offset(const double* y, const double* N, const double* eta, R_xlen_t begin,
                        R_xlen_t end) {
  double successes = 0.0, trials = 0.0, predictor = 0.0;
  for (R_xlen_t j = begin; j < end; ++j) {
    successes += y[j];
    trials += N[j];
    predictor += eta[j];
  }
  if (end == begin) return 0.0;
  double share = (successes + 0.5) / (trials + 1.0);
  share = std::min(1.0 - 1e-12, std::max(1e-300, share));
  return Rf_qlogis(share, 0.0, 1.0, 1, 0) - predictor / static_cast<double>(end - begin);
}

void mode_bracket(const double* y, const double* N, const double* prior, R_xlen_t begin,
                  R_xlen_t end, double tau2, double& lower, double& upper) {
  lower = 0.0;
  upper = 0.0;
  for (R_xlen_t j = begin; j < end; ++j) {
    const double w = prior ? prior[j] : 1.0;
    lower -= tau2 * (w * (N[j] - y[j]));
    upper += tau2 * (w * y[j]);
  }
}

const char* group_status_message(int status) {
  return status == kModeNotFound ? "The mode of a group's latent deviation was not found."
                                 : "Adaptive quadrature produced a non-finite marginal.";
}

// ---- a group of binomial rows ------------------------------------------------------------

GroupBinomial::GroupBinomial(const Rcpp::NumericVector& node,
                             const Rcpp::NumericVector& log_weight, Stop* stop)
    : node_(node), log_weight_(log_weight), order_(middle_out(node)), stop_(stop) {}

GroupOutcome GroupBinomial::integrate(const double* y, const double* N, const double* eta,
                                      R_xlen_t begin, R_xlen_t end, double tau,
                                      const Derivatives* d, bool with_scores, double start,
                                      const double* constants, int moments) {
  status_ = kGroupOk;
  const double tau2 = tau * tau;
  double lower, upper;
  mode_bracket(y, N, prior_, begin, end, tau2, lower, upper);
  const double mode = shared_mode(lower, upper, tau, empirical_offset(y, N, eta, begin, end),
                                  start, [&](double u, double& g, double& c) {
    for (R_xlen_t j = begin; j < end; ++j) {
      const Probabilities pq = probabilities(eta[j] + u);
      const double w = weight(j);
      g += w * row_score(y[j], N[j], pq);
      c += w * (N[j] * pq.p * pq.q);
    }
  });
  if (std::isnan(mode)) {
    status_ = kModeNotFound;
    return GroupOutcome{};
  }
  const R_xlen_t rows = end - begin;
  at_mode_.resize(rows);
  double information = 0.0, log_at_mode = 0.0;
  for (R_xlen_t j = 0; j < rows; ++j) {
    const R_xlen_t row = begin + j;
    const double v = eta[row] + mode;
    at_mode_[j] = probabilities(v);
    const double w = weight(row);
    information += w * (N[row] * at_mode_[j].p * at_mode_[j].q);
    log_at_mode += w * log_binomial(y[row], N[row], v, at_mode_[j],
                                    constants ? constants[j] : binomial_constant(y[row], N[row]));
  }
  OffsetNeeds needs;
  needs.change = with_scores || d;
  // A group of rows takes log1p in its faster form (a row a node is the pass's cost); a
  // single row, as the routines' mode frames, keeps libm's.
  const bool fast_log = rows > 1;
  for (R_xlen_t j = 0; j < rows; ++j) {
    const Probabilities& pq = at_mode_[j];
    const bool small_p = pq.p <= pq.q;
    (small_p ? needs.up : needs.down) = true;
    if (N[begin + j] * (small_p ? pq.p : pq.q) * 0.5 >= kDirectExcessBound) needs.series = true;
  }
  const ModeFrame frame = mode_frame(tau, information);
  const double r = frame.r, scale = frame.scale, node_shrink = frame.node_shrink;
  const double mode_over_tau = mode / tau;

  // With derivatives the vector of scores is the coefficients' and log tau's,
  // u^2 / tau^2 - 1; the scalars are the scores of a shift of eta and of log tau by the
  // likelihood identities, and E[u^2 / tau^2].
  const int p = d ? d->p : 0;
  const int q = d ? p + 1 : 0;
  projected_.assign(q, 0.0);
  sums_.reset(moments, 3, q, d ? rows : 0);
  stop_.reset();
  // A single row that wants no scores needs each offset in one direction only.
  const bool single = rows == 1 && !with_scores && !d;
  for (R_xlen_t k : order_) {
    const double x = node_[k];
    const double z = scale * x;
    double term = log_weight_[k] + x * x * node_shrink;
    Offset o{};
    if (single) {
      term -= weight(begin) * count_excess_toward(N[begin], at_mode_[0], z);
    } else {
      o = make_offset(z, needs);
      for (R_xlen_t j = 0; j < rows; ++j) {
        const Probabilities& pq = at_mode_[j];
        const bool small_p = pq.p <= pq.q;
        term -= weight(begin + j) *
                count_excess(N[begin + j], small_p ? pq.p : pq.q, o, small_p, fast_log);
      }
    }
    if (stop_.requested(rows)) {
      stopped_ = true;
      return GroupOutcome{};
    }
    if (!(term > R_NegInf)) continue;
    const long double weight = sums_.weigh(term);
    sums_.add_powers(weight, x);
    if (!with_scores && !d) continue;
    // Scores of the rows at this node, and their projections on the coefficients.
    double score_total = 0.0;
    std::fill(projected_.begin(), projected_.end(), 0.0);
    for (R_xlen_t j = 0; j < rows; ++j) {
      const R_xlen_t row = begin + j;
      const Probabilities& pq = at_mode_[j];
      const double change = probability_change(pq, o);
      const double w = this->weight(row);
      const double score = w * (row_score(y[row], N[row], pq) - N[row] * change);
      score_total += score;
      if (d) {
        for (int c = 0; c < p; ++c) projected_[c] += d->design[row + c * d->n] * score;
        sums_.add_row(weight, j, w * (N[row] * (pq.p + change) * (pq.q - change)));
      }
    }
    const double standard = mode_over_tau + r * x;
    sums_.add_scalar(0, weight, score_total);
    sums_.add_scalar(1, weight * (standard * tau), score_total);
    if (d) {
      const double square = standard * standard;
      projected_[p] = square - 1.0;
      sums_.add_scalar(2, weight, square);
      sums_.add_vector(weight, projected_.data());
    }
  }
  GroupOutcome out{};
  out.mode = mode;
  out.log_h = log_at_mode - 0.5 * mode_over_tau * mode_over_tau - kHalfLogTwoPiNearest +
              std::log(r) + sums_.running_max() + sums_.log_weight_sum();
  raw_moments(sums_, mode, scale, moments, out);
  out.score_eta = sums_.scalar_mean(0);
  out.score_omega = sums_.scalar_mean(1);
  // The covariance of the scores, less each row's expected curvature on the coefficients,
  // and in log tau the mean of d(u^2 / tau^2 - 1) / d log tau = -2 u^2 / tau^2.
  if (d) {
    sums_.fold_scores(*d);
    sums_.fold_rows_outer(*d, begin, 0, -1.0);
    d->hessian[p + p * d->k] -= 2.0 * sums_.scalar_mean(2);
  }
  return out;
}

int GroupBinomial::integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                             const PassResult& result) {
  const int* start = data.cuts[0];
  const GroupOutcome out = integrate(data.y, data.N, data.eta, start[i], start[i + 1],
                                     data.tau[0], d, true, data.mode_start[i]);
  const int status = pass_status(*this, out.log_h);
  if (status != kGroupOk) return status;
  result.keep_scalar(i, out.log_h, out.mode, out.m1, out.m2);
  result.scores[i] = out.score_eta;
  result.scores[i + result.count] = out.score_omega;
  return status;
}

}  // namespace velor
