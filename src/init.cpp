// init.cpp: the .Call table and the wrappers that convert R arguments for the routines.
//
// Each wrapper converts its arguments in order with Rcpp's as<> (so a bad argument is
// refused with Rcpp's own message before any work), calls one routine and returns its
// result. BEGIN_RCPP / END_RCPP turn an Rcpp::stop into an R error condition and Rcpp's
// interrupt exception back into R's interrupt, so no C++ exception reaches R. None of the
// routines draws random numbers, so the wrappers leave R's RNG state alone.
//
// The four routines of the core have wrappers written out, in the layout that Rcpp's
// attributes generate; the package's other routines go through call_converted(), which
// does the same for any signature, so that a new routine is its declaration, one line here
// and its row of the table. The table is written by hand because its order is fixed: the
// core's four routines first, in the order of the core, which Rcpp's generated table
// (sorted by file) cannot keep.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <utility>

#include "checks.h"
#include "cluster.h"
#include "count_fit.h"
#include "count_marginal.h"
#include "doubling_check.h"
#include "group_marginal.h"
#include "laplace.h"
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

namespace {

// The converted arguments of a call, one base per parameter: bases are constructed in the
// order they are listed, so the arguments are converted from first to last.
template <size_t I, class Parameter>
struct Converted {
  typename input_parameter<Parameter>::type value;
  explicit Converted(SEXP argument) : value(argument) {}
};

template <class Indices, class... Parameters>
struct ConvertedArguments;

template <size_t... I, class... Parameters>
struct ConvertedArguments<std::index_sequence<I...>, Parameters...>
    : Converted<I, Parameters>... {
  template <class... Arguments>
  explicit ConvertedArguments(Arguments... arguments)
      : Converted<I, Parameters>(arguments)... {}

  template <class Result>
  SEXP call(Result (*routine)(Parameters...)) {
    return Rcpp::wrap(routine(static_cast<Converted<I, Parameters>&>(*this).value...));
  }
};

// Calls `routine` with the SEXPs converted in order, each as Rcpp converts an argument of
// its parameter's type, and returns its result wrapped for R.
template <class Result, class... Parameters, class... Arguments>
SEXP call_converted(Result (*routine)(Parameters...), Arguments... arguments) {
  static_assert(sizeof...(Parameters) == sizeof...(Arguments), "one SEXP per parameter");
  BEGIN_RCPP
  ConvertedArguments<std::index_sequence_for<Parameters...>, Parameters...> converted(
      arguments...);
  return converted.call(routine);
  END_RCPP
}

}  // namespace

extern "C" SEXP _VELOR_velor_numerics_cpp() { return call_converted(velor_numerics_cpp); }

extern "C" SEXP _VELOR_velor_group_pass_cpp(SEXP code, SEXP groups, SEXP scales, SEXP rules,
                                            SEXP with_derivatives, SEXP threads) {
  return call_converted(velor_group_pass_cpp, code, groups, scales, rules, with_derivatives,
                        threads);
}

extern "C" SEXP _VELOR_velor_group_pass_codes_cpp() {
  return call_converted(velor_group_pass_codes_cpp);
}

extern "C" SEXP _VELOR_velor_count_pass_cpp(SEXP y, SEXP N, SEXP eta, SEXP sigma, SEXP node,
                                            SEXP log_raw_weight, SEXP with_moments,
                                            SEXP control) {
  return call_converted(velor_count_pass_cpp, y, N, eta, sigma, node, log_raw_weight,
                        with_moments, control);
}

extern "C" SEXP _VELOR_velor_row_marginal_cpp(SEXP y, SEXP N, SEXP eta, SEXP sigma, SEXP node,
                                              SEXP log_weight, SEXP with_moments,
                                              SEXP control) {
  return call_converted(velor_row_marginal_cpp, y, N, eta, sigma, node, log_weight,
                        with_moments, control);
}

extern "C" SEXP _VELOR_velor_count_fit_cpp(SEXP rows, SEXP beta, SEXP sigma, SEXP rules,
                                           SEXP control, SEXP with_derivatives) {
  return call_converted(velor_count_fit_cpp, rows, beta, sigma, rules, control,
                        with_derivatives);
}

extern "C" SEXP _VELOR_velor_row_constants_cpp(SEXP y, SEXP N, SEXP threads) {
  return call_converted(velor_row_constants_cpp, y, N, threads);
}

extern "C" SEXP _VELOR_velor_count_pairs_cpp(SEXP y, SEXP N, SEXP eta) {
  return call_converted(velor_count_pairs_cpp, y, N, eta);
}

