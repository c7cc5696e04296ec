# Random terms integrated jointly by the Laplace approximation: crossed and partially
# crossed groupings, terms of more effects and levels than the exact rules reach, the
# importance-sampled error, and the methods of these fits.

# A design of crossed groupings a and b with a covariate x and n trials a row.
crossed_rows <- function(seed, a = 6, b = 5, replicates = 3, trials = 8, tau = c(1, 0.7)) {
  set.seed(seed)
  data <- expand.grid(a = factor(seq_len(a)), b = factor(seq_len(b)), rep = seq_len(replicates))
  data$x <- rnorm(nrow(data))
  data$N <- trials
  data$y <- rbinom(nrow(data), data$N, plogis(-0.3 + 0.5 * data$x + rnorm(a, 0, tau[1])[data$a] +
                                                 rnorm(b, 0, tau[2])[data$b]))
  data
}

tight_glmer <- function(formula, data) {
  skip_if_not_installed("lme4")
  lme4::glmer(formula, data = data, family = binomial,
              control = lme4::glmerControl(optimizer = "bobyqa", tolPwrss = 1e-12,
                                           optCtrl = list(rhoend = 1e-10, maxfun = 1e5)))
}

# The likelihood of (1 | a) + (1 | b) by a product Gauss-Hermite rule over the few groups
# of a, with each group of b's one-dimensional integral inside (given a's deviations the
# groups of b are independent): a truth the Laplace approximation does not share.
crossed_truth <- function(data, eta, tau_a, tau_b, order = 30) {
  rule <- statmod::gauss.quad.prob(order, "normal")
  n_a <- nlevels(data$a)
  grid <- as.matrix(expand.grid(rep(list(seq_len(order)), n_a)))
  outer_log_weights <- rowSums(matrix(log(rule$weights)[grid], nrow(grid)))
  u_a <- matrix(rule$nodes[grid], nrow(grid)) * tau_a
  inner <- numeric(nrow(grid))
  for (b in seq_len(nlevels(data$b))) {
    sums <- matrix(0, nrow(grid), order)
    for (i in which(as.integer(data$b) == b)) {
      logit <- outer(eta[i] + u_a[, as.integer(data$a)[i]], rule$nodes * tau_b, `+`)
      sums <- sums + data$y[i] * logit - data$N[i] * log1p(exp(logit))
    }
    top <- apply(sums, 1L, max)
    inner <- inner + top + log(exp(sums - top) %*% rule$weights)
  }
  total <- outer_log_weights + inner
  max(total) + log(sum(exp(total - max(total)))) + sum(lchoose(data$N, data$y))
}

test_that("the Laplace gradient is that of its log-likelihood, in beta and every kind of entry of L", {
  data <- crossed_rows(11, a = 5, b = 4, replicates = 2)
  data$z <- rnorm(nrow(data))
  n <- nrow(data)
  X <- cbind(1, data$x)
  terms <- list(list(index = as.integer(data$a), J = 5, z = cbind(1, data$z)),
                list(index = as.integer(data$b), J = 4, z = matrix(1, n, 1)),
                list(index = seq_len(n), J = n, z = matrix(1, n, 1)))
  prior <- rep(c(1, 2), length.out = n)
  offset <- seq(-0.2, 0.2, length.out = n)
  system <- VELOR:::joint_system(terms, X, data$y, data$N, offset, prior)
  layout <- list(entries = list(list(t = 3, a = 1, b = 1, log = TRUE),
                                list(t = 1, a = 1, b = 1, log = TRUE),
                                list(t = 1, a = 2, b = 1, log = FALSE),
                                list(t = 1, a = 2, b = 2, log = TRUE),
                                list(t = 2, a = 1, b = 1, log = TRUE)),
                 q = c(2, 1, 1))
  objective <- VELOR:::joint_objective(system, layout, 2L)
  theta <- c(-0.2, 0.4, log(0.3), log(0.8), 0.3, log(0.5), log(0.6))
  analytic <- objective(theta)$gradient
  numeric_gradient <- vapply(seq_along(theta), function(j) {
    h <- 1e-5
    (objective(replace(theta, j, theta[j] + h), FALSE)$value -
       objective(replace(theta, j, theta[j] - h), FALSE)$value) / (2 * h)
  }, numeric(1L))
  expect_equal(analytic, numeric_gradient, tolerance = 1e-6)
  # H^-1's entries where effects share a row, from the factor by its own pattern (the
  # path of large systems), are those of the inverse of H itself.
  mode <- objective(theta, FALSE)$mode
  weighted <- mode$At %*% Matrix::Diagonal(x = sqrt(mode$rows$w))
  H <- as.matrix(Matrix::tcrossprod(weighted)) + diag(system$size)
  pairs <- which(H != 0, arr.ind = TRUE)
  expect_equal(VELOR:::inverse_entries(mode$factor, system$size, dense_up_to = 0L)(pairs[, 1], pairs[, 2]),
               solve(H)[pairs], tolerance = 1e-12)
  expect_equal(VELOR:::inverse_entries(mode$factor, system$size, dense_up_to = Inf)(pairs[, 1], pairs[, 2]),
               solve(H)[pairs], tolerance = 1e-12)
})

