// binomial_terms.cpp: the binomial terms at a posterior mode that keep their digits.
#include "binomial_terms.h"

namespace velor {

double stirling_error(double n) {
  if (n <= 15.0) return Rf_lgammafn(n + 1.0) - (n + 0.5) * std::log(n) + n - kHalfLogTwoPiNearest;
  const double nn = n * n;
  const double s0 = 1.0 / 12.0, s1 = 1.0 / 360.0, s2 = 1.0 / 1260.0, s3 = 1.0 / 1680.0,
               s4 = 1.0 / 1188.0;
  if (n > 500.0) return (s0 - s1 / nn) / n;
  if (n > 80.0) return (s0 - (s1 - s2 / nn) / nn) / n;
  if (n > 35.0) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / n;
  return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
}

// Halves keep x + M in range for counts near the largest double.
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

double binomial_constant(double y, double N) {
  if (!(y > 0.0 && y < N)) return 0.0;
  return (stirling_error(N) - stirling_error(y) - stirling_error(N - y)) -
         0.5 * (kLogTwoPi + std::log(y) + std::log1p(-y / N));
}

// Where p or q underflows, the terms y log p and (N - y) log q, taken from v itself, are so
// large that their cancellation does not matter.
double log_binomial(double y, double N, double v, const Probabilities& pq, double constant) {
  if (N == 0.0) return 0.0;
  if (y == 0.0) return -N * log1p_exp(v);
  if (y == N) return -N * log1p_exp(-v);
  if (pq.p == 0.0 || pq.q == 0.0) {
    return ((Rf_lgammafn(N + 1.0) - Rf_lgammafn(y + 1.0)) - Rf_lgammafn((N - y) + 1.0)) -
           y * log1p_exp(-v) - (N - y) * log1p_exp(v);
  }
  return constant - deviance_part(y, N * pq.p) - deviance_part(N - y, N * pq.q);
}

}  // namespace velor
