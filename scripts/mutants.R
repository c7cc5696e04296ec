# mutants.R: applies realistic single faults to the package, one at a time, and runs the
# test suite against each; a fault is caught when some test fails. `make mutants` runs it.
#
#   Rscript scripts/mutants.R [--jobs N] [name ...]
#
# Each fault replaces one exact piece of one file (which must occur there exactly once).
# The package is built once; each fault is built from a copy with the objects already
# compiled, so a fault in R/ costs only an install, and one in src/ a rebuild. The suite
# stops at its first failing test. The run prints each fault's outcome and the share
# caught, and fails when that share is below 95%.
args <- commandArgs(trailingOnly = TRUE)
jobs <- 2L
if (length(i <- which(args == "--jobs"))) {
  jobs <- as.integer(args[i + 1L])
  args <- args[-c(i, i + 1L)]
}
root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "DESCRIPTION")))

fault <- function(name, file, from, to) list(name = name, file = file, from = from, to = to)
faults <- list(
  # The methods of a fit.
  fault("residuals lose their na.exclude padding", "R/predict.R",
        "stats::naresid(object$na.action, value)", "value"),
  fault("predict(newdata) ignores an offset argument", "R/predict.R",
        "offset <- offset + eval(object$call$offset, newdata, environment(object$terms))",
        "offset <- offset"),
  fault("anova() takes the fits in the order given", "R/anova.R",
        "ord <- order(vapply(fits, n_parameters, integer(1L)))", "ord <- seq_along(fits)"),
  fault("standard error of sigma without the delta method", "R/confint.R",
        "table[, \"Std. Error\"] <- slope * se_link", "table[, \"Std. Error\"] <- se_link"),
  fault("se.fit ignores the covariances", "R/predict.R",
        "    sqrt(rowSums((x %*% covariance) * x))",
        "    sqrt(drop(x^2 %*% diag(covariance)))"),
  fault("Pearson residuals over the binomial variance", "R/predict.R",
        "sqrt(N * mu * (1 - mu) + N * (N - 1) * (moments$second - mu^2))",
        "sqrt(N * mu * (1 - mu))"),
  fault("residual df forgets sigma", "R/fit_object.R",
        "df.residual = counted - sum(kept),", "df.residual = counted - sum(estimable),"),
  fault("logLik counts one parameter too few", "R/accessors.R",
        "df = n_parameters(object)", "df = n_parameters(object) - 1L"),
  fault("confidence level taken one-sided", "R/confint.R",
        "  quantile <- stats::qnorm((1 + level) / 2)\n  interval <- rbind(",
        "  quantile <- stats::qnorm(level)\n  interval <- rbind("),
  fault("posterior sd from the second moment", "R/latent_posterior.R",
        "sd = sqrt(pmax(moments$posterior_m2 - moments$posterior_m1^2, 0))",
        "sd = sqrt(moments$posterior_m2)"),
  fault("simulation without the latent deviation", "R/simulate.R",
        "eta + drawn_group_deviations(object, groups),\n                               object$sigma)",
        "eta + drawn_group_deviations(object, groups),\n                               0)"),
  # The fit.
  fault("solver controls swapped on their way to the core", "R/native.R",
        "with_moments, max_iter, step_tol, bracket_tol)",
        "with_moments, max_iter, bracket_tol, step_tol)"),
  fault("coefficient block of the Hessian with the wrong sign", "src/count_fit.cpp",
        "row.m1 * row.m1) / sigma4 - 1.0 / sigma2;", "row.m1 * row.m1) / sigma4 + 1.0 / sigma2;"),
  fault("score in log sigma without its -1", "src/count_fit.cpp",
        "out.score_omega = out.m2 / model.sigma2 - 1.0;", "out.score_omega = out.m2 / model.sigma2;"),
  fault("log sigma curvature from the wrong moment", "src/count_fit.cpp",
        "(row.m4 - row.m2 * row.m2) / sigma4", "(row.m4 - row.m2) / sigma4"),
  fault("a thread's chunk taken twice", "src/threads.h",
        "const R_xlen_t c = next_chunk.fetch_add(1);", "const R_xlen_t c = next_chunk.fetch_add(1) / 2;"),
  fault("the GLM preferred at the boundary even when worse", "R/fit_model.R",
        "if (!(-best$value > -at_zero$value + 1e-9)) best <-",
        "if ((-best$value > -at_zero$value + 1e-9)) best <-"),
  fault("unknown arguments let through", "R/binom_logitnorm.R",
        "unknown <- setdiff(given, nlminb_controls)", "unknown <- character(0)"),
  fault("response counts go unchecked", "R/model_frame.R",
        "bad <- velor_invalid_counts_cpp(response, 5L)", "bad <- list(rows = integer(0), count = 0)"),
  fault("the lean frame keeps missing values", "R/model_frame.R",
        "if (!anyNA(frame)) return(frame)", "return(frame)"),
  fault("missing predictors let through", "R/model_frame.R",
        "if (length(values) == 0L || all(is.finite(c(min(values), max(values))))) {",
        "if (TRUE) {"),
  fault("one rule for rows of several orders", "R/fit_blocks.R",
        "if (length(orders) && !anyNA(orders) && min(orders) == max(orders)) {",
        "if (length(orders) && !anyNA(orders)) {"),
  fault("the lean GLM's working response without the offset", "R/binomial.R",
        "z <- eta - offset + (proportion - mu) / variance",
        "z <- eta + (proportion - mu) / variance"),
  fault("the lean GLM stopped after one step", "R/binomial.R",
        "    if (converged) break\n", "    break\n"),
  fault("a subset of rows keeping every vector's entries", "R/objective.R",
        "rows_at(value, part) else value[part]",
        "rows_at(value, part) else value"),
  fault("a sample's start thrown away", "R/fit_model.R",
        "  list(theta = sample$theta, sampled = TRUE)", "  list(theta = theta, sampled = TRUE)"),
  fault("Newton's last step dropped", "R/optimise.R",
        "      theta <- last$theta\n      current <- last$current\n      monitor$step(\"newton\"",
        "      current <- last$current\n      monitor$step(\"newton\""),
  fault("a polish's last step dropped", "R/optimise.R",
        "      theta <- last$theta\n      current <- last$current\n      monitor$step(\"polish\"",
        "      current <- last$current\n      monitor$step(\"polish\""),
  fault("the last step's value left at the pass before it", "R/optimise.R",
        "current$value <- current$value - decrement / 2", "current$value <- current$value"),
  fault("a start's last step dropped", "R/optimise.R",
        "      theta <- last$theta\n      current <- last$current\n      return(result(TRUE, iteration - 1L, \"Newton decrement below the start's",
        "      return(result(TRUE, iteration - 1L, \"Newton decrement below the start's"),
  fault("Newton's last step confirmed by a pass", "R/optimise.R",
        "if (decrement < newton_tolerance) {", "if (decrement < 0) {"),
  fault("central differences divided by one step", "R/optimise.R",
        "(at_up$gradient - at_down$gradient) / (up[j] - down[j])",
        "(at_up$gradient - at_down$gradient) / (up[j] - theta[j])"),
  # The distribution functions and their frames.
  fault("automatic order stops one doubling early", "R/order_search.R",
        "if (order > max_order) stop(", "if (2L * order > max_order) stop("),
  fault("count at size called off the support", "R/distribution.R",
        "is.finite(x) & x >= 0 & x <= args$size", "is.finite(x) & x >= 0 & x < args$size"),
  fault("mirror image not turned back", "src/count_marginal.cpp",
        "    out.m1 = -out.m1;\n", "\n"),
  fault("every row left to the core", "src/count_marginal.cpp",
        "if (velor::rule_resolves(y, N, eta, model.sigma, reach, Rf_lgammafn(N + 1.0))) {",
        "if (true) {"),
  fault("the fit's pass leaves every row to the core", "src/count_fit.cpp",
        "if (!velor::rule_resolves(y, N, eta, model.sigma, node_reach, lgamma_N)) {",
        "if (false) {"),
  fault("a mode-frame row's mean not turned back in the fit's pass", "src/count_fit.cpp",
        "out = RowMoments{row.log_h, sign * row.m1,", "out = RowMoments{row.log_h, row.m1,"),
  fault("a new maximum leaves the rows' sums unscaled", "src/node_sums.h",
        "    for (auto& value : row_) value *= rescale;\n", "\n"),
  fault("a scale at 0 taken for the other", "R/random_structures_groups.R",
        "if (parameter == \"log(tau)\") return(if (row) row_structure() else no_structure())\n      if (row && parameter == \"log(sigma)\") group_structure(FALSE)",
        "if (parameter == \"log(tau)\") return(if (row) group_structure(FALSE) else no_structure())\n      if (row && parameter == \"log(sigma)\") row_structure()"),
  fault("Stirling series coefficient", "R/binomial.R", "s1 <- 1 / 360", "s1 <- 1 / 36"),
  fault("deviance series odd denominators", "R/binomial.R",
        "following <- sum + term / (2 * j + 1)", "following <- sum + term / (2 * j - 1)"),
  fault("recycling to the first argument's length", "R/checks.R",
        "n <- if (all(lengths > 0L)) max(lengths) else 0L", "n <- lengths[[1L]]"),
  fault("overflowing locations left to the core", "R/quadrature.R",
        "overflows <- abs(location) + sigma * max(abs(z)) > 1e300",
        "overflows <- abs(location) > 1e300"),
  # The cluster.
  fault("workers' versions not compared", "R/cluster.R",
        "other <- which(versions != session_version)", "other <- integer(0)"),
  fault("a worker listed twice let through", "R/cluster.R",
        "twice <- which(duplicated(processes))", "twice <- integer(0)"),
  fault("unread replies left behind", "R/cluster.R",
        "while (workers$unread[w] > 0L) read_reply(workers, w)", "NULL"),
  # The compiled core.
  fault("log scale halved twice", "src/adaptive_rule.h",
        "std::log(v) * 0.5;", "std::log(v) * 0.25;"),
  fault("second moment summed without its square", "src/adaptive_rule.h",
        "sum2 = sum2 * rescale + deviation * deviation;", "sum2 = sum2 * rescale + deviation;"),
  fault("step tolerance taken as absolute", "src/latent_mode.h",
        "if (std::fabs(step) <= step_tol * tolerance_scale ||",
        "if (std::fabs(step) <= step_tol ||"),
  fault("no interrupt check inside long rules", "src/adaptive_rule.h",
        "if (chunk > 0 && stop.requested()) {", "if (false) {"),
  fault("mean log-logistic divided by the number of points", "src/quadrature.cpp",
        "static_cast<double>(weighted_sum / weight_sum)",
        "static_cast<double>(weighted_sum / static_cast<long double>(K))"),
  fault("log weights shifted the wrong way", "src/quadrature.cpp",
        "const double shift = kHalfLogPi - (std::log(static_cast<double>(relative_sum)) + largest);",
        "const double shift = kHalfLogPi + (std::log(static_cast<double>(relative_sum)) + largest);"),
  fault("wrapper passes the tolerances swapped", "src/init.cpp",
        "max_iter, step_tol, bracket_tol));\n  return result;\n  END_RCPP\n}\n\nextern \"C\" SEXP _VELOR_velor_count_moments",
        "max_iter, bracket_tol, step_tol));\n  return result;\n  END_RCPP\n}\n\nextern \"C\" SEXP _VELOR_velor_count_moments"),
  fault("the fit's pass drops the offset", "src/count_fit.cpp",
        "double eta = offset_at ? offset_at[j] : 0.0;", "double eta = 0.0;"),
  fault("each block's factor replaces the blocks' before it", "src/checks.cpp",
        "    held = std::min(total, p);", "    held = 0;"),
  fault("SIGINT unblocked at once", "src/cluster.cpp",
        "pthread_sigmask(SIG_BLOCK, &sigint, &previous);",
        "pthread_sigmask(SIG_BLOCK, &sigint, &previous);\n  pthread_sigmask(SIG_SETMASK, &previous, nullptr);"),
  fault("count tolerance tightened", "src/numerics.h",
        "constexpr double kCountTolerance = 1e-8;", "constexpr double kCountTolerance = 1e-9;"),
  # The group passes.
  fault("nested pass's gradient without log sigma", "src/group_logitnorm.cpp",
        "    projected_[p] = log_sigma_score;\n", "\n"),
  fault("nested pass's score in log sigma without its -1", "src/group_logitnorm.cpp",
        "log_sigma_score += w * (m2 / sigma2 - 1.0);", "log_sigma_score += w * (m2 / sigma2);"),
  fault("log tau's curvature without -2 u^2 / tau^2", "src/group_integrators.cpp",
        "    d->hessian[p + p * d->k] -= 2.0 * sums_.scalar_mean(2);\n", "\n"),
  fault("nested cross derivative in log sigma dropped", "src/group_logitnorm.cpp",
        "    sums_.fold_rows_linear(*d, begin, 1, p);\n", "\n"),
  fault("the rows' constants of their own frame, not the mirror's", "src/count_fit.cpp",
        "choose_at[j] = velor::log_binomial_coefficient(successes, trials);",
        "choose_at[j] = velor::log_binomial_coefficient(y_at[j], trials);"),
  fault("quantile residuals' upper tail taken as the lower", "R/predict.R",
        "below[rows] <- ifelse(lower[rows], tail_sum, 1 - tail_sum)", "below[rows] <- tail_sum"),
  fault("score in log tau without its -1", "src/group_integrators.cpp",
        "projected_[p] = square - 1.0;", "projected_[p] = square;"),
  fault("fitted values with sigma + tau", "R/random_structures_groups.R",
        "variance <- scales$sigma^2 + scales$tau^2",
        "variance <- (scales$sigma + scales$tau)^2"),
  # Starts and boundaries.
  fault("no second try from every scale 1", "R/fit_model.R",
        "(!optimum$converged || any(exp(log_scales_of(optimum$theta, structure)) <= small_sigma))) {",
        "FALSE) {"),
  fault("a moment start that is not positive kept at its floor", "R/start_values.R",
        "  scales[!(variances > 0)] <- 0.5\n", "\n"),
  fault("the scale of the weights not undone", "R/fit_model.R",
        "`*`, model$weight_scale)", "`*`, 1)"),
  fault("coefficients after none taken as all", "R/fit_model.R",
        "after_coefficients <- function(theta, n_coef) theta[seq_along(theta) > n_coef]",
        "after_coefficients <- function(theta, n_coef) theta[-seq_len(n_coef)]"),
  fault("(1 | obs) beside the per-row deviation let through", "R/model.R",
        "all(tabulate(groups$levels[[1L]]$index) == 1L)",
        "FALSE"),
  # Weights.
  fault("deviance residuals without the prior weights", "R/predict.R",
        "sqrt(pmax(2 * object$prior.weights * (saturated - marginal), 0))",
        "sqrt(pmax(2 * (saturated - marginal), 0))"),
  fault("nobs() without the prior weights", "R/accessors.R",
        "if (is.null(prior)) sum(size > 0) else sum(prior * size > 0)", "sum(size > 0)"),
  fault("quadrature error without the prior weights", "R/fit_blocks.R",
        "list(loglik_doubled = weighted_sum(at_doubled, unit_weights)",
        "list(loglik_doubled = sum(at_doubled)"),
  # anova, drop1, add1, step.
  fault("anova's BIC counts the rows with trials", "R/anova.R",
        "n <- fitted_rows(fits[[1L]])", "n <- n_rows_with_trials(fits[[1L]]$size)"),
  fault("boundary mixture for two scales at once", "R/random_structures_groups.R",
        "length(smaller$parameters) + 1L == count",
        "length(smaller$parameters) + 1L <= count"),
  fault("boundary mixture between other groupings", "R/anova.R",
        "mixture <- if (same_coefficients && groupings_nest(smaller, larger)) {",
        "mixture <- if (same_coefficients) {"),
  fault("fits under other weights compared", "R/anova.R",
        "if (!same(\"prior.weights\")) {", "if (FALSE) {"),
  fault("the random term left out of the formula", "R/group_terms.R",
        "  if (is.null(fit$groups$term)) return(fixed)",
        "  return(fixed)"),
  fault("drop1's statistic of the smaller model less the larger", "R/model_selection.R",
        "2 * diff(rev(pair(fit)))", "2 * diff(pair(fit))"),
  # The distribution functions' tails.
  fault("upper-tail allowance the wrong way in logs", "R/distribution.R",
        "log_target * (1 + if (lower.tail) fuzz else -fuzz)", "log_target * (1 + fuzz)"),
  fault("a tail near 1 not from the other's complement", "R/distribution_tails.R",
        "small_lower <- lower < -log(2)", "small_lower <- lower < -Inf"),
  fault("the mirrored binomial tail one count off", "R/distribution_tails.R",
        "count <- ifelse(flip, N - k - 1, k)", "count <- ifelse(flip, N - k, k)"),
  # emmeans and profiles.
  fault("emmeans's response scale without tau", "R/emmeans.R",
        "spread <- unique(total_scale(fit))", "spread <- unique(fit$sigma)"),
  fault("contrasts of the logit not odds ratios", "R/emmeans.R",
        "as_logit <- function(x) if (inherits(x, \"velor_marginal_link\")) \"logit\" else x",
        "as_logit <- function(x) if (inherits(x, \"velor_marginal_link\")) \"marginal\" else x"),
  fault("arguments emmeans does not pass on let through", "R/emmeans.R",
        "unknown <- setdiff(given, emmeans_arguments())", "unknown <- character(0)"),
  fault("profile threshold the whole quantile", "R/profile.R",
        "threshold <- stats::qchisq(level, 1) / 2", "threshold <- stats::qchisq(level, 1)"),
  fault("profile without the model at a scale's 0", "R/profile.R",
        "if (!(best$loglik > at_zero$loglik + 1e-9)) {", "if (FALSE) {"),
  # The cluster.
  fault("a worker lost in a write kept as alive", "R/cluster.R",
        "      workers$alive[w] <- FALSE\n      workers$unread[w] <- 0L\n      lost <- c(lost, sprintf(\"worker %d (%s)\", w, failure))",
        "      lost <- c(lost, sprintf(\"worker %d (%s)\", w, failure))"),
  fault("a worker without VELOR let through", "R/cluster.R",
        "missing <- which(is.na(versions))", "missing <- integer(0)"),
  # Vector and nested group terms.
  fault("vector rule without the sqrt(2) of its nodes", "src/group_vector.cpp",
        "v[a] = mode_[a] + std::sqrt(2.0) * shift[a];", "v[a] = mode_[a] + shift[a];"),
  fault("vector score of L[a, b] from z_a v_a", "src/group_vector.cpp",
        "e[t++] = rows.z[row + a * rows.n] * v[b];", "e[t++] = rows.z[row + a * rows.n] * v[a];"),
  fault("vector score in log sigma left out", "src/group_vector.cpp",
        "          projected_[p] += w * log_sigma_score_[j];\n", "\n"),
  fault("nested curvature in log tau_a without its score term", "src/group_nested.cpp",
        "expected[tau_at * (k + 1)] += u * u * value + u * g[i];",
        "expected[tau_at * (k + 1)] += u * u * value;"),
  fault("crossed groupings let through", "R/group_terms.R",
        "crossed <- which(outer_of_inner > 1L)", "crossed <- integer(0)"),
  fault("a slope's spread without the covariance", "R/random_structures_vector.R",
        "sqrt(scales$sigma^2 + rowSums((z %*% scales$covariance) * z))",
        "sqrt(scales$sigma^2 + rowSums(z^2 %*% diag(diag(scales$covariance), nrow = ncol(z))))"),
  fault("one more effect tested against chi-squared 0 and 1", "R/random_structures_vector.R",
        "      c(length(small), length(small) + 1L)",
        "      c(0L, 1L)"),
  fault("posterior covariances of the effects filled by group", "R/random_structures_vector.R",
        "variance <- array(t(second), c(q, q, nrow(mean))",
        "variance <- array(second, c(q, q, nrow(mean))"),
  fault("groups' log marginals weighed again in the doubled-order check", "R/fit_blocks.R",
        "unit_weights <- if (block_structure(block)$unit == \"group\") NULL else block$prior",
        "unit_weights <- block$prior"),
  fault("the default rule kept where it decides the estimates", "R/fit_model.R",
        "if (!isTRUE(settings$default_order) || settings$quadrature$auto ||",
        "if (TRUE || settings$quadrature$auto ||"),
  fault("re.form = NA conditional on the groups", "R/predict.R",
        "if (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) return(TRUE)",
        "if (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) return(FALSE)"),
  fault("ran_vals with the posterior variance for its sd", "R/tidy.R",
        "estimate = long$condval, std.error = long$condsd,",
        "estimate = long$condval, std.error = long$condsd^2,"),
  fault("dispersion ratio over the rows, not the residual df", "R/performance.R",
        "dispersion_ratio = chisq / df,", "dispersion_ratio = chisq / length(pearson),"),
  fault("emmeans's re.form = NA still marginal", "R/emmeans.R",
        "misc = list(tran = if (at_zero) \"logit\" else marginal_link(grid_spread(object)),",
        "misc = list(tran = marginal_link(grid_spread(object)),"),
  fault("plot() overrides the user's layout", "R/plot.R",
        "if (length(which) > 1L && all(graphics::par(\"mfrow\") == 1L)) {",
        "if (length(which) > 1L) {"),
  fault("a singular covariance of the effects without a warning", "R/random_structures_vector.R",
        "      if (any(diag(lambda_of(parameters, q)) * (if (is.null(effect_units)) 1 else effect_units) <\n              1e-4)) {",
        "      if (FALSE) {"),
  # Fits on shards.
  fault("shards' character levels in the order met", "R/shards.R",
        "xlev[[name]] <- sort(xlev[[name]])", "xlev[[name]] <- xlev[[name]]"),
  fault("a group over two shards passes", "R/shards.R",
        "twice <- which(duplicated(all_labels))", "twice <- integer()"),
  fault("the aliased columns from the first shard alone", "R/shards.R",
        "factors <- do.call(rbind, lapply(built, `[[`, \"factor\"))",
        "factors <- built[[1L]]$factor"),
  fault("a shard's pivoted factor with its columns left pivoted", "R/shards_workers.R",
        "qr.R(decomposition)[, order(decomposition$pivot), drop = FALSE]",
        "qr.R(decomposition)"),
  fault("a lost worker's shards go nowhere", "R/shards.R",
        "source$held[[target]] <- c(source$held[[target]], shard)",
        "source$held[[target]] <- source$held[[target]]"),
  fault("fits on shards of other groupings taken as nested", "R/anova.R",
        "return(identical(unclass(a), unclass(b)))", "return(TRUE)"),
  # Uncorrelated effects.
  fault("an uncorrelated slope tested as a correlated one", "R/random_structures_vector.R",
        "return(if (length(small) == 1L || isTRUE(smaller$spec$diagonal)) c(0L, 1L))",
        "return(if (FALSE) c(0L, 1L))"),
  fault("uncorrelated effects' derivatives taken in L's first entries", "R/group_blocks.R",
        "keep <- c(seq_len(n_coef), n_coef + selected)",
        "keep <- seq_len(n_coef + length(selected))"),
  # The coarse start of grouped fits.
  fault("a grouped fit left on the coarse start's rules", "R/fit_blocks.R",
        "  block_set_orders(block, fine)\n}", "  block_set_orders(block, block$orders)\n}"),
  fault("a coarse start halving its steps down to its rule's error", "R/optimise.R",
        "if (!is.null(near_enough) && decrement < near_enough_noise) {",
        "if (FALSE) {"),
  # Rows on the rule of their frame at the group's mode.
  fault("a row's frame at the mode moved the wrong way", "src/group_logitnorm.cpp",
        "frame_exponent_[m] = term[m] + shift * (point[m] - half_shift) / sigma2;",
        "frame_exponent_[m] = term[m] + shift * (point[m] + half_shift) / sigma2;"),
  fault("a row's frame used beyond its reach", "src/group_logitnorm.cpp",
        "if (!(std::fabs(shift) <= frame_limit_[j])) {", "if (false) {"),
  fault("a group's nodes on frames left where its search started", "src/group_logitnorm.cpp",
        "    frame_u = mode;\n", "\n"),
  fault("a group's search on frames shifted the wrong way", "src/group_logitnorm.cpp",
        "rows_near(y, N, eta, begin, rows, u, u - frame_u, sigma, 2)",
        "rows_near(y, N, eta, begin, rows, u, frame_u - u, sigma, 2)"),
  fault("a row's moments on its frame left at the mode's", "src/group_logitnorm.cpp",
        "const double b = point[m] - shift;",
        "const double b = point[m];"),
  # Profiles of a vector of effects' spreads and correlations.
  fault("a correlation's profile link taken as the correlation", "R/random_structures_vector.R",
        "correlation[lower.tri(correlation)] <- tanh(links[-seq_len(q)])",
        "correlation[lower.tri(correlation)] <- links[-seq_len(q)]"),
  fault("a correlation's limit at the boundary taken as the profile's last step", "R/profile.R",
        "if (correlation && abs(outer) > atanh(1 - 1e-10)) return(direction * Inf)",
        "if (correlation && abs(outer) > atanh(1 - 1e-10)) return(outer)"),
  # Three nested levels.
  fault("an innermost group's covariance with its outer group taken with its middle one's", "src/group_nested.cpp",
        "sums_.add_row(weight, row, u * *given.at(c, 0), r + 2);",
        "sums_.add_row(weight, row, *given.at(c, 2), r + 2);"),
  fault("a nested group's last child's shift derivatives left out of log tau_a",
        "src/group_nested.cpp",
        "  for (R_xlen_t b = 0; b < count; ++b) {\n    fold_child(",
        "  for (R_xlen_t b = 0; b + 1 < count; ++b) {\n    fold_child("),
  fault("three levels' rows laid out without their innermost groups", "R/group_blocks.R",
        "if (length(within) > 1L) layout$order <- do.call(order, within)",
        "if (length(within) > 1L) layout$order <- do.call(order, within[-length(within)])"),
  fault("an innermost group's draw not regressed on its inner group's", "R/random_structures_nested.R",
        "slope_b <- ifelse(solvable, (c_bc * v_a - c_ac * c_ab) / determinant, 0)",
        "slope_b <- 0 * v_a"),
  fault("a nested level's curvature taken from its moments however small its scale",
        "src/group_nested.cpp", "if (tau2 * bound >= 1e-6) return", "if (true) return"),
  # A scale whose optimum is its boundary.
  fault("a scale crawling to its boundary left to crawl", "R/optimise.R",
        "crawling <- scales & theta < log(small_sigma) & step > 0.4 & step < 0.6",
        "crawling <- scales & theta < log(small_sigma) & step > 0.6"),
  # The change when every order is doubled, through shared counts; the rows' constants.
  fault("a row's shared counts taken without its mirror image", "src/doubling_check.cpp",
        "if (y > N - y) return {N - y, N, -eta};", "if (y > N - y) return {N - y, N, eta};"),
  fault("a pair's range of eta left at its first row", "src/doubling_check.cpp",
        "if (row.eta > hi[at]) hi[at] = row.eta;", ""),
  fault("Clenshaw's last step doubling the first term", "src/doubling_check.cpp",
        "const double value = c[0] + u * b1 - b2;", "const double value = c[0] + 2.0 * u * b1 - b2;"),
  fault("the change summed without the rows' weights", "src/doubling_check.cpp",
        "sum += prior.size() ? static_cast<long double>(prior[j]) * value : value;",
        "sum += value;"),
  fault("a series taken as resolved whatever its last terms", "R/doubling_check.R",
        "resolved <- pmax(last[, 1L], last[, 2L], last[, 3L]) <= doubling_tail * pmax(1, size)",
        "resolved <- rep(TRUE, length(at))"),
  fault("the rows without a series left out of the change", "R/doubling_check.R",
        "  summed$sum + weighted_sum(rest_change, if (!is.null(block$prior)) block$prior[rest])",
        "  summed$sum"),
  fault("the Chebyshev coefficients without the halved first one", "R/doubling_check.R",
        "  transform[, 1L] <- transform[, 1L] / 2\n", ""),
  fault("a row's log binomial coefficient from the table without its mirror image",
        "src/count_fit.cpp",
        "choose_at[j] = (log_factorial[at_N] - log_factorial[at_y]) - log_factorial[at_N - at_y];",
        "choose_at[j] = (log_factorial[at_N] - log_factorial[static_cast<std::size_t>(y_at[j])]) - log_factorial[at_N - static_cast<std::size_t>(y_at[j])];"),
  fault("counts within the tolerance of whole ones looked up as whole", "src/count_fit.cpp",
        "if (!log_factorial.empty() && trials == std::floor(trials) &&\n          successes == std::floor(successes)) {",
        "if (!log_factorial.empty()) {"),
  fault("a worker's block given every row of the design", "R/objective.R",
        "if (is.null(value)) NULL else if (is.matrix(value)) value[part, , drop = FALSE] else",
        "if (is.null(value)) NULL else if (is.matrix(value)) value else"),
  fault("a series read off at the low end of its pair's range", "src/doubling_check.cpp",
        "centre[p] = 0.5 * (lo[p] + hi[p]);", "centre[p] = lo[p];"),
  fault("the per-row structure without its own doubled-order change", "R/random_structures_groups.R",
        "    doubling_change = function(block, theta) row_doubling_change(block, theta),\n", ""),
  fault("the sample's start on all rows taken without the coarse step", "R/order_search.R",
        "  if (settings$quadrature$auto || !(isTRUE(structure$coarse) || one_step) ||",
        "  if (settings$quadrature$auto || !isTRUE(structure$coarse) ||"),
  # Kinds that an independent probe found the suite blind to.
  fault("a shard's zero-trial rows counted in the residual df", "R/shards_workers.R",
        "  counted <- model$N > 0 & (if (is.null(model$prior)) TRUE else model$prior > 0)",
        "  counted <- rep(TRUE, length(model$N))"),
  fault("new groups' effects drawn from L'L", "R/random_structures_vector.R",
        "matrix(stats::rnorm(n_groups * q), n_groups) %*% t(fit$scales$lambda)",
        "matrix(stats::rnorm(n_groups * q), n_groups) %*% fit$scales$lambda"),
  fault("a seen inner group's draw without its outer group's share", "R/random_structures_nested.R",
        "variance = own$sd^2 - slope * cov_with(1L)))",
        "variance = own$sd^2))"),
  fault("a conditional response with sigma for sigma^2", "R/predict.R",
        "sqrt(conditional_deviations(object, rows, scales)$variance + scales$sigma^2)",
        "sqrt(conditional_deviations(object, rows, scales)$variance + scales$sigma)"),
  fault("AICc's denominator one parameter off", "R/performance.R",
        "2 * k * (k + 1) / (n - k - 1)", "2 * k * (k + 1) / (n - k)"),
  fault("summary()'s level ignored for the deviations", "R/summary.R",
        "                 deviations = deviation_table(object, level),",
        "                 deviations = deviation_table(object, 0.95),"),
  # The scales in units of the logit scale and their bounds.
  fault("an effect's unit taken as 1", "R/random_structures.R",
        "  units <- ifelse(largest > 0 & is.finite(largest), 2^round(log2(largest)), 1)",
        "  units <- rep(1, length(largest))"),
  fault("a factor entry below the diagonal not scaled to the logit scale", "R/random_structures.R",
        "ifelse(logs, theta[at] + direction * log(units), theta[at] * units^direction)",
        "ifelse(logs, theta[at] + direction * log(units), theta[at])"),
  fault("the gradient left in the structure's own parameters", "R/objective.R",
        "    at$gradient <- at$gradient * slopes\n", "\n"),
  fault("the optimum's Hessian not mapped back", "R/fit_model.R",
        "  optimum$hessian <- optimum$hessian / outer(slopes, slopes)\n", "\n"),
  fault("the largest spread a constant again", "R/random_structures.R",
        "  2 * (log1p(max_trials) + 10) * max(1, log(n_units))", "  10"),
  fault("no floor on a per-row deviation inside groups", "R/random_structures.R",
        "floor[structure$parameters == \"log(sigma)\"] <- log(max(boundary_scale, scale_limits$row_floor))",
        "floor[structure$parameters == \"log(sigma)\"] <- -Inf"),
  fault("a parameter at its floor still stepped", "R/optimise.R",
        "free_of <- function(theta, gradient, lower) !(theta <= lower & gradient > 0)",
        "free_of <- function(theta, gradient, lower) rep(TRUE, length(theta))"),
  fault("the jump to the boundary below the floor", "R/optimise.R",
        "  target <- pmax(log(boundary_scale), rep_len(lower, length(theta)))",
        "  target <- rep(log(boundary_scale), length(theta))"),
  fault("a fit at a bound not checked there", "R/order_search.R",
        "      checks <- searched(stop_if_unsettled(objective$call_at(\"block_recheck\", theta)), theta)",
        "      checks <- if (optimum$at_bound) list(list(loglik_doubled = NA_real_, changed = FALSE, n_raised = 0L)) else searched(stop_if_unsettled(objective$call_at(\"block_recheck\", theta)), theta)"),
  fault("unsettled orders stop the fit instead of cutting the spread", "R/order_search.R",
        "  if (is.null(unsettled) || !isTRUE(quadrature$auto)) return(NULL)",
        "  return(NULL)"),
  fault("a coarse rule's large error restarts from its own optimum", "R/fit_model.R",
        "      !isTRUE(optimum$diverged) && abs(error) < 1e-3", "      !isTRUE(optimum$diverged)"),
  fault("the blocks' posteriors at the optimiser's parameters", "R/order_search.R",
        "    posterior <- do.call(rbind, objective$call_at(\"block_group_posterior\", theta))",
        "    posterior <- do.call(rbind, objective$call(\"block_group_posterior\", theta))"),
  fault("a profile of a Cholesky entry as a log", "R/profile.R",
        "log_scale = c(rep(FALSE, sum(!fit$aliased)), structure$log_scale),",
        "log_scale = c(rep(FALSE, sum(!fit$aliased)), rep(TRUE, length(structure$log_scale))),"),
  fault("a singular covariance judged in the covariate's units", "R/random_structures_vector.R",
        "(if (is.null(effect_units)) 1 else effect_units) <",
        "1 <"),
  # The methods mended.
  fault("an aliased coefficient profiled", "R/confint.R",
        "    unprofiled <- setdiff(rownames(interval), c(profiled, aliased))",
        "    unprofiled <- setdiff(rownames(interval), profiled)"),
  fault("two fits of one model tested", "R/anova.R",
        "  check_different_models(fits[ord], labels[ord])\n", "\n"),
  fault("fits on other offsets taken for one model", "R/anova.R",
        "    same_values(a$offset, b$offset)", "    TRUE"),
  fault("the random terms written back expanded", "R/group_terms.R",
        "with_random_term(fixed, if (!is.null(fit$groups$written)) fit$groups$written else fit$groups$term)",
        "with_random_term(fixed, fit$groups$term)"),
  fault("a term taken away from the random terms kept as a random term", "R/group_terms.R",
        "      return(if (is.null(left)) call(\"-\", term[[3L]]) else call(\"-\", left, term[[3L]]))",
        "      return(term)"),
  fault("weights of any span taken", "R/model_frame.R",
        "    check_weight_span(weights, row_names)\n", "\n"),
  fault("a vector term's tau read as 0", "R/tidy.R",
        "    sigma = x$sigma, tau = group_intercept_scale(x),", "    sigma = x$sigma, tau = x$tau,"),
  fault("Nakagawa's R2 without the deviations' variance", "R/performance.R",
        "       random = mean(total_scale(fit)^2), distribution = pi^2 / 3)",
        "       random = 0, distribution = pi^2 / 3)"),
  fault("the per-row deviation beside groups of single trials fitted", "R/model.R",
        "  if (row && binary) refuse_binary_row_deviation",
        "  if (FALSE) refuse_binary_row_deviation"),
  fault("predictions given the posteriors on shards let through", "R/shards_methods.R",
        "  if (isTRUE(args$conditional) || (\"re.form\" %in% names(args) &&",
        "  if (FALSE && (\"re.form\" %in% names(args) &&"),
  fault("a prediction file replaced without asking", "R/shards_methods.R",
        "  if (length(there) && !overwrite) {", "  if (FALSE) {"),
  fault("two shards' predictions to one file", "R/shards_methods.R",
        "  twice <- which(duplicated(targets))", "  twice <- integer(0)"),
  fault("a shard's predictions written in place", "R/shards_methods.R",
        "  partial <- tempfile(paste0(\".\", basename(target), \"-\"), tmpdir = dirname(target))",
        "  partial <- target"),
  # Files without faults until now.
  fault("the intercept column's aliased status dropped", "R/design.R",
        "    estimable[aliased] <- FALSE", "    estimable[aliased[-1L]] <- FALSE"),
  fault("the rows asked of a pass given the counts of others", "R/count_marginal.R",
        "velor_row_marginal_cpp(subset_rows(y, rows), subset_rows(N, rows), subset_rows(eta, rows),",
        "velor_row_marginal_cpp(subset_rows(y, rows), subset_rows(N, rev(rows)), subset_rows(eta, rows),"),
  fault("the refit's settings lose the fit's controls", "R/settings.R",
        "  list(quadrature = fit$quadrature, control = fit$control, cluster = NULL,",
        "  list(quadrature = fit$quadrature, control = velor_control(), cluster = NULL,"),
  fault("a group's log marginal without its binomial constants", "src/group_logitnorm.cpp",
        "data.tau[0], data.sigma, d, data.mode_start[i]);",
        "data.tau[0], data.sigma * 1.0000001, d, data.mode_start[i]);"),
  # One group-pass contract, levels as a list.
  fault("the nested levels' cuts taken in the order given", "src/group_marginal.cpp",
        "cuts[depth - 2 - e] = Rcpp::as<Rcpp::IntegerVector>(level_starts[e]);",
        "cuts[e] = Rcpp::as<Rcpp::IntegerVector>(level_starts[e]);"),
  fault("a vector's posterior means given as its modes", "src/group_vector.cpp",
        "result.posterior[i + a * count] = out.mean[a];",
        "result.posterior[i + a * count] = out.mode[a];"),
  fault("a nested group's covariance with every level above taken with the nearest",
        "R/random_structures_nested.R",
        "piece[[covariances[a]]] <- m[, 2L + d - a]", "piece[[covariances[a]]] <- m[, 3L]"),
  fault("the levels' scales passed inner first", "R/random_structures.R",
        "tau = unname(scales[!row]))", "tau = rev(unname(scales[!row])))"),
  # One model builder for the session and for shards.
  fault("prior weights scaled inside groups", "R/model.R",
        "if (grouped || summary[[2L]] == 0) 1", "if (summary[[2L]] == 0) 1"),
  fault("the per-row deviation by default inside three levels", "R/model.R",
        "!binary && depth < 3L", "!binary"),
  fault("nested groups ranked with the first variable's size throughout", "R/group_terms.R",
        "key * sizes[d] + (codes[[d]] - 1)", "key * sizes[1L] + (codes[[d]] - 1)"),
  fault("groups of very many combinations ranked without their last variable",
        "R/group_terms.R",
        "ranks <- complete[do.call(order, lapply(codes, `[`, complete))]",
        "ranks <- complete[do.call(order, lapply(codes[-length(codes)], `[`, complete))]"),
  # The default rule's accuracy in the units that matter.
  fault("the estimates' shift at doubled orders not in standard errors", "R/order_search.R",
        "max(abs(inverse %*% doubled$gradient) / sqrt(diag(inverse)))",
        "max(abs(inverse %*% doubled$gradient))"),
  fault("a default fit kept whatever its estimates' shift", "R/fit_model.R",
        "!isTRUE(optimum$quadrature_shift <= default_shift_tol)", "FALSE"),
  fault("an unconverged default fit kept", "R/fit_model.R",
        "!isTRUE(optimum$converged) || abs(error) > default_loglik_tol",
        "abs(error) > default_loglik_tol"),
  fault("the shift taken at the fit's own orders", "R/order_search.R",
        "objective$call(\"block_coarse_orders\", TRUE, 0.5)",
        "objective$call(\"block_coarse_orders\", TRUE, 1)"))