test_that("crossed intercepts and a slope beside them agree with glmer's Laplace fit", {
  data <- crossed_rows(3)
  cases <- list(
    list(formula = cbind(y, N - y) ~ x + (1 | a) + (1 | b)),
    list(formula = cbind(y, N - y) ~ x + (1 + x | a) + (1 | b)),
    # Partially crossed: the groups of b span only some of a's.
    list(formula = cbind(y, N - y) ~ x + (1 | a) + (1 | b), subset = quote(!(a %in% 1:2 & b %in% 1:2))))
  for (case in cases) {
    rows <- if (is.null(case$subset)) data else data[eval(case$subset, data), ]
    fit <- binom_logitnorm(case$formula, data = rows, row_deviation = FALSE)
    reference <- tight_glmer(case$formula, rows)
    expect_lt(max(abs(coef(fit) - lme4::fixef(reference))), 1e-4)
    ours <- unlist(lapply(VarCorr(fit), c))
    theirs <- unlist(lapply(lme4::VarCorr(reference), c))
    expect_lt(max(abs(ours - theirs)), 1e-4)
    expect_lt(abs(c(logLik(fit)) - c(logLik(reference))), 1e-6)
    se_ratio <- sqrt(diag(vcov(fit))) / sqrt(diag(as.matrix(vcov(reference))))
    expect_lt(max(abs(se_ratio - 1)), 2e-3)
    expect_true(fit$converged)
    # The groups' conditional modes and variances are lme4's.
    ours <- ranef(fit, condVar = TRUE)
    theirs <- lme4::ranef(reference, condVar = TRUE)
    for (g in c("a", "b")) {
      expect_lt(max(abs(as.matrix(ours[[g]]) - as.matrix(theirs[[g]]))), 1e-3)
      expect_lt(max(abs(attr(ours[[g]], "postVar") - attr(theirs[[g]], "postVar"))), 1e-3)
    }
    expect_equal(unname(predict(fit, re.form = NULL, type = "link")),
                 unname(predict(reference, type = "link")), tolerance = 1e-4)
  }
  # The conditional response integrates each row's deviations together over their joint
  # posterior under the Laplace Gaussian, crossed groups' covariances included: from lme4's
  # own factor, Cov(b | y) = Lambda H^-1 Lambda'.
  fit <- binom_logitnorm(cases[[1]]$formula, data = data, row_deviation = FALSE)
  reference <- tight_glmer(cases[[1]]$formula, data)
  Lambda <- lme4::getME(reference, "Lambda")
  Z <- lme4::getME(reference, "Z")
  covariance <- Lambda %*% Matrix::solve(lme4::getME(reference, "L"), Matrix::t(Lambda),
                                         system = "A")
  spread <- sqrt(Matrix::rowSums((Z %*% covariance) * Z))
  centre <- predict(reference, type = "link")
  by_hand <- vapply(seq_along(centre), function(i) {
    integrate(function(b) plogis(b) * dnorm(b, centre[i], spread[i]), -Inf, Inf,
              rel.tol = 1e-10)$value
  }, numeric(1L))
  expect_equal(unname(predict(fit, re.form = NULL, type = "response")), by_hand, tolerance = 1e-4)
})

