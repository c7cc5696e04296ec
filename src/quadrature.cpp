// quadrature.cpp: Gauss-Hermite log weights and the mean log-logistic over a quadrature rule.
#include "quadrature.h"
#include "threads.h"
#include "numerics.h"

#include <algorithm>
#include <vector>

namespace {

// pi^(-1/4) and sqrt(2), correctly rounded to x87 extended precision, and the double
// nearest to log(pi) / 2, the log of the integral of exp(-x^2).
const long double kPiToMinusQuarter = 0.75112554446494248287L;
const long double kSqrtTwo = 1.4142135623730950488L;
const double kHalfLogPi = 0.5723649429247001;

// Nodes go through the recurrence in blocks of this many, the interrupt stride.
constexpr int kBlock = 64;

// The larger of two magnitudes, as fmax gives it, without the library call.
inline long double larger(long double a, long double b) {
  return (a > b || std::isnan(b)) ? a : b;
}

// Where a node of a block stands: still in the recurrence, a mirror image that takes the
// weight of an earlier node, or failed (the failures are raised in node order).
enum NodeState { kInRecurrence, kMirror, kNotFinite, kInitialization, kRecurrence,
                 kNonFiniteWeight };

void raise_if_failed(NodeState state) {
  switch (state) {
    case kNotFinite: Rcpp::stop("Quadrature nodes must be finite.");
    case kInitialization: Rcpp::stop("Hermite recurrence initialization failed.");
    case kRecurrence: Rcpp::stop("Hermite recurrence failed.");
    case kNonFiniteWeight: Rcpp::stop("A Gauss-Hermite log weight is non-finite.");
    case kInRecurrence:
    case kMirror: break;
  }
}

// Unnormalised log weights -log n - 2 log |p_{n-1}(x)| of the nodes first[0 .. count - 1], for the
// Hermite polynomials orthonormal under exp(-x^2), by the three-term recurrence in
// extended precision. After every step the two latest values of a node are divided by the
// larger of their magnitudes and the log of that factor is carried apart, so neither can
// overflow or underflow whatever the order.
//
// The block's nodes advance through the recurrence together, so that each step's
// coefficients sqrt(2 / (j + 1)) and sqrt(j / (j + 1)) are formed once per block instead of
// once per node; every node still sees the same operations in the same order as on its
// own. A node-by-node pass would stop at the first node that fails, so the failure of the
// lowest-numbered failing node is the one raised.
//
// The recurrence is odd or even in x with the degree, and rounding to nearest is symmetric
// in sign, so -x gets exactly the weight of x. A node that mirrors an earlier node of
// the rule (as the upper half of a symmetric rule mirrors the lower half) takes that
// node's weight instead of running the recurrence again.
void unnormalised_log_weights(const double* node, R_xlen_t n, R_xlen_t begin, int count,
                              long double log_order, double* log_weight) {
  const double* const first = node + begin;
  double* const block_log_weight = log_weight + begin;
  const int order = static_cast<int>(n);
  long double X[kBlock], previous[kBlock], current[kBlock], log_scale[kBlock];
  NodeState state[kBlock];
  int active = count;
  for (int i = 0; i < count; ++i) {
    state[i] = kInRecurrence;
    const R_xlen_t mirror = n - 1 - (begin + i);
    if (mirror < begin + i && node[mirror] == -first[i]) {
      state[i] = kMirror;
      continue;
    }
    if (!std::isfinite(first[i])) {
      state[i] = kNotFinite;
    } else {
      X[i] = first[i];
      const long double p1 = (X[i] * kSqrtTwo) * kPiToMinusQuarter;
      const long double first_scale = larger(std::fabs(p1), kPiToMinusQuarter);
      if (!std::isfinite(static_cast<double>(first_scale))) {
        state[i] = kInitialization;
      } else {
        previous[i] = kPiToMinusQuarter / first_scale;
        current[i] = p1 / first_scale;
        log_scale[i] = std::log(first_scale);
      }
    }
    // Later nodes would never be reached.
    if (state[i] != kInRecurrence) {
      active = i + 1;
      break;
    }
  }

  // A block of mirrors alone needs no recurrence.
  const bool recurrence_needed =
      std::any_of(state, state + active, [](NodeState s) { return s == kInRecurrence; });
  for (int j = 1; recurrence_needed && j <= order - 2; ++j) {
    // A block of 64 nodes takes one step per degree: at high orders, a check every
    // 2^10 steps answers an interrupt within a block.
    if ((j & 0x3FF) == 0) Rcpp::checkUserInterrupt();
    const long double a = std::sqrt(2.0L / static_cast<long double>(j + 1));
    const long double b =
        std::sqrt(static_cast<long double>(j) / static_cast<long double>(j + 1));
    for (int i = 0; i < active; ++i) {
      if (state[i] != kInRecurrence) continue;
      const long double next = (a * X[i]) * current[i] - b * previous[i];
      const long double rescale = larger(std::fabs(next), std::fabs(current[i]));
      if (!(rescale > 0.0L) || !std::isfinite(static_cast<double>(rescale))) {
        state[i] = kRecurrence;
        continue;
      }
      previous[i] = current[i] / rescale;
      current[i] = next / rescale;
      log_scale[i] = log_scale[i] + std::log(rescale);
    }
  }

  // Mirrors have lower indices, so theirs are written first.
  for (int i = 0; i < active; ++i) {
    if (state[i] == kMirror) block_log_weight[i] = log_weight[n - 1 - (begin + i)];
    if (state[i] == kInRecurrence) {
      block_log_weight[i] = static_cast<double>(
          -log_order - 2.0L * (log_scale[i] + std::log(std::fabs(current[i]))));
      if (!std::isfinite(block_log_weight[i])) state[i] = kNonFiniteWeight;
    }
    raise_if_failed(state[i]);
  }
}

}  // namespace

