// count_fit.cpp: the pass of the binomial-logit-normal fit over its rows.
//
// One pass gives the log-likelihood, its gradient and its Hessian. Per row, with m_k the
// k-th posterior moment of the deviation b and omega = log(sigma), the marginal
// log-likelihood l has
//   dl/deta = m1 / sigma^2,                      dl/domega = m2 / sigma^2 - 1,
//   d2l/deta2 = (m2 - m1^2) / sigma^4 - 1 / sigma^2,
//   d2l/deta domega = -2 m1 / sigma^2 + (m3 - m1 m2) / sigma^4,
//   d2l/domega2 = -2 m2 / sigma^2 + (m4 - m2^2) / sigma^4,
// and eta = offset + x beta carries them to the coefficients. As sigma goes to 0 the terms
// of the last two, each of order 1 / sigma^2, cancel to the binomial information, so the
// caller differences the Hessian there instead.
//
// The sums over rows are formed per chunk of rows in extended precision and the chunks'
// sums added in chunk order, so the results do not depend on the number of threads.
#include "count_fit.h"
#include "adaptive_rule.h"
#include "group_integrators.h"
#include "numerics.h"
#include "row_routing.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The longest table of log(k!) that the rows' constants build.
constexpr R_xlen_t kLogFactorialTable = R_xlen_t(1) << 20;

using velor::AdaptedObservation;
using velor::LatentModel;
using velor::Rule;

// A row's log(N!) and the log binomial coefficient of its mirror image.
struct RowConstants {
  double lgamma_N, log_choose;
};

// A row's log marginal, the first four posterior moments of b and its scores in eta and
// log sigma, in the row's own frame.
struct RowMoments {
  double log_h, m1, m2, m3, m4, score_eta, score_omega;
};

// One row of the fit in its mirror image; the moments are returned in the row's frame. A
// row that the core's rule does not resolve is integrated in the frame of its posterior
// mode by `frame`, on the same rule, with its first four moments. Without derivatives only
// the log marginal is formed, by the same double-exponential weights, so that it is the log
// marginal of the pass with them bit for bit.
// The row's constants, log(N!) and its log binomial coefficient in its mirror image, are the
// fit's (see velor_row_constants_cpp()) where it holds them, or NaN to form them here.
template <class Stop>
int fit_row(double y, double N, double eta, const LatentModel& model, const Rule& rule,
            double node_reach, const RowConstants& constants, bool with_derivatives,
            velor::GroupBinomial& frame, Stop& stop, RowMoments& out) {
  const bool mirrored = y > N - y;
  if (mirrored) {
    y = N - y;
    eta = -eta;
  }
  const double sign = mirrored ? -1.0 : 1.0;
  const double lgamma_N = std::isnan(constants.lgamma_N) ? Rf_lgammafn(N + 1.0)
                                                          : constants.lgamma_N;
  if (!velor::rule_resolves(y, N, eta, model.sigma, node_reach, lgamma_N)) {
    velor::GroupOutcome row{};
    const int status =
        velor::mode_frame_row(frame, y, N, eta, model.sigma, with_derivatives ? 4 : 2, row);
    if (frame.stopped()) return velor::kRowOk;
    if (status != velor::kGroupOk) return velor::kModeFrameFailure + status;
    out = RowMoments{row.log_h, sign * row.m1, row.m2, sign * row.m3, row.m4,
                     sign * row.score_eta, row.score_omega};
    return velor::kRowOk;
  }
  bool found = false;
  const AdaptedObservation obs = velor::adapt_observation_with(y, N, eta, model, found, [&]() {
    return std::isnan(constants.log_choose) ? velor::log_binomial_coefficient(y, N)
                                            : constants.log_choose;
  });
  if (!found) return velor::kRowSolverFailed;
  bool stopped = false;
  if (!with_derivatives) {
    const velor::LogSum sums =
        velor::sum_adapted_rule<velor::LogSum>(obs, model, rule, stop, stopped);
    if (stopped) return velor::kRowOk;
    if (!std::isfinite(sums.running_max) || !(sums.sum > 0.0L)) return velor::kRowNonFinite;
    out.log_h = obs.log_offset + (sums.running_max + std::log(static_cast<double>(sums.sum)));
    return velor::kRowOk;
  }
  const velor::FourMomentSums sums =
      velor::sum_adapted_rule<velor::FourMomentSums>(obs, model, rule, stop, stopped);
  if (stopped) return velor::kRowOk;
  if (!std::isfinite(sums.running_max) || !(sums.sum0 > 0.0L)) return velor::kRowNonFinite;
  out.log_h = obs.log_offset + (sums.running_max + std::log(static_cast<double>(sums.sum0)));
  out.m1 = sign * static_cast<double>(sums.sum1 / sums.sum0);
  out.m2 = static_cast<double>(sums.sum2 / sums.sum0);
  out.m3 = sign * static_cast<double>(sums.sum3 / sums.sum0);
  out.m4 = static_cast<double>(sums.sum4 / sums.sum0);
  out.score_eta = out.m1 / model.sigma2;
  out.score_omega = out.m2 / model.sigma2 - 1.0;
  return velor::kRowOk;
}

