# run.R: VELOR's benchmark suite; `make bench` runs it (see the README).
#
#   Rscript bench/run.R [quick] [section ...]
#
# Sections: core, scaling, fits, groups, effects, profiles, crossed, rules, auto, speed, million,
# cluster, shards, residuals (all by default). `quick` shrinks the largest sizes for a trial run. Every figure is a ratio of
# two timings taken side by side in this run, alternated and repeated, and the median is
# quoted: absolute times on shared machines say little from one run to the next. The
# tables are printed, and replace their own in bench/results.md.
suppressPackageStartupMessages(library(VELOR))

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
sections <- setdiff(args, "quick")
all_sections <- c("core", "scaling", "fits", "groups", "effects", "levels", "vector_rows", "profiles", "crossed", "rules", "auto",
                  "speed", "million", "cluster", "shards", "residuals")
if (length(sections) == 0L) sections <- all_sections
stopifnot(all(sections %in% all_sections))
bench_dir <- if (file.exists("bench/floor.cpp")) "bench" else "."

# --- helpers -----------------------------------------------------------------------------

elapsed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  eval(expr, env)
  proc.time()[["elapsed"]] - start
}

# Median over `times` alternated runs of the ratio time(numerator) / time(denominator);
# each timing repeats its function in a batch that runs for at least `min_time` seconds.
batch_time <- function(f, min_time) {
  gc(FALSE)
  count <- 0L
  start <- proc.time()[["elapsed"]]
  repeat {
    f()
    count <- count + 1L
    total <- proc.time()[["elapsed"]] - start
    if (total >= min_time) break
  }
  total / count
}

median_ratio <- function(numerator, denominator, times = 9L, min_time = 0.2) {
  ratios <- vapply(seq_len(times), function(i) {
    batch_time(numerator, min_time) / batch_time(denominator, min_time)
  }, 1)
  stats::median(ratios)
}

median_time <- function(f, times) stats::median(vapply(seq_len(times), function(i) elapsed(f()), 1))

format_table <- function(rows, title) {
  rows[] <- lapply(rows, function(column) {
    if (!is.numeric(column)) return(column)
    if (all(is.na(column) | column == round(column))) return(format(column, big.mark = ""))
    formatC(column, digits = 3, format = "fg", flag = "#")
  })
  # A bar inside a cell, as in (1 | g), is escaped so that it does not end the cell.
  cell <- function(text) gsub("|", "\\|", text, fixed = TRUE)
  header <- paste("|", paste(cell(names(rows)), collapse = " | "), "|")
  rule <- paste("|", paste(rep("---", ncol(rows)), collapse = " | "), "|")
  body <- apply(rows, 1L, function(row) paste("|", paste(cell(trimws(row)), collapse = " | "), "|"))
  c(paste("###", title), "", header, rule, body, "")
}

report <- character()
emit <- function(rows, title, note = NULL) {
  lines <- c(format_table(rows, title), if (!is.null(note)) c(note, ""))
  cat(lines, sep = "\n")
  report <<- c(report, lines)
}

# Simulated counts: N around 20 (Poisson), latent sd 0.7, the linear predictor from three
# covariates (two normal, one binary).
simulate_counts <- function(n, sigma = 0.7, seed = 1) {
  set.seed(seed)
  data <- data.frame(x1 = stats::rnorm(n), x2 = stats::rnorm(n),
                     x3 = stats::rbinom(n, 1, 0.4), N = as.numeric(stats::rpois(n, 20)))
  data$eta <- -0.5 + 0.4 * data$x1 - 0.3 * data$x2 + 0.5 * data$x3
  data$y <- as.numeric(rbinom_logitnorm(n, data$N, data$eta, sigma))
  data
}

native_log_marginal <- function(d, sigma, rule, control = velor_control()) {
  VELOR:::velor_count_log_hy_adaptive_cpp(d$y, d$N, d$eta, sigma, rule$node, rule$log_weight,
                                          control$max_iter, control$step_tol,
                                          control$bracket_tol)
}

native_moments <- function(d, sigma, rule, control = velor_control()) {
  VELOR:::velor_count_moments_adaptive_cpp(d$y, d$N, d$eta, sigma, rule$node,
                                           rule$log_weight, TRUE, control$max_iter,
                                           control$step_tol, control$bracket_tol)
}

# --- 1. the core against its arithmetic floor -----------------------------------------------

bench_core <- function() {
  Rcpp::sourceCpp(file.path(bench_dir, "floor.cpp"), env = environment(), rebuild = FALSE)
  n <- 1e5
  sigma <- 0.7
  d <- simulate_counts(n, sigma)
  rule <- gauss_hermite(20)
  control <- velor_control()
  evaluations <- solver_evaluations(d$y, d$N, d$eta, sigma, control$max_iter,
                                    control$step_tol, control$bracket_tol)
  log_marginal <- median_ratio(function() native_log_marginal(d, sigma, rule),
                               function() floor_log_marginal(d$y, d$N, d$eta, sigma,
                                                             rule$node, evaluations))
  moments <- median_ratio(function() native_moments(d, sigma, rule),
                          function() floor_moments(d$y, d$N, d$eta, sigma, rule$node,
                                                   evaluations))
  # The fit's own pass at one thread, with its derivatives, on the same rows (one
  # covariate, the intercept), against the floor of its four moment sums.
  fit_rows <- list(y = d$y, N = d$N, offset = d$eta, design = matrix(1, n, 1),
                   prior = numeric(0))
  fit_rules <- VELOR:::rule_set(rep(20L, n))
  fit_control <- VELOR:::with_threads(control, 1L)
  fit_pass <- median_ratio(function() {
    VELOR:::velor_count_fit_cpp(fit_rows, 0, sigma, fit_rules, fit_control, 1L)
  }, function() floor_fit_moments(d$y, d$N, d$eta, sigma, rule$node, evaluations))
  emit(data.frame(routine = c("adaptive log marginal", "marginal with moments",
                              "the fit's pass (four moments, gradient, Hessian)"),
                  `routine / floor` = c(log_marginal, moments, fit_pass),
                  target = c("<= 1.25", "<= 1.25", ""), check.names = FALSE),
       "Core against its arithmetic floor (1e5 observations, N ~ 20, 20-point rule, one thread)",
       sprintf("The floor makes only the unavoidable calls and arithmetic: %.2f logistic evaluations per solve on average, one quantile, three log-gamma values, two logs and a square root per observation; per node the adapted node, the kernel y A, one exp and one log1p for the log partition, the quadratic division, the running maximum and one folding exponential per node (four extended moment sums for the fit's pass).",
               mean(evaluations)))
}

# --- 2. scaling in the number of observations and the order ------------------------------

