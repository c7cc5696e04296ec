// group_marginal.cpp: the passes over groups of counts that share a latent normal deviation,
// on threads.
//
// Each group is integrated by an integrator of group_integrators.h. The groups are cut into
// chunks of a fixed number, which the threads take in turn (threads.h); each chunk adds its
// groups' derivatives to sums of its own, added in chunk order at the end, so that every
// result is bit for bit that of one thread.
#include "group_marginal.h"
#include "group_integrators.h"
#include "group_nested.h"
#include "group_vector.h"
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
void check_groups(const Groups& g, double scale, const RuleVectors& rule,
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

void symmetrise(double* hessian, int p) {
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

// Each group's mode, log marginal, and posterior mean and second moment of its deviation, as
// a pass returns them.
struct GroupMoments {
  Rcpp::NumericVector mode, log_h, m1, m2;
  double *mode_at, *log_h_at, *m1_at, *m2_at;
  explicit GroupMoments(R_xlen_t count)
      : mode(count), log_h(count), m1(count), m2(count), mode_at(mode.begin()),
        log_h_at(log_h.begin()), m1_at(m1.begin()), m2_at(m2.begin()) {}
  // Group i's outcome `out` kept, or the status of the integrator's failure on it.
  template <class Integrator, class Outcome>
  int keep(R_xlen_t i, Integrator& group, const Outcome& out) const {
    if (group.stopped() || group.status() != kGroupOk) return group.status();
    if (!std::isfinite(out.log_h)) return static_cast<int>(kNonFiniteMarginal);
    mode_at[i] = out.mode;
    log_h_at[i] = out.log_h;
    m1_at[i] = out.m1;
    m2_at[i] = out.m2;
    return static_cast<int>(kGroupOk);
  }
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
int threads_for_counts(const Rcpp::NumericVector& N, int threads) {
  if (threads < 1) Rcpp::stop("threads must be a whole number >= 1.");
  for (R_xlen_t j = 0; j < N.size(); ++j) {
    if (N[j] > 1e305) return 1;
  }
  return threads;
}

}  // namespace

Rcpp::List velor_group_binomial_cpp(const Rcpp::List& groups, double tau,
                                    const Rcpp::List& rule, bool with_derivatives,
                                    int threads) {
  const Groups g(groups);
  const RuleVectors r(rule);
  check_groups(g, tau, r);
  threads = threads_for_counts(g.N, threads);
  const R_xlen_t count = g.count();
  // The derivatives are in the coefficients and log tau.
  const DerivativeTargets targets(g.design, with_derivatives, 1);
  const GroupMoments group_moments(count);
  Rcpp::NumericVector score_eta(count), score_omega(count);
  const double *y_at = g.y.begin(), *N_at = g.N.begin(), *eta_at = g.eta.begin(),
               *mode_start_at = g.mode_start.begin();
  const int* start_at = g.start.begin();
  double *score_eta_at = score_eta.begin(), *score_omega_at = score_omega.begin();
  integrate_groups(
      count, threads, targets,
      [&](velor::Stop* stop) {
        GroupBinomial group(r.node, r.log_weight, stop);
        group.set_prior(g.weights());
        return group;
      },
      [&](R_xlen_t i, const Derivatives* d, GroupBinomial& group) {
        const GroupOutcome out = group.integrate(y_at, N_at, eta_at, start_at[i], start_at[i + 1],
                                                 tau, d, true, mode_start_at[i]);
        const int status = group_moments.keep(i, group, out);
        if (status != kGroupOk) return status;
        score_eta_at[i] = out.score_eta;
        score_omega_at[i] = out.score_omega;
        return status;
      });
  return Rcpp::List::create(
      Rcpp::Named("log_h") = group_moments.log_h,
      Rcpp::Named("posterior_m1") = group_moments.m1,
      Rcpp::Named("posterior_m2") = group_moments.m2, Rcpp::Named("score_eta") = score_eta,
      Rcpp::Named("score_omega") = score_omega, Rcpp::Named("mode") = group_moments.mode,
      Rcpp::Named("gradient") = targets.gradient_out, Rcpp::Named("hessian") = targets.hessian_out);
}

Rcpp::List velor_group_logitnorm_cpp(const Rcpp::List& groups, double tau, double sigma,
                                     const Rcpp::List& rule, const Rcpp::List& row_rule,
                                     bool with_derivatives, int threads) {
  const Groups g(groups);
  const RuleVectors r(rule), row_r(row_rule);
  check_groups(g, tau, r);
  check_groups(g, sigma, row_r);
  threads = threads_for_counts(g.N, threads);
  const R_xlen_t count = g.count();
  // The derivatives are in the coefficients, log sigma and log tau.
  const DerivativeTargets targets(g.design, with_derivatives, 2);
  const GroupMoments group_moments(count);
  const double *y_at = g.y.begin(), *N_at = g.N.begin(), *eta_at = g.eta.begin(),
               *mode_start_at = g.mode_start.begin();
  const int* start_at = g.start.begin();
  integrate_groups(
      count, threads, targets,
      [&](velor::Stop* stop) {
        GroupLogitnorm group(r.node, r.log_weight, row_r.node, row_r.log_weight, stop);
        group.set_prior(g.weights());
        return group;
      },
      [&](R_xlen_t i, const Derivatives* d, GroupLogitnorm& group) {
        const GroupOutcome out = group.integrate(y_at, N_at, eta_at, start_at[i],
                                                 start_at[i + 1], tau, sigma, d,
                                                 mode_start_at[i]);
        return group_moments.keep(i, group, out);
      });
  return Rcpp::List::create(Rcpp::Named("log_h") = group_moments.log_h,
                            Rcpp::Named("posterior_m1") = group_moments.m1,
                            Rcpp::Named("posterior_m2") = group_moments.m2,
                            Rcpp::Named("mode") = group_moments.mode,
                            Rcpp::Named("gradient") = targets.gradient_out,
                            Rcpp::Named("hessian") = targets.hessian_out);
}

Rcpp::List velor_group_vector_cpp(const Rcpp::List& groups, const Rcpp::NumericMatrix& lambda,
                                  double sigma, const Rcpp::List& rule,
                                  const Rcpp::List& row_rule, bool with_derivatives,
                                  int threads) {
  const Groups g(groups);
  const RuleVectors r(rule), row_r(row_rule);
  const Rcpp::NumericMatrix z = Rcpp::as<Rcpp::NumericMatrix>(groups["z"]);
  const int q = lambda.ncol();
  if (q < 1 || q > velor::kMaxEffects || lambda.nrow() != q) {
    Rcpp::stop("lambda must be a square matrix of 1 to 3 rows.");
  }
  if (z.nrow() != g.y.size() || z.ncol() != q) {
    Rcpp::stop("z must have a row per count and a column per effect.");
  }
  for (int a = 0; a < q; ++a) {
    for (int b = 0; b <= a; ++b) {
      if (!std::isfinite(lambda(a, b))) Rcpp::stop("lambda must be finite.");
    }
    if (!(lambda(a, a) > 0.0)) Rcpp::stop("The diagonal of lambda must be positive.");
  }
  if (!(sigma >= 0.0) || !std::isfinite(sigma)) Rcpp::stop("sigma must be finite and >= 0.");
  check_groups(g, 1.0, r, g.count() * q);
  if (sigma > 0.0) check_groups(g, sigma, row_r, g.count() * q);
  threads = threads_for_counts(g.N, threads);
  const R_xlen_t count = g.count();
  const DerivativeTargets targets(g.design, with_derivatives,
                                  (sigma > 0.0 ? 1 : 0) + q * (q + 1) / 2);
  Rcpp::NumericVector log_h(count);
  Rcpp::NumericMatrix mode(count, q), mean(count, q), second(count, q * q);
  const velor::VectorRows rows{g.y.begin(), g.N.begin(), g.eta.begin(), z.begin(),
                               g.weights(), g.y.size(), q};
  const int* start_at = g.start.begin();
  integrate_groups(
      count, threads, targets,
      [&](velor::Stop* stop) {
        return velor::GroupVector(r.node, r.log_weight, row_r.node, row_r.log_weight, q, stop);
      },
      [&](R_xlen_t i, const Derivatives* d, velor::GroupVector& group) {
        double start[velor::kMaxEffects];
        for (int a = 0; a < q; ++a) start[a] = g.mode_start[i + a * count];
        const velor::VectorOutcome out = group.integrate(rows, start_at[i], start_at[i + 1],
                                                         lambda.begin(), sigma, d, start);
        if (group.stopped() || group.status() != kGroupOk) return group.status();
        if (!std::isfinite(out.log_h)) return static_cast<int>(kNonFiniteMarginal);
        log_h[i] = out.log_h;
        for (int a = 0; a < q; ++a) {
          mode(i, a) = out.mode[a];
          mean(i, a) = out.mean[a];
          for (int b = 0; b < q; ++b) second(i, a + b * q) = out.second[a + b * q];
        }
        return static_cast<int>(kGroupOk);
      });
  return Rcpp::List::create(Rcpp::Named("log_h") = log_h, Rcpp::Named("mode") = mode,
                            Rcpp::Named("posterior_mean") = mean,
                            Rcpp::Named("posterior_second") = second,
                            Rcpp::Named("gradient") = targets.gradient_out,
                            Rcpp::Named("hessian") = targets.hessian_out);
}

namespace {

// `cuts` (named `name`) cuts `total` units (`units`, for the message) into groups: it runs
// from 0 to the total and does not decrease.
void check_cuts(const Rcpp::IntegerVector& cuts, R_xlen_t total, const char* name,
                const char* units) {
  const R_xlen_t count = cuts.size() - 1;
  if (count < 0 || cuts[0] != 0 || cuts[count] != total) {
    Rcpp::stop("%s must run from 0 to the number of %s.", name, units);
  }
  for (R_xlen_t i = 0; i < count; ++i) {
    if (cuts[i + 1] < cuts[i]) Rcpp::stop("%s must not decrease.", name);
  }
}

}  // namespace

Rcpp::List velor_group_nested_cpp(const Rcpp::List& groups, const Rcpp::NumericVector& tau,
                                  double sigma, const Rcpp::List& rules, bool with_derivatives,
                                  int threads) {
  // `start` holds the rows' inner groups, as for one level; `outer_start` cuts those into
  // the outer groups.
  const Groups g(groups);
  const Rcpp::IntegerVector outer_start = Rcpp::as<Rcpp::IntegerVector>(groups["outer_start"]);
  const RuleVectors r(Rcpp::as<Rcpp::List>(rules["group"])),
      inner_r(Rcpp::as<Rcpp::List>(rules["inner"])), row_r(Rcpp::as<Rcpp::List>(rules["row"]));
  const R_xlen_t inner = g.count(), count = outer_start.size() - 1;
  if (tau.size() != 2) Rcpp::stop("tau must hold the outer and the inner scale.");
  if (!(sigma >= 0.0) || !std::isfinite(sigma)) Rcpp::stop("sigma must be finite and >= 0.");
  check_cuts(outer_start, inner, "outer_start", "inner groups");
  check_groups(g, tau[0], r, count);
  check_groups(g, tau[1], inner_r, count);
  if (sigma > 0.0) check_groups(g, sigma, row_r, count);
  threads = threads_for_counts(g.N, threads);
  const DerivativeTargets targets(g.design, with_derivatives, (sigma > 0.0 ? 1 : 0) + 2);
  const GroupMoments group_moments(count);
  Rcpp::NumericVector inner_m1(inner), inner_m2(inner), inner_cross(inner);
  const velor::NestedRows rows{g.y.begin(), g.N.begin(), g.eta.begin(), g.weights(),
                               g.start.begin(), g.y.size()};
  integrate_groups(
      count, threads, targets,
      [&](velor::Stop* stop) {
        return velor::GroupNested(r.node, r.log_weight, inner_r.node, inner_r.log_weight,
                                  row_r.node, row_r.log_weight, stop);
      },
      [&](R_xlen_t i, const Derivatives* d, velor::GroupNested& group) {
        const R_xlen_t first = outer_start[i];
        const velor::NestedOutcome out =
            group.integrate(rows, first, outer_start[i + 1], tau[0], tau[1], sigma, d,
                            g.mode_start[i], inner_m1.begin() + first, inner_m2.begin() + first,
                            inner_cross.begin() + first);
        return group_moments.keep(i, group, out);
      });
  return Rcpp::List::create(Rcpp::Named("log_h") = group_moments.log_h,
                            Rcpp::Named("mode") = group_moments.mode,
                            Rcpp::Named("posterior_m1") = group_moments.m1,
                            Rcpp::Named("posterior_m2") = group_moments.m2,
                            Rcpp::Named("inner_m1") = inner_m1,
                            Rcpp::Named("inner_m2") = inner_m2,
                            Rcpp::Named("inner_cross") = inner_cross,
                            Rcpp::Named("gradient") = targets.gradient_out,
                            Rcpp::Named("hessian") = targets.hessian_out);
}

Rcpp::List velor_group_nested3_cpp(const Rcpp::List& groups, const Rcpp::NumericVector& tau,
                                   double sigma, const Rcpp::List& rules, bool with_derivatives,
                                   int threads) {
  // `start` holds the rows' inner groups, as for one level; `middle_start` cuts those into
  // the middle groups and `outer_start` the middle groups into the outer ones.
  const Groups g(groups);
  const Rcpp::IntegerVector middle_start = Rcpp::as<Rcpp::IntegerVector>(groups["middle_start"]);
  const Rcpp::IntegerVector outer_start = Rcpp::as<Rcpp::IntegerVector>(groups["outer_start"]);
  const RuleVectors r(Rcpp::as<Rcpp::List>(rules["group"])),
      middle_r(Rcpp::as<Rcpp::List>(rules["middle"])),
      inner_r(Rcpp::as<Rcpp::List>(rules["inner"])), row_r(Rcpp::as<Rcpp::List>(rules["row"]));
  const R_xlen_t inner = g.count(), middle = middle_start.size() - 1,
                 count = outer_start.size() - 1;
  if (tau.size() != 3) Rcpp::stop("tau must hold the outer, the middle and the inner scale.");
  if (!(sigma >= 0.0) || !std::isfinite(sigma)) Rcpp::stop("sigma must be finite and >= 0.");
  check_cuts(middle_start, inner, "middle_start", "inner groups");
  check_cuts(outer_start, middle, "outer_start", "middle groups");
  check_groups(g, tau[0], r, count);
  check_groups(g, tau[1], middle_r, count);
  check_groups(g, tau[2], inner_r, count);
  if (sigma > 0.0) check_groups(g, sigma, row_r, count);
  threads = threads_for_counts(g.N, threads);
  const DerivativeTargets targets(g.design, with_derivatives, (sigma > 0.0 ? 1 : 0) + 3);
  const GroupMoments group_moments(count);
  Rcpp::NumericVector middle_m1(middle), middle_m2(middle), middle_cross(middle),
      inner_m1(inner), inner_m2(inner), inner_cross(inner), inner_cross_outer(inner);
  const velor::NestedRows rows{g.y.begin(), g.N.begin(), g.eta.begin(), g.weights(),
                               g.start.begin(), g.y.size()};
  integrate_groups(
      count, threads, targets,
      [&](velor::Stop* stop) {
        return velor::GroupNestedThree(r.node, r.log_weight, middle_r.node,
                                       middle_r.log_weight, inner_r.node, inner_r.log_weight,
                                       row_r.node, row_r.log_weight, stop);
      },
      [&](R_xlen_t i, const Derivatives* d, velor::GroupNestedThree& group) {
        const R_xlen_t first = outer_start[i];
        const R_xlen_t inner_first = middle_start[first];
        const velor::ThreeLevelMoments moments{
            middle_m1.begin() + first,        middle_m2.begin() + first,
            middle_cross.begin() + first,     inner_m1.begin() + inner_first,
            inner_m2.begin() + inner_first,   inner_cross.begin() + inner_first,
            inner_cross_outer.begin() + inner_first};
        const velor::NestedOutcome out =
            group.integrate(rows, middle_start.begin(), first, outer_start[i + 1],
                            tau.begin(), sigma, d, g.mode_start[i], moments);
        return group_moments.keep(i, group, out);
      });
  return Rcpp::List::create(
      Rcpp::Named("log_h") = group_moments.log_h, Rcpp::Named("mode") = group_moments.mode,
      Rcpp::Named("posterior_m1") = group_moments.m1,
      Rcpp::Named("posterior_m2") = group_moments.m2,
      Rcpp::Named("middle_m1") = middle_m1, Rcpp::Named("middle_m2") = middle_m2,
      Rcpp::Named("middle_cross") = middle_cross, Rcpp::Named("inner_m1") = inner_m1,
      Rcpp::Named("inner_m2") = inner_m2, Rcpp::Named("inner_cross") = inner_cross,
      Rcpp::Named("inner_cross_outer") = inner_cross_outer,
      Rcpp::Named("gradient") = targets.gradient_out, Rcpp::Named("hessian") = targets.hessian_out);
}
