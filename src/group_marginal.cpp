// group_marginal.cpp: the one entry of the native group passes. Each pass checks its
// arguments, lays out its result, and runs its integrator (group_integrators.h,
// group_vector.h, group_nested.h) over the groups by the integrate they all have.
//
// Every pass takes the same arguments and returns the same layout: per group its log
// marginal `log_h`, its posterior `mode` (a column per deviation), its posterior moments
// (`posterior`: the mean and second moment of a scalar deviation, or of a vector the means
// then the second moments by columns), with the scores with respect to a common shift of
// eta and to log tau where the pass gives them (`scores`), and for nested levels the
// moments of each deeper level's groups (`levels`); with derivatives, the gradient and
// Hessian of the log-likelihood summed over the groups.
#include "group_marginal.h"
#include "group_integrators.h"
#include "group_nested.h"
#include "group_pass.h"
#include "group_pass_codes.h"
#include "group_vector.h"
#include "numerics.h"
#include "threads.h"

#include <algorithm>
#include <vector>

namespace {

using velor::Derivatives;
using velor::GroupBinomial;
using velor::GroupLogitnorm;
using velor::GroupVector;
using velor::NestedLevel;
using velor::PassData;
using velor::PassResult;
using velor::pass::DerivativeTargets;
using velor::pass::Groups;
using velor::pass::RuleVectors;
using velor::pass::check_groups;

// A pass's rules: one per level, outer first, and the rows'.
struct PassRules {
  std::vector<RuleVectors> levels;
  RuleVectors row;
  explicit PassRules(const Rcpp::List& rules) : row(Rcpp::as<Rcpp::List>(rules["row"])) {
    const Rcpp::List level_rules = Rcpp::as<Rcpp::List>(rules["levels"]);
    for (R_xlen_t e = 0; e < level_rules.size(); ++e) {
      levels.emplace_back(Rcpp::as<Rcpp::List>(level_rules[e]));
    }
  }
};

// What a pass of `code` integrates, checked: its deviations per group (q), its levels'
// cuts (outer first), and the number of its scales among the derivatives.
struct PassShape {
  int q = 1;
  std::vector<Rcpp::IntegerVector> cuts;
  int scales = 0;
};

void check_lambda(const Rcpp::NumericMatrix& lambda) {
  const int q = lambda.ncol();
  if (q < 1 || q > velor::kMaxEffects || lambda.nrow() != q) {
    Rcpp::stop("lambda must be a square matrix of 1 to 3 rows.");
  }
  for (int a = 0; a < q; ++a) {
    for (int b = 0; b <= a; ++b) {
      if (!std::isfinite(lambda(a, b))) Rcpp::stop("lambda must be finite.");
    }
    if (!(lambda(a, a) > 0.0)) Rcpp::stop("The diagonal of lambda must be positive.");
  }
}

void check_sigma(double sigma) {
  if (!(sigma >= 0.0) || !std::isfinite(sigma)) Rcpp::stop("sigma must be finite and >= 0.");
}

// The levels' cuts of nested groups, outer first: each coarser level's cuts of the level
// below (`level_starts`, finest first), then the rows' (`start`).
std::vector<Rcpp::IntegerVector> nested_cuts(const Rcpp::List& groups, const Groups& g,
                                             int depth) {
  const Rcpp::List level_starts = Rcpp::as<Rcpp::List>(groups["level_starts"]);
  if (depth < 2 || level_starts.size() != depth - 1) {
    Rcpp::stop("tau, the rules and the levels' starts must hold one per level, at least two.");
  }
  std::vector<Rcpp::IntegerVector> cuts(depth);
  cuts[depth - 1] = g.start;
  for (int e = 0; e < depth - 1; ++e) {
    cuts[depth - 2 - e] = Rcpp::as<Rcpp::IntegerVector>(level_starts[e]);
  }
  for (int e = 0; e < depth - 1; ++e) {
    velor::pass::check_cuts(cuts[e], cuts[e + 1].size() - 1, "level_starts",
                            "groups of the level below");
  }
  return cuts;
}

PassShape pass_shape(int code, const Rcpp::List& groups, const Groups& g,
                     const Rcpp::NumericVector& tau, double sigma, const Rcpp::List& scales,
                     const PassRules& rules) {
  PassShape shape;
  switch (code) {
    case velor::kPassBinomial:
    case velor::kPassLogitnorm: {
      const bool row = code == velor::kPassLogitnorm;
      check_groups(g, tau[0], rules.levels[0]);
      if (row) check_groups(g, sigma, rules.row);
      shape.cuts.push_back(g.start);
      shape.scales = row ? 2 : 1;
      return shape;
    }
    case velor::kPassVector: {
      const Rcpp::NumericMatrix lambda = Rcpp::as<Rcpp::NumericMatrix>(scales["lambda"]);
      const Rcpp::NumericMatrix z = Rcpp::as<Rcpp::NumericMatrix>(groups["z"]);
      check_lambda(lambda);
      const int q = lambda.ncol();
      if (z.nrow() != g.y.size() || z.ncol() != q) {
        Rcpp::stop("z must have a row per count and a column per effect.");
      }
      check_sigma(sigma);
      check_groups(g, 1.0, rules.levels[0], g.count() * q);
      if (sigma > 0.0) check_groups(g, sigma, rules.row, g.count() * q);
      shape.q = q;
      shape.cuts.push_back(g.start);
      shape.scales = (sigma > 0.0 ? 1 : 0) + q * (q + 1) / 2;
      return shape;
    }
    case velor::kPassNested: {
      const int depth = static_cast<int>(rules.levels.size());
      check_sigma(sigma);
      shape.cuts = nested_cuts(groups, g, depth);
      const R_xlen_t count = shape.cuts[0].size() - 1;
      for (int e = 0; e < depth; ++e) check_groups(g, tau[e], rules.levels[e], count);
      if (sigma > 0.0) check_groups(g, sigma, rules.row, count);
      shape.scales = (sigma > 0.0 ? 1 : 0) + depth;
      return shape;
    }
    default:
      Rcpp::stop("No group pass has code %d.", code);
  }
}

// The pass's code and its scales and rules by number, before anything else is read.
void check_pass(int code, const Rcpp::NumericVector& tau, const Rcpp::List& rules) {
  const R_xlen_t levels = Rcpp::as<Rcpp::List>(rules["levels"]).size();
  switch (code) {
    case velor::kPassBinomial:
    case velor::kPassLogitnorm:
      if (tau.size() != 1) Rcpp::stop("tau must be one scale.");
      if (levels != 1) Rcpp::stop("rules$levels must hold one rule.");
      return;
    case velor::kPassVector:
      if (levels != 1) Rcpp::stop("rules$levels must hold one rule.");
      return;
    case velor::kPassNested:
      if (levels < 2 || tau.size() != levels) {
        Rcpp::stop("tau, the rules and the levels' starts must hold one per level, at least two.");
      }
      return;
    default:
      Rcpp::stop("No group pass has code %d.", code);
  }
}

// The groups of `data` through the integrators that `make_integrator(stop)` makes, one a
// thread, each group by the integrate that every integrator has.
template <class Integrator, class MakeIntegrator>
void run_pass(const PassData& data, const PassResult& result, const DerivativeTargets& targets,
              int threads, MakeIntegrator make_integrator) {
  velor::pass::integrate_groups(
      data.count, threads, targets, make_integrator,
      [&](R_xlen_t i, const Derivatives* d, Integrator& group) {
        return group.integrate(data, i, d, result);
      });
}

}  // namespace