if (length(args)) faults <- Filter(function(f) f$name %in% args, faults)

work <- tempfile("mutants")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
run <- function(command, arguments, log, env = character()) {
  system2(command, arguments, stdout = log, stderr = log, env = env)
}
r_bin <- file.path(R.home("bin"), "R")
rscript <- file.path(R.home("bin"), "Rscript")

# The tree as git has it, built once.
base <- file.path(work, "base")
dir.create(base)
files <- system2("git", c("-C", shQuote(root), "ls-files"), stdout = TRUE)
for (f in files) {
  dir.create(dirname(file.path(base, f)), recursive = TRUE, showWarnings = FALSE)
  file.copy(file.path(root, f), file.path(base, f), copy.date = TRUE)
}
for (f in faults) {
  path <- file.path(base, f$file)
  hits <- gregexpr(f$from, paste(readLines(path), collapse = "\n"), fixed = TRUE)[[1]]
  if (sum(hits > 0) != 1L) stop("fault '", f$name, "': its text occurs ", sum(hits > 0),
                                " times in ", f$file, call. = FALSE)
}
base_lib <- file.path(work, "lib")
dir.create(base_lib)
if (run(r_bin, c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(base_lib), shQuote(base)),
        file.path(work, "base.log")) != 0) {
  stop("the unchanged package does not build; see ", file.path(work, "base.log"))
}
# The tests as they were when the run started, whatever happens to the tree meanwhile.
suite <- paste0('testthat::test_dir("', file.path(base, "tests", "testthat"), '", package = "VELOR", ',
                'load_package = "installed", reporter = "stop", stop_on_failure = TRUE)')
