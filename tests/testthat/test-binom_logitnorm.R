# The model fit, against lme4's adaptive quadrature, and its methods.

seeds_formula <- cbind(germinated, total - germinated) ~ seed * extract
seeds_fit <- binom_logitnorm(seeds_formula, data = seeds)

simulated_rows <- function() {
  set.seed(42)
  n <- 80
  data <- data.frame(x1 = rnorm(n), group = factor(sample(c("a", "b", "c"), n, TRUE)),
                     trials = sample(5:40, n, TRUE))
  eta <- -0.3 + 0.7 * data$x1 + c(a = 0, b = 0.5, c = -0.4)[as.character(data$group)]
  data$successes <- rbinom_logitnorm(n, data$trials, eta, 0.8)
  data
}

glmer_fit <- function(formula, data) {
  data$row <- factor(seq_len(nrow(data)))
  lme4::glmer(update(formula, . ~ . + (1 | row)), data = data, family = binomial,
              nAGQ = 20,
              control = lme4::glmerControl(optimizer = "bobyqa",
                                           optCtrl = list(rhoend = 1e-10, maxfun = 1e5)))
}

expect_agrees_with_glmer <- function(fit, formula, data) {
  reference <- glmer_fit(formula, data)
  expect_lt(max(abs(coef(fit) - lme4::fixef(reference))), 1e-4)
  expect_lt(abs(sigma(fit) - unname(lme4::getME(reference, "theta"))), 1e-4)
  se_ratio <- sqrt(diag(vcov(fit))) / sqrt(diag(as.matrix(vcov(reference))))
  expect_lt(max(abs(se_ratio - 1)), 1e-3)
  # glmer reports its log-likelihood on another scale: use our marginals at its estimates.
  at_reference <- sum(dbinom_logitnorm(fit$y, fit$size, drop(fit$x %*% lme4::fixef(reference)),
                                       unname(lme4::getME(reference, "theta")), log = TRUE))
  expect_lte(at_reference, c(logLik(fit)) + 1e-10)
  expect_lt(c(logLik(fit)) - at_reference, 1e-7)
}

test_that("the seeds fit has the published estimates and agrees with glmer", {
  expect_true(seeds_fit$converged)
  expect_equal(unname(coef(seeds_fit)), c(-0.548, 0.097, 1.337, -0.811), tolerance = 2e-3)
  expect_equal(sigma(seeds_fit), 0.236, tolerance = 3e-3)
  expect_lt(max(abs(seeds_fit$gradient)), 1e-6)
  skip_if_not_installed("lme4")
  expect_agrees_with_glmer(seeds_fit, seeds_formula, seeds)
})

test_that("a fit to simulated data agrees with glmer", {
  skip_if_not_installed("lme4")
  skip_on_cran()
  data <- simulated_rows()
  formula <- cbind(successes, trials - successes) ~ x1 + group
  fit <- binom_logitnorm(formula, data = data)
  expect_true(fit$converged)
  expect_agrees_with_glmer(fit, formula, data)
})

test_that("the log-likelihood is the sum of the marginals and feeds logLik, AIC and BIC", {
  ll <- logLik(seeds_fit)
  marginal <- dbinom_logitnorm(seeds$germinated, seeds$total, seeds_fit$linear.predictors,
                               sigma(seeds_fit), log = TRUE)
  expect_equal(c(ll), sum(marginal), tolerance = 1e-12)
  expect_identical(attr(ll, "df"), 5L)
  expect_identical(nobs(seeds_fit), 21L)
  expect_equal(AIC(seeds_fit), -2 * c(ll) + 10)
  expect_equal(BIC(seeds_fit), -2 * c(ll) + 5 * log(21))
  expect_identical(dim(vcov(seeds_fit, full = TRUE)), c(5L, 5L))
})

