// init.cpp: the .Call table and the wrappers that convert R arguments for the routines.
//
// Each wrapper converts its arguments in order with Rcpp's as<> (so a bad argument is
// refused with Rcpp's own message before any work), calls one routine and returns its
// result. BEGIN_RCPP / END_RCPP turn an Rcpp::stop into an R error condition and Rcpp's
// interrupt exception back into R's interrupt, so no C++ exception reaches R. None of the
// routines draws random numbers, so the wrappers leave R's RNG state alone.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "checks.h"
#include "cluster.h"
#include "count_fit.h"
#include "count_marginal.h"
#include "group_marginal.h"
#include "numerics.h"
#include "quadrature.h"

using Rcpp::traits::input_parameter;

extern "C" SEXP _VELOR_velor_gh_log_weights_cpp(SEXP nodeSEXP, SEXP orderSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type node(nodeSEXP);
  input_parameter<int>::type order(orderSEXP);
  result = Rcpp::wrap(velor_gh_log_weights_cpp(node, order));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_count_log_hy_adaptive_cpp(SEXP ySEXP, SEXP NSEXP, SEXP etaSEXP,
                                                       SEXP sigmaSEXP, SEXP nodeSEXP,
                                                       SEXP log_raw_weightSEXP,
                                                       SEXP max_iterSEXP, SEXP step_tolSEXP,
                                                       SEXP bracket_tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type y(ySEXP);
  input_parameter<const Rcpp::NumericVector&>::type N(NSEXP);
  input_parameter<const Rcpp::NumericVector&>::type eta(etaSEXP);
  input_parameter<double>::type sigma(sigmaSEXP);
  input_parameter<const Rcpp::NumericVector&>::type node(nodeSEXP);
  input_parameter<const Rcpp::NumericVector&>::type log_raw_weight(log_raw_weightSEXP);
  input_parameter<int>::type max_iter(max_iterSEXP);
  input_parameter<double>::type step_tol(step_tolSEXP);
  input_parameter<double>::type bracket_tol(bracket_tolSEXP);
  result = Rcpp::wrap(velor_count_log_hy_adaptive_cpp(y, N, eta, sigma, node, log_raw_weight,
                                                      max_iter, step_tol, bracket_tol));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_count_moments_adaptive_cpp(
    SEXP ySEXP, SEXP NSEXP, SEXP etaSEXP, SEXP sigmaSEXP, SEXP nodeSEXP,
    SEXP log_raw_weightSEXP, SEXP with_momentsSEXP, SEXP max_iterSEXP, SEXP step_tolSEXP,
    SEXP bracket_tolSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type y(ySEXP);
  input_parameter<const Rcpp::NumericVector&>::type N(NSEXP);
  input_parameter<const Rcpp::NumericVector&>::type eta(etaSEXP);
  input_parameter<double>::type sigma(sigmaSEXP);
  input_parameter<const Rcpp::NumericVector&>::type node(nodeSEXP);
  input_parameter<const Rcpp::NumericVector&>::type log_raw_weight(log_raw_weightSEXP);
  input_parameter<bool>::type with_moments(with_momentsSEXP);
  input_parameter<int>::type max_iter(max_iterSEXP);
  input_parameter<double>::type step_tol(step_tolSEXP);
  input_parameter<double>::type bracket_tol(bracket_tolSEXP);
  result = Rcpp::wrap(velor_count_moments_adaptive_cpp(
      y, N, eta, sigma, node, log_raw_weight, with_moments, max_iter, step_tol, bracket_tol));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_mean_log_relative_cpp(SEXP locationSEXP, SEXP sigmaSEXP,
                                                   SEXP zSEXP, SEXP weightSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type location(locationSEXP);
  input_parameter<double>::type sigma(sigmaSEXP);
  input_parameter<const Rcpp::NumericVector&>::type z(zSEXP);
  input_parameter<const Rcpp::NumericVector&>::type weight(weightSEXP);
  result = Rcpp::wrap(velor_mean_log_relative_cpp(location, sigma, z, weight));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_numerics_cpp() {
  BEGIN_RCPP
  Rcpp::RObject result;
  result = Rcpp::wrap(velor_numerics_cpp());
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_group_binomial_cpp(SEXP ySEXP, SEXP NSEXP, SEXP etaSEXP,
                                                SEXP group_startSEXP, SEXP mode_startSEXP,
                                                SEXP designSEXP, SEXP tauSEXP,
                                                SEXP nodeSEXP, SEXP log_weightSEXP,
                                                SEXP with_derivativesSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type y(ySEXP);
  input_parameter<const Rcpp::NumericVector&>::type N(NSEXP);
  input_parameter<const Rcpp::NumericVector&>::type eta(etaSEXP);
  input_parameter<const Rcpp::IntegerVector&>::type group_start(group_startSEXP);
  input_parameter<const Rcpp::NumericVector&>::type mode_start(mode_startSEXP);
  input_parameter<const Rcpp::NumericMatrix&>::type design(designSEXP);
  input_parameter<double>::type tau(tauSEXP);
  input_parameter<const Rcpp::NumericVector&>::type node(nodeSEXP);
  input_parameter<const Rcpp::NumericVector&>::type log_weight(log_weightSEXP);
  input_parameter<bool>::type with_derivatives(with_derivativesSEXP);
  input_parameter<int>::type threads(threadsSEXP);
  result = Rcpp::wrap(velor_group_binomial_cpp(y, N, eta, group_start, mode_start, design,
                                               tau, node, log_weight, with_derivatives,
                                               threads));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_group_logitnorm_cpp(
    SEXP ySEXP, SEXP NSEXP, SEXP etaSEXP, SEXP group_startSEXP, SEXP mode_startSEXP,
    SEXP designSEXP, SEXP tauSEXP, SEXP sigmaSEXP, SEXP nodeSEXP, SEXP log_weightSEXP,
    SEXP row_nodeSEXP, SEXP row_log_weightSEXP, SEXP with_derivativesSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type y(ySEXP);
  input_parameter<const Rcpp::NumericVector&>::type N(NSEXP);
  input_parameter<const Rcpp::NumericVector&>::type eta(etaSEXP);
  input_parameter<const Rcpp::IntegerVector&>::type group_start(group_startSEXP);
  input_parameter<const Rcpp::NumericVector&>::type mode_start(mode_startSEXP);
  input_parameter<const Rcpp::NumericMatrix&>::type design(designSEXP);
  input_parameter<double>::type tau(tauSEXP);
  input_parameter<double>::type sigma(sigmaSEXP);
  input_parameter<const Rcpp::NumericVector&>::type node(nodeSEXP);
  input_parameter<const Rcpp::NumericVector&>::type log_weight(log_weightSEXP);
  input_parameter<const Rcpp::NumericVector&>::type row_node(row_nodeSEXP);
  input_parameter<const Rcpp::NumericVector&>::type row_log_weight(row_log_weightSEXP);
  input_parameter<bool>::type with_derivatives(with_derivativesSEXP);
  input_parameter<int>::type threads(threadsSEXP);
  result = Rcpp::wrap(velor_group_logitnorm_cpp(y, N, eta, group_start, mode_start, design,
                                                tau, sigma, node, log_weight, row_node,
                                                row_log_weight, with_derivatives, threads));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_count_pass_cpp(SEXP ySEXP, SEXP NSEXP, SEXP etaSEXP,
                                            SEXP sigmaSEXP, SEXP nodeSEXP,
                                            SEXP log_raw_weightSEXP, SEXP with_momentsSEXP,
                                            SEXP max_iterSEXP, SEXP step_tolSEXP,
                                            SEXP bracket_tolSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type y(ySEXP);
  input_parameter<const Rcpp::NumericVector&>::type N(NSEXP);
  input_parameter<const Rcpp::NumericVector&>::type eta(etaSEXP);
  input_parameter<double>::type sigma(sigmaSEXP);
  input_parameter<const Rcpp::NumericVector&>::type node(nodeSEXP);
  input_parameter<const Rcpp::NumericVector&>::type log_raw_weight(log_raw_weightSEXP);
  input_parameter<bool>::type with_moments(with_momentsSEXP);
  input_parameter<int>::type max_iter(max_iterSEXP);
  input_parameter<double>::type step_tol(step_tolSEXP);
  input_parameter<double>::type bracket_tol(bracket_tolSEXP);
  input_parameter<int>::type threads(threadsSEXP);
  result = Rcpp::wrap(velor_count_pass_cpp(y, N, eta, sigma, node, log_raw_weight,
                                           with_moments, max_iter, step_tol, bracket_tol,
                                           threads));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_count_fit_cpp(SEXP ySEXP, SEXP NSEXP, SEXP offsetSEXP,
                                           SEXP designSEXP, SEXP betaSEXP, SEXP sigmaSEXP,
                                           SEXP priorSEXP, SEXP nodesSEXP,
                                           SEXP log_weightsSEXP, SEXP rule_indexSEXP,
                                           SEXP max_iterSEXP, SEXP step_tolSEXP,
                                           SEXP bracket_tolSEXP, SEXP with_derivativesSEXP,
                                           SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type y(ySEXP);
  input_parameter<const Rcpp::NumericVector&>::type N(NSEXP);
  input_parameter<const Rcpp::NumericVector&>::type offset(offsetSEXP);
  input_parameter<const Rcpp::NumericMatrix&>::type design(designSEXP);
  input_parameter<const Rcpp::NumericVector&>::type beta(betaSEXP);
  input_parameter<double>::type sigma(sigmaSEXP);
  input_parameter<const Rcpp::NumericVector&>::type prior(priorSEXP);
  input_parameter<const Rcpp::List&>::type nodes(nodesSEXP);
  input_parameter<const Rcpp::List&>::type log_weights(log_weightsSEXP);
  input_parameter<const Rcpp::IntegerVector&>::type rule_index(rule_indexSEXP);
  input_parameter<int>::type max_iter(max_iterSEXP);
  input_parameter<double>::type step_tol(step_tolSEXP);
  input_parameter<double>::type bracket_tol(bracket_tolSEXP);
  input_parameter<int>::type with_derivatives(with_derivativesSEXP);
  input_parameter<int>::type threads(threadsSEXP);
  result = Rcpp::wrap(velor_count_fit_cpp(y, N, offset, design, beta, sigma, prior, nodes,
                                          log_weights, rule_index, max_iter, step_tol,
                                          bracket_tol, with_derivatives, threads));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_probability_moments_cpp(SEXP etaSEXP, SEXP spreadSEXP, SEXP zSEXP,
                                                     SEXP weightSEXP, SEXP secondSEXP,
                                                     SEXP slopesSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericVector&>::type eta(etaSEXP);
  input_parameter<const Rcpp::NumericVector&>::type spread(spreadSEXP);
  input_parameter<const Rcpp::NumericVector&>::type z(zSEXP);
  input_parameter<const Rcpp::NumericVector&>::type weight(weightSEXP);
  input_parameter<bool>::type second(secondSEXP);
  input_parameter<bool>::type slopes(slopesSEXP);
  input_parameter<int>::type threads(threadsSEXP);
  result = Rcpp::wrap(velor_probability_moments_cpp(eta, spread, z, weight, second, slopes,
                                                    threads));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_invalid_counts_cpp(SEXP countsSEXP, SEXP limitSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<int>::type limit(limitSEXP);
  result = Rcpp::wrap(velor_invalid_counts_cpp(countsSEXP, limit));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_nonfinite_rows_cpp(SEXP valuesSEXP, SEXP limitSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<int>::type limit(limitSEXP);
  result = Rcpp::wrap(velor_nonfinite_rows_cpp(valuesSEXP, limit));
  return result;
  END_RCPP
}

extern "C" SEXP _VELOR_velor_triangular_factor_cpp(SEXP designSEXP, SEXP block_rowsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  input_parameter<const Rcpp::NumericMatrix&>::type design(designSEXP);
  input_parameter<int>::type block_rows(block_rowsSEXP);
  result = Rcpp::wrap(velor_triangular_factor_cpp(design, block_rows));
  return result;
  END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_VELOR_velor_gh_log_weights_cpp", (DL_FUNC)&_VELOR_velor_gh_log_weights_cpp, 2},
    {"_VELOR_velor_count_log_hy_adaptive_cpp",
     (DL_FUNC)&_VELOR_velor_count_log_hy_adaptive_cpp, 9},
    {"_VELOR_velor_count_moments_adaptive_cpp",
     (DL_FUNC)&_VELOR_velor_count_moments_adaptive_cpp, 10},
    {"_VELOR_velor_mean_log_relative_cpp", (DL_FUNC)&_VELOR_velor_mean_log_relative_cpp, 4},
    {"_VELOR_velor_numerics_cpp", (DL_FUNC)&_VELOR_velor_numerics_cpp, 0},
    {"_VELOR_velor_group_binomial_cpp", (DL_FUNC)&_VELOR_velor_group_binomial_cpp, 11},
    {"_VELOR_velor_group_logitnorm_cpp", (DL_FUNC)&_VELOR_velor_group_logitnorm_cpp, 14},
    {"_VELOR_velor_count_pass_cpp", (DL_FUNC)&_VELOR_velor_count_pass_cpp, 11},
    {"_VELOR_velor_count_fit_cpp", (DL_FUNC)&_VELOR_velor_count_fit_cpp, 15},
    {"_VELOR_velor_probability_moments_cpp", (DL_FUNC)&_VELOR_velor_probability_moments_cpp, 7},
    {"_VELOR_velor_with_sigint_held", (DL_FUNC)&velor_with_sigint_held, 2},
    {"_VELOR_velor_invalid_counts_cpp", (DL_FUNC)&_VELOR_velor_invalid_counts_cpp, 2},
    {"_VELOR_velor_nonfinite_rows_cpp", (DL_FUNC)&_VELOR_velor_nonfinite_rows_cpp, 2},
    {"_VELOR_velor_triangular_factor_cpp", (DL_FUNC)&_VELOR_velor_triangular_factor_cpp, 2},
    {NULL, NULL, 0}};

// Only the .Call table is registered, and symbols are found through it alone.
extern "C" void R_init_VELOR(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