bench_scaling <- function() {
  sigma <- 0.7
  rule20 <- gauss_hermite(20)
  sizes <- if (quick) c(1e3, 1e4, 1e5) else c(1e3, 1e4, 1e5, 1e6)
  per_item <- function(seconds, items) seconds / items
  rows <- lapply(sizes, function(n) {
    d <- simulate_counts(n, sigma)
    times <- max(3L, min(20L, as.integer(2e6 / n)))
    marks <- bench::mark(native_log_marginal(d, sigma, rule20), native_moments(d, sigma, rule20),
                         iterations = times, check = FALSE, filter_gc = FALSE)
    data.frame(n = n,
               log_marginal_per_obs = per_item(as.numeric(stats::median(marks$time[[1]])), n),
               moments_per_obs = per_item(as.numeric(stats::median(marks$time[[2]])), n),
               log_marginal_mem = as.numeric(marks$mem_alloc[1]) / (8 * n),
               moments_mem = as.numeric(marks$mem_alloc[2]) / (5 * 8 * n))
  })
  rows <- do.call(rbind, rows)
  base <- rows[rows$n == 1e4, ]
  emit(data.frame(observations = format(rows$n, scientific = TRUE),
                  `log marginal: time per obs / at 1e4` = rows$log_marginal_per_obs /
                    base$log_marginal_per_obs,
                  `moments: time per obs / at 1e4` = rows$moments_per_obs / base$moments_per_obs,
                  `log marginal: mem_alloc / result bytes` = rows$log_marginal_mem,
                  `moments: mem_alloc / result bytes` = rows$moments_mem,
                  check.names = FALSE),
       "Scaling in the number of observations (20-point rule, one thread)",
       "Linear cost gives a time per observation near 1 at every size; memory is the result vectors alone when mem_alloc / result bytes is 1 (the moments result is five vectors).")

  n <- 1e4
  d <- simulate_counts(n, sigma)
  orders <- c(5, 10, 20, 50, 100, 200)
  rules <- lapply(orders, gauss_hermite)
  # Rounds over all orders, alternating the two routines, and the median of each.
  rounds <- replicate(5L, unlist(lapply(rules, function(rule) {
    c(batch_time(function() native_log_marginal(d, sigma, rule), 0.2),
      batch_time(function() native_moments(d, sigma, rule), 0.2))
  })))
  medians <- matrix(apply(rounds, 1L, stats::median), ncol = 2L, byrow = TRUE)
  rows <- data.frame(order = orders, log_marginal = medians[, 1L], moments = medians[, 2L])
  # Per observation the cost is a + b K: the fit on the end points gives the part of the
  # time that the nodes explain, and the table shows the measured time against that line.
  line_ratio <- function(time) {
    fit <- stats::lm(time ~ rows$order)
    time / stats::fitted(fit)
  }
  emit(data.frame(order = rows$order,
                  `log marginal: time / linear fit` = line_ratio(rows$log_marginal),
                  `moments: time / linear fit` = line_ratio(rows$moments),
                  `log marginal: time / time at 20` = rows$log_marginal /
                    rows$log_marginal[rows$order == 20],
                  `moments: time / time at 20` = rows$moments / rows$moments[rows$order == 20],
                  check.names = FALSE),
       "Scaling in the order of the rule (1e4 observations, one thread)",
       "Linear cost in the order (a fixed cost per observation plus one per node) puts every time within a few per cent of the least-squares line.")
}

# --- 3. model fits against the peers -------------------------------------------------------

fit_data <- function(n) {
  d <- simulate_counts(n, 0.7, seed = 42)
  d$row <- factor(seq_len(n))
  d
}

velor_estimates <- function(fit) c(coef(fit), sigma = sigma(fit))

bench_fits <- function() {
  have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
  sizes <- if (quick) c(1e3, 1e4) else c(1e3, 1e4, 1e5)
  formula <- cbind(y, N - y) ~ x1 + x2 + x3
  fit_seconds <- NULL
  rows <- lapply(sizes, function(n) {
    d <- fit_data(n)
    reps <- if (n >= 1e5) 3L else 5L
    peer_reps <- if (n >= 1e5) 1L else 3L
    # The peers run on one thread; so does VELOR here.
    velor_time <- median_time(function() binom_logitnorm(formula, data = d, threads = 1L), reps)
    ours <- velor_estimates(binom_logitnorm(formula, data = d, threads = 1L))
    glmer_fit <- NULL
    glmer_time <- median_time(function() {
      glmer_fit <<- lme4::glmer(cbind(y, N - y) ~ x1 + x2 + x3 + (1 | row), data = d,
                                family = stats::binomial, nAGQ = 20)
    }, peer_reps)
    glmer_estimates <- c(lme4::fixef(glmer_fit), sigma = unname(lme4::getME(glmer_fit, "theta")))
    tmb_time <- NA_real_
    tmb_difference <- NA_real_
    if (have_tmb) {
      tmb_fit <- NULL
      tmb_time <- median_time(function() {
        tmb_fit <<- glmmTMB::glmmTMB(cbind(y, N - y) ~ x1 + x2 + x3 + (1 | row), data = d,
                                     family = stats::binomial)
      }, peer_reps)
      tmb_estimates <- c(glmmTMB::fixef(tmb_fit)$cond,
                         sigma = sqrt(unname(glmmTMB::VarCorr(tmb_fit)$cond$row[1])))
      tmb_difference <- max(abs(ours - tmb_estimates))
    }
    fit_seconds <<- rbind(fit_seconds,
                          data.frame(rows = n, package = c("VELOR", "glmer (nAGQ = 20)",
                                                           "glmmTMB (Laplace)"),
                                     seconds = c(velor_time, glmer_time, tmb_time)))
    data.frame(observations = format(n, scientific = TRUE),
               `glmer (nAGQ = 20) / VELOR` = glmer_time / velor_time,
               `glmmTMB (Laplace) / VELOR` = tmb_time / velor_time,
               `max abs difference from glmer` = max(abs(ours - glmer_estimates)),
               `max abs difference from glmmTMB` = tmb_difference,
               `VELOR seconds` = velor_time,
               check.names = FALSE)
  })
  emit(do.call(rbind, rows),
       "Model fit against the peers (three covariates, N ~ 20, sigma 0.7, one thread)",
       "Time ratios above 1 mean VELOR is faster. Differences are over the four coefficients and sigma; glmmTMB's Laplace approximation is a different estimator, so its estimates differ by more than quadrature error. The VELOR seconds are this run's, for scale only.")
  plot_fit_times(fit_seconds[is.finite(fit_seconds$seconds), ])
}

# The fit's time against the rows for VELOR and its peers, log-log, as the site's benchmarks
# article shows it; the seconds go beside the figure so that it can be redrawn.
plot_fit_times <- function(times) {
  times$seconds <- signif(times$seconds, 4)
  utils::write.csv(times, file.path(bench_dir, "fit-times.csv"), row.names = FALSE)
  grDevices::png(file.path(bench_dir, "fit-times.png"), width = 1400, height = 1000,
                 res = 200, type = "cairo")
  on.exit(grDevices::dev.off())
  packages <- unique(times$package)
  colours <- c("#1b6ca8", "#c0392b", "#7d8c2e")[seq_along(packages)]
  graphics::par(mar = c(4.2, 4.8, 2.5, 1))
  powers <- function(values) 10^seq(floor(log10(min(values))), ceiling(log10(max(values))))
  graphics::plot(times$rows, times$seconds, log = "xy", type = "n", axes = FALSE,
                 ylim = range(powers(times$seconds)),
                 xlab = "rows", ylab = "seconds per fit (one thread)",
                 main = "Fit of cbind(y, N - y) ~ x1 + x2 + x3 with a per-row deviation")
  graphics::axis(1, powers(times$rows), format(powers(times$rows), big.mark = ",",
                                                scientific = FALSE, trim = TRUE))
  graphics::axis(2, powers(times$seconds), format(powers(times$seconds), scientific = FALSE,
                                                   drop0trailing = TRUE, trim = TRUE), las = 1)
  graphics::box()
  graphics::abline(h = powers(times$seconds), col = "grey90")
  for (i in seq_along(packages)) {
    one <- times[times$package == packages[i], ]
    graphics::lines(one$rows, one$seconds, type = "b", pch = 19, lwd = 2, col = colours[i])
  }
  graphics::legend("topleft", packages, col = colours, lwd = 2, pch = 19, bty = "n")
}