// The Christoffel formula gives the weight of a root x of p_n as 1 / (n p_{n-1}(x)^2). The
// unnormalised log weights are shifted by one common amount so that their exponentials sum to
// sqrt(pi): for true roots that only corrects rounding, for other nodes it makes the result
// a normalised rule. The order of every operation below is deliberate and part of the result.
Rcpp::NumericVector velor_gh_log_weights_cpp(const Rcpp::NumericVector& node, int order) {
  if (order <= 2 || node.size() != order) {
    Rcpp::stop("The quadrature order must match at least three nodes.");
  }
  const R_xlen_t n = order;
  Rcpp::NumericVector log_weight(n);
  const long double log_order = std::log(static_cast<long double>(order));

  for (R_xlen_t i = 0; i < n; i += kBlock) {
    if (velor::interrupt_due(i)) Rcpp::checkUserInterrupt();
    const int count = static_cast<int>(std::min<R_xlen_t>(kBlock, n - i));
    unnormalised_log_weights(node.begin(), n, i, count, log_order, log_weight.begin());
  }

  double largest = R_NegInf;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (log_weight[i] > largest) largest = log_weight[i];
  }
  long double relative_sum = 0.0L;
  for (R_xlen_t i = 0; i < n; ++i) {
    relative_sum += std::exp(static_cast<long double>(log_weight[i] - largest));
  }
  const double shift = kHalfLogPi - (std::log(static_cast<double>(relative_sum)) + largest);
  for (R_xlen_t i = 0; i < n; ++i) log_weight[i] = log_weight[i] + shift;
  return log_weight;
}

