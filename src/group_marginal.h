// group_marginal.h: passes over groups of counts that share a latent normal deviation, by
// adaptive Gauss-Hermite quadrature in the frame of its posterior mode.
#ifndef VELOR_GROUP_MARGINAL_H
#define VELOR_GROUP_MARGINAL_H

#include <Rcpp.h>

// Groups of binomial rows: `groups` is a list of y, N and eta (the rows), start (the 0-based
// first row of each group, then the number of rows), mode_start (a start for each group's
// mode, NaN for none: the modes of an evaluation at nearby parameters) and design (the
// coefficients' covariates, 0 x 0 without derivatives). Rows of group i share the deviation
// u_i ~ N(0, tau^2) on the logit scale; `rule` is a list of the nodes and log weights of the
// groups' rule. Per group: the log marginal log_h, the first two posterior moments of u,
// the scores with respect to a common shift of eta and to log tau by the likelihood
// identities (score_eta, score_omega), and the posterior mode of u. With derivatives, also
// the gradient and Hessian of the log-likelihood in the coefficients and log tau, summed
// over the groups, every entry analytic: the Hessian is the posterior covariance of the
// scores at each node plus the posterior mean of their own derivatives. A group of one row
// with tau = sigma is the per-row model. The groups are split
// over `threads` threads, with every result bit for bit that of one.
Rcpp::List velor_group_binomial_cpp(const Rcpp::List& groups, double tau,
                                    const Rcpp::List& rule, bool with_derivatives,
                                    int threads);

// The same groups with a per-row deviation b_ij ~ N(0, sigma^2) beside u_i: each row's
// likelihood at eta + u is its binomial-logit-normal marginal, itself by adaptive
// quadrature on `row_rule`, and the group integral over u is on `rule`. With derivatives,
// also the gradient and Hessian in the coefficients, log sigma and log tau, from the rows'
// first four posterior moments of b at each node of u.
Rcpp::List velor_group_logitnorm_cpp(const Rcpp::List& groups, double tau, double sigma,
                                     const Rcpp::List& rule, const Rcpp::List& row_rule,
                                     bool with_derivatives, int threads);

// Groups whose rows share a vector of q <= 3 deviations u = lambda v, v ~ N(0, I), row j at
// logit eta_j + z_j' u (plus b_j ~ N(0, sigma^2) where sigma > 0): `groups` as above with
// z (the effects' covariates, n x q) and mode_start a matrix of a row per group. Per group:
// log_h, the posterior mode of v, and the posterior mean of u and its second moments
// (E[u u'] by columns); with derivatives the gradient and Hessian in the coefficients, log
// sigma (where sigma > 0) and the entries of lambda column by column, the diagonal ones as
// their logs. On threads, bit for bit as on one.
Rcpp::List velor_group_vector_cpp(const Rcpp::List& groups, const Rcpp::NumericMatrix& lambda,
                                  double sigma, const Rcpp::List& rule,
                                  const Rcpp::List& row_rule, bool with_derivatives,
                                  int threads);

// Rows in inner groups (`groups$start`, as above) within outer groups (`outer_start`, the
// first inner group of each, with their number last); each outer group shares
// u_a ~ N(0, tau[0]^2), each inner group u_b ~ N(0, tau[1]^2), and each row b_j ~
// N(0, sigma^2) where sigma > 0. `rules` holds the rules of the three levels (group, inner,
// row). Per outer group: log_h, the mode of u_a and its posterior moments; per inner group
// its posterior moments and the posterior mean of u_a u_b; with derivatives the gradient and Hessian in the coefficients,
// log sigma (where sigma > 0), log tau[0] and log tau[1]. On threads, bit for bit as on one.
Rcpp::List velor_group_nested_cpp(const Rcpp::List& groups, const Rcpp::NumericVector& tau,
                                  double sigma, const Rcpp::List& rules, bool with_derivatives,
                                  int threads);

// Three nested levels: `tau` the outer, middle and inner scales; `groups$middle_start` cuts
// the inner groups into middle ones, `groups$outer_start` the middle groups into outer ones;
// `rules` with a rule for each level ("group", "middle", "inner") and "row". Returns the
// outer groups' log marginals, modes and posterior moments, the middle groups'
// ("middle_m1", "middle_m2", "middle_cross" with u_a) and the inner groups' ("inner_m1",
// "inner_m2", "inner_cross" with u_b, "inner_cross_outer" with u_a).
Rcpp::List velor_group_nested3_cpp(const Rcpp::List& groups, const Rcpp::NumericVector& tau,
                                   double sigma, const Rcpp::List& rules, bool with_derivatives,
                                   int threads);

#endif  // VELOR_GROUP_MARGINAL_H
