// group_marginal.h: marginals of groups of counts that share a latent normal deviation, by
// adaptive Gauss-Hermite quadrature in the frame of its posterior mode.
#ifndef VELOR_GROUP_MARGINAL_H
#define VELOR_GROUP_MARGINAL_H

#include <Rcpp.h>

// Groups of binomial rows: rows group_start[i] .. group_start[i + 1] - 1 share the
// deviation u_i ~ N(0, tau^2) on the logit scale. Per group: the log marginal, the first two
// posterior moments of u, and the scores with respect to a common shift of eta and to log
// tau, both as moments over tau^2 and by the likelihood identities, and the posterior
// mode of u. With derivatives, also the gradient and Hessian of the log-likelihood in the
// coefficients of `design`, summed over the groups. `mode_start` holds a start for each
// group's mode (NaN for none): the modes of an evaluation at nearby parameters. A group of
// one row with tau = sigma is the per-row model. The groups are split over `threads`
// threads, with every result bit for bit that of one.
Rcpp::List velor_group_binomial_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                    const Rcpp::NumericVector& eta,
                                    const Rcpp::IntegerVector& group_start,
                                    const Rcpp::NumericVector& mode_start,
                                    const Rcpp::NumericMatrix& design, double tau,
                                    const Rcpp::NumericVector& node,
                                    const Rcpp::NumericVector& log_weight,
                                    bool with_derivatives, int threads);

// The same groups with a per-row deviation b_ij ~ N(0, sigma^2) beside u_i: each row's
// likelihood at eta + u is its binomial-logit-normal marginal, itself by adaptive
// quadrature on (row_node, row_log_weight), and the group integral over u is on
// (node, log_weight). With derivatives, also the gradient in the coefficients and in
// log sigma, and the Hessian in the coefficients.
Rcpp::List velor_group_logitnorm_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                     const Rcpp::NumericVector& eta,
                                     const Rcpp::IntegerVector& group_start,
                                     const Rcpp::NumericVector& mode_start,
                                     const Rcpp::NumericMatrix& design, double tau,
                                     double sigma, const Rcpp::NumericVector& node,
                                     const Rcpp::NumericVector& log_weight,
                                     const Rcpp::NumericVector& row_node,
                                     const Rcpp::NumericVector& row_log_weight,
                                     bool with_derivatives, int threads);

#endif  // VELOR_GROUP_MARGINAL_H
