// group_marginal.cpp: marginals of groups of counts that share a latent normal deviation.
//
// Rows j of group i have y_ij successes of N_ij with logit eta_ij + u_i (+ b_ij), the shared
// deviation u_i ~ N(0, tau^2). The group's marginal likelihood is the integral over u of the
// product of its rows' likelihoods times the normal density, taken by Gauss-Hermite
// quadrature centred at the posterior mode m of u and scaled by the curvature kappa there.
//
// For binomial rows the integrand is written in the frame of the mode: with z = u - m and
// p_j = plogis(eta_j + m),
//   log f(m + z) - log f(m) = sum_j [(y_j - N_j p_j) z - N_j e(p_j, z)] - (2 m z + z^2) / (2 tau^2),
// e(p, z) = log(1 - p + p e^z) - p z, and the linear terms cancel at the mode. Each e is
// formed without cancellation and the binomial terms at the mode in Loader's saddle-point
// form, so that neither a tiny tau (nodes below the spacing of doubles at m) nor counts of
// the order of 1e15 lose digits. A group of one row with tau = sigma is the per-row model.
//
// With a per-row deviation as well, each row's likelihood at eta + u is its own
// binomial-logit-normal marginal, computed in the same frame with sigma, and the group
// integral over u is taken over those.
//
// The running sums are carried in extended precision; the weights exp(t_k - max) and the
// rescaling factors are double exponentials of double differences, in a fixed order, so
// the results are deterministic and free of fused multiply-adds, like the core's.
#include "group_marginal.h"
#include "numerics.h"
#include "threads.h"

#include <algorithm>
#include <cfloat>
#include <vector>

