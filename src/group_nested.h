// group_nested.h: the integral of an outer group of counts over nested deviations: the
// outer group's u_a ~ N(0, tau_a^2), and within it each inner group's u_b ~ N(0, tau_b^2)
// (plus, with the per-row deviation, each row's b_j ~ N(0, sigma^2)).
//
// Given u_a the inner groups are independent, and each one's likelihood at logit eta + u_a
// is its own integral over u_b, the one-deviation group integral of group_integrators.h
// (with the per-row deviation, the one over u_b of the rows' own marginals). The outer
// integral is taken over those on a rule centred at the posterior mode of u_a and scaled by
// the curvature there, so each level's rule sits in the frame of its own mode. The score of
// an inner group in the shift u_a is E[u_b] / tau_b^2, and minus its curvature
// (tau_b^2 - Var(u_b)) / tau_b^4, from its posterior moments.
//
// The derivatives are in the coefficients, log sigma (with the per-row deviation), log
// tau_a and log tau_b. Each inner group's integral gives its gradient and Hessian in the
// coefficients, the shift u_a (a column of ones beside the coefficients), log sigma and log
// tau_b; with u_a = tau_a v, the shift's derivatives become those in log tau_a, and the
// outer integral gives the Hessian as the posterior covariance of the nodes' scores plus
// the posterior mean of their derivatives.
#ifndef VELOR_GROUP_NESTED_H
#define VELOR_GROUP_NESTED_H

#include <Rcpp.h>

#include "group_integrators.h"
#include "node_sums.h"
#include "numerics.h"
#include "threads.h"

#include <vector>

namespace velor {

// The rows of a pass over nested groups: counts, predictors and prior weights (null for 1)
// of n rows; `inner_start` the first row of each inner group (with n last); `constants`
// the rows' binomial_constant(), or null to form them.
struct NestedRows {
  const double* y;
  const double* N;
  const double* eta;
  const double* prior;
  const int* inner_start;
  R_xlen_t n;
  const double* constants = nullptr;
};

// What an outer group's integral gives: its log marginal, the posterior mode of u_a and
// its posterior mean and second moment.
struct NestedOutcome {
  double log_h;
  double mode;
  double m1, m2;
};

class GroupNested {
 public:
  // The rule of the outer deviation, of the inner ones, and of each row's own.
  GroupNested(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
              const Rcpp::NumericVector& inner_node, const Rcpp::NumericVector& inner_log_weight,
              const Rcpp::NumericVector& row_node, const Rcpp::NumericVector& row_log_weight,
              Stop* stop);

  bool stopped() const { return stopped_ || binomial_.stopped() || logitnorm_.stopped(); }
  int status() const { return status_; }

  // The outer group of inner groups first .. last - 1. `sigma` is 0 without the per-row
  // deviation; `d` (or null) takes the derivatives (k = p + (sigma > 0) + 2); `start` a mode
  // of u_a found at a nearby point, or NaN. Each inner group's posterior means of u_b, of
  // its square and of u_a u_b go to inner_m1[b], inner_m2[b] and inner_cross[b] (indexed
  // from first).
  NestedOutcome integrate(const NestedRows& rows, R_xlen_t first, R_xlen_t last, double tau_a,
                          double tau_b, double sigma, const Derivatives* d, double start,
                          double* inner_m1, double* inner_m2, double* inner_cross);