# --- 3b. grouped fits against the peers ---------------------------------------------------

# Binary rows in G groups: intercepts N(0, 1), two covariates.
grouped_binary <- function(n, groups, seed = 1) {
  set.seed(seed)
  g <- sample.int(groups, n, TRUE)
  d <- data.frame(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.5), g = factor(g))
  u <- stats::rnorm(groups)
  d$y <- stats::rbinom(n, 1, stats::plogis(-0.5 + 0.4 * d$x1 + 0.3 * d$x2 + u[g]))
  d
}

bench_groups <- function() {
  have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
  sizes <- if (quick) list(c(1e4, 1e3)) else list(c(1e4, 1e3), c(1e5, 1e4))
  rows <- lapply(sizes, function(size) {
    d <- grouped_binary(size[1], size[2])
    formula <- y ~ x1 + x2 + (1 | g)
    # glmer at 20 points takes a minute at 1e5 rows: once there. VELOR and glmmTMB, whose
    # ratio is the target, are both the median of three, so that neither pays alone for a
    # session's first call or a collection of the heap left by the fits before.
    reps <- if (size[1] >= 1e5) 1L else 3L
    velor_time <- median_time(function() binom_logitnorm(formula, d, threads = 1L), 3L)
    fit <- binom_logitnorm(formula, d, threads = 1L)
    reference <- NULL
    glmer_time <- median_time(function() {
      reference <<- lme4::glmer(formula, d, family = stats::binomial, nAGQ = 20)
    }, reps)
    tmb_time <- if (have_tmb) median_time(function() {
      glmmTMB::glmmTMB(formula, d, family = stats::binomial)
    }, 3L) else NA_real_
    data.frame(rows = format(size[1], scientific = TRUE),
               groups = format(size[2], scientific = TRUE),
               `glmer (nAGQ = 20) / VELOR` = glmer_time / velor_time,
               `glmmTMB (Laplace) / VELOR` = tmb_time / velor_time,
               `max abs difference from glmer` =
                 max(abs(c(coef(fit), fit$tau) - c(lme4::fixef(reference),
                                                   lme4::getME(reference, "theta")))),
               `VELOR seconds` = velor_time, check.names = FALSE)
  })
  emit(do.call(rbind, rows),
       "Group-only fits of binary rows against the peers ((1 | g), tau 1, two covariates, one thread)",
       "Time ratios above 1 mean VELOR is faster; differences are over the coefficients and tau. VELOR and glmer both use 20-point adaptive quadrature per group; glmmTMB uses the Laplace approximation.")

  if (!have_tmb) return(invisible(NULL))
  sizes <- if (quick) 2e3 else c(1e4, 1e5)
  rows <- lapply(sizes, function(n) {
    set.seed(2)
    g <- sample.int(n / 10, n, TRUE)
    d <- data.frame(x1 = stats::rnorm(n), g = factor(g), row = factor(seq_len(n)),
                    N = stats::rpois(n, 10) + 1)
    u <- stats::rnorm(n / 10, 0, 0.8)
    d$y <- rbinom_logitnorm(n, d$N, -0.5 + 0.4 * d$x1 + u[g], 0.5)
    both <- function(threads) {
      binom_logitnorm(cbind(y, N - y) ~ x1 + (1 | g), d, threads = threads)
    }
    passes <- native_calls("velor_group_pass_cpp", both(1L))
    reps <- if (n >= 1e5) 1L else 3L
    rounds <- replicate(reps, c(
      one = elapsed(both(1L)), two = elapsed(both(2L)),
      tmb = elapsed(glmmTMB::glmmTMB(cbind(y, N - y) ~ x1 + (1 | g) + (1 | row), d,
                                     family = stats::binomial))))
    times <- apply(rounds, 1L, stats::median)
    data.frame(rows = format(n, scientific = TRUE), groups = format(n / 10, scientific = TRUE),
               `VELOR on 1 thread / glmmTMB (Laplace, (1 | g) + (1 | row))` =
                 times[["one"]] / times[["tmb"]],
               `VELOR on 2 threads / glmmTMB` = times[["two"]] / times[["tmb"]],
               `nested passes per fit` = passes,
               `VELOR seconds, 1 thread` = times[["one"]], check.names = FALSE)
  })
  emit(do.call(rbind, rows),
       "Both deviations: a group intercept beside the per-row deviation (counts, N ~ 10; VELOR on 1 and 2 threads, glmmTMB on 1)",
       paste("A ratio below 1 means VELOR is faster; the target is 0.5, and at most 8 nested passes per fit. glmmTMB runs on one thread.",
             "VELOR integrates both deviations by nested 20-point adaptive quadrature (its Newton steps on 10-point rules, then one pass at 20, the check with both orders doubled and the groups' posteriors at the estimates; a row takes the rule of its frame at the group's mode at every node of the group's rule that the frame reaches, and its own adaptive rule at the others); glmmTMB approximates both integrals by Laplace's method."))
}

# The number of calls of the native routine `name` while `expr` runs.
native_calls <- function(name, expr) {
  ns <- asNamespace("VELOR")
  routine <- get(name, ns)
  count <- 0L
  unlockBinding(name, ns)
  assign(name, function(...) {
    count <<- count + 1L
    routine(...)
  }, ns)
  on.exit({
    assign(name, routine, ns)
    lockBinding(name, ns)
  })
  force(expr)
  count
}

# --- 3c. vector and nested group terms against the peers -----------------------------------

# Binary rows in G groups with a correlated intercept and slope per group.
slope_binary <- function(n, groups, seed = 1) {
  set.seed(seed)
  g <- sample.int(groups, n, TRUE)
  x <- stats::rnorm(n)
  u <- matrix(stats::rnorm(2 * groups), groups) %*% t(matrix(c(1, 0.3, 0, 0.5), 2))
  data.frame(y = stats::rbinom(n, 1, stats::plogis(-0.5 + 0.7 * x + u[g, 1] + u[g, 2] * x)),
             x = x, g = factor(g))
}

