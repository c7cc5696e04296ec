# The model fit with a random intercept per group, against glmer, integrate() and the
# per-row model.

grouped_rows <- function(seed, sizes, tau, sigma = 0, trials = 10, eta = NULL) {
  set.seed(seed)
  group <- rep(seq_along(sizes), sizes)
  n <- length(group)
  rows <- data.frame(x = rnorm(n), g = factor(group), trials = trials)
  u <- rnorm(length(sizes), 0, tau)
  rows$s <- rbinom_logitnorm(n, trials, -0.5 + 0.8 * rows$x + u[group], sigma)
  rows
}

test_that("a group of one row each is the per-row model", {
  data <- simulated_rows()
  data$row <- factor(seq_len(nrow(data)))
  per_row <- binom_logitnorm(cbind(successes, trials - successes) ~ x1 + group, data)
  grouped <- binom_logitnorm(cbind(successes, trials - successes) ~ x1 + group + (1 | row),
                             data, row_deviation = FALSE)
  expect_equal(coef(grouped), coef(per_row), tolerance = 1e-8)
  expect_equal(grouped$tau, sigma(per_row), tolerance = 1e-8)
  expect_identical(sigma(grouped), 0)
  expect_equal(c(logLik(grouped)), c(logLik(per_row)), tolerance = 1e-12)
  expect_equal(vcov(grouped), vcov(per_row), tolerance = 1e-6)
  expect_equal(latent_posterior(grouped)$mean, latent_posterior(per_row)$mean,
               tolerance = 1e-8)
})

test_that("the herds of cbpp: glmer's group-only fit, and integrate() per herd", {
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  fit <- binom_logitnorm(formula, cbpp, row_deviation = FALSE, order = "auto")
  expect_true(fit$converged)
  reference <- lme4::glmer(formula, cbpp, binomial, nAGQ = 50,
                           control = lme4::glmerControl(optimizer = "bobyqa",
                                                        optCtrl = list(rhoend = 1e-10, maxfun = 1e5)))
  expect_lt(max(abs(c(coef(fit), fit$tau) - c(lme4::fixef(reference),
                                              lme4::getME(reference, "theta")))), 1e-5)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(as.matrix(vcov(reference)))),
               tolerance = 1e-4)
  truth <- integrated_groups(cbpp$incidence, cbpp$size, fit$linear.predictors, cbpp$herd,
                             fit$tau)
  expect_lt(abs(c(logLik(fit)) - sum(truth)), 1e-8 * length(truth))
  # The herds' intercepts: posterior means by integrate().
  herd <- as.integer(cbpp$herd)
  rows <- which(herd == 3)
  log_f <- function(u) sum(dbinom(cbpp$incidence[rows], cbpp$size[rows],
                                  plogis(fit$linear.predictors[rows] + u), log = TRUE)) +
    dnorm(u, 0, fit$tau, log = TRUE)
  f <- function(u, k) vapply(u, function(v) v^k * exp(log_f(v) + 10), 0)
  mean_u <- integrate(f, -Inf, Inf, k = 1, rel.tol = 1e-12)$value /
    integrate(f, -Inf, Inf, k = 0, rel.tol = 1e-12)$value
  expect_equal(ranef(fit)$herd[3, "(Intercept)"], mean_u, tolerance = 1e-7)
  expect_equal(latent_posterior(fit)["3", "mean"], mean_u, tolerance = 1e-7)
})

test_that("a group intercept beside the per-row deviation: integrate() and its maximum", {
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  fit <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp,
                         order = "auto")
  expect_true(fit$converged)
  expect_true(fit$structure$recipe$row && fit$structure$recipe$group)
  expect_gt(sigma(fit), 0)
  expect_lt(max(abs(fit$gradient)), 1e-5)
  truth <- integrated_groups(cbpp$incidence, cbpp$size, fit$linear.predictors, cbpp$herd,
                             fit$tau, sigma(fit))
  expect_lt(abs(c(logLik(fit)) - sum(truth)), 1e-8 * length(truth))
  group_only <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                                cbpp, row_deviation = FALSE, order = "auto")
  table <- anova(group_only, fit)
  expect_equal(table$Chisq[2], 2 * (c(logLik(fit)) - c(logLik(group_only))))
  # sigma = 0 is on the boundary: the mixture of chi-squared with 0 and 1 df.
  expect_equal(table$`Pr(>Chisq)`[2], 0.5 * pchisq(table$Chisq[2], 1, lower.tail = FALSE))
  expect_match(paste(attr(table, "heading"), collapse = "\n"), "50:50 mixture")
})

