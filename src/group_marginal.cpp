// group_marginal.cpp: the passes over groups of counts that share a latent normal deviation,
// on threads.
//
// Each group is integrated by an integrator of group_integrators.h. The groups are cut into
// chunks of a fixed number, which the threads take in turn (threads.h); each chunk adds its
// groups' derivatives to sums of its own, added in chunk order at the end, so that every
// result is bit for bit that of one thread.
#include "group_marginal.h"
#include "group_integrators.h"
#include "numerics.h"
#include "threads.h"

#include <algorithm>
#include <vector>

namespace {

using velor::Derivatives;
using velor::GroupBinomial;
using velor::GroupLogitnorm;
using velor::GroupOutcome;
using velor::kGroupOk;
using velor::kNonFiniteMarginal;

void check_groups(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                  const Rcpp::NumericVector& eta, const Rcpp::IntegerVector& group_start,
                  const Rcpp::NumericVector& mode_start, const Rcpp::NumericMatrix& design,
                  double scale,
                  const Rcpp::NumericVector& node, const Rcpp::NumericVector& log_weight) {
  const R_xlen_t n = y.size();
  if (N.size() != n || eta.size() != n) Rcpp::stop("y, N, and eta must have the same length.");
  if (design.ncol() > 0 && design.nrow() != n) {
    Rcpp::stop("design must have a row for each count.");
  }
  const R_xlen_t groups = group_start.size() - 1;
  if (groups < 0 || group_start[0] != 0 || group_start[groups] != n) {
    Rcpp::stop("group_start must run from 0 to the number of counts.");
  }
  for (R_xlen_t i = 0; i < groups; ++i) {
    if (group_start[i + 1] < group_start[i]) Rcpp::stop("group_start must not decrease.");
  }
  if (mode_start.size() != groups) Rcpp::stop("mode_start must have one value per group.");
  if (!std::isfinite(scale) || scale <= 0.0) {
    Rcpp::stop("The scale of the latent deviation must be finite and positive.");
  }
  for (R_xlen_t j = 0; j < n; ++j) {
    const double successes = y[j], trials = N[j];
    const bool valid = velor::is_whole_count(successes) && velor::is_whole_count(trials) &&
                       std::isfinite(eta[j]) && successes <= trials;
    if (!valid) {
      Rcpp::stop(
          "y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be "
          "finite.");
    }
  }
  if (node.size() == 0 || log_weight.size() != node.size()) {
    Rcpp::stop("node and log_raw_weight must have the same positive length.");
  }
  for (R_xlen_t k = 0; k < node.size(); ++k) {
    if (!std::isfinite(node[k]) || std::isnan(log_weight[k]) || log_weight[k] == R_PosInf) {
      Rcpp::stop("Quadrature nodes and log weights are invalid.");
    }
  }
}

void symmetrise(double* hessian, int p) {
  for (int a = 0; a < p; ++a) {
    for (int b = 0; b < a; ++b) hessian[b + a * p] = hessian[a + b * p];
  }
}


// The derivative sums of the groups of one chunk: gradient (p, or p + 1 with log sigma) and
// Hessian (p x p), zero until the chunk's groups add to them.
struct ChunkDerivatives {
  std::vector<double> gradient, hessian;
  ChunkDerivatives(int gradient_size, int p)
      : gradient(gradient_size, 0.0), hessian(static_cast<size_t>(p) * p, 0.0) {}
};

// Groups per chunk of a threaded pass: a group integrates all its rows at every node, so a
// few hundred groups already keep the threads busy. Fixed, so that the chunks' sums, and
// with them every bit, are the same at any thread count.
constexpr R_xlen_t kGroupsPerChunk = 16;

// Runs `integrate_group(group, derivatives, integrator)` over the groups on `threads` threads,
// each chunk of groups adding to its own derivative sums, which are then added in chunk
// order into `gradient` and `hessian`; `make_integrator(stop)` makes one thread's
// integrator. Raises the error of the lowest group that fails.
template <class MakeIntegrator, class IntegrateGroup>
void integrate_groups(R_xlen_t groups, int threads, int gradient_size, int p,
                      bool with_derivatives, const double* design, R_xlen_t n,
                      double* gradient, double* hessian, MakeIntegrator make_integrator,
                      IntegrateGroup integrate_group) {
  const R_xlen_t chunks = velor::chunk_count(groups, kGroupsPerChunk);
  std::vector<ChunkDerivatives> sums(with_derivatives ? chunks : 0,
                                     ChunkDerivatives(gradient_size, p));
  std::vector<velor::FirstFailure> failures(velor::threads_for(chunks, threads));
  velor::run_chunks(chunks, threads, [&](int t, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    auto integrator = make_integrator(&stop);
    for (R_xlen_t c = first; c < end; ++c) {
      Derivatives derivatives{design, n, p, nullptr, nullptr};
      if (with_derivatives) {
        derivatives.gradient = sums[c].gradient.data();
        derivatives.hessian = sums[c].hessian.data();
      }
      const R_xlen_t last = std::min(groups, (c + 1) * kGroupsPerChunk);
      for (R_xlen_t i = c * kGroupsPerChunk; i < last; ++i) {
        if (velor::interrupt_due(i) && stop.requested()) return;
        const int status =
            integrate_group(i, with_derivatives ? &derivatives : nullptr, integrator);
        if (integrator.stopped()) return;
        if (status != kGroupOk) {
          failures[t].merge(i, status);
          return;
        }
      }
    }
  });
  const velor::FirstFailure failure = velor::first_of(failures);
  if (failure.status != kGroupOk) Rcpp::stop(velor::group_status_message(failure.status));
  for (const ChunkDerivatives& chunk : sums) {
    for (int a = 0; a < gradient_size; ++a) gradient[a] += chunk.gradient[a];
    for (size_t a = 0; a < chunk.hessian.size(); ++a) hessian[a] += chunk.hessian[a];
  }
  symmetrise(hessian, p);
}

// R's log-gamma warns (through R) beyond about 1e305; such counts stay on one thread.
int threads_for_counts(const Rcpp::NumericVector& N, int threads) {
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  for (R_xlen_t j = 0; j < N.size(); ++j) {
    if (N[j] > 1e305) return 1;
  }
  return threads;
}

}  // namespace

