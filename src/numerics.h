// numerics.h: floating-point ground rules shared by the quadrature and count-data code.
//
// Every result of this library is reproducible to the last bit, so the compiler may not
// fuse a product and a sum into one multiply-add, whatever the target flags (-mfma,
// -march=native). The guard is set here, in the source, so that it travels with the code
// rather than with a build configuration. Include this header after Rcpp.h and before any
// arithmetic.
#ifndef VELOR_NUMERICS_H
#define VELOR_NUMERICS_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

#include <cmath>

namespace velor {

// A count within this distance of a whole number is accepted, and used with its fraction.
constexpr double kCountTolerance = 1e-8;

// A count of successes or trials: finite, >= 0 and whole within the tolerance.
inline bool is_whole_count(double x) {
  return std::isfinite(x) && x >= 0.0 && std::fabs(x - std::round(x)) <= kCountTolerance;
}

// log(1 + exp(x)) without overflow: max(x, 0) + log1p(exp(-|x|)), in double.
inline double log1p_exp(double x) {
  const double positive_part = x > 0.0 ? x : 0.0;
  return positive_part + std::log1p(std::exp(-std::fabs(x)));
}

// Rcpp's checkUserInterrupt is made before every 64th item of an outer loop.
inline bool interrupt_due(R_xlen_t item) { return item % 64 == 0; }

// An inner loop over the points of a rule is walked in chunks of this many points, with an
// interrupt check after each chunk but the last, so that a rule of millions of points
// still answers an interrupt within a fraction of a second, even where long double is done
// in software. The points and their order are those of one plain loop, so no result
// changes, and a rule of ordinary order is a single chunk with no check.
constexpr R_xlen_t kPointsPerInterruptCheck = R_xlen_t(1) << 16;

}  // namespace velor

// The digits of long double and the count tolerance, for the R layer.
Rcpp::List velor_numerics_cpp();

#endif  // VELOR_NUMERICS_H