bench_effects <- function() {
  have_adaptive <- requireNamespace("GLMMadaptive", quietly = TRUE)
  have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
  reps <- if (quick) 1L else 3L
  formula <- y ~ x + (1 + x | g)
  # 1e4 rows at 11 and 20 points a dimension, and 1e5 rows at 20.
  cases <- list(c(if (quick) 2e3 else 1e4, 11), c(if (quick) 2e3 else 1e4, 20),
                c(if (quick) 2e4 else 1e5, 20))
  laplace_times <- list()
  rows <- lapply(cases, function(case) {
    n <- case[[1L]]
    order <- as.integer(case[[2L]])
    d <- slope_binary(n, n / 10)
    # GLMMadaptive takes minutes at 1e5 rows.
    have_adaptive <- have_adaptive && n <= 1e4
    velor_time <- median_time(function() binom_logitnorm(formula, d, order = order, threads = 1L), reps)
    fit <- binom_logitnorm(formula, d, order = order, threads = 1L)
    adaptive <- NULL
    adaptive_time <- if (have_adaptive) median_time(function() {
      adaptive <<- GLMMadaptive::mixed_model(y ~ x, random = ~ x | g, data = d,
                                             family = stats::binomial(), nAGQ = order)
    }, if (order > 11L) 1L else reps) else NA_real_
    # GLMMadaptive's default tolerances stop it about 2e-4 short of its maximum in the
    # log-likelihood; its estimates are compared at tight ones (its time is its default's).
    if (have_adaptive) {
      adaptive <- GLMMadaptive::mixed_model(y ~ x, random = ~ x | g, data = d,
                                            family = stats::binomial(), nAGQ = order,
                                            control = list(tol1 = 1e-10, tol2 = 1e-10,
                                                           tol3 = 1e-12, iter_qN_outer = 50))
    }
    covariance <- fit$scales$covariance
    ours <- c(coef(fit), covariance[lower.tri(covariance, TRUE)])
    theirs <- if (have_adaptive) {
      c(GLMMadaptive::fixef(adaptive), adaptive$D[lower.tri(adaptive$D, TRUE)])
    } else NA_real_
    # The Laplace fits' times, once a data set.
    key <- as.character(n)
    if (is.null(laplace_times[[key]])) {
      laplace_times[[key]] <<- c(glmer = median_time(function() {
        suppressWarnings(lme4::glmer(formula, d, family = stats::binomial))
      }, reps), glmmTMB = if (have_tmb) median_time(function() {
        glmmTMB::glmmTMB(formula, d, family = stats::binomial)
      }, reps) else NA_real_)
    }
    laplace <- laplace_times[[key]]
    data.frame(rows = format(n, scientific = TRUE), groups = format(n / 10, scientific = TRUE),
               `points per dimension` = order,
               `GLMMadaptive / VELOR` = adaptive_time / velor_time,
               `max abs difference from GLMMadaptive` = max(abs(ours - theirs)),
               `logLik difference` = if (have_adaptive) fit$loglik - c(stats::logLik(adaptive)) else NA,
               `VELOR seconds` = velor_time,
               `glmer (Laplace) / VELOR` = laplace[["glmer"]] / velor_time,
               `glmmTMB (Laplace) / VELOR` = laplace[["glmmTMB"]] / velor_time,
               check.names = FALSE)
  })
  table <- do.call(rbind, rows)
  emit(table,
       "A correlated intercept and slope per group, (1 + x | g), binary rows, one thread",
       "Time ratios above 1 mean VELOR is faster. VELOR and GLMMadaptive both use the product Gauss-Hermite rule of the given points per dimension, centred and scaled at each group's mode (GLMMadaptive timed at its default tolerances; the differences, over the coefficients and the covariance's entries, and of the log-likelihoods, from a fit at tight ones, so that it is at its own maximum). glmer and glmmTMB use the Laplace approximation, a different estimator.")

  formula <- y ~ x + (1 | site/plot)
  nested <- lapply(if (quick) 100L else c(500L, 5000L), function(sites) {
    set.seed(3)
    d <- data.frame(site = factor(rep(seq_len(sites), each = 20)),
                    plot = factor(rep(rep(1:5, each = 4), sites)), x = stats::rnorm(20 * sites))
    u_site <- stats::rnorm(sites, 0, 0.8)
    u_plot <- stats::rnorm(5 * sites, 0, 0.5)
    d$y <- stats::rbinom(nrow(d), 1, stats::plogis(-0.3 + 0.5 * d$x + u_site[d$site] +
                                                     u_plot[(as.integer(d$site) - 1L) * 5L +
                                                              as.integer(d$plot)]))
    velor_time <- median_time(function() binom_logitnorm(formula, d, threads = 1L), reps)
    fit <- binom_logitnorm(formula, d, threads = 1L)
    reference <- NULL
    glmer_time <- median_time(function() reference <<- lme4::glmer(formula, d, family = stats::binomial), reps)
    tmb_time <- if (have_tmb) median_time(function() glmmTMB::glmmTMB(formula, d, family = stats::binomial), reps) else NA_real_
    data.frame(rows = nrow(d), sites = sites, plots = 5L * sites,
               `glmer (Laplace) / VELOR` = glmer_time / velor_time,
               `glmmTMB (Laplace) / VELOR` = tmb_time / velor_time,
               `max abs difference from glmer` = max(abs(c(coef(fit), fit$scales$tau2, fit$tau) -
                 c(lme4::fixef(reference), lme4::getME(reference, "theta")))),
               `VELOR seconds` = velor_time, check.names = FALSE)
  })
  emit(do.call(rbind, nested),
       "Nested intercepts, (1 | site/plot), binary rows, one thread",
       "Time ratios above 1 mean VELOR is faster. VELOR integrates each plot by 20-point adaptive quadrature inside each site's; glmer and glmmTMB use the Laplace approximation (glmer's adaptive quadrature takes one scalar term only), so their estimates differ by more than quadrature error.")
}

# --- a vector of effects beside the per-row deviation ---------------------------------------

bench_vector_rows <- function() {
  have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
  groups <- if (quick) 60L else 200L
  per <- 10L
  set.seed(7)
  n <- groups * per
  d <- data.frame(g = factor(rep(seq_len(groups), each = per)), x = stats::rnorm(n),
                  z = stats::rnorm(n), N = 10, obs = factor(seq_len(n)))
  u <- matrix(stats::rnorm(3L * groups), groups) %*% diag(c(0.7, 0.3, 0.3))
  d$y <- stats::rbinom(n, d$N, stats::plogis(-0.3 + 0.4 * d$x + 0.2 * d$z + u[d$g, 1] +
                                               u[d$g, 2] * d$x + u[d$g, 3] * d$z +
                                               stats::rnorm(n, 0, 0.5)))
  rows <- lapply(list(list(term = "(1 + x | g)", q = 2L), list(term = "(1 + x + z | g)", q = 3L)), function(case) {
    formula <- stats::as.formula(paste("cbind(y, N - y) ~ x + z +", case$term))
    with_time <- median_time(function() binom_logitnorm(formula, d, threads = 1L, row_deviation = TRUE), 1L)
    fit <- binom_logitnorm(formula, d, threads = 1L, row_deviation = TRUE)
    without_time <- median_time(function() binom_logitnorm(formula, d, threads = 1L, row_deviation = FALSE), 1L)
    tmb_time <- if (have_tmb) median_time(function() {
      glmmTMB::glmmTMB(stats::update(formula, . ~ . + (1 | obs)), d, family = stats::binomial)
    }, 1L) else NA_real_
    # The log-likelihood at the estimates with each row read from its interpolant in its
    # shift, and with each row by its own rule at every point of the group's rule.
    pass_loglik <- function(shift_functions) {
      rule <- gauss_hermite(20)
      sum(VELOR:::velor_group_pass_cpp(
        VELOR:::group_pass_codes[["vector"]],
        list(y = as.numeric(d$y), N = d$N, eta = c(stats::model.matrix(fit) %*% coef(fit)),
             start = seq.int(0L, n, by = per), mode_start = rep(NaN, groups * case$q),
             design = matrix(0, 0, 0), z = cbind(1, d$x, d$z)[, seq_len(case$q)]),
        list(lambda = unname(fit$scales$lambda), sigma = fit$sigma),
        list(levels = list(rule), row = rule, shift_functions = shift_functions), FALSE, 1L)$log_h)
    }
    data.frame(term = case$term, rows = n, groups = groups,
               `with the deviation / without` = with_time / without_time,
               `glmmTMB (Laplace) / VELOR` = tmb_time / with_time,
               `logLik: interpolated - own rules` = pass_loglik(TRUE) - pass_loglik(FALSE),
               `VELOR seconds` = with_time, `without the deviation, seconds` = without_time,
               check.names = FALSE)
  })
  emit(do.call(rbind, rows),
       "A vector of effects beside the per-row deviation, counts of 10 trials, one thread",
       "Time ratios: the fit with the per-row deviation against the same fit without it (the group's product rule, 20 points a dimension, reads every row at every point), and glmmTMB's Laplace fit with an observation-level term against ours (above 1, VELOR is faster). Each row's marginal under its own deviation, and the moments of that deviation, are read from an interpolant in the row's shift z' L v (pieces of width 2 on the logit scale, 17 points each, each point the row's own 20-point adaptive rule); the interpolated - own rules column is the log-likelihood at the estimates by those and by each row's own rule at every point.")
}