extern "C" SEXP _VELOR_velor_chebyshev_sum_cpp(SEXP y, SEXP N, SEXP eta, SEXP pair, SEXP lo,
                                               SEXP hi, SEXP coefficients, SEXP prior) {
  return call_converted(velor_chebyshev_sum_cpp, y, N, eta, pair, lo, hi, coefficients, prior);
}

extern "C" SEXP _VELOR_velor_probability_moments_cpp(SEXP eta, SEXP spread, SEXP z,
                                                     SEXP weight, SEXP second, SEXP slopes,
                                                     SEXP threads) {
  return call_converted(velor_probability_moments_cpp, eta, spread, z, weight, second, slopes,
                        threads);
}

extern "C" SEXP _VELOR_velor_invalid_counts_cpp(SEXP counts, SEXP limit) {
  return call_converted(velor_invalid_counts_cpp, counts, limit);
}

extern "C" SEXP _VELOR_velor_nonfinite_rows_cpp(SEXP values, SEXP limit) {
  return call_converted(velor_nonfinite_rows_cpp, values, limit);
}

extern "C" SEXP _VELOR_velor_triangular_factor_cpp(SEXP design, SEXP block_rows) {
  return call_converted(velor_triangular_factor_cpp, design, block_rows);
}

extern "C" SEXP _VELOR_velor_sparse_inverse_cpp(SEXP p, SEXP i, SEXP x) {
  return call_converted(velor_sparse_inverse_cpp, p, i, x);
}

extern "C" SEXP _VELOR_velor_sparse_entries_cpp(SEXP p, SEXP i, SEXP values, SEXP row,
                                                SEXP column) {
  return call_converted(velor_sparse_entries_cpp, p, i, values, row, column);
}

static const R_CallMethodDef call_entries[] = {
    {"_VELOR_velor_gh_log_weights_cpp", (DL_FUNC)&_VELOR_velor_gh_log_weights_cpp, 2},
    {"_VELOR_velor_count_log_hy_adaptive_cpp",
     (DL_FUNC)&_VELOR_velor_count_log_hy_adaptive_cpp, 9},
    {"_VELOR_velor_count_moments_adaptive_cpp",
     (DL_FUNC)&_VELOR_velor_count_moments_adaptive_cpp, 10},
    {"_VELOR_velor_mean_log_relative_cpp", (DL_FUNC)&_VELOR_velor_mean_log_relative_cpp, 4},
    {"_VELOR_velor_numerics_cpp", (DL_FUNC)&_VELOR_velor_numerics_cpp, 0},
    {"_VELOR_velor_group_pass_cpp", (DL_FUNC)&_VELOR_velor_group_pass_cpp, 6},
    {"_VELOR_velor_group_pass_codes_cpp", (DL_FUNC)&_VELOR_velor_group_pass_codes_cpp, 0},
    {"_VELOR_velor_count_pass_cpp", (DL_FUNC)&_VELOR_velor_count_pass_cpp, 8},
    {"_VELOR_velor_count_fit_cpp", (DL_FUNC)&_VELOR_velor_count_fit_cpp, 6},
    {"_VELOR_velor_probability_moments_cpp", (DL_FUNC)&_VELOR_velor_probability_moments_cpp, 7},
    {"_VELOR_velor_with_sigint_held", (DL_FUNC)&velor_with_sigint_held, 2},
    {"_VELOR_velor_invalid_counts_cpp", (DL_FUNC)&_VELOR_velor_invalid_counts_cpp, 2},
    {"_VELOR_velor_nonfinite_rows_cpp", (DL_FUNC)&_VELOR_velor_nonfinite_rows_cpp, 2},
    {"_VELOR_velor_triangular_factor_cpp", (DL_FUNC)&_VELOR_velor_triangular_factor_cpp, 2},
    {"_VELOR_velor_row_marginal_cpp", (DL_FUNC)&_VELOR_velor_row_marginal_cpp, 8},
    {"_VELOR_velor_row_constants_cpp", (DL_FUNC)&_VELOR_velor_row_constants_cpp, 3},
    {"_VELOR_velor_count_pairs_cpp", (DL_FUNC)&_VELOR_velor_count_pairs_cpp, 3},
    {"_VELOR_velor_chebyshev_sum_cpp", (DL_FUNC)&_VELOR_velor_chebyshev_sum_cpp, 8},
    {"_VELOR_velor_sparse_inverse_cpp", (DL_FUNC)&_VELOR_velor_sparse_inverse_cpp, 3},
    {"_VELOR_velor_sparse_entries_cpp", (DL_FUNC)&_VELOR_velor_sparse_entries_cpp, 5},
    {NULL, NULL, 0}};

// Only the .Call table is registered, and symbols are found through it alone.
extern "C" void R_init_VELOR(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