namespace {

const double kLogTwoPi = 1.8378770664093453;
const double kHalfLogTwoPi = 0.91893853320467274;

// ---- binomial terms that keep their digits ---------------------------------------------

// log(n!) - log(sqrt(2 pi n) (n / e)^n), by the Stirling series above 15 and from lgamma
// below, where its terms are small enough to cancel harmlessly.
double stirling_error(double n) {
  if (n <= 15.0) return Rf_lgammafn(n + 1.0) - (n + 0.5) * std::log(n) + n - kHalfLogTwoPi;
  const double nn = n * n;
  const double s0 = 1.0 / 12.0, s1 = 1.0 / 360.0, s2 = 1.0 / 1260.0, s3 = 1.0 / 1680.0,
               s4 = 1.0 / 1188.0;
  if (n > 500.0) return (s0 - s1 / nn) / n;
  if (n > 80.0) return (s0 - (s1 - s2 / nn) / nn) / n;
  if (n > 35.0) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / n;
  return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
}

// x log(x / M) + M - x, by its series in v = (x - M) / (x + M) where x is near M; halves
// keep x + M in range for counts near the largest double.
double deviance_part(double x, double M) {
  if (x == 0.0) return M;
  if (std::fabs(x - M) < 0.2 * (x / 2.0 + M / 2.0)) {
    const double v = ((x - M) / 2.0) / (x / 2.0 + M / 2.0);
    const double v2 = v * v;
    double sum = (x - M) * v;
    double term = x * (2.0 * v);
    for (int j = 1; j < 200; ++j) {
      term *= v2;
      const double following = sum + term / (2 * j + 1);
      if (following == sum) break;
      sum = following;
    }
    return sum;
  }
  return x * std::log(x / M) + M - x;
}

// p = plogis(v) and q = plogis(-v), each to its own relative precision.
struct Probabilities {
  double p;
  double q;
};

Probabilities probabilities(double v) {
  if (v <= 0.0) {
    const double p = Rf_plogis(v, 0.0, 1.0, 1, 0);
    return Probabilities{p, 1.0 - p};
  }
  const double q = Rf_plogis(-v, 0.0, 1.0, 1, 0);
  return Probabilities{1.0 - q, q};
}

// The part of Loader's form of log Bin(y; N, p) that does not depend on p, for 0 < y < N:
// its Stirling errors and the log of its scale.
double binomial_constant(double y, double N) {
  if (!(y > 0.0 && y < N)) return 0.0;
  return (stirling_error(N) - stirling_error(y) - stirling_error(N - y)) -
         0.5 * (kLogTwoPi + std::log(y) + std::log1p(-y / N));
}

// log of the binomial probability of y of N at success probability plogis(v), in Loader's
// form for 0 < y < N, given binomial_constant(y, N). Where p or q underflows, the terms
// y log p and (N - y) log q, taken from v itself, are so large that their cancellation
// does not matter.
double log_binomial(double y, double N, double v, const Probabilities& pq, double constant) {
  if (N == 0.0) return 0.0;
  if (y == 0.0) return -N * velor::log1p_exp(v);
  if (y == N) return -N * velor::log1p_exp(-v);
  if (pq.p == 0.0 || pq.q == 0.0) {
    return ((Rf_lgammafn(N + 1.0) - Rf_lgammafn(y + 1.0)) - Rf_lgammafn((N - y) + 1.0)) -
           y * velor::log1p_exp(-v) - (N - y) * velor::log1p_exp(v);
  }
  return constant - deviance_part(y, N * pq.p) - deviance_part(N - y, N * pq.q);
}



// y - N p, as -((N - y) - N q) where p is the larger: the difference of the smaller terms.
double row_score(double y, double N, const Probabilities& pq) {
  return pq.p <= pq.q ? y - N * pq.p : -((N - y) - N * pq.q);
}

// expm1(z) - z and log1p(t) - t, by their series where the subtraction would cancel: the
// terms z^k / k! for k = 2 .. 20 (|z| < 1/2), and (-1)^(k+1) t^k / k for k = 2 .. 24
// (|t| < 1/10), by Horner's rule on tables of their coefficients.
struct SeriesCoefficients {
  double exp_terms[21];
  double log_terms[25];
  SeriesCoefficients() {
    double factorial = 1.0;
    for (int k = 0; k <= 20; ++k) {
      if (k > 0) factorial *= k;
      exp_terms[k] = 1.0 / factorial;
    }
    for (int k = 1; k <= 24; ++k) log_terms[k] = ((k % 2 == 0) ? -1.0 : 1.0) / k;
  }
};
const SeriesCoefficients kSeries;

double expm1_minus(double z) {
  if (std::fabs(z) >= 0.5) return std::expm1(z) - z;
  double series = kSeries.exp_terms[20];
  for (int k = 19; k >= 2; --k) series = series * z + kSeries.exp_terms[k];
  return series * z * z;
}

double log1p_minus(double t) {
  if (std::fabs(t) >= 0.1) return std::log1p(t) - t;
  double series = kSeries.log_terms[24];
  for (int k = 23; k >= 2; --k) series = series * t + kSeries.log_terms[k];
  return series * t * t;
}

// Formed directly, log1p(a (e^w - 1)) - a w loses about eps a |w| to the cancellation of its
// two terms; a row of N trials multiplies that by N. Where N a |w| exceeds this bound the
// loss would pass 1e-13, and the series are taken instead.
const double kDirectExcessBound = 256.0;

// N e(a, w) for a single row, with w = +-z.
double count_excess_at(double N, double a, double w) {
  if (std::fabs(w) < 0.5 && N * a * std::fabs(w) > kDirectExcessBound) {
    return N * (log1p_minus(a * std::expm1(w)) + a * expm1_minus(w));
  }
  if (w > 700.0) return N * ((1.0 - a) * w + std::log(a + (1.0 - a) * std::exp(-w)));
  return N * (std::log1p(a * std::expm1(w)) - a * w);
}
// An offset z from the mode with what every row needs of it in both directions.
struct Offset {
  double z;
  double up;           // expm1(z)
  double down;         // expm1(-z)
  double up_minus;     // expm1(z) - z, where |z| < 0.5
  double down_minus;   // expm1(-z) + z, where |z| < 0.5
};

Offset make_offset(double z) {
  Offset o{z, std::expm1(z), std::expm1(-z), 0.0, 0.0};
  if (std::fabs(z) < 0.5) {
    o.up_minus = expm1_minus(z);
    o.down_minus = expm1_minus(-z);
  }
  return o;
}

// log(1 - a + a e^w) - a w for a <= 1/2, with w = z (toward = true) or w = -z: of order
// a (1 - a) w^2 / 2 near 0, where it is two series that cancel by at most half.
// N e(a, w) for a row of a group, with w = z (toward) or -z.
double count_excess(double N, double a, const Offset& o, bool toward) {
  const double w = toward ? o.z : -o.z;
  const double e = toward ? o.up : o.down;
  if (std::fabs(w) < 0.5 && N * a * std::fabs(w) > kDirectExcessBound) {
    return N * (log1p_minus(a * e) + a * (toward ? o.up_minus : o.down_minus));
  }
  if (w > 700.0) {
    return N * ((1.0 - a) * w + std::log(a + (1.0 - a) * (toward ? 1.0 + o.down : 1.0 + o.up)));
  }
  return N * (std::log1p(a * e) - a * w);
}

// plogis(v + z) - plogis(v), without cancellation.
double probability_change(const Probabilities& pq, const Offset& o) {
  if (o.z > 0.0) return pq.p * pq.q * -o.down / (pq.p + pq.q * (1.0 + o.down));
  return pq.p * pq.q * o.up / (pq.q + pq.p * (1.0 + o.up));
}

// ---- checks ----------------------------------------------------------------------------

void check_groups(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                  const Rcpp::NumericVector& eta, const Rcpp::IntegerVector& group_start,
                  const Rcpp::NumericVector& mode_start, const Rcpp::NumericMatrix& design,
                  double scale,
                  const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight) {
  const R_xlen_t n = y.size();
  if (N.size() != n || eta.size() != n) Rcpp::stop("y, N, and eta must have the same length.");
  if (design.ncol() > 0 && design.nrow() != n) {
    Rcpp::stop("design must have a row for each count.");
  }
  const R_xlen_t groups = group_start.size() - 1;
  if (groups < 0 || group_start[0] != 0 || group_start[groups] != n) {
    Rcpp::stop("group_start must run from 0 to the number of counts.");
  }
  for (R_xlen_t i = 0; i < groups; ++i) {
    if (group_start[i + 1] < group_start[i]) Rcpp::stop("group_start must not decrease.");
  }
  if (mode_start.size() != groups) Rcpp::stop("mode_start must have one value per group.");
  if (!std::isfinite(scale) || scale <= 0.0) {
    Rcpp::stop("The scale of the latent deviation must be finite and positive.");
  }
  for (R_xlen_t j = 0; j < n; ++j) {
    const double successes = y[j], trials = N[j];
    const bool valid = velor::is_whole_count(successes) && velor::is_whole_count(trials) &&
                       std::isfinite(eta[j]) && successes <= trials;
    if (!valid) {
      Rcpp::stop(
          "y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be "
          "finite.");
    }
  }
  if (node.size() == 0 || log_weight.size() != node.size()) {
    Rcpp::stop("node and log_raw_weight must have the same positive length.");
  }
  for (R_xlen_t k = 0; k < node.size(); ++k) {
    if (!std::isfinite(node[k]) || std::isnan(log_weight[k]) || log_weight[k] == R_PosInf) {
      Rcpp::stop("Quadrature nodes and log weights are invalid.");
    }
  }
}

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

// The rule's points in increasing order: with a per-row deviation, each row's mode of b
// at one point of u starts its search at the next, which is then close by.
std::vector<R_xlen_t> in_order(const Rcpp::NumericVector& node) {
  std::vector<R_xlen_t> order(node.size());
  for (R_xlen_t k = 0; k < node.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&node](R_xlen_t a, R_xlen_t b) { return node[a] < node[b]; });
  return order;
}