test_that("importance sampling's stated error covers the likelihood of a small crossed design", {
  skip_if_not_installed("statmod")
  for (seed in c(3, 8)) {
    data <- crossed_rows(seed, a = 3, b = 4, replicates = 2, trials = 3, tau = c(1.5, 1.5))
    fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | a) + (1 | b), data = data,
                           row_deviation = FALSE, draws = 20000)
    eta <- drop(model.matrix(~x, data) %*% coef(fit))
    truth <- crossed_truth(data, eta, sqrt(fit$scales$covariances[[1]][1]),
                           sqrt(fit$scales$covariances[[2]][1]))
    sampled <- fit$integration
    expect_lt(abs(sampled$importance - truth), 4 * sampled$std.error)
    # The approximation's own error is far beyond the sampler's.
    expect_gt(abs(sampled$laplace - truth), 10 * sampled$std.error)
    expect_equal(sampled$laplace, c(logLik(fit)))
  }
})

test_that("the sampler's standard error is the spread of its estimates over seeds", {
  data <- crossed_rows(3, a = 3, b = 4, replicates = 2, trials = 3, tau = c(1.5, 1.5))
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | a) + (1 | b), data = data,
                         row_deviation = FALSE, draws = 0)
  expect_true(is.na(fit$integration$importance))
  model <- VELOR:::model_of_fit(fit)
  system <- VELOR:::joint_model_system(model, fit$structure)
  layout <- VELOR:::joint_parameter_layout(fit$structure, system)
  mode <- VELOR:::joint_objective(system, layout, 2L)(c(coef(fit), fit$parameters), FALSE)$mode
  runs <- lapply(1:40, function(seed) VELOR:::laplace_sampled(system, mode, 200L, seed))
  estimates <- vapply(runs, `[[`, numeric(1L), "loglik")
  stated <- mean(vapply(runs, `[[`, numeric(1L), "std.error"))
  expect_gt(sd(estimates) / stated, 0.75)
  expect_lt(sd(estimates) / stated, 1.3)
})

test_that("method = \"importance\" maximises the sampled likelihood, reproducibly by its seed", {
  data <- crossed_rows(3, a = 3, b = 4, replicates = 2, trials = 3, tau = c(1.5, 1.5))
  formula <- cbind(y, N - y) ~ x + (1 | a) + (1 | b)
  laplace <- binom_logitnorm(formula, data = data, row_deviation = FALSE, draws = 2000)
  sampled <- binom_logitnorm(formula, data = data, row_deviation = FALSE,
                             method = "importance", draws = 2000)
  again <- binom_logitnorm(formula, data = data, row_deviation = FALSE,
                           method = "importance", draws = 2000)
  expect_identical(coef(sampled), coef(again))
  # Its optimum is at least the sampled likelihood at the Laplace estimates (same draws).
  expect_gte(c(logLik(sampled)), laplace$integration$importance - 1e-8)
  expect_false(isTRUE(all.equal(coef(sampled), coef(laplace), tolerance = 1e-6)))
  expect_true(all(is.finite(sqrt(diag(vcov(sampled))))))
})