# --- three nested levels -------------------------------------------------------------------

# Quadrats within plots within sites, three rows a quadrat, four plots a site and three
# quadrats a plot; the rows in the order of their groups.
three_level_binary <- function(sites) {
  quadrats <- sites * 4L * 3L
  d <- data.frame(quadrat_id = rep(seq_len(quadrats), each = 3L), x = stats::rnorm(3L * quadrats))
  plot_id <- (d$quadrat_id - 1L) %/% 3L + 1L
  site_id <- (plot_id - 1L) %/% 4L + 1L
  d$site <- factor(site_id)
  d$plot <- factor((plot_id - 1L) %% 4L + 1L)
  d$quadrat <- factor((d$quadrat_id - 1L) %% 3L + 1L)
  d$y <- stats::rbinom(nrow(d), 1, stats::plogis(-0.3 + 0.5 * d$x + stats::rnorm(sites, 0, 0.8)[site_id] +
                                                   stats::rnorm(4L * sites, 0, 0.5)[plot_id] +
                                                   stats::rnorm(quadrats, 0, 0.6)[d$quadrat_id]))
  d
}

# The log-likelihood of `fit` on `d` (as three_level_binary() lays it out) by the native
# pass of three levels at 20 points a level, with the middle level's interpolants or with
# every quadrat integrated directly at every shift.
three_level_loglik <- function(fit, d, shift_functions) {
  rule <- gauss_hermite(20)
  n <- nrow(d)
  sum(VELOR:::velor_group_pass_cpp(
    VELOR:::group_pass_codes[["nested"]],
    list(y = as.numeric(d$y), N = rep(1, n), eta = c(stats::model.matrix(fit) %*% coef(fit)),
         start = seq.int(0L, n, by = 3L), level_starts = list(seq.int(0L, n / 3L, by = 3L),
                                                               seq.int(0L, n / 9L, by = 4L)),
         mode_start = rep(NaN, n / 36L), design = matrix(0, 0, 0)),
    list(tau = c(fit$tau, fit$scales$tau2, fit$scales$tau3), sigma = 0),
    list(levels = rep(list(rule), 3), row = rule, shift_functions = shift_functions),
    FALSE, 1L)$log_h)
}

bench_levels <- function() {
  have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
  formula <- y ~ x + (1 | site/plot/quadrat)
  rows <- lapply(if (quick) 20L else c(60L, 278L), function(sites) {
    set.seed(4)
    d <- three_level_binary(sites)
    velor_time <- median_time(function() binom_logitnorm(formula, d, threads = 1L), 1L)
    fit <- binom_logitnorm(formula, d, threads = 1L)
    reference <- NULL
    glmer_time <- median_time(function() reference <<- lme4::glmer(formula, d, family = stats::binomial), 1L)
    tmb_time <- if (have_tmb) median_time(function() glmmTMB::glmmTMB(formula, d, family = stats::binomial), 1L) else NA_real_
    data.frame(rows = nrow(d), sites = sites, plots = 4L * sites, quadrats = 12L * sites,
               `glmer (Laplace) / VELOR` = glmer_time / velor_time,
               `glmmTMB (Laplace) / VELOR` = tmb_time / velor_time,
               `max abs difference from glmer` = max(abs(c(coef(fit), fit$scales$tau3, fit$scales$tau2, fit$tau) -
                 c(lme4::fixef(reference), lme4::getME(reference, "theta")))),
               `logLik - glmer's` = fit$loglik - as.numeric(stats::logLik(reference)),
               `logLik: interpolated - direct rule` = three_level_loglik(fit, d, TRUE) -
                 three_level_loglik(fit, d, FALSE),
               `VELOR seconds` = velor_time, check.names = FALSE)
  })
  emit(do.call(rbind, rows),
       "Three nested levels, (1 | site/plot/quadrat), binary rows, one thread",
       "Time ratios above 1 mean VELOR is faster (below 1, slower). VELOR integrates each quadrat by 20-point adaptive quadrature inside each plot's, inside each site's, and checks at 40 points a level; the plot level reads its quadrats from piecewise Chebyshev interpolants in their total shift (pieces of width 8 on the logit scale, 33 or 65 direct integrals each, every component to 1e-10 of its size), where the direct rule integrates each quadrat at every pair of the site's and the plot's points (8000 points a row). The interpolated - direct column is the log-likelihood at the estimates by both, at 20 points a level. glmer and glmmTMB use the Laplace approximation, a different estimator, whose log-likelihood is not the model's.")
}

# --- crossed groupings, by the joint Laplace route ----------------------------------------

bench_crossed <- function() {
  have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
  reps <- if (quick) 1L else 3L
  set.seed(8)
  people <- if (quick) 100L else 300L
  items <- 40L
  d <- expand.grid(person = factor(seq_len(people)), item = factor(seq_len(items)))
  d$x <- stats::rnorm(nrow(d))
  u <- matrix(stats::rnorm(2L * people), people) %*% chol(matrix(c(1, 0.2, 0.2, 0.25), 2))
  d$y <- stats::rbinom(nrow(d), 1, stats::plogis(-0.2 + 0.6 * d$x + u[d$person, 1L] +
                                                   u[d$person, 2L] * d$x +
                                                   stats::rnorm(items, 0, 0.7)[d$item]))
  data("VerbAgg", package = "lme4", envir = environment())
  cases <- list(
    list(name = "lme4::VerbAgg", data = VerbAgg,
         formula = r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)),
    list(name = "simulated people x items", data = d,
         formula = y ~ x + (1 + x | person) + (1 | item)))
  rows <- do.call(rbind, lapply(cases, function(case) {
    fit <- binom_logitnorm(case$formula, case$data, threads = 1L)
    velor_time <- median_time(function() binom_logitnorm(case$formula, case$data, threads = 1L), reps)
    reference <- NULL
    glmer_time <- median_time(function() {
      reference <<- lme4::glmer(case$formula, case$data, family = stats::binomial)
    }, reps)
    tmb_time <- if (have_tmb) median_time(function() glmmTMB::glmmTMB(case$formula, case$data, family = stats::binomial), reps) else NA_real_
    sds <- unlist(lapply(VarCorr(fit), function(m) attr(m, "stddev")))
    reference_sds <- unlist(lapply(lme4::VarCorr(reference), function(m) attr(m, "stddev")))
    data.frame(data = case$name, rows = nrow(case$data), `random effects` = fit$integration$effects,
               `glmer (Laplace) / VELOR` = glmer_time / velor_time,
               `glmmTMB (Laplace) / VELOR` = tmb_time / velor_time,
               `max abs difference from glmer` = max(abs(c(coef(fit), sds) -
                                                           c(lme4::fixef(reference), reference_sds))),
               `logLik - glmer's` = fit$loglik - as.numeric(stats::logLik(reference)),
               `importance-sampled logLik - Laplace` = fit$integration$error,
               `its s.e.` = fit$integration$std.error,
               `VELOR seconds` = velor_time, check.names = FALSE)
  }))
  emit(rows, "Crossed groupings by the joint Laplace route, binary rows, one thread",
       paste("Time ratios above 1 mean VELOR is faster. Both fit the same Laplace approximation (VELOR's mode and factor by CHOLMOD through Matrix, its gradient analytic); glmer with its default controls, whose tolerances leave its estimates a little short of the optimum (with tight ones the two agree to 1e-5 on VerbAgg). The importance-sampled log-likelihood (1000 draws around the mode, the fit's default) measures the Laplace approximation's error, with its Monte Carlo standard error.",
             if (!have_tmb) "glmmTMB was not installed for this run (NA)."))
}

