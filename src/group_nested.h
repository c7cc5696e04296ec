// group_nested.h: the integral of an outer group of counts over nested deviations, one per
// group at each level: the outer group's u_1 ~ N(0, tau_1^2), within it each group of the
// next level's u_2 ~ N(0, tau_2^2), and so on to the innermost groups (plus, with the
// per-row deviation, each row's b_j ~ N(0, sigma^2)).
//
// Given u_1 the groups of the next level are independent, and each one's likelihood at
// logit eta + u_1 is its own integral over its own deviation: of the levels below it, or at
// the innermost level the one-deviation group integral of group_integrators.h (with the
// per-row deviation, the one over u of the rows' own marginals). A level's integral is
// taken over its children's on a rule centred at the posterior mode of its deviation and
// scaled by the curvature there, so each level's rule sits in the frame of its own mode.
// The score of a child in the shift u_1 is E[u_2] / tau_2^2, and minus its curvature
// (tau_2^2 - Var(u_2)) / tau_2^4, from its posterior moments.
//
// The derivatives are in the coefficients, log sigma (with the per-row deviation) and the
// levels' log scales, outer first. Each child's integral gives its gradient and Hessian in
// the coefficients, the shift (a column of ones beside them), log sigma and its own levels'
// log scales; with u_1 = tau_1 v, the shift's derivatives become those in log tau_1, and
// the level's integral gives the Hessian as the posterior covariance of the nodes' scores
// plus the posterior mean of their derivatives. A child level takes the shifts of the
// levels above it as coefficients, so one level's integral serves every depth.
//
// A level below the outermost whose children are the innermost groups meets each child at
// order^2 shifts a pass (every point of its own rule at every point of the rules above).
// What it reads of its children depends on those only through their sum c: it takes them
// from a piecewise Chebyshev interpolant in c (shift_interpolant.h), a few dozen direct
// integrals a piece, built at the first request and kept through the outer group's
// integral.
#ifndef VELOR_GROUP_NESTED_H
#define VELOR_GROUP_NESTED_H

#include <Rcpp.h>

#include "group_integrators.h"
#include "node_sums.h"
#include "numerics.h"
#include "shift_interpolant.h"
#include "threads.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace velor {

// The rows of a level's pass: counts, predictors and prior weights (null for 1) of n rows;
// `starts[r]` the first unit of each unit at relative depth r + 1 below the level (r = 0:
// the level's children; the last: the innermost groups, whose units are rows), each with
// the number of units last; `constants` the rows' binomial_constant(), or null to form
// them; `base` the predictors before the shifts of the levels above, whose sum is `shift`,
// and `origin` the index in the pass of row 0.
struct NestedRows {
  const double* y;
  const double* N;
  const double* eta;
  const double* prior;
  const int* const* starts;
  R_xlen_t n;
  const double* constants = nullptr;
  const double* base = nullptr;
  double shift = 0.0;
  R_xlen_t origin = 0;
};

// What a level's integral gives: its log marginal, the posterior mode of its deviation and
// its posterior mean and second moment.
struct NestedOutcome {
  double log_h;
  double mode;
  double m1, m2;
};

// Where a level's integral puts the posterior moments of the groups below it: for the
// groups at relative depth r (1 for its children), each group's mean of its deviation u_r,
// of u_r^2, and of u_r times the deviation of its group at each relative depth r - 1, ...,
// 0 (the level's own): r + 2 values, value v of group g at base[g + v * stride].
struct DescendantMoments {
  double* base;
  R_xlen_t stride;
  double* at(R_xlen_t group, int value) const { return base + group + value * stride; }
};

class NestedLevel {
 public:
  // The rules of this level and of each level below it (`rules`, this level's first), and
  // of each row's own deviation; `shift_functions` false integrates every child directly
  // at every shift (the interpolants' reference).
  NestedLevel(const std::vector<const Rcpp::NumericVector*>& nodes,
              const std::vector<const Rcpp::NumericVector*>& log_weights,
              const Rcpp::NumericVector& row_node, const Rcpp::NumericVector& row_log_weight,
              Stop* stop, bool shift_functions = true, bool outermost = true);

  bool stopped() const;
  int status() const { return status_; }