// ---- the mode of a group's shared deviation --------------------------------------------

// Newton's method on F(u) = tau^2 g(u) - u, tau^2 times the gradient of the log posterior
// (finite however small tau is), with slope 1 + tau^2 c(u), c the likelihood's curvature.
// A bracket [lower, upper] holds the root; a step that leaves it or jumps past half its
// width is replaced by its midpoint. The iteration ends when the step is far below the
// posterior spread, where the error it leaves in the marginal, the square of the step
// times the curvature, is nil. `evaluate(u, g, c)` gives g and c at u. The start is
// `start` where it is finite (the mode found at a nearby point), otherwise it weighs the
// prior mean 0 (weight 1 / tau^2) against `empirical`, the group's empirical logit less its
// mean predictor (weight 1). Where the likelihood's exponential tail dominates, Newton's
// steps shrink to about one unit of u each, hence the generous bound.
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

// The statuses of a group's integral, and the messages the routines raise for them.
enum GroupStatus { kGroupOk = 0, kModeNotFound = 1, kNonFiniteMarginal = 2 };

const char* group_status_message(int status) {
  return status == kModeNotFound ? "The mode of a group's latent deviation was not found."
                                 : "Adaptive quadrature produced a non-finite marginal.";
}

// The logit of a group's share of successes (with half a success added) less its mean
// predictor: where its likelihood alone would put u.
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

// ---- one group of binomial rows --------------------------------------------------------

struct GroupOutcome {
  double mode;                 // the posterior mode of u
  double log_marginal;
  double m1;                   // E[u]
  double m2;                   // E[u^2]
  double score_shift;          // E[sum_j (y_j - N_j p_j(u))]
  double score_log_scale;      // E[u sum_j (y_j - N_j p_j(u))]
};

// Sums over a group's rows of the coefficient gradient and Hessian, added to `gradient`
// and `hessian` when they are given.
struct Derivatives {
  const double* design;        // column-major, n x p
  R_xlen_t n;
  int p;
  double* gradient;            // p
  double* hessian;             // p x p
};

// The integral over a group of binomial rows, on one rule; the rows are given with each call,
// so that one object serves every group, or every row of a group as a group of its own.
class GroupBinomial {
 public:
  GroupBinomial(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                velor::Stop* stop)
      : node_(node), log_weight_(log_weight), order_(middle_out(node)), stop_(stop) {}

  // After integrate(): whether the pass was asked to stop, and the group's status.
  bool stopped() const { return stopped_; }
  int status() const { return status_; }
  R_xlen_t order() const { return static_cast<R_xlen_t>(order_.size()); }

