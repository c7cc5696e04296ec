# lme4's generics on our fits, against glmer's fits of the same models: the same pieces with
# the same names and layout, and where both integrate exactly, the same numbers.

test_that("getME(), ngrps(), isSingular() and VarCorr's table are lme4's for one intercept per group", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("Matrix")
  cbpp <- lme4::cbpp
  formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  fit <- binom_logitnorm(formula, cbpp, row_deviation = FALSE, order = 30)
  # glmer's adaptive quadrature at 30 points is the same likelihood.
  reference <- lme4::glmer(formula, cbpp, family = binomial, nAGQ = 30)
  expect_equal(lme4::getME(fit, "theta"), lme4::getME(reference, "theta"), tolerance = 1e-4)
  expect_identical(lme4::getME(fit, "lower"), lme4::getME(reference, "lower"))
  expect_equal(lme4::getME(fit, "beta"), unname(lme4::getME(reference, "beta")),
               tolerance = 1e-4, ignore_attr = TRUE)
  for (piece in c("X", "Z")) {
    expect_equal(as.matrix(lme4::getME(fit, piece)), as.matrix(lme4::getME(reference, piece)),
                 ignore_attr = TRUE, label = piece)
  }
  expect_identical(lme4::getME(fit, "cnms"), lme4::getME(reference, "cnms"))
  expect_identical(lapply(lme4::getME(fit, "flist"), levels),
                   lapply(as.list(lme4::getME(reference, "flist")), levels))
  for (piece in c("n", "p", "q", "l_i", "q_i", "n_rtrms")) {
    expect_equal(lme4::getME(fit, piece), lme4::getME(reference, piece), ignore_attr = TRUE,
                 label = piece)
  }
  expect_equal(lme4::getME(fit, "y"), lme4::getME(reference, "y"), ignore_attr = TRUE)
  expect_identical(lme4::ngrps(fit), lme4::ngrps(reference))
  expect_false(lme4::isSingular(fit))
  ours <- as.data.frame(VarCorr(fit))
  theirs <- as.data.frame(lme4::VarCorr(reference))
  expect_identical(ours[c("grp", "var1", "var2")], theirs[c("grp", "var1", "var2")])
  expect_equal(ours$sdcor, theirs$sdcor, tolerance = 1e-4)
  # Several names give a list; an unknown one is refused naming the known ones.
  expect_named(lme4::getME(fit, c("theta", "n")), c("theta", "n"))
  expect_error(lme4::getME(fit, "devfun"), "`name` must be among \"X\", \"Z\", \"theta\"")
})

test_that("a vector term and the per-row deviation lay out their pieces as glmer's would", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("Matrix")
  set.seed(1)
  d <- data.frame(g = factor(rep(1:40, each = 10)), x = rnorm(400))
  u <- cbind(rnorm(40, 0, 1), rnorm(40, 0, 0.6))
  d$y <- rbinom(400, 1, plogis(-0.3 + u[d$g, 1] + (0.5 + u[d$g, 2]) * d$x))
  fit <- binom_logitnorm(y ~ x + (1 + x | g), d)
  reference <- suppressWarnings(lme4::glmer(y ~ x + (1 + x | g), d, family = binomial))
  expect_identical(names(lme4::getME(fit, "theta")), names(lme4::getME(reference, "theta")))
  expect_identical(lme4::getME(fit, "lower"), lme4::getME(reference, "lower"))
  expect_equal(as.matrix(lme4::getME(fit, "Z")), as.matrix(lme4::getME(reference, "Z")),
               ignore_attr = TRUE)
  ours <- as.data.frame(VarCorr(fit))
  theirs <- as.data.frame(lme4::VarCorr(reference))
  expect_identical(ours[c("grp", "var1", "var2")], theirs[c("grp", "var1", "var2")])
  expect_identical(as.data.frame(VarCorr(fit), order = "lower.tri")[c("grp", "var1", "var2")],
                   as.data.frame(lme4::VarCorr(reference), order = "lower.tri")[c("grp", "var1", "var2")])
  # theta is the Cholesky factor of the fit's covariance, column by column.
  theta <- lme4::getME(fit, "theta")
  factor <- matrix(0, 2, 2)
  factor[lower.tri(factor, diag = TRUE)] <- theta
  expect_equal(factor %*% t(factor), unname(fit$scales$covariance), tolerance = 1e-12)
  # b: each group's posterior means, group by group, in Z's columns.
  expect_equal(lme4::getME(fit, "b"), c(t(as.matrix(ranef(fit)$g))), ignore_attr = TRUE)
  # The per-row deviation is the term (1 | obs) glmer would need for it.
  seeds_fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, seeds)
  expect_identical(names(lme4::getME(seeds_fit, "theta")), "(row).(Intercept)")
  expect_equal(unname(lme4::getME(seeds_fit, "theta")), sigma(seeds_fit))
  expect_identical(lme4::ngrps(seeds_fit), c("(row)" = as.numeric(nrow(seeds))))
})