test_that("terms beyond the exact rules (four effects, four levels) agree with glmer", {
  skip_on_cran()
  set.seed(21)
  n_groups <- 60
  data <- data.frame(g = factor(rep(seq_len(n_groups), each = 12)),
                     x1 = rnorm(720), x2 = rnorm(720), x3 = rnorm(720))
  u <- matrix(rnorm(4 * n_groups), n_groups) %*% chol(matrix(c(1, .3, 0, 0, .3, .5, 0, 0, 0, 0, .4, .1,
                                                              0, 0, .1, .3), 4))
  data$y <- rbinom(720, 1, plogis(0.2 + 0.5 * data$x1 + u[data$g, 1] + u[data$g, 2] * data$x1 +
                                    u[data$g, 3] * data$x2 + u[data$g, 4] * data$x3))
  formula <- y ~ x1 + (1 + x1 + x2 + x3 | g)
  fit <- binom_logitnorm(formula, data = data)
  expect_identical(fit$structure$unit, "joint")
  reference <- tight_glmer(formula, data)
  expect_lt(max(abs(coef(fit) - lme4::fixef(reference))), 1e-3)
  expect_lt(abs(c(logLik(fit)) - c(logLik(reference))), 1e-5)
  expect_gte(c(logLik(fit)), c(logLik(reference)) - 1e-8)

  nested <- expand.grid(d = 1:2, c = 1:2, b = 1:3, a = 1:8)
  nested$x <- rnorm(nrow(nested))
  nested$N <- 6
  key <- function(...) interaction(..., drop = TRUE)
  effect <- function(f, s) rnorm(nlevels(f), 0, s)[f]
  nested$y <- rbinom(nrow(nested), 6, plogis(0.3 * nested$x + effect(key(nested$a), 0.8) +
                                               effect(key(nested$a, nested$b), 0.5) +
                                               effect(key(nested$a, nested$b, nested$c), 0.4) +
                                               effect(key(nested$a, nested$b, nested$c, nested$d), 0.3)))
  nested[c("a", "b", "c", "d")] <- lapply(nested[c("a", "b", "c", "d")], factor)
  formula <- cbind(y, N - y) ~ x + (1 | a/b/c/d)
  fit <- binom_logitnorm(formula, data = nested, row_deviation = FALSE)
  reference <- tight_glmer(formula, nested)
  expect_lt(max(abs(coef(fit) - lme4::fixef(reference))), 1e-4)
  expect_lt(abs(c(logLik(fit)) - c(logLik(reference))), 1e-5)
  expect_setequal(names(VarCorr(fit)), names(lme4::VarCorr(reference)))
})

test_that("lme4's VerbAgg: glmer's Laplace estimates, in less than glmer's time", {
  skip_on_cran()
  skip_if_not_installed("lme4")
  data("VerbAgg", package = "lme4", envir = environment())
  formula <- r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)
  ours <- system.time(fit <- binom_logitnorm(formula, data = VerbAgg, threads = 1L))[["elapsed"]]
  theirs <- system.time(reference <- tight_glmer(formula, VerbAgg))[["elapsed"]]
  expect_lt(max(abs(coef(fit) - lme4::fixef(reference))), 1e-4)
  expect_lt(abs(c(logLik(fit)) - c(logLik(reference))), 1e-6)
  expect_lt(ours, theirs)
  expect_equal(unname(lme4::ngrps(fit)), c(316L, 24L))
})

test_that("a structure's method and the arguments it does not use are refused by name", {
  data <- crossed_rows(3)
  crossed <- cbind(y, N - y) ~ x + (1 | a) + (1 | b)
  cases <- list(
    list(args = list(crossed, method = "quadrature"), message = "not integrated exactly"),
    list(args = list(crossed, order = 30), message = "`order`, `order_tol` and `max_order` are not used"),
    list(args = list(cbind(y, N - y) ~ x + (1 | a), draws = 100), message = "`draws` and `seed` are not used"),
    list(args = list(crossed, draws = 3), message = "`draws` must be 0 or an even"),
    list(args = list(crossed, method = "adaptive"), message = "`method` must be"),
    list(args = list(crossed, seed = 1.5), message = "`seed` must be a whole number"))
  for (case in cases) {
    expect_error(do.call(binom_logitnorm, c(case$args, list(data = data))), case$message,
                 fixed = TRUE)
  }
})