unchanged <- run(rscript, c("-e", shQuote(suite)), file.path(work, "unchanged.log"),
                 env = c(paste0("R_LIBS=", base_lib), "NOT_CRAN=true"))
if (unchanged != 0) {
  # The work directory goes with R's session directory when the run ends: the log is kept
  # beside that.
  kept <- file.path(dirname(tempdir()), paste0(basename(work), "-unchanged.log"))
  file.copy(file.path(work, "unchanged.log"), kept)
  stop("the suite fails on the unchanged package; see ", kept)
}

try_fault <- function(i) {
  f <- faults[[i]]
  copy <- file.path(work, paste0("fault", i))
  dir.create(copy)
  file.copy(list.files(base, full.names = TRUE, all.files = TRUE, no.. = TRUE), copy,
            recursive = TRUE, copy.date = TRUE)
  path <- file.path(copy, f$file)
  text <- paste(readLines(path), collapse = "\n")
  writeLines(sub(f$from, f$to, text, fixed = TRUE), path)
  # make does not follow header dependencies: a fault in src/ rebuilds everything.
  if (startsWith(f$file, "src/")) unlink(list.files(file.path(copy, "src"),
                                                    "\\.(o|so)$", full.names = TRUE))
  lib <- file.path(copy, "lib")
  dir.create(lib)
  log <- file.path(work, paste0("fault", i, ".log"))
  started <- Sys.time()
  if (run(r_bin, c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(copy)), log) != 0) {
    outcome <- "caught (does not build)"
  } else {
    status <- run("timeout", c("900", rscript, "-e", shQuote(suite)), log,
                  env = c(paste0("R_LIBS=", lib), "NOT_CRAN=true"))
    outcome <- if (status == 0) "SURVIVED" else if (status == 124) "caught (timed out)" else "caught"
  }
  unlink(copy, recursive = TRUE)
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  cat(sprintf("%-9s %-60s %5.0f s\n", sub(" .*", "", outcome), f$name, seconds))
  outcome
}
cat(length(faults), "faults,", jobs, "at a time\n")
outcomes <- unlist(parallel::mclapply(seq_along(faults), try_fault, mc.cores = jobs,
                                      mc.preschedule = FALSE))
caught <- startsWith(outcomes, "caught")
in_src <- startsWith(vapply(faults, `[[`, "", "file"), "src/")
cat(sprintf("\nmutants: %d of %d caught (%.0f%%): %d of %d in R/, %d of %d in src/\n",
            sum(caught), length(caught), 100 * mean(caught), sum(caught & !in_src),
            sum(!in_src), sum(caught & in_src), sum(in_src)))
if (any(!caught)) {
  cat("survivors:\n", paste0("  ", vapply(faults[!caught], `[[`, "", "name"), "\n"), sep = "")
}
quit(status = if (mean(caught) >= 0.95) 0L else 1L)