test_that("nested groupings lay out their pieces as glmer's, innermost first", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("Matrix")
  cbpp <- lme4::cbpp
  cbpp$pen <- factor(rep(1:2, length.out = nrow(cbpp)))
  formula <- cbind(incidence, size - incidence) ~ period + (1 | herd/pen)
  fit <- binom_logitnorm(formula, cbpp, row_deviation = FALSE)
  reference <- lme4::glmer(formula, cbpp, family = binomial)
  expect_identical(names(lme4::getME(fit, "theta")), names(lme4::getME(reference, "theta")))
  # glmer's Laplace estimates are a few per cent from the likelihood's maximum.
  expect_equal(lme4::getME(fit, "theta"), lme4::getME(reference, "theta"), tolerance = 0.1)
  expect_equal(as.matrix(lme4::getME(fit, "Z")), as.matrix(lme4::getME(reference, "Z")),
               ignore_attr = TRUE)
  expect_identical(lapply(lme4::getME(fit, "flist"), levels),
                   lapply(as.list(lme4::getME(reference, "flist")), levels))
  expect_identical(lme4::getME(fit, "cnms"), lme4::getME(reference, "cnms"))
  expect_identical(lme4::getME(fit, "l_i"), lme4::getME(reference, "l_i"))
  expect_identical(lme4::ngrps(fit), lme4::ngrps(reference))
  ours <- as.data.frame(VarCorr(fit))
  expect_identical(ours[c("grp", "var1", "var2")],
                   as.data.frame(lme4::VarCorr(reference))[c("grp", "var1", "var2")])
  expect_equal(ours$vcov, vapply(VarCorr(fit), c, numeric(1L)), ignore_attr = TRUE)
  expect_false(lme4::isSingular(fit))
  # b: the inner level's posterior means, then the outer's, as Z's columns run.
  expect_equal(lme4::getME(fit, "b"), c(ranef(fit)[["pen:herd"]][[1L]], ranef(fit)$herd[[1L]]),
               ignore_attr = TRUE)
  drawn <- simulate(fit, seed = 3)
  fresh_data <- cbpp
  fresh_data$incidence <- drawn[[1]][, 1]
  # (The draw puts the herds' scale at its boundary, warned of by both fits alike.)
  expect_equal(suppressWarnings(coef(lme4::refit(fit, drawn))),
               suppressWarnings(coef(binom_logitnorm(formula, fresh_data, row_deviation = FALSE))),
               tolerance = 1e-8)
})

test_that("isSingular() says so where a scale is at its boundary", {
  skip_if_not_installed("lme4")
  # Every group has the same successes at the same x: no spread between groups.
  set.seed(4)
  x <- rnorm(10)
  y <- rbinom(10, 1, plogis(0.2 + 0.5 * x))
  d <- data.frame(g = factor(rep(1:20, each = 10)), x = rep(x, 20), y = rep(y, 20))
  fit <- suppressWarnings(binom_logitnorm(y ~ x + (1 | g), d))
  reference <- suppressMessages(lme4::glmer(y ~ x + (1 | g), d, family = binomial))
  expect_identical(lme4::isSingular(fit), lme4::isSingular(reference))
  expect_true(lme4::isSingular(fit))
})

