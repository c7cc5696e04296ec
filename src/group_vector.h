// group_vector.h: the integral of a group of counts over a vector of latent deviations they
// share, by a product Gauss-Hermite rule adapted to its posterior.
//
// Row j of a group has logit eta_j + z_j' u (+ b_j), u = L v with v ~ N(0, I_q), L the lower
// triangular Cholesky factor of the deviations' covariance and z_j the row's covariates of
// the effects (1 for an intercept, x for a slope). The group's likelihood is the integral
// over v of the product of its rows' likelihoods times the standard normal density. The
// product rule of the one-dimensional rule is centred at the posterior mode of v and
// scaled by the inverse Cholesky factor of the posterior's curvature there, as the scalar
// integrators of group_integrators.h centre and scale theirs; for binomial rows each row's
// change from the mode is formed without cancellation (binomial_terms.h), and with a per-row
// deviation b_j ~ N(0, sigma^2) each row's likelihood is its own binomial-logit-normal
// marginal, a group of one row.
//
// The derivatives are in the coefficients, log sigma (with the per-row deviation) and the
// entries of L column by column, the diagonal ones as their logs. In terms of v the
// deviations' parameters act on the rows as covariates that move with v: the score of
// L[a, b] at a node is sum_j s_j z_ja v_b, with s_j the row's score in its logit, so the
// Hessian is the posterior covariance of the scores at the nodes plus the posterior mean of
// their own derivatives, as for the scalar deviation.
#ifndef VELOR_GROUP_VECTOR_H
#define VELOR_GROUP_VECTOR_H

#include <Rcpp.h>

#include "group_integrators.h"
#include "node_sums.h"
#include "numerics.h"
#include "shift_interpolant.h"
#include "threads.h"

#include <vector>

namespace velor {

// The most deviations per group: a product rule of order K has K^q points.
constexpr int kMaxEffects = 3;

// What a group's integral gives: the log marginal, the posterior mode of v, and the posterior
// mean of u and its second moments E[u u'] (q x q, column major).
struct VectorOutcome {
  double log_h;
  double mode[kMaxEffects];
  double mean[kMaxEffects];
  double second[kMaxEffects * kMaxEffects];
};

class GroupVector {
 public:
  // `rule` is the one-dimensional rule of the product; `row_node` and `row_log_weight`
  // the rule of each row's own deviation, used where sigma > 0.
  // `shift_functions` false integrates each row beside the effects by its own rule at
  // every point (the interpolants' reference).
  GroupVector(const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight,
              const Rcpp::NumericVector& row_node, const Rcpp::NumericVector& row_log_weight,
              int q, Stop* stop, bool shift_functions = true);

  bool stopped() const { return stopped_ || row_.stopped(); }
  int status() const { return status_; }

  // Rows begin .. end - 1; `lambda` is L (q x q, column major, lower triangle read);
  // `sigma` the per-row deviation's scale, 0 for none; `d` (or null) takes the derivatives
  // (k = p + (sigma > 0) + q (q + 1) / 2); `start` a mode of v found at a nearby point, or
  // NaN in its first entry.
  VectorOutcome integrate(const PassData& rows, R_xlen_t begin, R_xlen_t end,
                          const double* lambda, double sigma, const Derivatives* d,
                          const double* start);

  // The integrate of every group pass (see GroupBinomial's), at data.lambda and data.sigma.
  int integrate(const PassData& data, R_xlen_t i, const Derivatives* d,
                const PassResult& result);

 private:
  // Each row's log-likelihood at offset t_j = z_j' L v from eta_j, with its score in its
  // logit and minus its curvature (and, where `moments` is 4 and sigma > 0, the row's
  // derivatives in log sigma); false where a row's integral fails or the pass must stop.
  bool rows_at(const PassData& rows, R_xlen_t begin, R_xlen_t count, const double* offset,
               double sigma, int moments);
  // The offsets z_j' L v of the group's rows.
  void offsets_at(const PassData& rows, R_xlen_t begin, R_xlen_t count, const double* v);
  // The mode of the log posterior of v, by Newton's method with a backtracking line search
  // (the log posterior is concave); false where it is not found.
  bool find_mode(const PassData& rows, R_xlen_t begin, R_xlen_t count, double sigma,
                 const double* start);
  double log_posterior(const PassData& rows, R_xlen_t begin, R_xlen_t count,
                       const double* v, double sigma);
  // Adds the derivatives to `d` from the node sums; the entries of L start at first_entry.
  void fold_derivatives(const Derivatives& d, int k, int first_entry) const;

  const Rcpp::NumericVector& node_;
  const Rcpp::NumericVector& log_weight_;
  GroupBinomial row_;
  // With the per-row deviation, by default, each row's marginal and the moments of its b
  // as functions of the row's shift z_j' L v, interpolated (shift_interpolant.h): a few
  // dozen of the row's own integrals a pass instead of one at each of the K^q points.
  bool shift_functions_;
  int row_moments_ = 2;
  std::vector<ShiftInterpolant> row_shift_;
  double shifted_[5];
  int q_;
  const double* lambda_ = nullptr;
  double mode_[kMaxEffects];
  double chol_[kMaxEffects * kMaxEffects];  // the curvature's Cholesky factor, lower
  std::vector<double> offset_, log_f_, score_, curvature_, cross_, second_, log_sigma_score_;
  std::vector<double> row_mode_, row_constant_, at_mode_log_f_;
  std::vector<Probabilities> at_mode_;
  std::vector<double> at_mode_offset_;
  std::vector<double> projected_;
  NodeSums sums_;
  PacedStop stop_;
  bool stopped_ = false;
  int status_ = kGroupOk;
};

}  // namespace velor

#endif  // VELOR_GROUP_VECTOR_H