// The rule is checked and its weights summed once; then each location gets one pass over
// the nodes, the weighted log-logistic values summed in extended precision.
Rcpp::NumericVector velor_mean_log_relative_cpp(const Rcpp::NumericVector& location,
                                                double sigma, const Rcpp::NumericVector& z,
                                                const Rcpp::NumericVector& weight) {
  if (!std::isfinite(sigma) || !(sigma > 0.0)) Rcpp::stop("sigma must be finite and positive.");
  const R_xlen_t K = z.size();
  if (K == 0 || weight.size() != K) {
    Rcpp::stop("z and weight must have the same positive length.");
  }
  long double weight_sum = 0.0L;
  for (R_xlen_t k = 0; k < K; ++k) {
    if (!std::isfinite(z[k]) || !std::isfinite(weight[k]) || weight[k] < 0.0) {
      Rcpp::stop("Quadrature nodes and weights must be finite.");
    }
    weight_sum += weight[k];
  }
  if (!(weight_sum > 0.0L)) Rcpp::stop("Quadrature weights must have a positive sum.");

  const R_xlen_t J = location.size();
  Rcpp::NumericVector mean_log_logistic(J);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (velor::interrupt_due(j)) Rcpp::checkUserInterrupt();
    const double mu = location[j];
    if (!std::isfinite(mu)) Rcpp::stop("location must contain only finite values.");
    long double weighted_sum = 0.0L;
    for (R_xlen_t chunk = 0; chunk < K; chunk += velor::kPointsPerInterruptCheck) {
      if (chunk > 0) Rcpp::checkUserInterrupt();
      const R_xlen_t chunk_end = std::min(K, chunk + velor::kPointsPerInterruptCheck);
      for (R_xlen_t k = chunk; k < chunk_end; ++k) {
        const double v = z[k] * sigma + mu;
        const double negative_part = v > 0.0 ? 0.0 : -v;
        const double log_logistic = -(negative_part + std::log1p(std::exp(-std::fabs(v))));
        weighted_sum += static_cast<double>(log_logistic * weight[k]);
      }
    }
    mean_log_logistic[j] = static_cast<double>(weighted_sum / weight_sum);
  }
  return mean_log_logistic;
}

namespace {

// Above this spread the Gauss-Hermite rule that the caller hands in loses digits: the
// logistic's poles at eta + s z = +-i pi lie pi / s from the real line of z, and the rule's
// error grows like exp(-c sqrt(K) pi / s) (64 points: 1e-14 at s = 1.25, 4e-9 at 2, 2e-3 at
// 5, 5e-2 at 8 for the slope). Wider spreads take the trapezoidal rule on z in steps of
// kStepTimesSpread / s. For a function analytic in the strip |Im z| < pi / s and decaying,
// its error is of order exp(-2 pi^2 / (s h)) = exp(-2 pi^2 / 0.4), about 4e-22, times the
// residues at the poles (of size exp(pi^2 / (2 s^2)) / s, under 25 here); the Gaussian's
// own error, exp(-2 pi^2 / h^2), is smaller still. The nodes run over |z| <= 9 + min(s, 30):
// beyond, the normal weight, even tilted by the e^(s z) of a logistic tail, holds under
// 1e-17 of the mass (past s = 30 the tilted mass is at e^-450 and below).
constexpr double kTrapezoidSpread = 1.25;
constexpr double kStepTimesSpread = 0.4;
constexpr double kInverseSqrtTwoPi = 0.39894228040143267794;

struct MomentRule {
  std::vector<double> z, w, wz;
};

void trapezoid_rule(double s, MomentRule& rule) {
  const double h = kStepTimesSpread / s;
  const double half_width = 9.0 + std::min(s, 30.0);
  const R_xlen_t m = static_cast<R_xlen_t>(std::ceil(half_width / h));
  const R_xlen_t K = 2 * m + 1;
  rule.z.resize(K);
  rule.w.resize(K);
  rule.wz.resize(K);
  for (R_xlen_t k = 0; k < K; ++k) {
    const double z = static_cast<double>(k - m) * h;
    const double half_square = 0.5 * (z * z);
    rule.z[k] = z;
    rule.w[k] = h * (kInverseSqrtTwoPi * std::exp(-half_square));
    rule.wz[k] = rule.w[k] * z;
  }
}

}  // namespace