  // `with_scores` asks for the scores of the shift and the log scale (else they are left
  // 0); `start` is a mode found at a nearby point, or NaN; `constants` the rows'
  // binomial_constant(), or null.
  GroupOutcome integrate(const double* y, const double* N, const double* eta, R_xlen_t begin,
                         R_xlen_t end, double tau, const Derivatives* d,
                         bool with_scores = true, double start = NAN,
                         const double* constants = nullptr) {
    y_ = y;
    N_ = N;
    eta_ = eta;
    status_ = kGroupOk;
    const double tau2 = tau * tau;
    double lower = 0.0, upper = 0.0;
    for (R_xlen_t j = begin; j < end; ++j) {
      lower -= tau2 * (N_[j] - y_[j]);
      upper += tau2 * y_[j];
    }
    const double empirical = empirical_offset(y_, N_, eta_, begin, end);
    const double mode = shared_mode(lower, upper, tau, empirical, start,
                                    [&](double u, double& g, double& c) {
      for (R_xlen_t j = begin; j < end; ++j) {
        const Probabilities pq = probabilities(eta_[j] + u);
        g += row_score(y_[j], N_[j], pq);
        c += N_[j] * pq.p * pq.q;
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
      const double v = eta_[row] + mode;
      at_mode_[j] = probabilities(v);
      information += N_[row] * at_mode_[j].p * at_mode_[j].q;
      log_at_mode += log_binomial(y_[row], N_[row], v, at_mode_[j],
                                  constants ? constants[j] : binomial_constant(y_[row], N_[row]));
    }
    const double spread = tau2 * information;
    const double kappa = 1.0 + spread;
    const double r = std::sqrt(2.0 / kappa);
    const double scale = tau * r;
    const double node_shrink = spread / kappa;
    const double mode_over_tau = mode / tau;

    const int p = d ? d->p : 0;
    std::vector<long double> mean_vector(p), mean_product(static_cast<size_t>(p) * p);
    std::vector<double> projected(p);
    curvature_sum_.assign(d ? rows : 0, 0.0L);
    double running_max = R_NegInf;
    long double s0 = 0.0L, sx = 0.0L, sxx = 0.0L, s_score = 0.0L, s_u_score = 0.0L;
    R_xlen_t work = 0;
    // A single row that wants no scores needs each offset in one direction only.
    const bool single = rows == 1 && !with_scores && !d;
    for (R_xlen_t k : order_) {
      const double x = node_[k];
      const double z = scale * x;
      double term = log_weight_[k] + x * x * node_shrink;
      Offset o{};
      if (single) {
        const Probabilities& pq = at_mode_[0];
        const bool small_p = pq.p <= pq.q;
        term -= count_excess_at(N_[begin], small_p ? pq.p : pq.q, small_p ? z : -z);
      } else {
        o = make_offset(z);
        for (R_xlen_t j = 0; j < rows; ++j) {
          const Probabilities& pq = at_mode_[j];
          const bool small_p = pq.p <= pq.q;
          term -= count_excess(N_[begin + j], small_p ? pq.p : pq.q, o, small_p);
        }
      }
      work += rows;
      if (work > velor::kPointsPerInterruptCheck) {
        if (stop_->requested()) {
          stopped_ = true;
          return GroupOutcome{};
        }
        work = 0;
      }
      if (!(term > R_NegInf)) continue;
      long double weight = 1.0L;
      if (term > running_max) {
        const long double rescale =
            std::isfinite(running_max) ? static_cast<long double>(std::exp(running_max - term))
                                       : 0.0L;
        s0 *= rescale;
        sx *= rescale;
        sxx *= rescale;
        s_score *= rescale;
        s_u_score *= rescale;
        for (auto& value : mean_vector) value *= rescale;
        for (auto& value : mean_product) value *= rescale;
        for (auto& value : curvature_sum_) value *= rescale;
        running_max = term;
      } else {
        weight = std::exp(term - running_max);
      }
      s0 += weight;
      sx += weight * x;
      sxx += weight * x * x;
      if (!with_scores && !d) continue;
      // Scores of the rows at this node, and their projections on the coefficients.
      double score_total = 0.0;
      std::fill(projected.begin(), projected.end(), 0.0);
      for (R_xlen_t j = 0; j < rows; ++j) {
        const R_xlen_t row = begin + j;
        const Probabilities& pq = at_mode_[j];
        const double change = probability_change(pq, o);
        const double score = row_score(y_[row], N_[row], pq) - N_[row] * change;
        score_total += score;
        if (d) {
          for (int c = 0; c < p; ++c) projected[c] += d->design[row + c * d->n] * score;
          curvature_sum_[j] +=
              weight * (N_[row] * (pq.p + change) * (pq.q - change));
        }
      }
      s_score += weight * score_total;
      s_u_score += weight * ((mode_over_tau + r * x) * tau) * score_total;
      for (int a = 0; a < p; ++a) {
        mean_vector[a] += weight * projected[a];
        for (int b = 0; b <= a; ++b) {
          mean_product[a * p + b] += weight * (projected[a] * projected[b]);
        }
      }
    }
    GroupOutcome out;
    out.mode = mode;
    out.log_marginal = log_at_mode - 0.5 * mode_over_tau * mode_over_tau - kHalfLogTwoPi +
                       std::log(r) + running_max + std::log(static_cast<double>(s0));
    const double mean_x = static_cast<double>(sx / s0);
    const double mean_xx = static_cast<double>(sxx / s0);
    out.m1 = mode + scale * mean_x;
    out.m2 = mode * mode + 2.0 * mode * scale * mean_x + scale * scale * mean_xx;
    out.score_shift = static_cast<double>(s_score / s0);
    out.score_log_scale = static_cast<double>(s_u_score / s0);
    if (d) {
      for (int a = 0; a < p; ++a) {
        const double mean_a = static_cast<double>(mean_vector[a] / s0);
        d->gradient[a] += mean_a;
        for (int b = 0; b <= a; ++b) {
          const double mean_b = static_cast<double>(mean_vector[b] / s0);
          const double covariance =
              static_cast<double>(mean_product[a * p + b] / s0) - mean_a * mean_b;
          d->hessian[a + b * p] += covariance;
        }
      }
      // Minus the expected curvature of each row, on the coefficients.
      for (R_xlen_t j = 0; j < rows; ++j) {
        const R_xlen_t row = begin + j;
        const double curvature = static_cast<double>(curvature_sum_[j] / s0);
        for (int a = 0; a < p; ++a) {
          const double xa = d->design[row + a * d->n] * curvature;
          for (int b = 0; b <= a; ++b) d->hessian[a + b * p] -= xa * d->design[row + b * d->n];
        }
      }
    }
    return out;
  }

 private:
  const double* y_ = nullptr;
  const double* N_ = nullptr;
  const double* eta_ = nullptr;
  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  std::vector<R_xlen_t> order_;
  std::vector<Probabilities> at_mode_;
  std::vector<long double> curvature_sum_;
  velor::Stop* stop_;
  bool stopped_ = false;
  int status_ = kGroupOk;
};

// ---- one group of binomial-logit-normal rows -------------------------------------------

struct LogitnormOutcome {
  double mode;                  // the posterior mode of u
  double log_marginal;
  double m1;                    // E[u]
  double m2;                    // E[u^2]
};

// The integral over u of the product of the rows' marginals, each row's marginal at
// eta + u by its own adaptive quadrature over b ~ N(0, sigma^2) (a group of one row).
// `gradient` gains the coefficients' gradient and then that of log sigma; `hessian` the
// coefficients' Hessian.
class GroupLogitnorm {
 public:
  GroupLogitnorm(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                 const Rcpp::NumericVector& row_node,
                 const Rcpp::NumericVector& row_log_weight, velor::Stop* stop)
      : node_(node), log_weight_(log_weight), order_(in_order(node)),
        row_(row_node, row_log_weight, stop), stop_(stop) {}

  bool stopped() const { return stopped_ || row_.stopped(); }
  int status() const { return status_; }

  LogitnormOutcome integrate(const double* y, const double* N, const double* eta,
                             R_xlen_t begin, R_xlen_t end, double tau, double sigma,
                             const Derivatives* d, double start) {
    const double tau2 = tau * tau;
    const double sigma2 = sigma * sigma;
    const R_xlen_t rows = end - begin;
    status_ = kGroupOk;
    row_log_h_.resize(rows);
    row_m1_.resize(rows);
    row_m2_.resize(rows);
    row_mode_.assign(rows, NAN);
    row_constant_.resize(rows);
    for (R_xlen_t j = 0; j < rows; ++j) {
      row_constant_[j] = binomial_constant(y[begin + j], N[begin + j]);
    }
    // Each row's marginal at logit eta + u, with the posterior moments of its b; the mode of
    // b found at the previous u starts the next search. A row whose mode is not found, or a
    // request to stop, ends the group (its status and stopped() say which).
    auto rows_at = [&](double u) {
      for (R_xlen_t j = 0; j < rows; ++j) {
        const R_xlen_t row = begin + j;
        const double v = eta[row] + u;
        const GroupOutcome out = row_.integrate(y + row, N + row, &v, 0, 1, sigma, nullptr,
                                                false, row_mode_[j], &row_constant_[j]);
        if (row_.status() != kGroupOk || row_.stopped()) {
          if (status_ == kGroupOk) status_ = row_.status();
          return false;
        }
        row_log_h_[j] = out.log_marginal;
        row_m1_[j] = out.m1;
        row_m2_[j] = out.m2;
        row_mode_[j] = out.mode;
      }
      return true;
    };
    double lower = 0.0, upper = 0.0;
    for (R_xlen_t j = begin; j < end; ++j) {
      lower -= tau2 * (N[j] - y[j]);
      upper += tau2 * y[j];
    }
    // The row's score in its logit is E[b] / sigma^2, and minus its curvature is
    // 1 / sigma^2 - Var(b) / sigma^4, from the row's posterior moments.
    double information = 0.0;
    bool rows_done = true;
    const double mode = shared_mode(lower, upper, tau, empirical_offset(y, N, eta, begin, end),
                                    start, [&](double u, double& g, double& c) {
      if (!rows_done || !rows_at(u)) {
        rows_done = false;
        return;
      }
      for (R_xlen_t j = 0; j < rows; ++j) {
        g += row_m1_[j] / sigma2;
        c += (sigma2 - (row_m2_[j] - row_m1_[j] * row_m1_[j])) / (sigma2 * sigma2);
      }
    });
    if (!rows_done || stopped()) return LogitnormOutcome{};
    if (std::isnan(mode)) {
      status_ = kModeNotFound;
      return LogitnormOutcome{};
    }
    if (!rows_at(mode)) return LogitnormOutcome{};
    for (R_xlen_t j = 0; j < rows; ++j) {
      information += (sigma2 - (row_m2_[j] - row_m1_[j] * row_m1_[j])) / (sigma2 * sigma2);
    }
    const double kappa = 1.0 + tau2 * information;
    const double r = std::sqrt(2.0 / kappa);
    const double scale = tau * r;
    const double mode_over_tau = mode / tau;

    const int p = d ? d->p : 0;
    std::vector<long double> mean_vector(p), mean_product(static_cast<size_t>(p) * p);
    std::vector<double> projected(p);
    information_sum_.assign(d ? rows : 0, 0.0L);
    double running_max = R_NegInf;
    long double s0 = 0.0L, sx = 0.0L, sxx = 0.0L, s_log_sigma = 0.0L;
    R_xlen_t work = 0;
    for (R_xlen_t k : order_) {
      const double x = node_[k];
      const double standard = mode_over_tau + r * x;
      if (!rows_at(mode + scale * x)) return LogitnormOutcome{};
      double term = log_weight_[k] + x * x - 0.5 * standard * standard;
      for (R_xlen_t j = 0; j < rows; ++j) term += row_log_h_[j];
      work += rows * row_.order();
      if (work > velor::kPointsPerInterruptCheck) {
        if (stop_->requested()) {
          stopped_ = true;
          return LogitnormOutcome{};
        }
        work = 0;
      }
      if (!(term > R_NegInf)) continue;
      long double weight = 1.0L;
      if (term > running_max) {
        const long double rescale =
            std::isfinite(running_max) ? static_cast<long double>(std::exp(running_max - term))
                                       : 0.0L;
        s0 *= rescale;
        sx *= rescale;
        sxx *= rescale;
        s_log_sigma *= rescale;
        for (auto& value : mean_vector) value *= rescale;
        for (auto& value : mean_product) value *= rescale;
        for (auto& value : information_sum_) value *= rescale;
        running_max = term;
      } else {
        weight = std::exp(term - running_max);
      }
      s0 += weight;
      sx += weight * x;
      sxx += weight * x * x;
      if (d) {
        std::fill(projected.begin(), projected.end(), 0.0);
        double log_sigma_score = 0.0;
        for (R_xlen_t j = 0; j < rows; ++j) {
          const R_xlen_t row = begin + j;
          const double score = row_m1_[j] / sigma2;
          const double variance = row_m2_[j] - row_m1_[j] * row_m1_[j];
          for (int c = 0; c < p; ++c) projected[c] += d->design[row + c * d->n] * score;
          information_sum_[j] += weight * ((sigma2 - variance) / (sigma2 * sigma2));
          log_sigma_score += row_m2_[j] / sigma2 - 1.0;
        }
        s_log_sigma += weight * log_sigma_score;
        for (int a = 0; a < p; ++a) {
          mean_vector[a] += weight * projected[a];
          for (int b = 0; b <= a; ++b) {
            mean_product[a * p + b] += weight * (projected[a] * projected[b]);
          }
        }
      }
    }
    LogitnormOutcome out;
    out.mode = mode;
    out.log_marginal = std::log(r) - kHalfLogTwoPi + running_max +
                       std::log(static_cast<double>(s0));
    const double mean_x = static_cast<double>(sx / s0);
    const double mean_xx = static_cast<double>(sxx / s0);
    out.m1 = mode + scale * mean_x;
    out.m2 = mode * mode + 2.0 * mode * scale * mean_x + scale * scale * mean_xx;
    if (d) {
      for (int a = 0; a < p; ++a) {
        const double mean_a = static_cast<double>(mean_vector[a] / s0);
        d->gradient[a] += mean_a;
        for (int b = 0; b <= a; ++b) {
          const double mean_b = static_cast<double>(mean_vector[b] / s0);
          d->hessian[a + b * p] +=
              static_cast<double>(mean_product[a * p + b] / s0) - mean_a * mean_b;
        }
      }
      d->gradient[p] += static_cast<double>(s_log_sigma / s0);
      for (R_xlen_t j = 0; j < rows; ++j) {
        const R_xlen_t row = begin + j;
        const double row_information = static_cast<double>(information_sum_[j] / s0);
        for (int a = 0; a < p; ++a) {
          const double xa = d->design[row + a * d->n] * row_information;
          for (int b = 0; b <= a; ++b) d->hessian[a + b * p] -= xa * d->design[row + b * d->n];
        }
      }
    }
    return out;
  }

 private:
  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  std::vector<R_xlen_t> order_;
  GroupBinomial row_;
  std::vector<double> row_log_h_, row_m1_, row_m2_, row_mode_, row_constant_;
  std::vector<long double> information_sum_;
  velor::Stop* stop_;
  bool stopped_ = false;
  int status_ = kGroupOk;
};

void symmetrise(double* hessian, int p) {
  for (int a = 0; a < p; ++a) {
    for (int b = 0; b < a; ++b) hessian[b + a * p] = hessian[a + b * p];
  }
}


// The derivative sums of the groups of one chunk: gradient (p, or p + 1 with log sigma) and
// Hessian (p x p), zero until the chunk's groups add to them.
struct ChunkDerivatives {
  std::vector<double> gradient, hessian;
  ChunkDerivatives(int gradient_size, int p)
      : gradient(gradient_size, 0.0), hessian(static_cast<size_t>(p) * p, 0.0) {}
};

// Groups per chunk of a threaded pass: a group integrates all its rows at every node, so a
// few hundred groups already keep the threads busy. Fixed, so that the chunks' sums, and
// with them every bit, are the same at any thread count.
constexpr R_xlen_t kGroupsPerChunk = 16;

// Runs `integrate_group(group, derivatives, integrator)` over the groups on `threads` threads,
// each chunk of groups adding to its own derivative sums, which are then added in chunk
// order into `gradient` and `hessian`; `make_integrator(stop)` makes one thread's
// integrator. Raises the error of the lowest group that fails.
template <class MakeIntegrator, class IntegrateGroup>
void integrate_groups(R_xlen_t groups, int threads, int gradient_size, int p,
                      bool with_derivatives, const double* design, R_xlen_t n,
                      double* gradient, double* hessian, MakeIntegrator make_integrator,
                      IntegrateGroup integrate_group) {
  const R_xlen_t chunks = velor::chunk_count(groups, kGroupsPerChunk);
  std::vector<ChunkDerivatives> sums(with_derivatives ? chunks : 0,
                                     ChunkDerivatives(gradient_size, p));
  std::vector<velor::FirstFailure> failures(velor::threads_for(chunks, threads));
  velor::run_chunks(chunks, threads, [&](int t, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    auto integrator = make_integrator(&stop);
    for (R_xlen_t c = first; c < end; ++c) {
      Derivatives derivatives{design, n, p, nullptr, nullptr};
      if (with_derivatives) {
        derivatives.gradient = sums[c].gradient.data();
        derivatives.hessian = sums[c].hessian.data();
      }
      const R_xlen_t last = std::min(groups, (c + 1) * kGroupsPerChunk);
      for (R_xlen_t i = c * kGroupsPerChunk; i < last; ++i) {
        if (velor::interrupt_due(i) && stop.requested()) return;
        const int status =
            integrate_group(i, with_derivatives ? &derivatives : nullptr, integrator);
        if (integrator.stopped()) return;
        if (status != kGroupOk) {
          failures[t].merge(i, status);
          return;
        }
      }
    }
  });
  const velor::FirstFailure failure = velor::first_of(failures);
  if (failure.status != kGroupOk) Rcpp::stop(group_status_message(failure.status));
  for (const ChunkDerivatives& chunk : sums) {
    for (int a = 0; a < gradient_size; ++a) gradient[a] += chunk.gradient[a];
    for (size_t a = 0; a < chunk.hessian.size(); ++a) hessian[a] += chunk.hessian[a];
  }
  symmetrise(hessian, p);
}

// R's log-gamma warns (through R) beyond about 1e305; such counts stay on one thread.
int threads_for_counts(const Rcpp::NumericVector& N, int threads) {
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  for (R_xlen_t j = 0; j < N.size(); ++j) {
    if (N[j] > 1e305) return 1;
  }
  return threads;
}

}  // namespace

Rcpp::List velor_group_binomial_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                    const Rcpp::NumericVector& eta,
                                    const Rcpp::IntegerVector& group_start,
                                    const Rcpp::NumericVector& mode_start,
                                    const Rcpp::NumericMatrix& design, double tau,
                                    const Rcpp::NumericVector& node,
                                    const Rcpp::NumericVector& log_weight,
                                    bool with_derivatives, int threads) {
  check_groups(y, N, eta, group_start, mode_start, design, tau, node, log_weight);
  threads = threads_for_counts(N, threads);
  const R_xlen_t groups = group_start.size() - 1;
  Rcpp::NumericVector mode(groups);
  const int p = with_derivatives ? design.ncol() : 0;
  Rcpp::NumericVector log_marginal(groups), m1(groups), m2(groups), score_shift(groups),
      score_log_scale(groups);
  Rcpp::NumericVector gradient(p);
  Rcpp::NumericMatrix hessian(p, p);
  const double *y_at = y.begin(), *N_at = N.begin(), *eta_at = eta.begin(),
               *mode_start_at = mode_start.begin();
  const int* start_at = group_start.begin();
  double *mode_at = mode.begin(), *log_marginal_at = log_marginal.begin(), *m1_at = m1.begin(),
         *m2_at = m2.begin(), *shift_at = score_shift.begin(),
         *log_scale_at = score_log_scale.begin();
  integrate_groups(
      groups, threads, p, p, with_derivatives, design.begin(), y.size(), gradient.begin(),
      hessian.begin(), [&](velor::Stop* stop) { return GroupBinomial(node, log_weight, stop); },
      [&](R_xlen_t i, const Derivatives* d, GroupBinomial& group) {
        const GroupOutcome out = group.integrate(y_at, N_at, eta_at, start_at[i], start_at[i + 1],
                                                 tau, d, true, mode_start_at[i]);
        if (group.stopped() || group.status() != kGroupOk) return group.status();
        mode_at[i] = out.mode;
        if (!std::isfinite(out.log_marginal)) return static_cast<int>(kNonFiniteMarginal);
        log_marginal_at[i] = out.log_marginal;
        m1_at[i] = out.m1;
        m2_at[i] = out.m2;
        shift_at[i] = out.score_shift;
        log_scale_at[i] = out.score_log_scale;
        return static_cast<int>(kGroupOk);
      });
  return Rcpp::List::create(
      Rcpp::Named("log_marginal") = log_marginal, Rcpp::Named("posterior_m1") = m1,
      Rcpp::Named("posterior_m2") = m2, Rcpp::Named("score_shift") = score_shift,
      Rcpp::Named("score_log_scale") = score_log_scale, Rcpp::Named("mode") = mode,
      Rcpp::Named("gradient") = gradient, Rcpp::Named("hessian") = hessian);
}

