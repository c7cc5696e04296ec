// group_pass.h: what every native group pass shares: its groups of rows, its rules, the
// checks of both, the derivative targets, and the run of its groups over threads.
//
// Each group is integrated by an integrator of group_integrators.h, group_vector.h or
// group_nested.h. The groups are cut into chunks of a fixed number, which the threads take
// in turn (threads.h); each chunk adds its groups' derivatives to sums of its own, added in
// chunk order at the end, so that every result is bit for bit that of one thread.
#ifndef VELOR_GROUP_PASS_H
#define VELOR_GROUP_PASS_H

#include <Rcpp.h>

#include "group_integrators.h"
#include "numerics.h"
#include "threads.h"

#include <algorithm>
#include <vector>

namespace velor {
namespace pass {


// A pass's groups: rows group_start[i] .. group_start[i + 1] - 1 of y, N and eta form
// group i; `mode_start` holds a start for each group's mode (NaN for none), and `design`
// (0 x 0 without derivatives) the coefficients' covariates.
struct Groups {
  Rcpp::NumericVector y, N, eta;
  Rcpp::IntegerVector start;
  Rcpp::NumericVector mode_start;
  Rcpp::NumericMatrix design;
  Rcpp::NumericVector prior;
  explicit Groups(const Rcpp::List& groups)
      : y(SEXP(groups["y"])), N(SEXP(groups["N"])), eta(SEXP(groups["eta"])),
        start(SEXP(groups["start"])), mode_start(SEXP(groups["mode_start"])),
        design(SEXP(groups["design"])),
        prior(groups.containsElementNamed("prior") ? Rcpp::NumericVector(SEXP(groups["prior"]))
                                                   : Rcpp::NumericVector(0)) {}
  R_xlen_t count() const { return start.size() - 1; }
  // The rows' prior weights, null for weights of 1.
  const double* weights() const { return prior.size() ? prior.begin() : nullptr; }
};

// A rule as a list of its nodes and log weights.
struct RuleVectors {
  Rcpp::NumericVector node, log_weight;
  explicit RuleVectors(const Rcpp::List& rule)
      : node(SEXP(rule["node"])), log_weight(SEXP(rule["log_weight"])) {}
};

// `mode_starts`: how many starts of modes the groups take (by default one per group).
inline void check_groups(const Groups& g, double scale, const RuleVectors& rule,
                  R_xlen_t mode_starts = -1) {
  const R_xlen_t n = g.y.size();
  if (g.N.size() != n || g.eta.size() != n) {
    Rcpp::stop("y, N, and eta must have the same length.");
  }
  if (g.design.ncol() > 0 && g.design.nrow() != n) {
    Rcpp::stop("design must have a row for each count.");
  }
  const R_xlen_t groups = g.count();
  if (groups < 0 || g.start[0] != 0 || g.start[groups] != n) {
    Rcpp::stop("group_start must run from 0 to the number of counts.");
  }
  for (R_xlen_t i = 0; i < groups; ++i) {
    if (g.start[i + 1] < g.start[i]) Rcpp::stop("group_start must not decrease.");
  }
  if (g.mode_start.size() != (mode_starts < 0 ? groups : mode_starts)) {
    Rcpp::stop("mode_start must have one value per group and deviation.");
  }
  if (g.prior.size() != 0 && g.prior.size() != n) {
    Rcpp::stop("prior must be empty or one per row.");
  }
  for (R_xlen_t j = 0; j < g.prior.size(); ++j) {
    if (!std::isfinite(g.prior[j]) || g.prior[j] < 0.0) {
      Rcpp::stop("The prior weights must be finite and >= 0.");
    }
  }
  if (!std::isfinite(scale) || scale <= 0.0) {
    Rcpp::stop("The scale of the latent deviation must be finite and positive.");
  }
  for (R_xlen_t j = 0; j < n; ++j) {
    const bool valid = velor::is_whole_count(g.y[j]) && velor::is_whole_count(g.N[j]) &&
                       std::isfinite(g.eta[j]) && g.y[j] <= g.N[j];
    if (!valid) {
      Rcpp::stop(
          "y and N must be finite integer counts satisfying 0 <= y <= N, and eta must be "
          "finite.");
    }
  }
  const R_xlen_t K = rule.node.size();
  if (K == 0 || rule.log_weight.size() != K) {
    Rcpp::stop("node and log_raw_weight must have the same positive length.");
  }
  for (R_xlen_t k = 0; k < K; ++k) {
    if (!std::isfinite(rule.node[k]) || std::isnan(rule.log_weight[k]) ||
        rule.log_weight[k] == R_PosInf) {
      Rcpp::stop("Quadrature nodes and log weights are invalid.");
    }
  }
}

inline void symmetrise(double* hessian, int p) {
  for (int a = 0; a < p; ++a) {
    for (int b = 0; b < a; ++b) hessian[b + a * p] = hessian[a + b * p];
  }
}


// The derivative sums of the groups of one chunk, in the k parameters (the coefficients and
// the log scales): gradient and k x k Hessian, zero until the chunk's groups add to them.
struct ChunkDerivatives {
  std::vector<double> gradient, hessian;
  explicit ChunkDerivatives(int k) : gradient(k, 0.0), hessian(static_cast<size_t>(k) * k, 0.0) {}
};

// Groups per chunk of a threaded pass: a group integrates all its rows at every node, so a
// few hundred groups already keep the threads busy. Fixed, so that the chunks' sums, and
// with them every bit, are the same at any thread count.
constexpr R_xlen_t kGroupsPerChunk = 16;

// Where a pass's derivatives go: the gradient in the k parameters (the p coefficients of
// `design`, then `scales` log scales) and the k x k Hessian, as the pass returns them
// (`gradient_out`, `hessian_out`); empty without derivatives.
struct DerivativeTargets {
  const Rcpp::NumericMatrix& design;
  int p;
  int k;
  Rcpp::NumericVector gradient_out;
  Rcpp::NumericMatrix hessian_out;
  double* gradient;
  double* hessian;
  DerivativeTargets(const Rcpp::NumericMatrix& design, bool with_derivatives, int scales)
      : design(design),
        p(with_derivatives ? design.ncol() : 0),
        k(with_derivatives ? p + scales : 0),
        gradient_out(k),
        hessian_out(k, k),
        gradient(with_derivatives ? gradient_out.begin() : nullptr),
        hessian(with_derivatives ? hessian_out.begin() : nullptr) {}
  bool wanted() const { return gradient != nullptr; }
};

// Runs `integrate_group(group, derivatives, integrator)` over the groups on `threads` threads,
// each chunk of groups adding to its own derivative sums, which are then added in chunk
// order into the targets; `make_integrator(stop)` makes one thread's integrator. Raises the
// error of the lowest group that fails.
template <class MakeIntegrator, class IntegrateGroup>
void integrate_groups(R_xlen_t groups, int threads, const DerivativeTargets& targets,
                      MakeIntegrator make_integrator, IntegrateGroup integrate_group) {
  const int p = targets.p;
  const int k = targets.k;
  const bool with_derivatives = targets.wanted();
  const R_xlen_t chunks = velor::chunk_count(groups, kGroupsPerChunk);
  std::vector<ChunkDerivatives> sums(with_derivatives ? chunks : 0, ChunkDerivatives(k));
  std::vector<velor::FirstFailure> failures(velor::threads_for(chunks, threads));
  velor::run_chunks(chunks, threads, [&](int t, R_xlen_t first, R_xlen_t end, velor::Stop& stop) {
    auto integrator = make_integrator(&stop);
    for (R_xlen_t c = first; c < end; ++c) {
      Derivatives derivatives{targets.design.begin(), targets.design.nrow(), p, k, nullptr,
                              nullptr};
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
  if (!with_derivatives) return;
  for (const ChunkDerivatives& chunk : sums) {
    for (int a = 0; a < k; ++a) targets.gradient[a] += chunk.gradient[a];
    for (size_t a = 0; a < chunk.hessian.size(); ++a) targets.hessian[a] += chunk.hessian[a];
  }
  symmetrise(targets.hessian, k);
}

// R's log-gamma warns (through R) beyond about 1e305; such counts stay on one thread.
inline int threads_for_counts(const Rcpp::NumericVector& N, int threads) {
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  for (R_xlen_t j = 0; j < N.size(); ++j) {
    if (N[j] > 1e305) return 1;
  }
  return threads;
}


// `cuts` (named `name`) cuts `total` units (`units`, for the message) into groups: it runs
// from 0 to the total and does not decrease.
inline void check_cuts(const Rcpp::IntegerVector& cuts, R_xlen_t total, const char* name,
                const char* units) {
  const R_xlen_t count = cuts.size() - 1;
  if (count < 0 || cuts[0] != 0 || cuts[count] != total) {
    Rcpp::stop("%s must run from 0 to the number of %s.", name, units);
  }
  for (R_xlen_t i = 0; i < count; ++i) {
    if (cuts[i + 1] < cuts[i]) Rcpp::stop("%s must not decrease.", name);
  }
}


}  // namespace pass
}  // namespace velor

#endif  // VELOR_GROUP_PASS_H