test_that("method = \"laplace\" on a single grouping is glmer's nAGQ = 1 fit, beside the exact one", {
  data <- crossed_rows(7, a = 12, b = 1, replicates = 4, trials = 2)
  formula <- cbind(y, N - y) ~ x + (1 | a)
  laplace <- binom_logitnorm(formula, data = data, row_deviation = FALSE, method = "laplace")
  exact <- binom_logitnorm(formula, data = data, row_deviation = FALSE)
  reference <- tight_glmer(formula, data)
  expect_lt(max(abs(coef(laplace) - lme4::fixef(reference))), 1e-4)
  expect_lt(abs(c(logLik(laplace)) - c(logLik(reference))), 1e-6)
  # The exact likelihood is what importance sampling measures.
  expect_lt(abs(laplace$integration$importance - c(logLik(exact))), 0.05)
  expect_null(exact$integration)
})

test_that("methods of a crossed fit: prediction on new data, simulation, tests and tidy rows", {
  data <- crossed_rows(3)
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | a) + (1 | b), data = data,
                         row_deviation = FALSE)
  # New rows in seen groups: their conditional logits are the fit's own; in unseen ones
  # the groups' deviations keep their prior.
  fresh <- data[1:4, ]
  expect_equal(unname(predict(fit, newdata = fresh, re.form = NULL, type = "link")),
               unname(predict(fit, re.form = NULL, type = "link")[1:4]))
  fresh$a <- factor("new")
  fresh$b <- factor("new")
  expect_equal(unname(predict(fit, newdata = fresh, re.form = NULL, type = "link")),
               unname(predict(fit, newdata = fresh, re.form = NA, type = "link")))
  expect_identical(simulate(fit, nsim = 2, seed = 4), simulate(fit, nsim = 2, seed = 4))
  smaller <- update(fit, . ~ . - x)
  test <- anova(smaller, fit)
  expect_equal(test$Chisq[2], 2 * (c(logLik(fit)) - c(logLik(smaller))), tolerance = 1e-8)
  skip_if_not_installed("broom")
  rows <- broom::tidy(fit)
  expect_setequal(rows$group[rows$effect == "ran_pars"], c("a", "b"))
})

test_that("anova() between a Laplace fit and an exact one is refused unless asked for", {
  data <- crossed_rows(7, a = 12, b = 1, replicates = 4, trials = 2)
  exact <- binom_logitnorm(cbind(y, N - y) ~ (1 | a), data = data, row_deviation = FALSE)
  laplace <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | a), data = data,
                             row_deviation = FALSE, method = "laplace")
  expect_error(anova(exact, laplace), "integrated by different methods (quadrature, laplace)",
               fixed = TRUE)
  test <- anova(exact, laplace, mixed_methods = TRUE)
  expect_equal(test$Chisq[2], 2 * (c(logLik(laplace)) - c(logLik(exact))), tolerance = 1e-8)
})

test_that("the per-row deviation among crossed terms is glmer's observation-level term", {
  data <- crossed_rows(9, a = 6, b = 5, replicates = 2, trials = 10, tau = c(0.8, 0.6))
  data$y <- rbinom(nrow(data), data$N, plogis(qlogis(data$y / data$N * 0.9 + 0.05) +
                                                rnorm(nrow(data), 0, 0.6)))
  data$obs <- factor(seq_len(nrow(data)))
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | a) + (1 | b), data = data)
  expect_true(fit$structure$recipe$row)
  reference <- tight_glmer(cbind(y, N - y) ~ x + (1 | a) + (1 | b) + (1 | obs), data)
  expect_lt(max(abs(coef(fit) - lme4::fixef(reference))), 1e-4)
  expect_lt(abs(sigma(fit) - attr(lme4::VarCorr(reference)$obs, "stddev")), 1e-4)
  expect_lt(abs(c(logLik(fit)) - c(logLik(reference))), 1e-6)
  # One thread or two, the same fit to the bit.
  expect_identical(update(fit, threads = 1L)[c("coefficients", "parameters", "loglik")],
                   update(fit, threads = 2L)[c("coefficients", "parameters", "loglik")])
})