 private:
  // Each inner group's integral at shift u (into inner_log_h_, inner_outcome_); with
  // derivatives, each one's gradient and Hessian into child_gradient_ and child_hessian_.
  // False where one fails or the pass must stop.
  bool inner_at(const NestedRows& rows, double u, bool with_derivatives);

  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  GroupBinomial binomial_;
  GroupLogitnorm logitnorm_;
  PacedStop stop_;
  // The outer group being integrated: its rows, scales and each inner group's last mode.
  R_xlen_t begin_ = 0, count_ = 0, first_ = 0, inner_count_ = 0;
  double tau_b_ = 1.0, sigma_ = 0.0;
  int p_ = 0;
  std::vector<double> eta_, constant_, design_, inner_mode_;
  std::vector<GroupOutcome> inner_outcome_;
  // Each inner group's curvature in the shift u_a at the last inner_at(), and the rows'
  // weights (null for 1).
  std::vector<double> inner_curvature_, inner_bound_;
  const double* prior_ = nullptr;
  const double* constants_ = nullptr;
  std::vector<double> child_gradient_, child_hessian_, projected_, expected_;
  NodeSums sums_;
  bool stopped_ = false;
  int status_ = kGroupOk;
};


// Where each level's posterior moments of a three-level pass go, indexed from the outer
// group's first middle group and first inner group: each middle group's means of u_b, of
// its square and of u_a u_b; each inner group's means of u_c, of its square, of u_b u_c and
// of u_a u_c.
struct ThreeLevelMoments {
  double* middle_m1;
  double* middle_m2;
  double* middle_cross;
  double* inner_m1;
  double* inner_m2;
  double* inner_cross;
  double* inner_cross_outer;
};

// Three nested levels: the outer group's u_a ~ N(0, tau_a^2), each middle group's
// u_b ~ N(0, tau_b^2) within it and each inner group's u_c ~ N(0, tau_c^2) within that. Given
// u_a the middle groups are independent, each one's likelihood at logit eta + u_a the
// two-level integral of GroupNested, so the outer integral is taken over those as
// GroupNested takes its own over the one-level integrals: on a rule in the frame of the mode
// of u_a, the middle groups' scores in the shift from their posterior moments of u_b, and
// their derivatives in the shift (a column of ones beside the coefficients) carried into log
// tau_a. The derivatives are in the coefficients, log sigma (with the per-row deviation),
// log tau_a, log tau_b and log tau_c.
class GroupNestedThree {
 public:
  GroupNestedThree(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
                   const Rcpp::NumericVector& middle_node,
                   const Rcpp::NumericVector& middle_log_weight,
                   const Rcpp::NumericVector& inner_node,
                   const Rcpp::NumericVector& inner_log_weight,
                   const Rcpp::NumericVector& row_node,
                   const Rcpp::NumericVector& row_log_weight, Stop* stop);

  bool stopped() const { return stopped_ || middle_.stopped(); }
  int status() const { return status_; }

  // The outer group of middle groups first .. last - 1; `middle_start` the first inner group
  // of each middle group (with the number of inner groups last); `tau` the three scales,
  // outer first; `d` (or null) takes the derivatives (k = p + (sigma > 0) + 3).
  NestedOutcome integrate(const NestedRows& rows, const int* middle_start, R_xlen_t first,
                          R_xlen_t last, const double* tau, double sigma, const Derivatives* d,
                          double start, const ThreeLevelMoments& moments);

 private:
  // Each middle group's integral at shift u (into middle_outcome_, and its inner groups'
  // moments given u into inner_m1_, inner_m2_, inner_cross_); with derivatives, each one's
  // gradient and Hessian into child_gradient_ and child_hessian_.
  bool middle_at(const NestedRows& rows, const int* middle_start, double u,
                 bool with_derivatives);

  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  GroupNested middle_;
  R_xlen_t work_per_row_;
  PacedStop stop_;
  R_xlen_t begin_ = 0, count_ = 0, first_ = 0, middle_count_ = 0, inner_first_ = 0,
           inner_count_ = 0;
  double tau_b_ = 1.0, tau_c_ = 1.0, sigma_ = 0.0;
  int p_ = 0;
  std::vector<double> eta_, design_, middle_mode_, inner_m1_, inner_m2_, inner_cross_;
  std::vector<int> local_start_;
  std::vector<NestedOutcome> middle_outcome_;
  std::vector<double> middle_curvature_, middle_bound_, constant_;
  std::vector<double> child_gradient_, child_hessian_, projected_, expected_;
  NodeSums sums_;
  bool stopped_ = false;
  int status_ = kGroupOk;
};

}  // namespace velor

#endif  // VELOR_GROUP_NESTED_H