test_that("groups of 1 to 1000 rows and a spread up to 4 agree with integrate()", {
  skip_on_cran()
  cases <- list(list(sizes = c(1, 2, 5, 30, 1000), tau = 4, trials = 1),
                list(sizes = c(1, 3, 40, 200), tau = 1.5, trials = 12),
                list(sizes = rep(4, 10), tau = 0.5, trials = 30))
  for (case in cases) {
    rows <- grouped_rows(1, case$sizes, case$tau, trials = case$trials)
    fit <- binom_logitnorm(cbind(s, trials - s) ~ x + (1 | g), rows, row_deviation = FALSE,
                           order = "auto")
    label <- paste("tau", case$tau, "trials", case$trials)
    expect_true(fit$converged, label = label)
    expect_false(fit$structure$recipe$row)
    truth <- integrated_groups(rows$s, rows$trials, fit$linear.predictors, rows$g, fit$tau)
    expect_lt(abs(c(logLik(fit)) - sum(truth)), 1e-8 * length(truth), label = label)
  }
})

test_that("binary rows by default: the group-only model, glmer's fit", {
  skip_if_not_installed("lme4")
  rows <- grouped_rows(4, rep(8, 60), 1, trials = 1)
  rows$y <- rows$s
  fit <- binom_logitnorm(y ~ x + (1 | g), rows, order = 50)
  expect_false(fit$structure$recipe$row)
  expect_identical(sigma(fit), 0)
  expect_output(print(summary(fit)), "one per g (tau)", fixed = TRUE)
  reference <- lme4::glmer(y ~ x + (1 | g), rows, binomial, nAGQ = 50,
                           control = lme4::glmerControl(optimizer = "bobyqa",
                                                        optCtrl = list(rhoend = 1e-10, maxfun = 1e5)))
  expect_lt(max(abs(c(coef(fit), fit$tau) - c(lme4::fixef(reference),
                                              lme4::getME(reference, "theta")))), 1e-5)
  # A logical or a factor response is the same data; counts keep the per-row deviation.
  rows$yes <- rows$y == 1
  rows$answer <- factor(ifelse(rows$y == 1, "yes", "no"))
  expect_equal(coef(binom_logitnorm(yes ~ x + (1 | g), rows, order = 50)), coef(fit))
  expect_equal(coef(binom_logitnorm(answer ~ x + (1 | g), rows, order = 50)), coef(fit))
  expect_true(binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                              lme4::cbpp)$structure$recipe$row)
  # Binary rows without a group term are the binomial GLM.
  plain <- binom_logitnorm(y ~ x, rows)
  expect_equal(coef(plain), coef(glm(y ~ x, binomial, rows)), tolerance = 1e-8)
  expect_identical(plain$scale_names, character(0))
})

test_that("rows need not be sorted by group, and a cluster takes whole groups", {
  skip_on_cran()
  rows <- grouped_rows(5, c(3, 9, 1, 5, 7, 2), 1.2, sigma = 0.5)
  shuffled <- rows[sample(nrow(rows)), ]
  formula <- cbind(s, trials - s) ~ x + (1 | g)
  fit <- binom_logitnorm(formula, rows)
  again <- binom_logitnorm(formula, shuffled)
  expect_equal(coef(again), coef(fit), tolerance = 1e-10)
  expect_equal(again$tau, fit$tau, tolerance = 1e-10)
  expect_equal(c(logLik(again)), c(logLik(fit)), tolerance = 1e-12)
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  paths <- function(paths) .libPaths(paths)
  environment(paths) <- globalenv()
  parallel::clusterCall(cluster, paths, .libPaths())
  spread <- binom_logitnorm(formula, shuffled, cluster = cluster)
  expect_equal(c(coef(spread), spread$tau, sigma(spread)),
               c(coef(fit), fit$tau, sigma(fit)), tolerance = 1e-10)
  expect_equal(latent_posterior(spread), latent_posterior(fit), tolerance = 1e-10)
})