Rcpp::List velor_probability_moments_cpp(const Rcpp::NumericVector& eta,
                                         const Rcpp::NumericVector& spread,
                                         const Rcpp::NumericVector& z,
                                         const Rcpp::NumericVector& weight, bool second,
                                         bool slopes, int threads) {
  const R_xlen_t K = z.size();
  if (K == 0 || weight.size() != K) Rcpp::stop("z and weight must have the same positive length.");
  const R_xlen_t n = eta.size();
  if (spread.size() != 1 && spread.size() != n) {
    Rcpp::stop("spread must have length 1 or that of eta.");
  }
  for (R_xlen_t j = 0; j < spread.size(); ++j) {
    if (!(spread[j] >= 0.0) || !std::isfinite(spread[j])) {
      Rcpp::stop("spread must be finite and >= 0.");
    }
  }
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  const bool two = slopes || second;
  Rcpp::NumericVector first_sum(n), second_sum(two ? n : 0);
  // The caller's rule, for spreads up to kTrapezoidSpread (the weights sum to about 1).
  MomentRule hermite;
  hermite.z.assign(z.begin(), z.end());
  hermite.w.assign(weight.begin(), weight.end());
  hermite.wz.resize(K);
  for (R_xlen_t k = 0; k < K; ++k) hermite.wz[k] = weight[k] * z[k];
  const double *eta_at = eta.begin(), *spread_at = spread.begin();
  const bool one_spread = spread.size() == 1;
  MomentRule shared;
  if (one_spread && spread_at[0] > kTrapezoidSpread) trapezoid_rule(spread_at[0], shared);
  const MomentRule& one_rule = (one_spread && spread_at[0] > kTrapezoidSpread) ? shared : hermite;
  // With one spread for all rows the logistic at eta + s z_k is 1 / (1 + e^-eta e^(-s z_k)):
  // the node factors once per pass and one exponential per row, where every factor is a
  // positive finite double; other rows take the logistic node by node.
  std::vector<double> node_factor(one_spread ? one_rule.z.size() : 0);
  bool factored = one_spread;
  for (R_xlen_t k = 0; k < static_cast<R_xlen_t>(node_factor.size()); ++k) {
    node_factor[k] = std::exp(-(spread_at[0] * one_rule.z[k]));
    if (!(node_factor[k] > 0.0) || !std::isfinite(node_factor[k])) factored = false;
  }
  double *first_at = first_sum.begin(), *second_at = second_sum.begin();
  velor::run_chunks(velor::chunk_count(n), threads,
                    [&](int, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    // A row of its own wide spread builds its rule, kept while the next rows share it.
    MomentRule own;
    double own_spread = -1.0;
    const R_xlen_t end_row = std::min(n, end * velor::kItemsPerChunk);
    for (R_xlen_t j = first * velor::kItemsPerChunk; j < end_row; ++j) {
      if (velor::interrupt_due(j) && stop.requested()) return;
      const double s = one_spread ? spread_at[0] : spread_at[j];
      const MomentRule* rule = &one_rule;
      if (!one_spread && s > kTrapezoidSpread) {
        if (s != own_spread) {
          trapezoid_rule(s, own);
          own_spread = s;
        }
        rule = &own;
      } else if (!one_spread) {
        rule = &hermite;
      }
      const R_xlen_t nodes = static_cast<R_xlen_t>(rule->z.size());
      const double *z_at = rule->z.data(), *w = rule->w.data(), *weight_z = rule->wz.data();
      const double row_factor = factored ? std::exp(-eta_at[j]) : 0.0;
      const bool by_factors = factored && row_factor > 0.0 && std::isfinite(row_factor);
      double a = 0.0, b = 0.0;
      for (R_xlen_t k = 0; k < nodes; ++k) {
        // p and its complement q = 1 - p, each without cancellation.
        double p, q;
        if (by_factors) {
          const double t = row_factor * node_factor[k];
          if (std::isfinite(t)) {
            p = 1.0 / (1.0 + t);
            q = t * p;
          } else {
            p = 0.0;
            q = 1.0;
          }
        } else {
          p = Rf_plogis(eta_at[j] + s * z_at[k], 0.0, 1.0, 1, 0);
          q = 1.0 - p;
        }
        if (slopes) {
          const double slope = p * q;
          a = a + w[k] * slope;
          b = b + weight_z[k] * slope;
        } else {
          a = a + w[k] * p;
          if (second) b = b + w[k] * (p * p);
        }
      }
      first_at[j] = a;
      if (two) second_at[j] = b;
    }
  });
  if (slopes) {
    return Rcpp::List::create(Rcpp::Named("eta") = first_sum, Rcpp::Named("spread") = second_sum);
  }
  if (!second) return Rcpp::List::create(Rcpp::Named("mean") = first_sum);
  return Rcpp::List::create(Rcpp::Named("mean") = first_sum, Rcpp::Named("second") = second_sum);
}