test_that("refit() fits the same model to a new response, as a fresh fit would", {
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  fit <- binom_logitnorm(formula, cbpp, row_deviation = FALSE)
  drawn <- simulate(fit, seed = 5)
  refitted <- lme4::refit(fit, drawn)
  fresh_data <- cbpp
  fresh_data$incidence <- drawn[[1]][, 1]
  fresh <- binom_logitnorm(formula, fresh_data, row_deviation = FALSE)
  expect_equal(coef(refitted), coef(fresh), tolerance = 1e-8)
  expect_equal(refitted$tau, fresh$tau, tolerance = 1e-8)
  expect_equal(logLik(refitted), logLik(fresh), tolerance = 1e-10)
  expect_equal(model.frame(refitted)[[1]], model.frame(fresh)[[1]])
  # The counts alone, or the fit's own response, serve as well.
  expect_equal(coef(lme4::refit(fit, drawn[[1]][, 1])), coef(fresh), tolerance = 1e-8)
  expect_equal(coef(lme4::refit(fit, fit$y)), coef(fit), tolerance = 1e-8)
  expect_error(lme4::refit(fit, fit$y[-1]), "`newresp` must have one value per row of the fit")
  bad <- fit$y
  bad[3] <- 0.5
  expect_error(lme4::refit(fit, bad), "whole successes between 0 and each row's trials: row 3")
  expect_error(lme4::refit(fit, fit$y, weights = 1), "weights")
  # The fit's own solver controls serve the refit: these give other bits than the defaults.
  controls <- velor_control(step_tol = 1e-12, bracket_tol = 1e-9)
  formula <- cbind(germinated, total - germinated) ~ seed * extract
  tuned <- binom_logitnorm(formula, seeds, control = controls)
  expect_false(identical(coef(tuned), coef(binom_logitnorm(formula, seeds))))
  expect_identical(coef(lme4::refit(tuned, tuned$y)), coef(tuned))
})

test_that("lattice's dotplot() and qqmath() of ranef() are lme4's plots of our posteriors", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("lattice")
  sleep <- transform(lme4::sleepstudy, y = as.integer(Reaction > 300), days = Days / 10)
  cases <- list(
    list(formula = cbind(incidence, size - incidence) ~ period + (1 | herd), data = lme4::cbpp,
         panels = "(Intercept)"),
    list(formula = y ~ days + (1 + days | Subject), data = sleep,
         panels = c("(Intercept)", "days")))
  for (case in cases) {
    fit <- binom_logitnorm(case$formula, case$data, row_deviation = FALSE)
    effects <- ranef(fit)
    grouping <- names(effects)
    plots <- lattice::dotplot(effects)
    expect_named(plots, grouping)
    plot <- plots[[grouping]]
    expect_s3_class(plot, "trellis")
    expect_identical(unname(unlist(dimnames(plot))), case$panels)
    # Each panel's points are the posterior means, with the posterior sd as their error.
    drawn <- plot$panel.args[[1L]]
    means <- effects[[grouping]][[1L]]
    expect_identical(drawn$x, means[drawn$subscripts])
    expect_equal(plot$panel.args.common$se[seq_along(means)],
                 sqrt(attr(effects[[grouping]], "postVar")[1L, 1L, ]))
    quantiles <- lattice::qqmath(effects)[[grouping]]
    expect_s3_class(quantiles, "trellis")
    expect_setequal(quantiles$panel.args[[1L]]$x, means)
    # They draw, to a device.
    grDevices::pdf(NULL)
    print(plot)
    print(quantiles)
    grDevices::dev.off()
  }
  # One intercept per group, dropped to a vector, is not lme4's shape.
  herds <- binom_logitnorm(cases[[1L]]$formula, cases[[1L]]$data)
  expect_error(lattice::dotplot(ranef(herds, drop = TRUE)), "without drop = TRUE")
  # lattice's generics have `data`; the plots of ranef() draw `x` alone.
  expect_error(lattice::dotplot(ranef(herds), data = herds), "`data` is not used")
  expect_error(lattice::qqmath(ranef(herds), data = herds), "`data` is not used")
})