test_that("predictions and simulations with the groups' intercepts", {
  rows <- grouped_rows(6, rep(6, 20), 1, trials = 15)
  fit <- binom_logitnorm(cbind(s, trials - s) ~ x + (1 | g), rows, row_deviation = FALSE)
  posterior <- latent_posterior(fit)
  # Marginal: over u ~ N(0, tau^2); conditional: over each group's posterior.
  marginal <- predict(fit, type = "response")
  expect_equal(unname(marginal[1]),
               integrate(function(u) plogis(fit$linear.predictors[1] + u) * dnorm(u, 0, fit$tau),
                         -Inf, Inf, rel.tol = 1e-12)$value, tolerance = 1e-10)
  conditional <- predict(fit, type = "link", conditional = TRUE)
  expect_equal(unname(conditional),
               unname(fit$linear.predictors + posterior$mean[as.integer(rows$g)]))
  newdata <- data.frame(x = 0.3, g = factor(c("2", "unseen")))
  expect_equal(unname(predict(fit, newdata, conditional = TRUE)),
               -0.5 * 0 + coef(fit)[[1]] + coef(fit)[[2]] * 0.3 + c(posterior["2", "mean"], 0))
  expect_identical(error_message(predict(binom_logitnorm(cbind(germinated, total - germinated) ~ 1, seeds),
                                         conditional = TRUE)),
                   "`conditional = TRUE` needs a fit with a group term.")
  # New groups vary by tau; the groups seen vary by their posterior spread.
  new <- simulated_successes(simulate(fit, nsim = 2000, seed = 1, groups = "new"))
  seen <- simulated_successes(simulate(fit, nsim = 2000, seed = 1, groups = "seen"))
  group_totals <- function(draws) apply(rowsum(draws, rows$g), 1, var)
  expect_gt(mean(group_totals(new)), 1.5 * mean(group_totals(seen)))
  expect_equal(mean(rowsum(seen, rows$g)[2, ]),
               sum(rows$trials[rows$g == "2"] *
                     plogis(fit$linear.predictors[rows$g == "2"] + posterior["2", "mean"])),
               tolerance = 0.05)
})

test_that("one large group beside small ones: tau is glmer's interior maximum, not 0", {
  skip_if_not_installed("lme4")
  # The moment start of tau is negative on such designs; the fit must still reach the
  # maximum, and call tau 0 only where glmer's likelihood has it there too.
  for (seed in 1:4) {
    set.seed(seed)
    group <- c(rep(1, 1000), rep(2:21, each = 3))
    rows <- data.frame(g = factor(group))
    rows$y <- rbinom(length(group), 1, plogis(-0.5 + rnorm(21, 0, 0.8)[group]))
    fit <- suppressWarnings(binom_logitnorm(y ~ 1 + (1 | g), rows, order = 30))
    reference <- lme4::glmer(y ~ 1 + (1 | g), rows, binomial, nAGQ = 30,
                             control = lme4::glmerControl(optimizer = "bobyqa",
                                                          optCtrl = list(rhoend = 1e-10)))
    label <- paste("seed", seed)
    expect_true(fit$converged, label = label)
    expect_lt(abs(fit$tau - unname(lme4::getME(reference, "theta"))), 1e-4, label = label)
    expect_lt(abs(c(logLik(fit)) - c(logLik(reference))), 1e-6, label = label)
  }
})