# --- 4. Gauss-Hermite rules against statmod ---------------------------------------------------

bench_rules <- function() {
  orders <- c(20, 100, 1000, 2000)
  rows <- lapply(orders, function(n) {
    ours <- gauss_hermite(n)
    classical <- statmod::gauss.quad(n, "hermite")
    data.frame(order = n,
               `gauss_hermite / statmod time` =
                 median_ratio(function() gauss_hermite(n),
                              function() statmod::gauss.quad(n, "hermite"), times = 5),
               `VELOR zero or non-finite weights` = sum(!is.finite(ours$log_weight)),
               `statmod zero or non-finite weights` = sum(!is.finite(classical$weights) |
                                                           classical$weights == 0),
               check.names = FALSE)
  })
  emit(do.call(rbind, rows), "Gauss-Hermite rules against statmod::gauss.quad",
       "VELOR's weights are log weights, so a weight that underflows would show as -Inf; statmod's are plain weights, which underflow to 0 from a few hundred points on. The log-weight recurrence costs order^2 extended-precision logarithms by design.")
}

# --- 5. automatic order against the fixed 20 points ------------------------------------------

bench_auto <- function() {
  n <- if (quick) 2e4 else 1e5
  rows <- lapply(c(0.3, 0.7, 1), function(sigma) {
    d <- simulate_counts(n, sigma)
    orders <- attr(dbinom_logitnorm(d$y, d$N, d$eta, sigma, order = "auto"), "order")
    fit_rows <- fit_data(1e4)
    fit_rows$y <- as.numeric(rbinom_logitnorm(nrow(fit_rows), fit_rows$N, fit_rows$eta, sigma))
    formula <- cbind(y, N - y) ~ x1 + x2 + x3
    data.frame(sigma = sigma,
               `dbinom_logitnorm: auto / 20` =
                 median_ratio(function() dbinom_logitnorm(d$y, d$N, d$eta, sigma, order = "auto",
                                                          threads = 1L),
                              function() dbinom_logitnorm(d$y, d$N, d$eta, sigma, threads = 1L),
                              times = 5),
               `latent_moments: auto / 20` =
                 median_ratio(function() latent_moments(d$y, d$N, d$eta, sigma, order = "auto",
                                                        threads = 1L),
                              function() latent_moments(d$y, d$N, d$eta, sigma, threads = 1L),
                              times = 5),
               `fit (1e4 rows): auto / 20` =
                 median_ratio(function() binom_logitnorm(formula, fit_rows, order = "auto",
                                                         threads = 1L),
                              function() binom_logitnorm(formula, fit_rows, threads = 1L),
                              times = 3,
                              min_time = 0),
               `nodes: auto / 20` = mean(2 * orders - 10) / 20,
               `orders used` = paste(names(table(orders)), collapse = ", "),
               check.names = FALSE)
  })
  emit(do.call(rbind, rows),
       sprintf("order = \"auto\" against the fixed 20-point rule (%g observations, N ~ 20, one thread)", n),
       paste("The search doubles each observation's order from 10 until two successive orders agree within 1e-8, so every observation costs at least two native passes, one of them at 20 points or more:",
             "an observation that ends at order K has been integrated at 10, 20, ..., K, 2K - 10 nodes against the fixed rule's 20, so 1.5x where it ends at 20 and 3.5x at 40.",
             "The nodes column is that count over the observations, beside the routines' times. The search defines the routines' results (their bits are those of the orders it ends at), and a search that must see two orders agree",
             "cannot cost less than 1.5x, which it reaches only where every observation ends at 20; dbinom_logitnorm's times follow the nodes (the per-observation work of the mode's solve is shared by its orders)."))
}

# --- 5b. the fit's speed: threads, passes per fit, the earlier fitter -----------------------

# The earlier fitter, kept as the baseline (earlier_fitter.R).
source(file.path(bench_dir, "earlier_fitter.R"))

bench_speed <- function() {
  n <- if (quick) 1e5 else 1e6
  d <- fit_data(n)
  d$row <- NULL
  formula <- cbind(y, N - y) ~ x1 + x2 + x3
  thread_counts <- c(1L, 2L, 4L, 8L)
  reps <- 2L
  baseline <- NULL
  # Alternated rounds: the earlier fitter, then today's at each thread count.
  rounds <- replicate(reps, c(
    earlier = elapsed(baseline <<- earlier_fit(formula, d)),
    vapply(thread_counts, function(k) elapsed(binom_logitnorm(formula, d, threads = k)), 1)))
  fits <- lapply(thread_counts, function(k) binom_logitnorm(formula, d, threads = k))
  times <- apply(rounds, 1L, stats::median)
  same_across_threads <- all(vapply(fits[-1L], function(fit) {
    identical(velor_estimates(fit), velor_estimates(fits[[1L]])) &&
      identical(vcov(fit), vcov(fits[[1L]]))
  }, TRUE))
  # The native moments pass on k threads (bit for bit the single-threaded routine's).
  sigma <- sigma(fits[[1L]])
  rule <- gauss_hermite(20)
  control <- velor_control()
  pass <- function(k) {
    VELOR:::velor_count_pass_cpp(d$y, d$N, d$eta, sigma, rule$node, rule$log_weight, TRUE,
                                 VELOR:::with_threads(control, k))
  }
  pass_times <- vapply(thread_counts, function(k) median_time(function() pass(k), 5L), 1)
  emit(data.frame(threads = thread_counts,
                  `earlier fit / fit` = times[["earlier"]] / times[-1L],
                  `moments pass at 1 thread / at k` = pass_times[1L] / pass_times,
                  `fit / one moments pass at 1 thread` = times[-1L] / pass_times[1L],
                  `fit seconds` = times[-1L],
                  check.names = FALSE),
       sprintf("The fit's speed (%g rows, three covariates, N ~ 20, sigma 0.7, order 20; %d cores reported)",
               n, parallel::detectCores()),
       paste0("Ratios above 1 in the first two columns mean faster. The earlier fitter took its Hessian's log(sigma) column by differences of the gradient from the moments routine; ",
              sprintf("its estimates and today's differ by at most %.2g, standard errors by %.2g (relative). ",
                      max(abs(velor_estimates(fits[[1L]]) - velor_estimates(baseline))),
                      max(abs(sqrt(diag(vcov(fits[[1L]]))) / sqrt(diag(vcov(baseline))) - 1))),
              "Estimates and covariances are ", if (same_across_threads) "identical" else "NOT identical",
              " at every thread count. The machine's share of processors bounds the gain from threads: more threads than it gives add nothing."))

  # The fit in moments passes at two sizes, one thread: each a median of three.
  sizes <- if (quick) 1e5 else c(3e5, 1e6)
  emit(do.call(rbind, lapply(sizes, function(n) {
    d <- fit_data(n)
    d$row <- NULL
    fit_time <- median_time(function() binom_logitnorm(formula, d, threads = 1L), 3L)
    fit <- binom_logitnorm(formula, d, threads = 1L)
    pass_time <- median_time(function() {
      VELOR:::velor_count_pass_cpp(d$y, d$N, d$eta, sigma(fit), rule$node, rule$log_weight,
                                   TRUE, VELOR:::with_threads(control, 1L))
    }, 5L)
    data.frame(rows = format(n, scientific = TRUE), `fit seconds` = fit_time,
               `moments pass seconds` = pass_time, `fit / moments pass` = fit_time / pass_time,
               check.names = FALSE)
  })), "The per-row fit in moments passes (three covariates, N ~ 20, sigma 0.7, order 20, one thread)",
  "Each a median of three fits and five passes. A fit is its start (the binomial GLM's iterations, then Newton's method on an evenly spread thirtieth of the rows), one pass over all rows on rules of a third of the points for Newton's first step, two passes at the fit's order with the gradient and Hessian, the last Newton step taken unevaluated, the check of the doubled order (through the rows that share their counts), and the fitted values; the target is at most 2.2.")

}

