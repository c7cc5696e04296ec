// count_marginal.cpp: binomial-logit-normal marginals by adaptive Gauss-Hermite quadrature,
// over many observations (see adaptive_rule.h for one): the two single-threaded routines,
// the threaded pass that gives their results bit for bit on any number of threads, and the
// routed pass of every entry point, exact for any count (row_routing.h).
#include "count_marginal.h"
#include "adaptive_rule.h"
#include "numerics.h"
#include "row_routing.h"
#include "threads.h"

#include <algorithm>

using velor::AdaptedObservation;
using velor::LatentModel;
using velor::Rule;
using velor::SolverControls;

namespace {

// Runs before a row is computed. The lengths come first because the loop reads N and eta by y's
// index. No rows at all pass, and the routines then return empty vectors.
void validate_count_data(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                         const Rcpp::NumericVector& eta, double sigma) {
  const R_xlen_t n = y.size();
  if (N.size() != n || eta.size() != n) {
    Rcpp::stop("y, N, and eta must have the same length.");
  }
  // The finiteness test is what catches NaN, since NaN <= 0.0 is false. A sigma of 0 would later
  // divide the scores by zero.
  if (!std::isfinite(sigma) || sigma <= 0.0) Rcpp::stop("sigma must be finite and positive.");
  for (R_xlen_t i = 0; i < n; ++i) {
    const double successes = y[i], trials = N[i];
    const bool valid = velor::is_whole_count(successes) && velor::is_whole_count(trials) &&
                       std::isfinite(eta[i]) && successes <= trials;
    if (!valid) {
      Rcpp::stop(
          "y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be "
          "finite.");
    }
  }
}

// The checks that follow validate_count_data in both count routines: solver controls, then
// the rule's length, then its elements. A log weight of -Inf is a node of weight zero.
void validate_controls_and_rule(const SolverControls& controls,
                                const Rcpp::NumericVector& node,
                                const Rcpp::NumericVector& log_raw_weight) {
  // As with sigma, a NaN tolerance passes the <= 0.0 tests, so finiteness is asked for separately.
  if (controls.max_iter < 1 || !std::isfinite(controls.step_tol) ||
      !std::isfinite(controls.bracket_tol) || controls.step_tol <= 0.0 ||
      controls.bracket_tol <= 0.0) {
    Rcpp::stop("Invalid latent-mode solver controls.");
  }
  const R_xlen_t K = node.size();
  if (K == 0 || log_raw_weight.size() != K) {
    Rcpp::stop("node and log_raw_weight must have the same positive length.");
  }
  for (R_xlen_t k = 0; k < K; ++k) {
    // std::isfinite() on the log weight would also turn away -Inf, which is allowed, so NaN and
    // +Inf are tested one by one.
    if (!std::isfinite(node[k]) || std::isnan(log_raw_weight[k]) ||
        log_raw_weight[k] == R_PosInf) {
      Rcpp::stop("Quadrature nodes and log weights are invalid.");
    }
  }
}

// The results of one observation, as the routines return them.
struct RowResult {
  double log_h;
  // Written only when moments are asked for or the mode frame computes the row; otherwise they
  // keep what they held, so callers read them only under with_moments.
  double m1, m2, score_eta, score_omega;
};

// The log marginal alone, by the double-exponential log-sum-exp: a marginal whose terms are
// all -Inf (or +Inf) is returned as such, not raised. Returns the row's status.
template <class Stop>
int log_marginal_row(double y, double N, double eta, const LatentModel& model, const Rule& rule,
                     Stop& stop, RowResult& out) {
  bool found = false;
  const AdaptedObservation obs = velor::adapt_observation(y, N, eta, model, found);
  if (!found) return velor::kRowSolverFailed;
  bool stopped = false;
  const velor::LogSum sums = velor::sum_adapted_rule<velor::LogSum>(obs, model, rule, stop,
                                                                    stopped);
  // A stop is not a failure of the row: the status is kRowOk and `out` keeps its old value, so
  // kRowOk alone does not prove that log_h is new.
  if (stopped) return velor::kRowOk;
  // The sum is held relative to its largest term, so that tiny marginals do not underflow: a
  // running_max of -1000 with a sum of 2 gives -1000 + log(2), about -999.31, where exp(-1000) is
  // already 0 in double. With an infinite running_max the sum is not used.
  const double log_sum = std::isfinite(sums.running_max)
                             ? sums.running_max + std::log(static_cast<double>(sums.sum))
                             : sums.running_max;
  out.log_h = obs.log_offset + log_sum;
  return velor::kRowOk;
}

// The log marginal with the posterior moments and scores, by the extended-precision sums.
template <class Stop>
int moments_row(double y, double N, double eta, const LatentModel& model, const Rule& rule,
                bool with_moments, Stop& stop, RowResult& out) {
  bool found = false;
  const AdaptedObservation obs = velor::adapt_observation(y, N, eta, model, found);
  if (!found) return velor::kRowSolverFailed;
  bool stopped = false;
  const velor::MomentSums sums =
      velor::sum_adapted_rule<velor::MomentSums>(obs, model, rule, stop, stopped);
  if (stopped) return velor::kRowOk;
  // Unlike log_marginal_row(), this raises an infinite marginal as a failure, since the moments
  // below divide by sum0. The negated comparison also catches a NaN sum.
  if (!std::isfinite(sums.running_max) || !(sums.sum0 > 0.0L)) return velor::kRowNonFinite;
  out.log_h = obs.log_offset + (sums.running_max + std::log(static_cast<double>(sums.sum0)));
  if (with_moments) {
    // The sums share one scale, so it cancels in the ratio and running_max is not needed. The
    // division is done in extended precision and rounded to double once.
    out.m1 = static_cast<double>(sums.sum1 / sums.sum0);
    out.m2 = static_cast<double>(sums.sum2 / sums.sum0);
    // With sigma2 = 4, m1 = 1 and m2 = 6, score_eta is 0.25 and score_omega is 6 / 4 - 1 = 0.5.
    out.score_eta = out.m1 / model.sigma2;
    out.score_omega = out.m2 / model.sigma2 - 1.0;
  }
  return velor::kRowOk;
}

}  // namespace