test_that("both deviations on small counts: the default start reaches the maximum", {
  skip_on_cran()
  # Eight groups of three rows, 3 to 12 trials: from the moment start the fit used to
  # crawl towards sigma = 0 and stop unconverged, 0.003 below the maximum.
  set.seed(28)
  group <- rep(1:8, each = 3)
  rows <- data.frame(n = sample(3:12, 24, TRUE), x = rnorm(24), g = factor(group))
  rows$y <- rbinom(24, rows$n, plogis(0.2 + 0.5 * rows$x + rnorm(8, 0, 0.86)[group] +
                                         rnorm(24, 0, 0.32)))
  said <- character()
  fit <- withCallingHandlers(
    with_warnings(binom_logitnorm(cbind(y, n - y) ~ x + (1 | g), rows, verbose = TRUE)),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(fit$warnings, character(0))
  fit <- fit$value
  expect_true(fit$converged)
  # The default start needs no second try from elsewhere.
  expect_false(any(grepl("again from every scale 1", said)))
  # The log-likelihood by integrate(), at the estimates and with sigma moved either way.
  truth <- function(sigma) {
    sum(integrated_groups(rows$y, rows$n, fit$linear.predictors, rows$g, fit$tau, sigma))
  }
  at_estimate <- truth(sigma(fit))
  expect_lt(abs(at_estimate - c(logLik(fit))), 1e-7)
  expect_gt(at_estimate, truth(0.9 * sigma(fit)))
  expect_gt(at_estimate, truth(1.1 * sigma(fit)))
  # Other paths to the same maximum: from every scale 1, and from the moment start of
  # sigma that used to stop short (its floor, 0.01), where a second try must take over.
  from_one <- binom_logitnorm(cbind(y, n - y) ~ x + (1 | g), rows, start = c(0, 0, 1, 1))
  expect_lt(abs(c(logLik(from_one)) - c(logLik(fit))), 1e-8)
  from_floor <- binom_logitnorm(cbind(y, n - y) ~ x + (1 | g), rows,
                                start = c(-0.1886, 0.3899, 0.01, 0.8509))
  expect_true(from_floor$converged)
  expect_lt(abs(c(logLik(from_floor)) - c(logLik(fit))), 1e-8)
})

test_that("(1 | obs) beside the per-row deviation is refused, and fits without it", {
  rows <- grouped_rows(2, rep(1, 30), 1, sigma = 0.5)
  rows$obs <- factor(seq_len(nrow(rows)))
  expect_identical(
    error_message(binom_logitnorm(cbind(s, trials - s) ~ x + (1 | obs), rows)),
    paste("(1 | obs) has one row in each group: it is the per-row deviation, which the",
          "model already has (sigma). Drop the term, or keep it with row_deviation = FALSE,",
          "glmer's model of overdispersion."))
  kept <- binom_logitnorm(cbind(s, trials - s) ~ x + (1 | obs), rows, row_deviation = FALSE)
  per_row <- binom_logitnorm(cbind(s, trials - s) ~ x, rows)
  expect_equal(kept$tau, sigma(per_row), tolerance = 1e-6)
})

test_that("both deviations where sigma heads for 0 end at the group-only fit, on counts small and large", {
  # About 1 data set in 40 of this shape failed after the optimiser had converged: its last
  # step took sigma far below where the rows' passes inside the group's rule keep their
  # digits (a non-finite marginal, a mode not found), at the check of the orders or at the
  # posteriors. Each ends at the model without sigma, whose log-likelihood is integrate()'s.
  skip_if_integrated_truth()
  for (seed in c(55, 146)) {
    set.seed(seed)
    most <- sample(c(2, 10, 50, 1000, 1e5), 1)
    rows <- data.frame(g = factor(sample(1:10, 49, TRUE)), x = rnorm(49))
    rows$N <- sample(seq_len(most), 49, TRUE)
    tau <- runif(1, 0.05, 3)
    sigma <- sample(c(0, 0.01, 0.1), 1)
    rows$y <- rbinom(49, rows$N, plogis(runif(1, -4, 2) + 0.3 * rows$x + rnorm(10, 0, tau)[rows$g] +
                                          rnorm(49, 0, sigma)))
    both <- with_warnings(binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), rows,
                                          row_deviation = TRUE))
    expect_identical(both$warnings,
                     "sigma is estimated at its boundary 0: the data show no overdispersion.")
    alone <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), rows, row_deviation = FALSE)
    expect_true(both$value$converged)
    expect_equal(both$value$loglik, alone$loglik, tolerance = 1e-9)
    expect_true(is.finite(both$value$quadrature_error))
    eta <- drop(model.matrix(alone) %*% coef(alone))
    # The default rule's log-likelihood with its stated error (every order doubled), where
    # the rule is kept for moving the estimates by far less than their errors.
    expect_equal(alone$loglik + alone$quadrature_error,
                 sum(integrated_groups(rows$y, rows$N, eta, rows$g, alone$tau)),
                 tolerance = 1e-9)
  }
})

test_that("the per-row deviation beside a group term on rows of single trials is refused by name", {
  # There sigma only bends the link, trading against tau and the coefficients: a panel of
  # 294 subjects crawled along that ridge for minutes and ended without standard errors.
  rows <- data.frame(g = factor(rep(1:12, each = 6)), x = rep(seq(-1, 1, length.out = 6), 12))
  set.seed(9)
  rows$y <- rbinom(72, 1, plogis(0.3 * rows$x + rnorm(12, 0, 1.5)[rows$g]))
  expect_identical(
    error_message(binom_logitnorm(y ~ x + (1 | g), rows, row_deviation = TRUE)),
    paste("Every row is a single trial, where the per-row deviation only bends the link:",
          "beside the deviations of (1 | g) its sigma trades against their scales and the",
          "coefficients, and is not identified. Fit row_deviation = FALSE, glmer's model."))
  expect_true(binom_logitnorm(y ~ x + (1 | g), rows)$converged)
})