// The sums of one chunk of rows: the log-likelihood, the gradient (k = p + 1 entries) and
// the upper triangle of the Hessian, column by column.
class FitSums {
 public:
  explicit FitSums(int k) : k_(k), values_(1 + k + k * (k + 1) / 2, 0.0L) {}

  // Row weight w, covariates x (p of them, stride `stride` apart) and the row's derivatives
  // in eta and omega.
  void add(double w, const double* x, R_xlen_t stride, double log_h, double d_eta,
           double d_omega, double d_eta_eta, double d_eta_omega, double d_omega_omega) {
    const int p = k_ - 1;
    long double* v = values_.data();
    v[0] += static_cast<long double>(w) * log_h;
    long double* gradient = v + 1;
    long double* hessian = v + 1 + k_;
    const long double w_eta = static_cast<long double>(w) * d_eta;
    const long double w_eta_eta = static_cast<long double>(w) * d_eta_eta;
    const long double w_eta_omega = static_cast<long double>(w) * d_eta_omega;
    int at = 0;
    for (int b = 0; b < p; ++b) {
      const long double xb = x[b * stride];
      gradient[b] += w_eta * xb;
      for (int a = 0; a <= b; ++a) hessian[at++] += (w_eta_eta * x[a * stride]) * xb;
    }
    gradient[p] += static_cast<long double>(w) * d_omega;
    for (int a = 0; a < p; ++a) hessian[at++] += w_eta_omega * x[a * stride];
    hessian[at] += static_cast<long double>(w) * d_omega_omega;
  }

  void add_loglik(double w, double log_h) { values_[0] += static_cast<long double>(w) * log_h; }

  void add(const FitSums& other) {
    for (size_t i = 0; i < values_.size(); ++i) values_[i] += other.values_[i];
  }

  double loglik() const { return static_cast<double>(values_[0]); }
  double gradient(int a) const { return static_cast<double>(values_[1 + a]); }
  // Entry (a, b) for a <= b.
  double hessian(int a, int b) const {
    return static_cast<double>(values_[1 + k_ + b * (b + 1) / 2 + a]);
  }

 private:
  int k_;
  std::vector<long double> values_;
};

// The rows of a fit as the R layer gives them: counts, an offset (empty for none), the
// design, and prior weights (empty for all 1); and its rules: lists of nodes and log
// weights, with each row's 0-based rule (empty for rule 0 throughout, -1 to leave a row
// out).
struct FitRows {
  Rcpp::NumericVector y, N, offset;
  Rcpp::NumericMatrix design;
  Rcpp::NumericVector prior, lgamma_N, log_choose;
  explicit FitRows(const Rcpp::List& rows)
      : y(SEXP(rows["y"])), N(SEXP(rows["N"])), offset(SEXP(rows["offset"])),
        design(SEXP(rows["design"])), prior(SEXP(rows["prior"])),
        lgamma_N(optional(rows, "lgamma_N")), log_choose(optional(rows, "log_choose")) {}

  // An element of `rows` that may be left out, empty then.
  static Rcpp::NumericVector optional(const Rcpp::List& rows, const char* name) {
    return rows.containsElementNamed(name) ? Rcpp::NumericVector(SEXP(rows[name]))
                                           : Rcpp::NumericVector(0);
  }
};

struct FitRules {
  Rcpp::List nodes, log_weights;
  Rcpp::IntegerVector index;
  explicit FitRules(const Rcpp::List& rules)
      : nodes(SEXP(rules["nodes"])), log_weights(SEXP(rules["log_weights"])),
        index(SEXP(rules["index"])) {}
};