// Computes the rows in order on the calling thread through log_marginal_row(), so a row whose
// terms are all -Inf gives -Inf in the result instead of an error.
Rcpp::NumericVector velor_count_log_hy_adaptive_cpp(
    const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
    const Rcpp::NumericVector& eta, double sigma, const Rcpp::NumericVector& node,
    const Rcpp::NumericVector& log_raw_weight, int max_iter, double step_tol,
    double bracket_tol) {
  const SolverControls controls{max_iter, step_tol, bracket_tol};
  validate_count_data(y, N, eta, sigma);
  validate_controls_and_rule(controls, node, log_raw_weight);
  const LatentModel model = velor::make_latent_model(sigma, controls);
  const Rule rule = velor::rule_of(node, log_raw_weight);

  const R_xlen_t n = y.size();
  Rcpp::NumericVector log_h(n);
  velor::RcppInterrupt interrupt;
  RowResult row{};
  for (R_xlen_t j = 0; j < n; ++j) {
    if (velor::interrupt_due(j)) Rcpp::checkUserInterrupt();
    const int status = log_marginal_row(y[j], N[j], eta[j], model, rule, interrupt, row);
    // The first row to fail ends the whole call with an error; the rows already computed are not
    // returned.
    if (status != velor::kRowOk) Rcpp::stop(velor::row_status_message(status));
    log_h[j] = row.log_h;
  }
  return log_h;
}

// Goes through moments_row() even when with_moments is false. The log marginals are then still
// those of the extended-precision sums, and a row with an infinite marginal raises an error that
// velor_count_log_hy_adaptive_cpp() does not.
Rcpp::List velor_count_moments_adaptive_cpp(
    const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
    const Rcpp::NumericVector& eta, double sigma, const Rcpp::NumericVector& node,
    const Rcpp::NumericVector& log_raw_weight, bool with_moments, int max_iter,
    double step_tol, double bracket_tol) {
  const SolverControls controls{max_iter, step_tol, bracket_tol};
  validate_count_data(y, N, eta, sigma);
  validate_controls_and_rule(controls, node, log_raw_weight);
  const LatentModel model = velor::make_latent_model(sigma, controls);
  const Rule rule = velor::rule_of(node, log_raw_weight);

  const R_xlen_t n = y.size();
  Rcpp::NumericVector log_h(n), posterior_m1(n), posterior_m2(n), score_eta(n),
      score_omega(n);
  velor::RcppInterrupt interrupt;
  RowResult row{};
  for (R_xlen_t j = 0; j < n; ++j) {
    if (velor::interrupt_due(j)) Rcpp::checkUserInterrupt();
    const int status = moments_row(y[j], N[j], eta[j], model, rule, with_moments, interrupt, row);
    if (status != velor::kRowOk) Rcpp::stop(velor::row_status_message(status));
    log_h[j] = row.log_h;
    if (with_moments) {
      posterior_m1[j] = row.m1;
      posterior_m2[j] = row.m2;
      score_eta[j] = row.score_eta;
      score_omega[j] = row.score_omega;
    }
  }
  if (!with_moments) return Rcpp::List::create(Rcpp::Named("log_h") = log_h);
  return Rcpp::List::create(Rcpp::Named("log_h") = log_h,
                            Rcpp::Named("posterior_m1") = posterior_m1,
                            Rcpp::Named("posterior_m2") = posterior_m2,
                            Rcpp::Named("score_eta") = score_eta,
                            Rcpp::Named("score_omega") = score_omega);
}