test_that("a group spread rising without bound stops where the rules resolve it, its log-likelihood that of integrate()", {
  # Every group all successes or all failures: the likelihood climbs with tau, beyond the
  # spread at which rules of max_order points still integrate a group.
  skip_if_integrated_truth()
  rows <- data.frame(g = factor(rep(1:10, each = 5)), y = rep(rep(0:1, 5), each = 5))
  fit <- with_warnings(binom_logitnorm(y ~ 1 + (1 | g), rows))
  tau <- fit$value$tau
  expect_identical(fit$warnings, paste0(
    "The log-likelihood still rises at tau = ", format(tau, digits = 3L), ", the widest ",
    "spread at which rules of max_order points integrate these counts: the maximum, if ",
    "there is one, lies beyond it, and the fit there is returned for inspection."))
  expect_gt(tau, 10)
  expect_false(fit$value$converged)
  # (integrated_groups() looks for each mode over +-10 tau, where the binomial underflows.)
  truth <- sum(suppressWarnings(integrated_groups(rows$y, rep(1, 50), rep(coef(fit$value), 50),
                                                  rows$g, tau)))
  expect_equal(c(logLik(fit$value)), truth, tolerance = 1e-8)
  expect_lt(abs(fit$value$quadrature_error), 1e-6)
})

test_that("a wide group spread is fitted where integrate() puts its maximum, not at a fixed limit", {
  # tau near 14 over binary groups: glmer's rules put it elsewhere, and a limit of 10 cut
  # it short. The default rule's error sends the fit on with automatic orders.
  skip_if_integrated_truth()
  set.seed(1)
  rows <- data.frame(g = factor(rep(1:40, each = 6)))
  rows$y <- rbinom(240, 1, plogis(-1 + rnorm(40, 0, 12)[as.integer(rows$g)]))
  fit <- suppressMessages(binom_logitnorm(y ~ 1 + (1 | g), rows))
  expect_true(fit$converged)
  at <- function(b, tau) {
    sum(suppressWarnings(integrated_groups(rows$y, rep(1, 240), rep(b, 240), rows$g, tau)))
  }
  best <- at(coef(fit), fit$tau)
  expect_equal(c(logLik(fit)), best, tolerance = 1e-8)
  for (step in list(c(0.02, 1), c(-0.02, 1), c(0, 1.02), c(0, 0.98))) {
    expect_lt(at(coef(fit) + step[1], fit$tau * step[2]), best)
  }
})

test_that("both deviations at 80 points a level agree with integrate(), rows on their frames at the mode or not", {
  # With a wide row rule, a row's rule in the frame of its posterior at the group's mode
  # serves every node of the group's rule (sigma large against the spread of u); with a
  # tiny sigma every row is integrated in its own frame at each node.
  skip_if_integrated_truth()
  rule <- gauss_hermite(80)
  cases <- expand.grid(sigma = c(0.05, 0.7, 2), tau = c(0.3, 1.2), trials = c(1, 40))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    set.seed(i)
    sizes <- c(1, 3, 6)
    g <- rep(seq_along(sizes), sizes)
    size <- rep(case$trials, length(g))
    eta <- stats::rnorm(length(g), -0.4, 0.5)
    y <- rbinom_logitnorm(length(g), size, eta + stats::rnorm(3, 0, case$tau)[g], case$sigma)
    out <- native_group_pass(
      "logitnorm",
      list(y = as.numeric(y), N = as.numeric(size), eta = eta,
           start = as.integer(c(0, cumsum(sizes))), mode_start = rep(NaN, 3),
           design = matrix(0, 0, 0)),
      list(tau = case$tau, sigma = case$sigma), list(rule), rule)
    truth <- integrated_groups(y, size, eta, g, case$tau, case$sigma)
    expect_equal(out$log_h, unname(truth), tolerance = 1e-10,
                 label = sprintf("sigma %g, tau %g, N %g", case$sigma, case$tau, case$trials))
  }
})