Rcpp::List velor_group_logitnorm_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                     const Rcpp::NumericVector& eta,
                                     const Rcpp::IntegerVector& group_start,
                                     const Rcpp::NumericVector& mode_start,
                                     const Rcpp::NumericMatrix& design, double tau,
                                     double sigma, const Rcpp::NumericVector& node,
                                     const Rcpp::NumericVector& log_weight,
                                     const Rcpp::NumericVector& row_node,
                                     const Rcpp::NumericVector& row_log_weight,
                                     bool with_derivatives, int threads) {
  check_groups(y, N, eta, group_start, mode_start, design, tau, node, log_weight);
  check_groups(y, N, eta, group_start, mode_start, design, sigma, row_node, row_log_weight);
  threads = threads_for_counts(N, threads);
  const R_xlen_t groups = group_start.size() - 1;
  Rcpp::NumericVector mode(groups);
  const int p = with_derivatives ? design.ncol() : 0;
  Rcpp::NumericVector log_marginal(groups), m1(groups), m2(groups);
  // The coefficients' gradient, then that of log sigma.
  Rcpp::NumericVector gradient(with_derivatives ? p + 1 : 0);
  Rcpp::NumericMatrix hessian(p, p);
  const double *y_at = y.begin(), *N_at = N.begin(), *eta_at = eta.begin(),
               *mode_start_at = mode_start.begin();
  const int* start_at = group_start.begin();
  double *mode_at = mode.begin(), *log_marginal_at = log_marginal.begin(), *m1_at = m1.begin(),
         *m2_at = m2.begin();
  integrate_groups(
      groups, threads, with_derivatives ? p + 1 : 0, p, with_derivatives, design.begin(),
      y.size(), gradient.begin(), hessian.begin(),
      [&](velor::Stop* stop) {
        return GroupLogitnorm(node, log_weight, row_node, row_log_weight, stop);
      },
      [&](R_xlen_t i, const Derivatives* d, GroupLogitnorm& group) {
        const LogitnormOutcome out = group.integrate(y_at, N_at, eta_at, start_at[i],
                                                     start_at[i + 1], tau, sigma, d,
                                                     mode_start_at[i]);
        if (group.stopped() || group.status() != kGroupOk) return group.status();
        mode_at[i] = out.mode;
        if (!std::isfinite(out.log_marginal)) return static_cast<int>(kNonFiniteMarginal);
        log_marginal_at[i] = out.log_marginal;
        m1_at[i] = out.m1;
        m2_at[i] = out.m2;
        return static_cast<int>(kGroupOk);
      });
  return Rcpp::List::create(Rcpp::Named("log_marginal") = log_marginal,
                            Rcpp::Named("posterior_m1") = m1, Rcpp::Named("posterior_m2") = m2,
                            Rcpp::Named("mode") = mode, Rcpp::Named("gradient") = gradient,
                            Rcpp::Named("hessian") = hessian);
}