Rcpp::List velor_group_binomial_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                    const Rcpp::NumericVector& eta,
                                    const Rcpp::IntegerVector& group_start,
                                    const Rcpp::NumericVector& mode_start,
                                    const Rcpp::NumericMatrix& design, double tau,
                                    const Rcpp::NumericVector& node,
                                    const Rcpp::NumericVector& log_weight,
                                    bool with_derivatives, int threads) {
  check_groups(y, N, eta, group_start, mode_start, design, tau, node, log_weight);
  threads = threads_for_counts(N, threads);
  const R_xlen_t groups = group_start.size() - 1;
  Rcpp::NumericVector mode(groups);
  const int p = with_derivatives ? design.ncol() : 0;
  Rcpp::NumericVector log_h(groups), m1(groups), m2(groups), score_eta(groups),
      score_omega(groups);
  Rcpp::NumericVector gradient(p);
  Rcpp::NumericMatrix hessian(p, p);
  const double *y_at = y.begin(), *N_at = N.begin(), *eta_at = eta.begin(),
               *mode_start_at = mode_start.begin();
  const int* start_at = group_start.begin();
  double *mode_at = mode.begin(), *log_h_at = log_h.begin(), *m1_at = m1.begin(),
         *m2_at = m2.begin(), *score_eta_at = score_eta.begin(),
         *score_omega_at = score_omega.begin();
  integrate_groups(
      groups, threads, p, p, with_derivatives, design.begin(), y.size(), gradient.begin(),
      hessian.begin(), [&](velor::Stop* stop) { return GroupBinomial(node, log_weight, stop); },
      [&](R_xlen_t i, const Derivatives* d, GroupBinomial& group) {
        const GroupOutcome out = group.integrate(y_at, N_at, eta_at, start_at[i], start_at[i + 1],
                                                 tau, d, true, mode_start_at[i]);
        if (group.stopped() || group.status() != kGroupOk) return group.status();
        mode_at[i] = out.mode;
        if (!std::isfinite(out.log_h)) return static_cast<int>(kNonFiniteMarginal);
        log_h_at[i] = out.log_h;
        m1_at[i] = out.m1;
        m2_at[i] = out.m2;
        score_eta_at[i] = out.score_eta;
        score_omega_at[i] = out.score_omega;
        return static_cast<int>(kGroupOk);
      });
  return Rcpp::List::create(
      Rcpp::Named("log_h") = log_h, Rcpp::Named("posterior_m1") = m1,
      Rcpp::Named("posterior_m2") = m2, Rcpp::Named("score_eta") = score_eta,
      Rcpp::Named("score_omega") = score_omega, Rcpp::Named("mode") = mode,
      Rcpp::Named("gradient") = gradient, Rcpp::Named("hessian") = hessian);
}

