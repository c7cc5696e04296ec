// group_marginal.h: the native passes over groups of counts that share latent normal
// deviations, by adaptive Gauss-Hermite quadrature in the frame of each group's posterior
// mode, behind one entry.
#ifndef VELOR_GROUP_MARGINAL_H
#define VELOR_GROUP_MARGINAL_H

#include <Rcpp.h>

// The pass of `code` (group_pass_codes.h, from scripts/group_passes.csv) over the groups of
// `groups`: a list of y, N and eta (the rows), start (the 0-based first row of each group
// of the finest level, then the number of rows), mode_start (a start for each group's
// mode, NaN for none, a column per deviation: the modes of an evaluation at nearby
// parameters), design (the coefficients' covariates, 0 x 0 without derivatives), prior (the
// rows' weights, empty for 1); for a vector of effects z (their covariates, a column per
// effect); for nested levels level_starts (each coarser level's cuts of the level below,
// finest first). `scales` holds the levels' scales `tau` (outer first), the per-row
// deviation's `sigma` (0 for none) and for a vector of effects the Cholesky factor `lambda`
// of their covariance; `rules` a rule per level (`levels`) and the rows' (`row`), each a
// list of nodes and log weights.
//
//   binomial   rows of group i share u_i ~ N(0, tau^2) on the logit scale; the derivatives
//              are in the coefficients and log tau, every entry analytic: the Hessian is the
//              posterior covariance of the scores at each node plus the posterior mean of
//              their own derivatives. A group of one row with tau = sigma is the per-row
//              model.
//   logitnorm  each row also has b_ij ~ N(0, sigma^2): its likelihood at eta + u is its
//              binomial-logit-normal marginal, by adaptive quadrature on the rows' rule; the
//              derivatives in the coefficients, log sigma and log tau, from the rows' first
//              four posterior moments of b at each node of u.
//   vector     rows share q <= 3 deviations u = lambda v, v ~ N(0, I), row j at logit
//              eta_j + z_j' u (plus b_j where sigma > 0); the derivatives in the
//              coefficients, log sigma (where sigma > 0) and the entries of lambda column by
//              column, the diagonal ones as their logs.
//   nested     each group at each level shares its own deviation within the level above
//              (see group_nested.h); the derivatives in the coefficients, log sigma (where
//              sigma > 0) and the levels' log scales, outer first.
//
// The result, for every pass: per outer group `log_h`, `mode` (a column per deviation) and
// `posterior` (the mean and second moment of a scalar deviation; of a vector its means
// then its second moments by columns); `scores` (binomial: the scores with respect to a
// common shift of eta and to log tau, by the likelihood identities); `levels` (nested: for
// each level from the second, a row per group of its means of u, u^2 and u times the
// deviation of each level above, nearest first); with derivatives the `gradient` and
// `hessian` summed over the groups. The groups are split over `threads` threads, with
// every result bit for bit that of one.
Rcpp::List velor_group_pass_cpp(int code, const Rcpp::List& groups, const Rcpp::List& scales,
                                const Rcpp::List& rules, bool with_derivatives, int threads);

// The codes of the passes, named, as the core was compiled with them.
Rcpp::IntegerVector velor_group_pass_codes_cpp();

#endif  // VELOR_GROUP_MARGINAL_H
