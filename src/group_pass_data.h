// group_pass_data.h: what a group integrator reads for one group of a pass, and where it
// writes that group's results, in the layout that every group pass returns.
#ifndef VELOR_GROUP_PASS_DATA_H
#define VELOR_GROUP_PASS_DATA_H

#include <Rcpp.h>

#include <vector>

namespace velor {

// The rows of a pass and their grouping, with the scales: rows cuts.back()[u] ..
// cuts.back()[u + 1] - 1 form unit u of the finest level, and each cuts[e] (outer first)
// cuts the units of level e + 1 into the groups of level e; with one level, cuts[0] cuts
// the rows into the groups. `count` outer groups, each with q deviations (q > 1 only for a
// vector of effects, whose covariates `z`, n x q, are null otherwise) and a start for each
// deviation's mode in `mode_start` (count x q, NaN for none). `tau` the levels' scales,
// outer first, `sigma` the per-row deviation's (0 for none), `lambda` the Cholesky factor
// of a vector's covariance (q x q), `prior` the rows' weights (null for 1).
struct PassData {
  const double* y;
  const double* N;
  const double* eta;
  const double* prior;
  const double* z;
  R_xlen_t n;
  int q;
  std::vector<const int*> cuts;
  R_xlen_t count;
  const double* tau;
  double sigma;
  const double* lambda;
  const double* mode_start;
};

// Where the outer groups' results go, each a column-major matrix of a row per group:
// `log_h`; `mode` (q columns); `posterior` (the mean and second moment of a scalar
// deviation, or of a vector its q means then its q x q second moments by columns);
// `scores` (where the pass gives them: with respect to a common shift of eta and to log
// tau), null otherwise; and for nested levels, at each depth e >= 1 (0 the outer groups),
// `level_moments[e]` with a row for each of `level_groups[e]` groups.
struct PassResult {
  double* log_h;
  double* mode;
  double* posterior;
  double* scores;
  R_xlen_t count;
  std::vector<double*> level_moments;
  std::vector<R_xlen_t> level_groups;

  // Group i's log marginal, mode and posterior moments of a scalar deviation.
  void keep_scalar(R_xlen_t i, double log_h_i, double mode_i, double m1, double m2) const {
    log_h[i] = log_h_i;
    mode[i] = mode_i;
    posterior[i] = m1;
    posterior[i + count] = m2;
  }
};

}  // namespace velor

#endif  // VELOR_GROUP_PASS_DATA_H