  // The group whose children are units first .. last - 1 of the next level; `tau` the scale
  // of this level and of each below; `sigma` 0 without the per-row deviation; `d` (or null)
  // takes the derivatives (k = p + (sigma > 0) + the levels from this one down); `start` a
  // mode found at a nearby point, or NaN; `moments[r - 1]` where the descendants' moments
  // at relative depth r go, indexed from this group's first unit there.
  NestedOutcome integrate(const NestedRows& rows, R_xlen_t first, R_xlen_t last,
                          const double* tau, double sigma, const Derivatives* d, double start,
                          const DescendantMoments* moments);

  // The integrate of every group pass (see GroupBinomial's): outer group i of data.cuts's
  // levels at data.tau and data.sigma, the moments of its descendants into the result's
  // level_moments.
  int integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                const PassResult& result);

 private:
  // Each child's integral at shift u (into child_outcome_, and the moments of its own
  // descendants into below_); with derivatives, each one's gradient and Hessian into
  // child_gradient_ and child_hessian_. False where one fails or the pass must stop.
  bool children_at(const NestedRows& rows, double u, bool with_derivatives);
  // The same at the predictors in eta_ (the total shift `shift` of the levels above and
  // this one), then the sums of their log marginals, scores and curvatures in the shift.
  bool children_direct(const NestedRows& rows, double shift, bool with_derivatives);
  // The same from this group's interpolant at the total shift rows.shift + u, or directly
  // where its piece there is unusable.
  bool children_shifted(const NestedRows& rows, double u, bool with_derivatives);
  // The interpolated components at predictors in eta_: the sums, each child's moments,
  // and with derivatives the sums of the gradients and of the Hessians' lower triangles.
  bool shift_components(const NestedRows& rows, double shift, bool with_derivatives,
                        double* values);
  void forget_shift_functions();

  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  // The levels below: the next one's integral, or at the innermost level the groups' own.
  std::unique_ptr<NestedLevel> child_;
  std::unique_ptr<GroupBinomial> binomial_;
  std::unique_ptr<GroupLogitnorm> logitnorm_;
  int below_levels_;
  bool interpolated_;
  R_xlen_t work_per_row_;
  PacedStop stop_;
  // The group being integrated: its first unit at each relative depth (and its row,
  // `begin_`, at the last) and how many, its rows' predictors, scales, and each child's
  // last mode.
  std::vector<R_xlen_t> unit_first_, unit_count_;
  R_xlen_t begin_ = 0, count_ = 0;
  const double* tau_below_ = nullptr;
  double sigma_ = 0.0;
  int p_ = 0;
  bool has_derivatives_ = false;
  std::vector<double> eta_, constant_, design_, child_mode_;
  std::vector<NestedOutcome> child_outcome_;
  std::vector<GroupOutcome> leaf_outcome_;
  // Each child's curvature in the shift at the last children_at(), and its bound.
  std::vector<double> child_curvature_, child_bound_;
  // The children's starts of their own units and the moments of their descendants, from
  // this group's first unit at each depth.
  std::vector<std::vector<int>> local_starts_;
  std::vector<const int*> local_start_pointers_;
  std::vector<std::vector<double>> below_;
  std::vector<DescendantMoments> below_moments_;
  const double* prior_ = nullptr;
  const double* constants_ = nullptr;
  std::vector<double> child_gradient_, child_hessian_, projected_, expected_;
  // The children's sums at the last children_at(): log marginals, scores in the shift,
  // curvatures; and how many of the gradients and Hessians are filled (1 where they hold
  // the interpolated sums). kc_: the entries of a child's gradient.
  double children_log_h_ = 0.0, children_score_ = 0.0, children_information_ = 0.0;
  R_xlen_t derivative_children_ = 0;
  int kc_ = 0;
  // Each group's interpolant in the total shift, by its first row in the pass (with the
  // derivatives where the pass takes them, as every call of a pass does or none).
  std::unordered_map<R_xlen_t, ShiftInterpolant> shift_functions_;
  // Whether the level's mode search is running (its children's moments are not read).
  bool searching_ = false;
  std::vector<double> shift_values_;
  NodeSums sums_;
  bool stopped_ = false;
  int status_ = kGroupOk;
};

}  // namespace velor

#endif  // VELOR_GROUP_NESTED_H