void check_fit_arguments(const FitRows& rows, const Rcpp::NumericVector& beta, double sigma,
                         const FitRules& rules, int threads) {
  const R_xlen_t n = rows.y.size();
  if (rows.N.size() != n || rows.design.nrow() != n) {
    Rcpp::stop("y, N and the rows of design must have the same length.");
  }
  if (rows.offset.size() != 0 && rows.offset.size() != n) {
    Rcpp::stop("offset must be empty or one per row.");
  }
  if (beta.size() != rows.design.ncol()) {
    Rcpp::stop("beta must have one value per column of design.");
  }
  if (rows.prior.size() != 0 && rows.prior.size() != n) {
    Rcpp::stop("prior must be empty or one per row.");
  }
  if (rules.index.size() != 0 && rules.index.size() != n) {
    Rcpp::stop("rule_index must be empty or one per row.");
  }
  if ((rows.lgamma_N.size() != 0 && rows.lgamma_N.size() != n) ||
      rows.log_choose.size() != rows.lgamma_N.size()) {
    Rcpp::stop("lgamma_N and log_choose must both be empty or one per row.");
  }
  if (!std::isfinite(sigma) || sigma <= 0.0) Rcpp::stop("sigma must be finite and positive.");
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  for (R_xlen_t j = 0; j < n; ++j) {
    const bool valid =
        velor::is_whole_count(rows.y[j]) && velor::is_whole_count(rows.N[j]) &&
        rows.y[j] <= rows.N[j] && (rows.offset.size() == 0 || std::isfinite(rows.offset[j])) &&
        (rows.prior.size() == 0 || (std::isfinite(rows.prior[j]) && rows.prior[j] >= 0.0));
    if (!valid) Rcpp::stop("Invalid counts, offsets or weights.");
  }
  if (rules.nodes.size() == 0 || rules.log_weights.size() != rules.nodes.size()) {
    Rcpp::stop("nodes and log_weights must list the same positive number of rules.");
  }
  for (R_xlen_t r = 0; r < rules.nodes.size(); ++r) {
    const Rcpp::NumericVector node = rules.nodes[r], log_weight = rules.log_weights[r];
    if (node.size() == 0 || log_weight.size() != node.size()) {
      Rcpp::stop("node and log_raw_weight must have the same positive length.");
    }
    for (R_xlen_t i = 0; i < node.size(); ++i) {
      if (!std::isfinite(node[i]) || std::isnan(log_weight[i]) || log_weight[i] == R_PosInf) {
        Rcpp::stop("Quadrature nodes and log weights are invalid.");
      }
    }
  }
  for (R_xlen_t j = 0; j < rules.index.size(); ++j) {
    const int r = rules.index[j];
    if (r == NA_INTEGER || r < -1 || r >= rules.nodes.size()) {
      Rcpp::stop("rule_index must index the rules from 0, or be -1 for a row left out.");
    }
  }
}

}  // namespace