namespace {

// A threaded pass over rows: their counts, predictors and scale, the rule, and whether the
// rows are routed (each in its mirror image, and in the frame of its mode where the core's
// rule does not resolve it) or all computed as the single-threaded routines compute them.
struct CountPass {
  // References, not copies: a CountPass must not outlive the arguments it was built from. Both
  // entry points build it as a temporary that lasts for the call.
  const Rcpp::NumericVector& y;
  const Rcpp::NumericVector& N;
  const Rcpp::NumericVector& eta;
  double sigma;
  const Rcpp::NumericVector& node;
  const Rcpp::NumericVector& log_raw_weight;
  bool with_moments;
  bool route;
};

// One row of a routed pass, in its mirror image, the moments turned back to the row's own
// frame.
template <class Stop>
int routed_row(double y, double N, double eta, const LatentModel& model, const Rule& rule,
               double reach, bool with_moments, velor::GroupBinomial& frame, Stop& stop,
               RowResult& out) {
  // Swapping successes and failures while negating eta leaves the marginal unchanged, because the
  // latent normal is symmetric about 0. So y = 7, N = 10, eta = 0.4 is computed as y = 3, eta =
  // -0.4; a tie such as 5 of 10 stays as it is.
  const bool mirrored = y > N - y;
  if (mirrored) {
    y = N - y;
    eta = -eta;
  }
  int status;
  if (velor::rule_resolves(y, N, eta, model.sigma, reach, Rf_lgammafn(N + 1.0))) {
    status = with_moments ? moments_row(y, N, eta, model, rule, true, stop, out)
                          : log_marginal_row(y, N, eta, model, rule, stop, out);
  } else {
    velor::GroupOutcome row{};
    // The 2 asks for the moments up to the second, which is all that RowResult holds; the fit's
    // pass asks for 4 when it needs derivatives.
    status = velor::mode_frame_row(frame, y, N, eta, model.sigma, 2, row);
    // Asked before the status is looked at, so that an interrupted integration is not reported as
    // a numerical failure.
    if (frame.stopped()) return velor::kRowOk;
    // The frame's own codes are shifted by kModeFrameFailure, which is why the pass words its
    // errors with routed_status_message() and not row_status_message().
    if (status != velor::kGroupOk) return velor::kModeFrameFailure + status;
    out = RowResult{row.log_h, row.m1, row.m2, row.score_eta, row.score_omega};
  }
  // Only the quantities odd in the deviation change sign on the way back: m1 = 0.3 in the mirror
  // image is -0.3 in the row's frame. log_h, m2 and score_omega are the same in both.
  if (mirrored && with_moments) {
    out.m1 = -out.m1;
    out.score_eta = -out.score_eta;
  }
  return status;
}

// Checks the arguments, allocates the results and raises errors on the calling thread; the workers
// in between only fill elements and note failures, since R's API must not be used from other
// threads.
Rcpp::List count_pass_on_threads(const CountPass& pass, const Rcpp::List& control) {
  const SolverControls controls = velor::solver_controls(control);
  const int requested = velor::control_threads(control);
  validate_count_data(pass.y, pass.N, pass.eta, pass.sigma);
  validate_controls_and_rule(controls, pass.node, pass.log_raw_weight);
  if (requested < 1) Rcpp::stop("threads must be a whole number >= 1.");
  const LatentModel model = velor::make_latent_model(pass.sigma, controls);
  const Rule rule = velor::rule_of(pass.node, pass.log_raw_weight);
  const double reach = velor::node_reach(rule.node, rule.size);
  const bool with_moments = pass.with_moments;

  const R_xlen_t n = pass.y.size();
  // R's log-gamma warns (through R) beyond about 1e305; such counts stay on this thread.
  int threads = requested;
  // A single such count puts the whole pass on one thread, not just its own row.
  for (R_xlen_t j = 0; j < n; ++j) {
    if (pass.N[j] > 1e305) threads = 1;
  }
  // Left empty without moments, so the writes through their pointers must stay under with_moments.
  Rcpp::NumericVector log_h(n), posterior_m1(with_moments ? n : 0),
      posterior_m2(with_moments ? n : 0), score_eta(with_moments ? n : 0),
      score_omega(with_moments ? n : 0);
  const double *y_at = pass.y.begin(), *N_at = pass.N.begin(), *eta_at = pass.eta.begin();
  double* log_h_at = log_h.begin();
  double *m1_at = posterior_m1.begin(), *m2_at = posterior_m2.begin(),
         *score_eta_at = score_eta.begin(), *score_omega_at = score_omega.begin();
  const R_xlen_t chunks = velor::chunk_count(n);
  // One slot per thread, indexed by t, so failures are recorded without a lock. It must have as
  // many slots as run_chunks() uses threads.
  std::vector<velor::FirstFailure> failures(velor::threads_for(chunks, threads));
  velor::run_chunks(chunks, threads, [&](int t, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    RowResult row{};
    // The frame and `row` are changed by each row computed, so every call of the lambda makes its
    // own.
    velor::GroupBinomial frame(pass.node, pass.log_raw_weight, &stop);
    // The last chunk may be short: with 1024 rows a chunk, 2500 rows make 3 chunks and the last
    // ends at 2500, not 3072.
    const R_xlen_t end_row = std::min(n, end * velor::kItemsPerChunk);
    for (R_xlen_t j = first * velor::kItemsPerChunk; j < end_row; ++j) {
      if (velor::interrupt_due(j) && stop.requested()) return;
      int status;
      if (pass.route) {
        status = routed_row(y_at[j], N_at[j], eta_at[j], model, rule, reach, with_moments,
                            frame, stop, row);
      } else {
        status = with_moments
                     ? moments_row(y_at[j], N_at[j], eta_at[j], model, rule, true, stop, row)
                     : log_marginal_row(y_at[j], N_at[j], eta_at[j], model, rule, stop, row);
      }
      if (status != velor::kRowOk) {
        // Recorded rather than thrown, because an error may only be raised to R from the calling
        // thread. The remaining rows of this range are skipped.
        failures[t].merge(j, status);
        return;
      }
      // Each row belongs to one chunk, so no two threads write the same element.
      log_h_at[j] = row.log_h;
      if (with_moments) {
        m1_at[j] = row.m1;
        m2_at[j] = row.m2;
        score_eta_at[j] = row.score_eta;
        score_omega_at[j] = row.score_omega;
      }
    }
  });
  // Read only after run_chunks() has returned, when no worker is still writing to its slot.
  const velor::FirstFailure failure = velor::first_of(failures);
  if (failure.status != velor::kRowOk) Rcpp::stop(velor::routed_status_message(failure.status));
  if (!with_moments) return Rcpp::List::create(Rcpp::Named("log_h") = log_h);
  return Rcpp::List::create(Rcpp::Named("log_h") = log_h,
                            Rcpp::Named("posterior_m1") = posterior_m1,
                            Rcpp::Named("posterior_m2") = posterior_m2,
                            Rcpp::Named("score_eta") = score_eta,
                            Rcpp::Named("score_omega") = score_omega);
}

}  // namespace

// Without moments this follows velor_count_log_hy_adaptive_cpp(), infinite marginals included, and
// not the moments routine called with with_moments false. The closing `false` turns routing off,
// so rows are computed as given, unmirrored.
Rcpp::List velor_count_pass_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                const Rcpp::NumericVector& eta, double sigma,
                                const Rcpp::NumericVector& node,
                                const Rcpp::NumericVector& log_raw_weight, bool with_moments,
                                const Rcpp::List& control) {
  return count_pass_on_threads(CountPass{y, N, eta, sigma, node, log_raw_weight, with_moments,
                                         false},
                               control);
}

// The same pass with routing on: a row that the rule does not resolve goes to the mode frame
// instead of being summed on the adapted rule.
Rcpp::List velor_row_marginal_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                  const Rcpp::NumericVector& eta, double sigma,
                                  const Rcpp::NumericVector& node,
                                  const Rcpp::NumericVector& log_weight, bool with_moments,
                                  const Rcpp::List& control) {
  return count_pass_on_threads(CountPass{y, N, eta, sigma, node, log_weight, with_moments,
                                         true},
                               control);
}