test_that("summary and confint use the inverse observed information", {
  s <- summary(seeds_fit)
  se <- sqrt(diag(vcov(seeds_fit)))
  expect_equal(s$coefficients[, "Std. Error"], se)
  expect_equal(s$coefficients[, "Pr(>|z|)"], 2 * pnorm(-abs(coef(seeds_fit) / se)))
  ci <- confint(seeds_fit)
  expect_equal(ci[1:4, 1], coef(seeds_fit) - qnorm(0.975) * se)
  expect_equal(unname(ci["sigma", ]), unname(s$sigma[1, 3:4]))
  expect_lt(ci["sigma", 1], sigma(seeds_fit))
  expect_gt(ci["sigma", 2], sigma(seeds_fit))
  expect_output(print(s), "Latent normal deviation")
  expect_output(print(seeds_fit), "sigma:")
})

test_that("predict, fitted and residuals agree with one another", {
  expect_equal(predict(seeds_fit, newdata = seeds), predict(seeds_fit))
  expect_equal(predict(seeds_fit, newdata = seeds, type = "response"), fitted(seeds_fit))
  # The marginal mean probability, by integrate().
  eta <- predict(seeds_fit)[1]
  truth <- integrate(function(b) plogis(eta + b) * dnorm(b, 0, sigma(seeds_fit)), -Inf, Inf,
                     rel.tol = 1e-12)$value
  expect_equal(unname(fitted(seeds_fit)[1]), truth, tolerance = 1e-10)
  expect_equal(residuals(seeds_fit, "response"),
               seeds$germinated / seeds$total - fitted(seeds_fit))
  expect_length(residuals(seeds_fit), 21)
  with_se <- predict(seeds_fit, seeds[1:2, ], se.fit = TRUE)
  expect_equal(unname(with_se$se.fit[1]), unname(sqrt(vcov(seeds_fit)[1, 1])))
})

test_that("likelihood-ratio tests compare nested fits and add terms in order", {
  additive <- update(seeds_fit, . ~ seed + extract)
  expect_identical(names(coef(additive)), c("(Intercept)", "seedO73", "extractcucumber"))
  table <- anova(additive, seeds_fit)
  expect_equal(table$Chisq[2], 2 * (c(logLik(seeds_fit)) - c(logLik(additive))))
  expect_identical(table$Df[2], 1L)
  expect_equal(table$`Pr(>Chisq)`[2], pchisq(table$Chisq[2], 1, lower.tail = FALSE))
  sequential <- anova(seeds_fit)
  expect_identical(rownames(sequential), c("NULL", "seed", "extract", "seed:extract"))
  expect_equal(sequential$Chisq[4], table$Chisq[2], tolerance = 1e-8)
  expect_identical(error_message(anova(seeds_fit, binom_logitnorm(seeds_formula, seeds[-1, ]))),
                   "The models were not all fitted to the same data.")
})

test_that("an offset enters the linear predictor", {
  shifted <- binom_logitnorm(seeds_formula, data = seeds, offset = rep(0.5, 21))
  expect_equal(coef(shifted)[1], coef(seeds_fit)[1] - 0.5, tolerance = 1e-6)
  expect_equal(coef(shifted)[-1], coef(seeds_fit)[-1], tolerance = 1e-6)
  in_formula <- binom_logitnorm(update(seeds_formula, . ~ . + offset(rep(0.5, 21))), seeds)
  expect_equal(coef(in_formula), coef(shifted), tolerance = 1e-8)
})

test_that("simulate is reproducible and latent_posterior matches latent_moments", {
  first <- simulate(seeds_fit, nsim = 3, seed = 7)
  expect_identical(first, simulate(seeds_fit, nsim = 3, seed = 7))
  expect_identical(dim(first), c(21L, 3L))
  expect_true(all(first >= 0 & as.matrix(first) <= seeds$total))
  posterior <- latent_posterior(seeds_fit)
  moments <- latent_moments(seeds$germinated, seeds$total, seeds_fit$linear.predictors,
                            sigma(seeds_fit))
  expect_equal(posterior$mean, moments$posterior_m1)
  expect_equal(posterior$sd^2, moments$posterior_m2 - moments$posterior_m1^2)
})

test_that("plot draws both panels", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(seeds_fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})

test_that("non-convergence warns and leaves the fit inspectable", {
  expect_warning(fit <- binom_logitnorm(seeds_formula, data = seeds, iter.max = 1),
                 "did not converge")
  expect_false(fit$converged)
  expect_s3_class(fit, "binom_logitnorm")
  expect_length(coef(fit), 4)
})