test_that("both deviations with zero-trial rows and rows of all successes: integrate()'s maximum", {
  # The fit starts on coarse rules and its check keeps rows on their frames at the mode;
  # rows with y = N and rows with no trials take the mode frame's one-sided branches.
  skip_if_integrated_truth()
  set.seed(7)
  sizes <- rep(c(2, 4, 6), 4)
  g <- rep(seq_along(sizes), sizes)
  n <- length(g)
  x <- stats::rnorm(n)
  N <- stats::rpois(n, 6) + 1
  N[c(3, 10, 20)] <- 0
  y <- rbinom_logitnorm(n, N, -0.3 + 0.5 * x + stats::rnorm(length(sizes), 0, 1.5)[g], 0.5)
  y[c(5, 15, 25, 30)] <- N[c(5, 15, 25, 30)]
  rows <- data.frame(y = y, N = N, x = x, g = factor(g))
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), rows, order = 40)
  expect_true(fit$converged)
  loglik <- function(theta) {
    sum(integrated_groups(y, N, theta[1] + theta[2] * x, g, exp(theta[4]), exp(theta[3])))
  }
  theta <- c(coef(fit), log(sigma(fit)), log(fit$tau))
  expect_equal(c(logLik(fit)), loglik(theta), tolerance = 1e-10)
  h <- 1e-4
  slope <- vapply(1:4, function(j) {
    step <- replace(numeric(4), j, h)
    (loglik(theta + step) - loglik(theta - step)) / (2 * h)
  }, 0)
  expect_lt(max(abs(slope)), 1e-6)
})

test_that("the grouped passes' gradient is that of integrate()'s likelihood, both deviations on", {
  skip_on_cran()
  rows <- grouped_rows(4, c(3, 2, 4), 0.8, sigma = 0.6, trials = 6)
  fit <- binom_logitnorm(cbind(s, trials - s) ~ x + (1 | g), rows, order = 40)
  objective <- VELOR:::fit_objective(fit)
  # Away from the optimum, where every component of the gradient counts.
  theta <- objective$theta + c(0.2, -0.3, 0.25, -0.2)
  loglik <- function(theta) {
    eta <- theta[1] + theta[2] * rows$x
    sum(integrated_groups(rows$s, rows$trials, eta, rows$g, exp(theta[4]), exp(theta[3])))
  }
  h <- 1e-4
  numeric_gradient <- vapply(seq_along(theta), function(j) {
    step <- replace(numeric(4), j, h)
    (loglik(theta + step) - loglik(theta - step)) / (2 * h)
  }, 0)
  at <- objective$evaluate(theta)
  expect_equal(-at$value, loglik(theta), tolerance = 1e-9)
  expect_equal(-at$gradient, numeric_gradient, tolerance = 1e-6)
  # The fitted values average over both deviations, of variance sigma^2 + tau^2.
  spread <- sqrt(sigma(fit)^2 + fit$tau^2)
  expect_equal(unname(fitted(fit)[1:3]), vapply(fit$linear.predictors[1:3], function(eta) {
    integrate(function(b) plogis(eta + b) * dnorm(b, 0, spread), -Inf, Inf,
              rel.tol = 1e-12)$value
  }, 0), tolerance = 1e-9)
})

test_that("weights with a group term repeat each row inside its group, as glmer's do", {
  skip_if_not_installed("lme4")
  rows <- grouped_rows(3, rep(4, 12), 0.8, sigma = 0.4, trials = sample(3:15, 48, TRUE))
  weight <- rep(c(1, 2, 1, 3), 12)
  repeated <- rows[rep(seq_len(nrow(rows)), weight), ]
  for (row_deviation in c(FALSE, TRUE)) {
    weighted <- binom_logitnorm(cbind(s, trials - s) ~ x + (1 | g), rows, weights = weight,
                                row_deviation = row_deviation)
    by_rows <- binom_logitnorm(cbind(s, trials - s) ~ x + (1 | g), repeated,
                               row_deviation = row_deviation)
    label <- paste("row_deviation", row_deviation)
    expect_equal(c(coef(weighted), weighted$tau, sigma(weighted)),
                 c(coef(by_rows), by_rows$tau, sigma(by_rows)), tolerance = 1e-8, label = label)
    expect_equal(c(logLik(weighted)), c(logLik(by_rows)), tolerance = 1e-10, label = label)
  }
  weighted <- binom_logitnorm(cbind(s, trials - s) ~ x + (1 | g), rows, weights = weight,
                              row_deviation = FALSE, order = 30)
  reference <- lme4::glmer(cbind(s, trials - s) ~ x + (1 | g), rows, binomial,
                           weights = weight, nAGQ = 30)
  expect_lt(max(abs(c(coef(weighted), weighted$tau) -
                      c(lme4::fixef(reference), lme4::getME(reference, "theta")))), 1e-4)
})