test_that("emmeans' grid of a crossed fit is its fixed part", {
  skip_if_not_installed("emmeans")
  data <- crossed_rows(3)
  data$f <- factor(rep(c("p", "q"), length.out = nrow(data)))
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + f + (1 | a) + (1 | b), data = data,
                         row_deviation = FALSE)
  means <- summary(emmeans::emmeans(fit, ~ f, at = list(x = 0)))
  beta <- coef(fit)
  expect_equal(means$emmean, unname(c(beta[1], beta[1] + beta[3])), tolerance = 1e-10)
  covariance <- vcov(fit)
  expect_equal(means$SE[2], sqrt(covariance[1, 1] + covariance[3, 3] + 2 * covariance[1, 3]),
               tolerance = 1e-8)
})

test_that("profile intervals of a crossed fit are lme4's profile intervals of the same Laplace likelihood", {
  skip_on_cran()
  data <- crossed_rows(3)
  formula <- cbind(y, N - y) ~ x + (1 | a) + (1 | b)
  fit <- binom_logitnorm(formula, data = data, row_deviation = FALSE)
  reference <- tight_glmer(formula, data)
  ours <- confint(fit, method = "profile")
  theirs <- suppressWarnings(confint(reference, method = "profile"))
  # lme4 reads its limits off a spline through its profile; ours are roots.
  expect_equal(unname(ours), unname(theirs[c("(Intercept)", "x", ".sig01", ".sig02"), ]),
               tolerance = 1e-4)
  expect_error(confint(update(fit, method = "importance", draws = 100), method = "profile"),
               "importance-sampled likelihood", fixed = TRUE)
})

test_that("the sparse inverse refuses a factor whose pattern is not a lower triangle by column", {
  cases <- list(
    list(p = c(0L, 1L), i = 1L, x = 2, message = "Column 1 of the factor does not start at its diagonal."),
    list(p = c(0L, 2L, 3L), i = c(0L, 0L, 1L), x = c(1, 1, 1),
         message = "The rows of column 1 of the factor are not sorted below it."),
    list(p = c(0L, 2L), i = c(0L, 1L, 2L), x = c(1, 1),
         message = "The factor's pattern is not a compressed column layout of its values."))
  for (case in cases) {
    expect_identical(error_message(VELOR:::velor_sparse_inverse_cpp(case$p, case$i, case$x)),
                     case$message)
  }
  # A 2 x 2 factor by hand: H = L L' with L = [2 0; 1 3].
  inverse <- VELOR:::velor_sparse_inverse_cpp(c(0L, 2L, 3L), c(0L, 1L, 1L), c(2, 1, 3))
  H <- matrix(c(4, 2, 2, 10), 2)
  expect_equal(inverse, solve(H)[cbind(c(1, 2, 2), c(1, 1, 2))], tolerance = 1e-15)
  expect_identical(VELOR:::velor_sparse_entries_cpp(c(0L, 2L, 3L), c(0L, 1L, 1L), inverse,
                                                    c(1L, 2L), c(2L, 2L)), inverse[c(2, 3)])
})

test_that("a crossed fit's rows without trials change nothing, and the optimiser's controls are used", {
  data <- crossed_rows(3)
  # Rows at 0 and at N successes are among them (8 trials a row).
  expect_true(any(data$y == 0) && any(data$y == data$N))
  padded <- rbind(data, transform(data[1:6, ], N = 0, y = 0))
  formula <- cbind(y, N - y) ~ x + (1 | a) + (1 | b)
  fit <- binom_logitnorm(formula, data = data, row_deviation = FALSE)
  with_empty <- binom_logitnorm(formula, data = padded, row_deviation = FALSE)
  expect_equal(coef(with_empty), coef(fit), tolerance = 1e-6)
  expect_equal(c(logLik(with_empty)), c(logLik(fit)), tolerance = 1e-10)
  reference <- tight_glmer(formula, data)
  expect_lt(abs(c(logLik(with_empty)) - c(logLik(reference))), 1e-6)
  # nlminb's iter.max, passed through binom_logitnorm()'s `...`, stops its search after
  # one step; the Newton steps on the differenced Hessian still reach the optimum.
  short <- binom_logitnorm(formula, data = data, row_deviation = FALSE, iter.max = 1)
  expect_identical(short$iterations, 1L)
  expect_gt(fit$iterations, 1L)
  expect_equal(coef(short), coef(fit), tolerance = 1e-6)
})