Rcpp::List velor_group_pass_cpp(int code, const Rcpp::List& groups, const Rcpp::List& scales,
                                const Rcpp::List& rules, bool with_derivatives, int threads) {
  const Rcpp::NumericVector tau = scales.containsElementNamed("tau")
                                      ? Rcpp::NumericVector(SEXP(scales["tau"]))
                                      : Rcpp::NumericVector(0);
  const double sigma = Rcpp::as<double>(scales["sigma"]);
  check_pass(code, tau, rules);
  const Groups g(groups);
  const PassRules r(rules);
  const PassShape shape = pass_shape(code, groups, g, tau, sigma, scales, r);
  threads = velor::pass::threads_for_counts(g.N, threads);
  const int q = shape.q;
  const int depth = static_cast<int>(shape.cuts.size());
  const R_xlen_t count = shape.cuts[0].size() - 1;
  const DerivativeTargets targets(g.design, with_derivatives, shape.scales);

  // The common layout of every pass's result.
  Rcpp::NumericVector log_h(count);
  Rcpp::NumericMatrix mode(count, q), posterior(count, q == 1 ? 2 : q + q * q);
  Rcpp::NumericMatrix scores(count, code == velor::kPassBinomial ? 2 : 0);
  Rcpp::List levels(depth > 1 ? depth : 0);
  PassResult result{log_h.begin(), mode.begin(), posterior.begin(),
                    scores.ncol() ? scores.begin() : nullptr, count, {}, {}};
  result.level_moments.assign(depth, nullptr);
  result.level_groups.assign(depth, 0);
  for (int e = 1; e < depth; ++e) {
    // At depth e: each group's means of u_e and u_e^2, and of u_e times the deviation of
    // its group at each level above, nearest first.
    Rcpp::NumericMatrix moments(shape.cuts[e].size() - 1, e + 2);
    levels[e] = moments;
    result.level_moments[e] = moments.begin();
    result.level_groups[e] = moments.nrow();
  }

  PassData data{g.y.begin(), g.N.begin(), g.eta.begin(), g.weights(), nullptr,
                g.y.size(), q, {}, count, tau.begin(), sigma, nullptr,
                g.mode_start.begin()};
  for (const Rcpp::IntegerVector& cut : shape.cuts) data.cuts.push_back(cut.begin());
  Rcpp::NumericMatrix lambda, z;
  if (code == velor::kPassVector) {
    lambda = Rcpp::as<Rcpp::NumericMatrix>(scales["lambda"]);
    z = Rcpp::as<Rcpp::NumericMatrix>(groups["z"]);
    data.lambda = lambda.begin();
    data.z = z.begin();
  }
  const RuleVectors& rule = r.levels[0];
  // rules$shift_functions = FALSE integrates every inner group of nested levels at every
  // shift, and every row beside a vector of effects at every point.
  const bool shift_functions = !rules.containsElementNamed("shift_functions") ||
                               Rcpp::as<bool>(rules["shift_functions"]);
  switch (code) {
    case velor::kPassBinomial:
      run_pass<GroupBinomial>(data, result, targets, threads, [&](velor::Stop* stop) {
        GroupBinomial group(rule.node, rule.log_weight, stop);
        group.set_prior(data.prior);
        return group;
      });
      break;
    case velor::kPassLogitnorm:
      run_pass<GroupLogitnorm>(data, result, targets, threads, [&](velor::Stop* stop) {
        GroupLogitnorm group(rule.node, rule.log_weight, r.row.node, r.row.log_weight, stop);
        group.set_prior(data.prior);
        return group;
      });
      break;
    case velor::kPassVector:
      run_pass<GroupVector>(data, result, targets, threads, [&](velor::Stop* stop) {
        return GroupVector(rule.node, rule.log_weight, r.row.node, r.row.log_weight, q, stop,
                           shift_functions);
      });
      break;
    case velor::kPassNested: {
      std::vector<const Rcpp::NumericVector*> nodes, log_weights;
      for (const RuleVectors& level : r.levels) {
        nodes.push_back(&level.node);
        log_weights.push_back(&level.log_weight);
      }
      run_pass<NestedLevel>(data, result, targets, threads, [&](velor::Stop* stop) {
        return NestedLevel(nodes, log_weights, r.row.node, r.row.log_weight, stop,
                           shift_functions);
      });
      break;
    }
  }
  return Rcpp::List::create(Rcpp::Named("log_h") = log_h, Rcpp::Named("mode") = mode,
                            Rcpp::Named("posterior") = posterior,
                            Rcpp::Named("scores") = scores, Rcpp::Named("levels") = levels,
                            Rcpp::Named("gradient") = targets.gradient_out,
                            Rcpp::Named("hessian") = targets.hessian_out);
}

Rcpp::IntegerVector velor_group_pass_codes_cpp() {
  Rcpp::IntegerVector codes(velor::kPassCount);
  Rcpp::CharacterVector names(velor::kPassCount);
  for (int i = 0; i < velor::kPassCount; ++i) {
    codes[i] = velor::kPassCodes[i];
    names[i] = velor::kPassNames[i];
  }
  codes.attr("names") = names;
  return codes;
}