test_that("the default rule goes on with order = 'auto' where 20 points decide the estimates", {
  # A toenail-like panel: binary visits of subjects whose intercepts spread widely.
  set.seed(11)
  subjects <- 294
  id <- rep(seq_len(subjects), each = 7)
  month <- rep(c(0, 1, 2, 3, 6, 9, 12), subjects) + rnorm(7 * subjects, 0, 0.2)
  treated <- rep(rbinom(subjects, 1, 0.5), each = 7)
  y <- rbinom(7 * subjects, 1, plogis(-1.6 - 0.4 * month - 0.15 * treated * month +
                                        rnorm(subjects, 0, 4)[id]))
  panel <- data.frame(y, month, treated, id = factor(id))
  # It says so once, with what doubling the orders does at 20 points.
  expect_message(fit <- binom_logitnorm(y ~ month * treated + (1 | id), panel),
                 "doubling every order changes the log-likelihood by .*goes on with order")
  expect_true(fit$converged)
  expect_true(fit$quadrature$auto)
  expect_lt(abs(fit$quadrature_error), 1e-6)
  # The order given is kept, and warned of.
  expect_warning(fixed <- binom_logitnorm(y ~ month * treated + (1 | id), panel, order = 20),
                 "raise `order`")
  expect_false(fixed$quadrature$auto)
  skip_if_not_installed("lme4")
  glmer_fit <- lme4::glmer(y ~ month * treated + (1 | id), panel, family = binomial,
                           nAGQ = 100)
  expect_equal(unname(c(coef(fit), fit$tau)),
               unname(c(lme4::fixef(glmer_fit), lme4::getME(glmer_fit, "theta"))),
               tolerance = 1e-4)
  # Where 20 points suffice, the default is kept.
  herds <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                           lme4::cbpp, row_deviation = FALSE)
  expect_false(herds$quadrature$auto)
})

test_that("the default rule is kept where doubling it moves the estimates by far less than their errors", {
  # A longitudinal binary panel with a slope per subject: at 20 points doubling every order
  # moves the log-likelihood by about 2e-4 and the estimates by about 3e-4 of their
  # standard errors, below the thresholds (0.005 and 1%); a fit at 40 points is the truth.
  set.seed(2)
  subjects <- 300
  d <- data.frame(id = factor(rep(seq_len(subjects), each = 4)), age = rep(-2:1, subjects),
                  smoke = rep(rbinom(subjects, 1, 0.35), each = 4))
  u <- cbind(rnorm(subjects, 0, 2.5), rnorm(subjects, 0, 0.3))
  d$y <- rbinom(nrow(d), 1, plogis(-1.5 + 0.2 * d$smoke - 0.15 * d$age + u[d$id, 1] +
                                     u[d$id, 2] * d$age))
  formula <- y ~ smoke + age + (1 + age | id)
  expect_silent(kept <- binom_logitnorm(formula, d))
  fine <- binom_logitnorm(formula, d, order = 40)
  expect_false(kept$quadrature$auto)
  expect_true(kept$converged)
  expect_gt(abs(kept$quadrature_error), 1e-6)
  expect_lt(abs(kept$quadrature_error), 5e-3)
  # The shift the fit reports is the one a finer rule gives, and below 1% of an error.
  estimates <- function(fit) c(coef(fit), fit$parameters)
  moved <- max(abs(estimates(kept) - estimates(fine)) / sqrt(diag(vcov(fine, full = TRUE))))
  expect_lt(kept$quadrature_shift, 0.01)
  expect_lt(moved, 0.01)
  expect_lt(abs(kept$quadrature_shift / moved - 1), 0.1)
  # Its stated error is the finer rule's change.
  expect_lt(abs(kept$loglik + kept$quadrature_error - fine$loglik), 1e-5)
  expect_output(print(kept), "standard errors in the estimates")
})
