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

#endif  // VELOR_QUADRATURE_H
