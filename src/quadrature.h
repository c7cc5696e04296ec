// quadrature.h: Gauss-Hermite log weights and the mean log-logistic over a quadrature rule.
#ifndef VELOR_QUADRATURE_H
#define VELOR_QUADRATURE_H

#include <Rcpp.h>

// Log weights of the Gauss-Hermite rule (weight function exp(-x^2)) with the given nodes,
// normalised so that their exponentials sum to sqrt(pi).
Rcpp::NumericVector velor_gh_log_weights_cpp(const Rcpp::NumericVector& node, int order);

// For each location mu, the weighted mean of log logistic(mu + sigma * z) over the rule
// (z, weight); the weights need not sum to one.
Rcpp::NumericVector velor_mean_log_relative_cpp(const Rcpp::NumericVector& location,
                                                double sigma, const Rcpp::NumericVector& z,
                                                const Rcpp::NumericVector& weight);

// For each eta, sums over the rule (z, weight) of p = plogis(eta + spread z) (one spread,
// or one per eta), the rule a normal one whose weights sum to 1: with `slopes`
// false the mean sum w p and, with `second`, sum w p^2; with `slopes` true the sums
// w p (1 - p) and w z p (1 - p). A spread above 1.25, where the logistic's poles come
// too near for the rule, takes a trapezoidal rule of its own instead (see quadrature.cpp).
// Nodes in order, each term added in double, on `threads` threads (the rows are
// independent, so the results do not depend on them).
Rcpp::List velor_probability_moments_cpp(const Rcpp::NumericVector& eta,
                                         const Rcpp::NumericVector& spread,
                                         const Rcpp::NumericVector& z,
                                         const Rcpp::NumericVector& weight, bool second,
                                         bool slopes, int threads);

#endif  // VELOR_QUADRATURE_H