Rcpp::List velor_group_logitnorm_cpp(const Rcpp::NumericVector& y, const Rcpp::NumericVector& N,
                                     const Rcpp::NumericVector& eta,
                                     const Rcpp::IntegerVector& group_start,
                                     const Rcpp::NumericVector& mode_start,
                                     const Rcpp::NumericMatrix& design, double tau,
                                     double sigma, const Rcpp::NumericVector& node,
                                     const Rcpp::NumericVector& log_weight,
                                     const Rcpp::NumericVector& row_node,
                                     const Rcpp::NumericVector& row_log_weight,
                                     bool with_derivatives, int threads) {
  check_groups(y, N, eta, group_start, mode_start, design, tau, node, log_weight);
  check_groups(y, N, eta, group_start, mode_start, design, sigma, row_node, row_log_weight);
  threads = threads_for_counts(N, threads);
  const R_xlen_t groups = group_start.size() - 1;
  Rcpp::NumericVector mode(groups);
  const int p = with_derivatives ? design.ncol() : 0;
  Rcpp::NumericVector log_h(groups), m1(groups), m2(groups);
  // The coefficients' gradient, then that of log sigma.
  Rcpp::NumericVector gradient(with_derivatives ? p + 1 : 0);
  Rcpp::NumericMatrix hessian(p, p);
  const double *y_at = y.begin(), *N_at = N.begin(), *eta_at = eta.begin(),
               *mode_start_at = mode_start.begin();
  const int* start_at = group_start.begin();
  double *mode_at = mode.begin(), *log_h_at = log_h.begin(), *m1_at = m1.begin(),
         *m2_at = m2.begin();
  integrate_groups(
      groups, threads, with_derivatives ? p + 1 : 0, p, with_derivatives, design.begin(),
      y.size(), gradient.begin(), hessian.begin(),
      [&](velor::Stop* stop) {
        return GroupLogitnorm(node, log_weight, row_node, row_log_weight, stop);
      },
      [&](R_xlen_t i, const Derivatives* d, GroupLogitnorm& group) {
        const GroupOutcome out = group.integrate(y_at, N_at, eta_at, start_at[i],
                                                 start_at[i + 1], tau, sigma, d,
                                                 mode_start_at[i]);
        if (group.stopped() || group.status() != kGroupOk) return group.status();
        mode_at[i] = out.mode;
        if (!std::isfinite(out.log_h)) return static_cast<int>(kNonFiniteMarginal);
        log_h_at[i] = out.log_h;
        m1_at[i] = out.m1;
        m2_at[i] = out.m2;
        return static_cast<int>(kGroupOk);
      });
  return Rcpp::List::create(Rcpp::Named("log_h") = log_h,
                            Rcpp::Named("posterior_m1") = m1, Rcpp::Named("posterior_m2") = m2,
                            Rcpp::Named("mode") = mode, Rcpp::Named("gradient") = gradient,
                            Rcpp::Named("hessian") = hessian);
}