# glmmTMB's Laplace fit of a million rows, each with its own random intercept, against
# VELOR's fit on one thread, each timed once (glmmTMB takes minutes).
bench_million <- function() {
  if (!requireNamespace("glmmTMB", quietly = TRUE)) return(invisible(NULL))
  n <- if (quick) 1e5 else 1e6
  d <- fit_data(n)
  velor_time <- elapsed(binom_logitnorm(cbind(y, N - y) ~ x1 + x2 + x3, d, threads = 1L))
  tmb_time <- elapsed(glmmTMB::glmmTMB(cbind(y, N - y) ~ x1 + x2 + x3 + (1 | row), data = d,
                                       family = stats::binomial))
  emit(data.frame(observations = format(n, scientific = TRUE),
                  `glmmTMB (Laplace) / VELOR on 1 thread` = tmb_time / velor_time,
                  `glmmTMB seconds` = tmb_time, `VELOR seconds` = velor_time,
                  check.names = FALSE),
       "Against glmmTMB at a million rows, one thread each",
       "The same model, a random intercept per row; each fit timed once.")
}

# The fit object's size, the model frame's columns included.
fit_vectors <- function(fit, n) {
  as.numeric(utils::object.size(fit)) / (8 * n)
}

# --- 6. fits on a parallel cluster --------------------------------------------------------

bench_cluster <- function() {
  n <- if (quick) 1e5 else 1e6
  d <- fit_data(n)
  formula <- cbind(y, N - y) ~ x1 + x2 + x3
  make <- function(workers) {
    cluster <- parallel::makePSOCKcluster(workers)
    invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths()))
    cluster
  }
  one <- make(1)
  two <- make(2)
  on.exit({
    parallel::stopCluster(one)
    parallel::stopCluster(two)
  })
  reps <- 3L
  times <- replicate(reps, c(
    none = elapsed(binom_logitnorm(formula, d, threads = 1L)),
    one = elapsed(binom_logitnorm(formula, d, cluster = one, threads = 1L)),
    two = elapsed(binom_logitnorm(formula, d, cluster = two, threads = 1L))))
  alone <- binom_logitnorm(formula, d, threads = 1L)
  spread <- binom_logitnorm(formula, d, cluster = two, threads = 1L)
  emit(data.frame(observations = format(n, scientific = TRUE),
                  cores = parallel::detectCores(),
                  `1 worker / no cluster` = stats::median(times["one", ] / times["none", ]),
                  `2 workers / no cluster` = stats::median(times["two", ] / times["none", ]),
                  `max abs difference, 2 workers` =
                    max(abs(c(coef(spread), sigma(spread)) - c(coef(alone), sigma(alone)))),
                  check.names = FALSE),
       "Fits on a local PSOCK cluster against one process (one thread in each process)",
       "Time ratios below 1 mean the cluster is faster; a machine with 2 cores can at best halve the time.")

  big <- if (quick) 1e6 else 1e7
  rm(d)
  d <- fit_data(big)
  d$row <- NULL
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  fit <- binom_logitnorm(formula, d, threads = 1L)
  peak <- sum(gc()[, 6L])
  one_vector <- 8 * big / 2^20
  emit(data.frame(observations = format(big, scientific = TRUE),
                  `data frame (MB)` = as.numeric(utils::object.size(d)) / 2^20,
                  `in use before the fit (MB)` = before,
                  `peak during the fit (MB)` = peak,
                  `peak - before, in double vectors of length n` = (peak - before) / one_vector,
                  `the fit object, in double vectors of length n` = fit_vectors(fit, big),
                  check.names = FALSE),
       "Memory of a fit in one process (one thread)",
       "From gc(): the peak of R's heap during the fit, less what was in use before, counted in double vectors as long as the data; the peak includes garbage that R's collector had not yet reclaimed, and the target is at most 15. The fit object keeps the model frame (its predictors are the data's own columns, not copies, so the object's size counts them though the fit adds nothing for them), the model matrix (four columns), and the fit's vectors of length n, as a glm does; the offset is NULL without one.")
}

# --- residuals of grouped fits against the fit itself --------------------------------------

bench_residuals <- function() {
  sizes <- if (quick) list(c(1e4, 1e3)) else list(c(1e4, 1e3), c(1e5, 1e4))
  rows <- lapply(sizes, function(size) {
    d <- grouped_binary(size[1], size[2])
    fit <- NULL
    fit_time <- median_time(function() fit <<- binom_logitnorm(y ~ x1 + x2 + (1 | g), d,
                                                               threads = 1L), 3L)
    fit$control$threads <- 1L
    quantile_time <- median_time(function() stats::residuals(fit, "quantile"), 3L)
    deviance_time <- median_time(function() stats::residuals(fit, "deviance"), 3L)
    data.frame(rows = format(size[1], scientific = TRUE),
               groups = format(size[2], scientific = TRUE),
               `quantile residuals / fit` = quantile_time / fit_time,
               `deviance residuals / fit` = deviance_time / fit_time,
               `fit seconds` = fit_time, check.names = FALSE)
  })
  emit(do.call(rbind, rows),
       "Residuals of a group-only fit against the fit ((1 | g), binary rows, one thread)",
       "Each a median of three. Quantile residuals are randomized from each row's marginal distribution over its deviations (as summary and plot() use them); the target is at most 0.5.")
}

# --- shards: data the workers read, against the cluster path and one process --------------

