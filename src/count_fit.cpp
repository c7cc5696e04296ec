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
#include "numerics.h"
#include "threads.h"

#include <algorithm>
#include <vector>

namespace {

using velor::AdaptedObservation;
using velor::LatentModel;
using velor::Rule;

// A row's log marginal and the first four posterior moments of b, in the row's own frame.
struct RowMoments {
  double log_h, m1, m2, m3, m4;
};

// Whether the adaptive rule resolves a row (in its mirror image, y <= N - y): its adapted
// nodes must stay apart at the mode, |m| eps well below the smallest scale s of the rule,
// and its double sums of terms of the order of N must keep 1e-10 or better. The mode lies
// between eta and the logit of y / N (or, for y = 0, within log(1 + sigma^2 N e^eta) below
// eta), and s is at least sqrt(2 / (N / 4 + 1 / sigma^2)). `lgamma_N` is log(N!).
bool rule_resolves(double y, double N, double eta, double sigma, double node_reach,
                   double lgamma_N) {
  const double eps = DBL_EPSILON;
  const double sigma2 = sigma * sigma;
  const double mode_reach =
      std::fabs(eta) + (y > 0.0 ? std::fabs(Rf_qlogis(y / N, 0.0, 1.0, 1, 0))
                                : velor::log1p_exp(std::log(sigma2 * N) + eta));
  const double smallest_scale = sigma * std::sqrt(2.0 / (1.0 + sigma2 * N / 4.0));
  const double collapse = node_reach * eps * mode_reach / smallest_scale;
  const double cancellation = 4.0 * eps * (lgamma_N + N * (mode_reach + 1.0));
  return collapse <= 1e-12 && cancellation <= 5e-11 && std::isfinite(1.0 / sigma2);
}

enum FitRowStatus { kResolved = 0, kUnresolved = -1 };

// One row of the fit in its mirror image; the moments are returned in the row's frame.
// Without derivatives only the log marginal is formed, by the same double-exponential
// weights, so that it is the log marginal of the pass with them bit for bit.
template <class Stop>
int fit_row(double y, double N, double eta, const LatentModel& model, const Rule& rule,
            double node_reach, bool with_derivatives, Stop& stop, RowMoments& out) {
  const bool mirrored = y > N - y;
  if (mirrored) {
    y = N - y;
    eta = -eta;
  }
  const double lgamma_N = Rf_lgammafn(N + 1.0);
  if (!rule_resolves(y, N, eta, model.sigma, node_reach, lgamma_N)) return kUnresolved;
  bool found = false;
  const AdaptedObservation obs = velor::adapt_observation(y, N, eta, model, found);
  if (!found) return velor::kRowSolverFailed;
  bool stopped = false;
  if (!with_derivatives) {
    const velor::LogSum sums =
        velor::sum_adapted_rule<velor::LogSum>(obs, model, rule, stop, stopped);
    if (stopped) return kResolved;
    if (!std::isfinite(sums.running_max) || !(sums.sum > 0.0L)) return velor::kRowNonFinite;
    out.log_h = obs.log_offset + (sums.running_max + std::log(static_cast<double>(sums.sum)));
    return kResolved;
  }
  const velor::FourMomentSums sums =
      velor::sum_adapted_rule<velor::FourMomentSums>(obs, model, rule, stop, stopped);
  if (stopped) return kResolved;
  if (!std::isfinite(sums.running_max) || !(sums.sum0 > 0.0L)) return velor::kRowNonFinite;
  out.log_h = obs.log_offset + (sums.running_max + std::log(static_cast<double>(sums.sum0)));
  const double sign = mirrored ? -1.0 : 1.0;
  out.m1 = sign * static_cast<double>(sums.sum1 / sums.sum0);
  out.m2 = static_cast<double>(sums.sum2 / sums.sum0);
  out.m3 = sign * static_cast<double>(sums.sum3 / sums.sum0);
  out.m4 = static_cast<double>(sums.sum4 / sums.sum0);
  return kResolved;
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

void check_fit_arguments(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                         const Rcpp::NumericVector& offset, const Rcpp::NumericMatrix& design,
                         const Rcpp::NumericVector& beta, double sigma,
                         const Rcpp::NumericVector& prior, const Rcpp::List& nodes,
                         const Rcpp::List& log_weights, const Rcpp::IntegerVector& rule_index,
                         int threads) {
  const R_xlen_t n = y.size();
  if (N.size() != n || design.nrow() != n) {
    Rcpp::stop("y, N and the rows of design must have the same length.");
  }
  if (offset.size() != 0 && offset.size() != n) Rcpp::stop("offset must be empty or one per row.");
  if (beta.size() != design.ncol()) Rcpp::stop("beta must have one value per column of design.");
  if (prior.size() != 0 && prior.size() != n) Rcpp::stop("prior must be empty or one per row.");
  if (rule_index.size() != 0 && rule_index.size() != n) {
    Rcpp::stop("rule_index must be empty or one per row.");
  }
  if (!std::isfinite(sigma) || sigma <= 0.0) Rcpp::stop("sigma must be finite and positive.");
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  for (R_xlen_t j = 0; j < n; ++j) {
    const bool valid = velor::is_whole_count(y[j]) && velor::is_whole_count(N[j]) &&
                       y[j] <= N[j] && (offset.size() == 0 || std::isfinite(offset[j])) &&
                       (prior.size() == 0 || (std::isfinite(prior[j]) && prior[j] >= 0.0));
    if (!valid) Rcpp::stop("Invalid counts, offsets or weights.");
  }
  if (nodes.size() == 0 || log_weights.size() != nodes.size()) {
    Rcpp::stop("nodes and log_weights must list the same positive number of rules.");
  }
  for (R_xlen_t r = 0; r < nodes.size(); ++r) {
    const Rcpp::NumericVector node = nodes[r], log_weight = log_weights[r];
    if (node.size() == 0 || log_weight.size() != node.size()) {
      Rcpp::stop("node and log_raw_weight must have the same positive length.");
    }
    for (R_xlen_t i = 0; i < node.size(); ++i) {
      if (!std::isfinite(node[i]) || std::isnan(log_weight[i]) || log_weight[i] == R_PosInf) {
        Rcpp::stop("Quadrature nodes and log weights are invalid.");
      }
    }
  }
  for (R_xlen_t j = 0; j < rule_index.size(); ++j) {
    if (rule_index[j] == NA_INTEGER || rule_index[j] < -1 || rule_index[j] >= nodes.size()) {
      Rcpp::stop("rule_index must index the rules from 0, or be -1 for a row left out.");
    }
  }
}

}  // namespace

Rcpp::List velor_count_fit_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                               const Rcpp::NumericVector& offset,
                               const Rcpp::NumericMatrix& design,
                               const Rcpp::NumericVector& beta, double sigma,
                               const Rcpp::NumericVector& prior, const Rcpp::List& nodes,
                               const Rcpp::List& log_weights,
                               const Rcpp::IntegerVector& rule_index, int max_iter,
                               double step_tol, double bracket_tol, int with_derivatives,
                               int threads) {
  check_fit_arguments(y, N, offset, design, beta, sigma, prior, nodes, log_weights, rule_index,
                      threads);
  if (with_derivatives < 0 || with_derivatives > 2) {
    Rcpp::stop("with_derivatives must be 0, 1 or 2.");
  }
  const velor::SolverControls controls{max_iter, step_tol, bracket_tol};
  if (controls.max_iter < 1 || !std::isfinite(step_tol) || !std::isfinite(bracket_tol) ||
      step_tol <= 0.0 || bracket_tol <= 0.0) {
    Rcpp::stop("Invalid latent-mode solver controls.");
  }
  const LatentModel model = velor::make_latent_model(sigma, controls);
  std::vector<Rule> rules;
  std::vector<double> node_reach;
  for (R_xlen_t r = 0; r < nodes.size(); ++r) {
    const Rcpp::NumericVector node = nodes[r], log_weight = log_weights[r];
    rules.push_back(velor::rule_of(node, log_weight));
    double reach = 0.0;
    for (R_xlen_t i = 0; i < node.size(); ++i) reach = std::max(reach, std::fabs(node[i]));
    node_reach.push_back(reach);
  }
  const R_xlen_t n = y.size();
  for (R_xlen_t j = 0; j < n; ++j) {
    if (N[j] > 1e305) threads = 1;  // R's log-gamma would warn, through R
  }
  const int p = design.ncol();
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
  std::vector<std::vector<R_xlen_t>> unresolved(used);

  const double *y_at = y.begin(), *N_at = N.begin(), *x_at = design.begin(),
               *beta_at = beta.begin();
  const double* offset_at = offset.size() ? offset.begin() : nullptr;
  const double* prior_at = prior.size() ? prior.begin() : nullptr;
  const int* rule_at = rule_index.size() ? rule_index.begin() : nullptr;
  const double sigma2 = model.sigma2;
  const double sigma4 = sigma2 * sigma2;

  velor::run_chunks(chunks, used, [&](int t, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    RowMoments row{};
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
        const int status = fit_row(y_at[j], N_at[j], eta, model, rules[r], node_reach[r],
                                   derivatives, stop, row);
        if (status == kUnresolved) {
          unresolved[t].push_back(j + 1);
          continue;
        }
        if (status != kResolved) {
          failures[t].merge(j, status);
          return;
        }
        const double w = prior_at ? prior_at[j] : 1.0;
        if (row_values) row_log_h_at[j] = row.log_h;
        if (!derivatives) {
          sums.add_loglik(w, row.log_h);
          continue;
        }
        const double d_eta = row.m1 / sigma2;
        const double d_omega = row.m2 / sigma2 - 1.0;
        const double d_eta_eta = (row.m2 - row.m1 * row.m1) / sigma4 - 1.0 / sigma2;
        const double d_eta_omega = (row.m3 - row.m1 * row.m2) / sigma4 - 2.0 * row.m1 / sigma2;
        const double d_omega_omega = (row.m4 - row.m2 * row.m2) / sigma4 - 2.0 * row.m2 / sigma2;
        sums.add(w, x_at + j, n, row.log_h, d_eta, d_omega, d_eta_eta, d_eta_omega,
                 d_omega_omega);
      }
    }
  });
  const velor::FirstFailure failure = velor::first_of(failures);
  if (failure.status != 0) Rcpp::stop(velor::row_status_message(failure.status));

  FitSums total(k);
  for (const FitSums& sums : chunk_sums) total.add(sums);
  std::vector<int> left_out;
  for (const std::vector<R_xlen_t>& rows : unresolved) {
    for (R_xlen_t j : rows) left_out.push_back(static_cast<int>(j));
  }
  // Each thread lists the rows of the chunks it took: in row order once sorted.
  std::sort(left_out.begin(), left_out.end());
  if (!derivatives) {
    return Rcpp::List::create(Rcpp::Named("loglik") = total.loglik(),
                              Rcpp::Named("log_h") = row_log_h,
                              Rcpp::Named("unresolved") = Rcpp::wrap(left_out));
  }
  Rcpp::NumericVector gradient(k);
  Rcpp::NumericMatrix hessian(k, k);
  for (int b = 0; b < k; ++b) {
    gradient[b] = total.gradient(b);
    for (int a = 0; a <= b; ++a) hessian(a, b) = hessian(b, a) = total.hessian(a, b);
  }
  Rcpp::List result = Rcpp::List::create(Rcpp::Named("loglik") = total.loglik(),
                                         Rcpp::Named("gradient") = gradient,
                                         Rcpp::Named("hessian") = hessian,
                                         Rcpp::Named("unresolved") = Rcpp::wrap(left_out));
  if (row_values) result["log_h"] = row_log_h;
  return result;
}