Rcpp::List velor_count_fit_cpp(const Rcpp::List& fit_rows, const Rcpp::NumericVector& beta,
                               double sigma, const Rcpp::List& fit_rules,
                               const Rcpp::List& control, int with_derivatives) {
  const FitRows rows(fit_rows);
  const FitRules fit(fit_rules);
  const velor::SolverControls controls = velor::solver_controls(control);
  int threads = velor::control_threads(control);
  check_fit_arguments(rows, beta, sigma, fit, threads);
  if (with_derivatives < 0 || with_derivatives > 2) {
    Rcpp::stop("with_derivatives must be 0, 1 or 2.");
  }
  if (controls.max_iter < 1 || !std::isfinite(controls.step_tol) ||
      !std::isfinite(controls.bracket_tol) || controls.step_tol <= 0.0 ||
      controls.bracket_tol <= 0.0) {
    Rcpp::stop("Invalid latent-mode solver controls.");
  }
  const LatentModel model = velor::make_latent_model(sigma, controls);
  // The rules' vectors are held here, on the calling thread, for the frames of the threads.
  std::vector<Rcpp::NumericVector> nodes, log_weights;
  std::vector<Rule> rules;
  std::vector<double> node_reach;
  for (R_xlen_t r = 0; r < fit.nodes.size(); ++r) {
    nodes.push_back(fit.nodes[r]);
    log_weights.push_back(fit.log_weights[r]);
    rules.push_back(velor::rule_of(nodes.back(), log_weights.back()));
    node_reach.push_back(velor::node_reach(rules.back().node, rules.back().size));
  }
  const R_xlen_t n = rows.y.size();
  for (R_xlen_t j = 0; j < n; ++j) {
    if (rows.N[j] > 1e305) threads = 1;  // R's log-gamma would warn, through R
  }
  const int p = rows.design.ncol();
  const int k = p + 1;
  // Chunks of a whole number of 1024 rows, enough rows each that the chunks' sums take at
  // most about 16 MB; they depend on n and p only.
  const R_xlen_t entries = 1 + k + k * (k + 1) / 2;
  const R_xlen_t blocks_of_rows = velor::chunk_count(n);
  const R_xlen_t budget = (R_xlen_t(1) << 20) / entries;
  const R_xlen_t rows_per_chunk =
      velor::kItemsPerChunk * std::max<R_xlen_t>(1, velor::chunk_count(blocks_of_rows, budget));
  const R_xlen_t chunks = velor::chunk_count(n, rows_per_chunk);
  std::vector<FitSums> chunk_sums(chunks, FitSums(k));
  const bool derivatives = with_derivatives != 0;
  const bool row_values = with_derivatives != 1;
  Rcpp::NumericVector row_log_h(row_values ? n : 0, NA_REAL);
  double* row_log_h_at = row_log_h.begin();
  const int used = velor::threads_for(chunks, threads);
  std::vector<velor::FirstFailure> failures(used);

  const double *y_at = rows.y.begin(), *N_at = rows.N.begin(), *x_at = rows.design.begin(),
               *beta_at = beta.begin();
  const double* offset_at = rows.offset.size() ? rows.offset.begin() : nullptr;
  const double* prior_at = rows.prior.size() ? rows.prior.begin() : nullptr;
  const int* rule_at = fit.index.size() ? fit.index.begin() : nullptr;
  const double* lgamma_N_at = rows.lgamma_N.size() ? rows.lgamma_N.begin() : nullptr;
  const double* log_choose_at = rows.log_choose.size() ? rows.log_choose.begin() : nullptr;
  const double sigma2 = model.sigma2;
  const double sigma4 = sigma2 * sigma2;

  velor::run_chunks(chunks, used, [&](int t, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    RowMoments row{};
    // A frame of the posterior mode for each rule, for the rows that need one.
    std::vector<velor::GroupBinomial> frames;
    frames.reserve(rules.size());
    for (size_t r = 0; r < rules.size(); ++r) frames.emplace_back(nodes[r], log_weights[r], &stop);
    for (R_xlen_t c = first; c < end; ++c) {
      FitSums& sums = chunk_sums[c];
      const R_xlen_t end_row = std::min(n, (c + 1) * rows_per_chunk);
      for (R_xlen_t j = c * rows_per_chunk; j < end_row; ++j) {
        if (velor::interrupt_due(j) && stop.requested()) return;
        const int r = rule_at ? rule_at[j] : 0;
        if (r < 0) continue;
        // Without an offset eta starts at 0, and 0 + x is x: the bits are those of an
        // offset of zeros.
        double eta = offset_at ? offset_at[j] : 0.0;
        for (int a = 0; a < p; ++a) eta += x_at[j + a * n] * beta_at[a];
        if (!std::isfinite(eta)) {
          failures[t].merge(j, velor::kRowNonFinite);
          return;
        }
        const RowConstants constants = lgamma_N_at ? RowConstants{lgamma_N_at[j], log_choose_at[j]}
                                                   : RowConstants{NAN, NAN};
        const int status = fit_row(y_at[j], N_at[j], eta, model, rules[r], node_reach[r],
                                   constants, derivatives, frames[r], stop, row);
        if (status != velor::kRowOk) {
          failures[t].merge(j, status);
          return;
        }
        const double w = prior_at ? prior_at[j] : 1.0;
        if (row_values) row_log_h_at[j] = row.log_h;
        if (!derivatives) {
          sums.add_loglik(w, row.log_h);
          continue;
        }
        const double d_eta_eta = (row.m2 - row.m1 * row.m1) / sigma4 - 1.0 / sigma2;
        const double d_eta_omega = (row.m3 - row.m1 * row.m2) / sigma4 - 2.0 * row.m1 / sigma2;
        const double d_omega_omega = (row.m4 - row.m2 * row.m2) / sigma4 - 2.0 * row.m2 / sigma2;
        sums.add(w, x_at + j, n, row.log_h, row.score_eta, row.score_omega, d_eta_eta,
                 d_eta_omega, d_omega_omega);
      }
    }
  });
  const velor::FirstFailure failure = velor::first_of(failures);
  if (failure.status != 0) Rcpp::stop(velor::routed_status_message(failure.status));

  FitSums total(k);
  for (const FitSums& sums : chunk_sums) total.add(sums);
  if (!derivatives) {
    return Rcpp::List::create(Rcpp::Named("loglik") = total.loglik(),
                              Rcpp::Named("log_h") = row_log_h);
  }
  Rcpp::NumericVector gradient(k);
  Rcpp::NumericMatrix hessian(k, k);
  for (int b = 0; b < k; ++b) {
    gradient[b] = total.gradient(b);
    for (int a = 0; a <= b; ++a) hessian(a, b) = hessian(b, a) = total.hessian(a, b);
  }
  Rcpp::List result = Rcpp::List::create(Rcpp::Named("loglik") = total.loglik(),
                                         Rcpp::Named("gradient") = gradient,
                                         Rcpp::Named("hessian") = hessian);
  if (row_values) result["log_h"] = row_log_h;
  return result;
}