# One fit of `run()` with the session's peak memory (gc's max used since a reset, less what
# was in use before), the workers' peaks, and the bytes sent to and received from them.
measured_fit <- function(run, cluster) {
  traffic <- new.env()
  old <- options(VELOR.traffic = traffic)
  on.exit(options(old))
  invisible(parallel::clusterEvalQ(cluster, invisible(gc(reset = TRUE))))
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  seconds <- elapsed(fit <- run())
  session_peak <- sum(gc()[, 6L]) - before
  workers_peak <- max(unlist(parallel::clusterEvalQ(cluster, sum(gc()[, 6L]))))
  list(fit = fit, seconds = seconds, session = session_peak, workers = workers_peak,
       sent = if (is.null(traffic$sent)) 0 else traffic$sent / 2^20,
       received = if (is.null(traffic$received)) 0 else traffic$received / 2^20)
}

bench_shards <- function() {
  n <- if (quick) 1e6 else 1e7
  n_shards <- 8L
  formula <- cbind(y, N - y) ~ x1 + x2 + x3
  d <- simulate_counts(n, 0.7, seed = 42)
  d$eta <- NULL
  dir <- tempfile("shards")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  parts <- parallel::splitIndices(n, n_shards)
  paths <- file.path(dir, sprintf("shard%02d.rds", seq_len(n_shards)))
  for (i in seq_len(n_shards)) saveRDS(d[parts[[i]], ], paths[i], compress = FALSE)
  cluster <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths()))
  # Two cores on each path: the one process on two threads, the workers on one each. The
  # shards in a fresh session that never held the data: R collects its garbage less often
  # the larger its heap has grown, so in this one the peak would count the garbage of a heap
  # grown to hold the data frame.
  shards <- callr::r(function(paths, formula, measured_fit, elapsed) {
    suppressPackageStartupMessages(library(VELOR))
    cluster <- parallel::makePSOCKcluster(2L)
    on.exit(parallel::stopCluster(cluster))
    invisible(parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths()))
    environment(measured_fit)$elapsed <- elapsed
    measured <- measured_fit(function() {
      binom_logitnorm(formula, data = velor_shards(paths), cluster = cluster, threads = 1L)
    }, cluster)
    measured$fit <- list(coefficients = coef(measured$fit), sigma = sigma(measured$fit))
    measured
  }, list(paths, formula, measured_fit, elapsed))
  shards$fit <- structure(shards$fit, class = "shard_estimates")
  alone <- measured_fit(function() binom_logitnorm(formula, d, threads = 2L), cluster)
  spread <- measured_fit(function() binom_logitnorm(formula, d, cluster = cluster,
                                                    threads = 1L), cluster)
  estimates <- function(fit) {
    if (inherits(fit, "shard_estimates")) c(fit$coefficients, sigma = fit$sigma) else
      c(coef(fit), sigma = sigma(fit))
  }
  row <- function(label, m) {
    data.frame(path = label, `seconds / one process` = m$seconds / alone$seconds,
               `session peak (MB)` = m$session, `workers' peak (MB, largest)` = m$workers,
               `sent (MB)` = m$sent, `received (MB)` = m$received,
               `max abs difference from one process` =
                 max(abs(estimates(m$fit) - estimates(alone$fit))),
               seconds = m$seconds, check.names = FALSE)
  }
  table <- rbind(row("one process, 2 threads", alone), row("cluster = (2 workers)", spread),
                 row("velor_shards() (2 workers)", shards))
  shard_seconds <- shards$seconds
  emit(table,
       sprintf("Data in %d shards that the workers read (%s rows, three covariates, N ~ 20, 2 cores)",
               n_shards, format(n, scientific = TRUE)),
       paste0("Each path fitted once, on two cores. The session's peak is gc()'s maximum in use ",
              "during the fit less what was in use before (the data frame, for the first two ",
              "paths, is in use before; the fit on shards ran in a fresh session that never held them); the workers' peak is the larger of the two workers' ",
              "maxima. Bytes are the serialized calls and replies. On shards each core fitted ",
              format(n / 2 / shard_seconds, digits = 3), " rows per second: at that rate 1e10 ",
              "rows on 100 hosts of 16 cores take about ",
              format(1e10 / (1600 * n / 2 / shard_seconds), digits = 2), " s of arithmetic per ",
              "fit, beside the reading of the shards and a few dozen round trips of p x p ",
              "sums."))
}

# All profile intervals of a fit, in units of that fit's time: every limit of every
# parameter (coefficients, the effects' standard deviations and correlation), one thread.
bench_profiles <- function() {
  reps <- if (quick) 1L else 3L
  cases <- list(
    list(name = "(1 + x | g), 1800 binary rows in 180 groups", data = slope_binary(1800, 180),
         formula = y ~ x + (1 + x | g)),
    list(name = "cbpp, (1 + time | herd)",
         data = transform(lme4::cbpp, time = as.numeric(period) - 1),
         formula = cbind(incidence, size - incidence) ~ time + (1 + time | herd)))
  rows <- lapply(cases, function(case) {
    fit_once <- function() binom_logitnorm(case$formula, case$data, row_deviation = FALSE,
                                           threads = 1L)
    fit_time <- median_time(fit_once, reps)
    fit <- fit_once()
    profile_time <- median_time(function() stats::confint(fit, method = "profile"), reps)
    data.frame(model = case$name, parameters = length(coef(fit)) + 3L,
               `fit seconds` = fit_time, `all profile intervals, seconds` = profile_time,
               `profiles / fit` = profile_time / fit_time, check.names = FALSE)
  })
  emit(do.call(rbind, rows), "All profile intervals of a slope's fit against the fit, one thread",
       "The profile intervals of every parameter, both limits, each to 1e-7 in the signed root of the likelihood ratio (each found first on rules of half the fit's orders, then on the fit's own), timed against the fit itself on one thread (medians of three runs).")
}

for (section in sections) {
  switch(section,
         core = bench_core(),
         scaling = bench_scaling(),
         fits = bench_fits(),
         groups = bench_groups(),
         effects = bench_effects(),
         levels = bench_levels(),
         vector_rows = bench_vector_rows(),
         profiles = bench_profiles(),
         crossed = bench_crossed(),
         rules = bench_rules(),
         auto = if (exists("bench_auto")) bench_auto(),
         speed = bench_speed(),
         million = bench_million(),
         cluster = if (exists("bench_cluster")) bench_cluster(),
         shards = bench_shards(),
         residuals = bench_residuals())
}

header <- c("# VELOR benchmark results", "",
            sprintf("Each table is from the latest run of its section; the latest run was on %s with %s, %d cores reported%s.",
                    format(Sys.Date()), R.version.string, parallel::detectCores(),
                    if (quick) " (quick sizes)" else ""), "")
# The tables of the sections run now replace theirs in results.md; the others stay as the
# last run of their section left them.
results_file <- file.path(bench_dir, "results.md")
tables <- function(lines) {
  starts <- grep("^### ", lines)
  if (!length(starts)) return(list())
  ends <- c(starts[-1L] - 1L, length(lines))
  stats::setNames(lapply(seq_along(starts), function(i) lines[starts[i]:ends[i]]),
                  sub(" \\(.*", "", lines[starts]))
}
previous <- if (file.exists(results_file)) tables(readLines(results_file)) else list()
current <- tables(report)
merged <- lapply(names(previous), function(title) {
  if (title %in% names(current)) current[[title]] else previous[[title]]
})
merged <- c(merged, current[setdiff(names(current), names(previous))])
writeLines(c(header, unlist(merged, use.names = FALSE)), results_file)
cat("Written to", file.path(bench_dir, "results.md"), "\n")