test_that("data without overdispersion give sigma at its boundary and the GLM estimates", {
  rows <- data.frame(s = c(10, 10, 11, 9, 10, 10, 30, 31), n = c(rep(20, 6), 40, 40),
                     x = c(rep(0, 6), 1, 1))
  expect_warning(fit <- binom_logitnorm(cbind(s, n - s) ~ x, rows), "boundary")
  reference <- glm(cbind(s, n - s) ~ x, binomial, rows)
  expect_lt(sigma(fit), 1e-3)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(reference))), tolerance = 1e-5)
  expect_true(is.na(vcov(fit, full = TRUE)["log(sigma)", "log(sigma)"]))
})

test_that("bad responses and starting values are refused with a clear message", {
  expect_identical(error_message(binom_logitnorm(germinated ~ seed, data = seeds)),
                   "The response must be a two-column matrix: cbind(successes, failures).")
  expect_identical(error_message(binom_logitnorm(seeds_formula, seeds, start = c(0, 0))),
                   "`start` must hold 4 finite coefficients, optionally followed by a positive sigma.")
  started <- binom_logitnorm(seeds_formula, seeds, start = c(coef(seeds_fit), 1))
  expect_equal(coef(started), coef(seeds_fit), tolerance = 1e-7)
})

test_that("fits report their quadrature error, and order = \"auto\" keeps it below tolerance", {
  # Wide latent spread and counts at 0 and N: the skewed posteriors need many points.
  set.seed(7)
  n <- 60
  rows <- data.frame(x = rnorm(n), trials = sample(5:40, n, TRUE))
  rows$s <- rbinom_logitnorm(n, rows$trials, -1 + 1.5 * rows$x, 3)
  formula <- cbind(s, trials - s) ~ x
  # So coarse a rule stalls the optimiser, and the warning says why.
  expect_warning(coarse <- binom_logitnorm(formula, rows, order = 5),
                 "quadrature error is .*: raise `order` or use order = \"auto\"")
  auto <- binom_logitnorm(formula, rows, order = "auto")
  fine <- binom_logitnorm(formula, rows, order = 200)
  expect_gt(abs(coarse$quadrature_error), 1e-4)
  expect_lt(abs(auto$quadrature_error), 1e-7)
  expect_gt(max(auto$orders), 20)
  expect_lt(max(abs(c(coef(auto), sigma(auto)) - c(coef(fine), sigma(fine)))), 1e-7)
  # The log-likelihood is the sum of the marginals at each observation's own order.
  marginal <- dbinom_logitnorm(rows$s, rows$trials, auto$linear.predictors, sigma(auto),
                               log = TRUE, order = "auto")
  expect_identical(attr(marginal, "order"), auto$orders)
  expect_equal(c(logLik(auto)), sum(marginal), tolerance = 1e-12)
  expect_output(print(summary(auto)), "Quadrature error .* doubled")
  expect_output(print(auto), "per observation \\(order = \"auto\", order_tol = 1e-08\\)")
})

test_that("a fit on a two-worker cluster equals the fit in one process", {
  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  invisible(parallel::clusterCall(cluster, .libPaths, .libPaths()))
  data <- simulated_rows()
  formula <- cbind(successes, trials - successes) ~ x1 + group
  for (order in list(20L, "auto")) {
    alone <- binom_logitnorm(formula, data, order = order)
    spread <- binom_logitnorm(formula, data, order = order, cluster = cluster)
    expect_lt(max(abs(c(coef(spread), sigma(spread)) - c(coef(alone), sigma(alone)))), 1e-10)
    expect_equal(vcov(spread), vcov(alone), tolerance = 1e-8)
    expect_identical(spread$orders, alone$orders)
    expect_equal(spread$quadrature_error, alone$quadrature_error, tolerance = 1e-6)
  }
  # The workers let go of their blocks.
  held <- parallel::clusterEvalQ(cluster, length(ls(VELOR:::worker_blocks, all.names = TRUE)))
  expect_identical(unlist(held), c(0L, 0L))
  expect_identical(error_message(binom_logitnorm(formula, data, cluster = "localhost")),
                   "`cluster` must be a cluster made by parallel::makeCluster().")
})