Rcpp::List velor_row_constants_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                   int threads) {
  const R_xlen_t n = y.size();
  if (N.size() != n) Rcpp::stop("y and N must have the same length.");
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  for (R_xlen_t j = 0; j < n; ++j) {
    if (!velor::is_whole_count(y[j]) || !velor::is_whole_count(N[j]) || y[j] > N[j]) {
      Rcpp::stop("Invalid counts, offsets or weights.");
    }
    if (N[j] > 1e305) threads = 1;  // R's log-gamma would warn, through R
  }
  Rcpp::NumericVector lgamma_N(n), log_choose(n);
  const double *y_at = y.begin(), *N_at = N.begin();
  double *lgamma_at = lgamma_N.begin(), *choose_at = log_choose.begin();
  // Counts are mostly small integers shared by many rows: log(k!) is then looked up in a
  // table of R's own values, the same bits as calling it, where the table is shorter than
  // the rows.
  double most_trials = 0.0;
  for (R_xlen_t j = 0; j < n; ++j) most_trials = std::max(most_trials, N_at[j]);
  std::vector<double> log_factorial;
  if (most_trials < static_cast<double>(std::min<R_xlen_t>(n, kLogFactorialTable))) {
    log_factorial.resize(static_cast<std::size_t>(most_trials) + 1);
    for (std::size_t k = 0; k < log_factorial.size(); ++k) {
      log_factorial[k] = Rf_lgammafn(static_cast<double>(k) + 1.0);
    }
  }
  const R_xlen_t chunks = velor::chunk_count(n);
  velor::run_chunks(chunks, threads, [&](int, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    const R_xlen_t end_row = std::min(n, end * velor::kItemsPerChunk);
    for (R_xlen_t j = first * velor::kItemsPerChunk; j < end_row; ++j) {
      if (velor::interrupt_due(j) && stop.requested()) return;
      const double trials = N_at[j];
      const double successes = y_at[j] > trials - y_at[j] ? trials - y_at[j] : y_at[j];
      if (!log_factorial.empty() && trials == std::floor(trials) &&
          successes == std::floor(successes)) {
        const std::size_t at_N = static_cast<std::size_t>(trials);
        const std::size_t at_y = static_cast<std::size_t>(successes);
        lgamma_at[j] = log_factorial[at_N];
        // As log_binomial_coefficient() forms it.
        choose_at[j] = (log_factorial[at_N] - log_factorial[at_y]) - log_factorial[at_N - at_y];
        continue;
      }
      lgamma_at[j] = Rf_lgammafn(trials + 1.0);
      choose_at[j] = velor::log_binomial_coefficient(successes, trials);
    }
  });
  return Rcpp::List::create(Rcpp::Named("lgamma_N") = lgamma_N,
                            Rcpp::Named("log_choose") = log_choose);
}
