// binomial_terms.h: binomial log-probabilities and their changes over a rule, in the frame
// of a posterior mode, without cancellation.
//
// The integrals over a group's shared deviation (group_integrators.h) are written in the
// frame of the posterior mode m: with z = u - m and p_j = plogis(eta_j + m),
//   log f(m + z) - log f(m) = sum_j [(y_j - N_j p_j) z - N_j e(p_j, z)]
//                               - (2 m z + z^2) / (2 tau^2),
// e(p, z) = log(1 - p + p e^z) - p z. Each e is formed without cancellation, and the binomial
// terms at the mode in Loader's saddle-point form, so that neither a tiny scale (nodes below
// the spacing of doubles at m) nor counts of the order of 1e15 lose digits.
#ifndef VELOR_BINOMIAL_TERMS_H
#define VELOR_BINOMIAL_TERMS_H

#include <Rcpp.h>

#include "numerics.h"

#include <cmath>

namespace velor {

constexpr double kLogTwoPi = 1.8378770664093453;
constexpr double kHalfLogTwoPiNearest = 0.91893853320467274;

// log(n!) - log(sqrt(2 pi n) (n / e)^n), by the Stirling series above 15 and from lgamma
// below, where its terms are small enough to cancel harmlessly.
double stirling_error(double n);

// x log(x / M) + M - x, by its series in v = (x - M) / (x + M) where x is near M.
double deviance_part(double x, double M);

// p = plogis(v) and q = plogis(-v), each to its own relative precision.
struct Probabilities {
  double p;
  double q;
};

inline Probabilities probabilities(double v) {
  if (v <= 0.0) {
    const double p = Rf_plogis(v, 0.0, 1.0, 1, 0);
    return Probabilities{p, 1.0 - p};
  }
  const double q = Rf_plogis(-v, 0.0, 1.0, 1, 0);
  return Probabilities{1.0 - q, q};
}

// The part of Loader's form of log Bin(y; N, p) that does not depend on p, for 0 < y < N:
// its Stirling errors and the log of its scale.
double binomial_constant(double y, double N);

// log of the binomial probability of y of N at success probability plogis(v), in Loader's
// form for 0 < y < N, given binomial_constant(y, N).
double log_binomial(double y, double N, double v, const Probabilities& pq, double constant);

// y - N p, as -((N - y) - N q) where p is the larger: the difference of the smaller terms.
inline double row_score(double y, double N, const Probabilities& pq) {
  return pq.p <= pq.q ? y - N * pq.p : -((N - y) - N * pq.q);
}

// The coefficients of the series of expm1(z) - z (z^k / k!, k = 2 .. 20) and of
// log1p(t) - t ((-1)^(k+1) t^k / k, k = 2 .. 24), formed as a running product and a
// division each, at compile time.
struct SeriesCoefficients {
  double exp_terms[21];
  double log_terms[25];
  constexpr SeriesCoefficients() : exp_terms(), log_terms() {
    double factorial = 1.0;
    for (int k = 0; k <= 20; ++k) {
      if (k > 0) factorial *= k;
      exp_terms[k] = 1.0 / factorial;
    }
    for (int k = 1; k <= 24; ++k) log_terms[k] = ((k % 2 == 0) ? -1.0 : 1.0) / k;
  }
};
constexpr SeriesCoefficients kSeries{};

// expm1(z) - z and log1p(t) - t, by their series where the subtraction would cancel
// (|z| < 1/2, |t| < 1/10), by Horner's rule.
inline double expm1_minus(double z) {
  if (std::fabs(z) >= 0.5) return std::expm1(z) - z;
  double series = kSeries.exp_terms[20];
  for (int k = 19; k >= 2; --k) series = series * z + kSeries.exp_terms[k];
  return series * z * z;
}

inline double log1p_minus(double t) {
  if (std::fabs(t) >= 0.1) return std::log1p(t) - t;
  double series = kSeries.log_terms[24];
  for (int k = 23; k >= 2; --k) series = series * t + kSeries.log_terms[k];
  return series * t * t;
}

// expm1(w) and log1p(t) to within a few units in the last place, at a fraction of libm's
// cost for them: away from 0, exp(w) - 1 loses under two bits; and log(1 + t) scaled by
// t / ((1 + t) - 1) corrects for the rounding of 1 + t (log1p's classical form, exact to a
// few units where log is). A vector term takes both for every row at every node.
inline double exp_minus_one(double w) {
  return std::fabs(w) < 0.5 ? std::expm1(w) : std::exp(w) - 1.0;
}

inline double log_one_plus(double t) {
  const double u = 1.0 + t;
  if (u == 1.0) return t;
  return std::log(u) * (t / (u - 1.0));
}

// Formed directly, log1p(a (e^w - 1)) - a w loses about eps a |w| to the cancellation of its
// two terms; a row of N trials multiplies that by N. Where N a |w| exceeds this bound the
// loss would pass 1e-13, and the series are taken instead.
constexpr double kDirectExcessBound = 256.0;

// N e(a, w) from e = expm1(w): by the series near 0 for rows of many trials (`minus()`
// gives expm1(w) - w), by its far form beyond 700 (`back()` gives e^-w), else directly, by
// log1p or, with `fast`, log_one_plus(). Each caller hands in what it holds of the offset,
// or forms it there; only the branch taken asks.
template <class Minus, class Back>
inline double excess_from(double N, double a, double w, double e, Minus minus, Back back,
                          bool fast) {
  if (std::fabs(w) < 0.5 && N * a * std::fabs(w) > kDirectExcessBound) {
    return N * (log1p_minus(a * e) + a * minus());
  }
  if (w > 700.0) return N * ((1.0 - a) * w + std::log(a + (1.0 - a) * back()));
  return N * ((fast ? log_one_plus(a * e) : std::log1p(a * e)) - a * w);
}

// N e(a, w) for a single row, with w = +-z.
inline double count_excess_at(double N, double a, double w) {
  return excess_from(N, a, w, std::expm1(w), [w] { return expm1_minus(w); },
                     [w] { return std::exp(-w); }, false);
}

// An offset z from the mode with what the rows of a group need of it in both directions.
struct Offset {
  double z;
  double up;           // expm1(z)
  double down;         // expm1(-z)
  double up_minus;     // expm1(z) - z, where |z| < 0.5
  double down_minus;   // expm1(-z) + z, where |z| < 0.5
};

// What the rows of a group take of an offset (see count_excess() and probability_change()):
// expm1(z) where a row's smaller probability is p, expm1(-z) where it is q, the series near
// 0 only for rows of N a above twice kDirectExcessBound, and for the probabilities' change
// expm1(-|z|). The offset with those alone (the others 0); beyond 700 both directions,
// which count_excess() then takes.
struct OffsetNeeds {
  bool up = false, down = false, series = false, change = false;
};

inline Offset make_offset(double z, const OffsetNeeds& needs) {
  Offset o{z, 0.0, 0.0, 0.0, 0.0};
  const bool far = std::fabs(z) > 700.0;
  if (needs.up || far || (needs.change && !(z > 0.0))) o.up = std::expm1(z);
  if (needs.down || far || (needs.change && z > 0.0)) o.down = std::expm1(-z);
  if (needs.series && std::fabs(z) < 0.5) {
    o.up_minus = expm1_minus(z);
    o.down_minus = expm1_minus(-z);
  }
  return o;
}

// N e(a, w) for a row of a group, a <= 1/2, with w = z (toward) or -z: of order
// a (1 - a) w^2 / 2 near 0, where it is two series that cancel by at most half.
// With `fast`, log1p by log_one_plus(), for the groups of many rows.
inline double count_excess(double N, double a, const Offset& o, bool toward, bool fast = false) {
  return excess_from(N, a, toward ? o.z : -o.z, toward ? o.up : o.down,
                     [&o, toward] { return toward ? o.up_minus : o.down_minus; },
                     [&o, toward] { return toward ? 1.0 + o.down : 1.0 + o.up; }, fast);
}

// A single row's count_excess_at() at offset z from its mode, in the direction in which the
// smaller of p and q grows.
inline double count_excess_toward(double N, const Probabilities& pq, double z) {
  const bool small_p = pq.p <= pq.q;
  return count_excess_at(N, small_p ? pq.p : pq.q, small_p ? z : -z);
}

// A row of its own offset z from its mode: count_excess() in the direction in which the
// smaller of p and q grows and, where `change` is given, probability_change(), to a few
// units in the last place, with only the exponentials the row needs. In a vector term
// every row has its own offset at every node: the other direction's expm1 is wanted only
// for the change (and then only where z points the other way), and the series of
// expm1(w) - w only for the rows of many trials near their mode.
inline double row_excess(double N, const Probabilities& pq, double z, double* change) {
  const bool small_p = pq.p <= pq.q;
  const double a = small_p ? pq.p : pq.q;
  const double w = small_p ? z : -z;
  const double e = exp_minus_one(w);
  const double excess = excess_from(N, a, w, e, [w] { return expm1_minus(w); },
                                    [w] { return std::exp(-w); }, true);
  if (change) {
    // The change takes expm1(-z) for z > 0 and expm1(z) otherwise: e where w is that.
    if (z > 0.0) {
      const double down = small_p ? exp_minus_one(-z) : e;
      *change = pq.p * pq.q * -down / (pq.p + pq.q * (1.0 + down));
    } else {
      const double up = small_p ? e : exp_minus_one(z);
      *change = pq.p * pq.q * up / (pq.q + pq.p * (1.0 + up));
    }
  }
  return excess;
}

// plogis(v + z) - plogis(v), without cancellation.
inline double probability_change(const Probabilities& pq, const Offset& o) {
  if (o.z > 0.0) return pq.p * pq.q * -o.down / (pq.p + pq.q * (1.0 + o.down));
  return pq.p * pq.q * o.up / (pq.q + pq.p * (1.0 + o.up));
}

}  // namespace velor

#endif  // VELOR_BINOMIAL_TERMS_H
