// numerics.cpp: what the compiled arithmetic is, for the R layer and the tests.
#include <Rcpp.h>

#include <cfloat>

#include "numerics.h"

// The significand digits of long double, which carries the extended-precision sums: 64 for
// the x87 extended format of x86-64, 113 for IEEE binary128 (aarch64 Linux, done in
// software), 53 where long double is double (Apple silicon). Only with 64 are the results
// those of the reference vectors bit for bit. Beside it, the tolerance within which a count
// is taken as a whole number, so that the R layer applies the core's own.
Rcpp::List velor_numerics_cpp() {
  return Rcpp::List::create(Rcpp::Named("long_double_digits") = LDBL_MANT_DIG,
                            Rcpp::Named("count_tolerance") = velor::kCountTolerance);
}
