# Fits with a vector of effects per group and with nested groups: their maxima against
# log-likelihoods by integrate(), their posteriors, weights and methods against glmer() and
# independent computations.

effects_data <- function(groups = 12, per = 5, seed = 8, trials = 6) {
  set.seed(seed)
  g <- rep(seq_len(groups), each = per)
  x <- rnorm(groups * per)
  u0 <- rnorm(groups, 0, 0.8)
  u1 <- 0.5 * u0 + rnorm(groups, 0, 0.4)
  N <- rep(trials, groups * per)
  y <- rbinom(groups * per, N, plogis(-0.3 + 0.6 * x + u0[g] + u1[g] * x))
  data.frame(y = y, N = N, x = x, g = factor(g))
}

nested_data <- function(outer = 8, inner = 3, per = 3, seed = 5) {
  set.seed(seed)
  a <- rep(seq_len(outer), each = inner * per)
  b <- rep(seq_len(outer * inner), each = per)
  x <- rnorm(length(a))
  u_a <- rnorm(outer, 0, 0.7)
  u_b <- rnorm(outer * inner, 0, 0.5)
  N <- rep(5, length(a))
  y <- rbinom(length(a), N, plogis(-0.2 + 0.5 * x + u_a[a] + u_b[b]))
  data.frame(y = y, N = N, x = x, site = factor(a),
             plot = factor(rep(seq_len(inner), length.out = outer * inner)[b]))
}

# The log-likelihood of a fit's model by integrate() at theta = (beta, the fit's parameters).
integrated_loglik <- function(fit, data, theta) {
  p <- length(fit$coefficients)
  eta <- c(model.matrix(fit) %*% theta[seq_len(p)])
  parameters <- setNames(theta[-seq_len(p)], fit$scale_names)
  if (!is.null(fit$scales$covariance)) {
    # By name: uncorrelated effects have no entry below the diagonal.
    entry <- function(name) if (name %in% names(parameters)) parameters[[name]] else 0
    L <- matrix(c(exp(entry("log(lambda[1,1])")), entry("lambda[2,1]"),
                  0, exp(entry("log(lambda[2,2])"))), 2, 2)
    return(sum(integrated_vector_groups(data$y, data$N, eta, cbind(1, data$x), data$g, L)))
  }
  sum(integrated_nested_groups(data$y, data$N, eta, data$site, interaction(data$site, data$plot),
                               exp(parameters[c("log(tau)", "log(tau2)")])))
}

test_that("a vector of effects and nested intercepts fit at the maximum of the likelihood by integrate()", {
  skip_if_integrated_truth()
  vector_rows <- effects_data(groups = 8, seed = 4)
  nested_rows <- nested_data()
  cases <- list(
    list(formula = cbind(y, N - y) ~ x + (1 + x | g), data = vector_rows),
    list(formula = cbind(y, N - y) ~ x + (1 + x || g), data = vector_rows),
    list(formula = cbind(y, N - y) ~ x + (1 | site/plot), data = nested_rows))
  set.seed(5)
  for (case in cases) {
    fit <- binom_logitnorm(case$formula, data = case$data, row_deviation = FALSE)
    expect_true(fit$converged)
    theta <- c(fit$coefficients, fit$parameters)
    truth <- function(at) integrated_loglik(fit, case$data, at)
    at_estimate <- truth(theta)
    expect_equal(fit$loglik, at_estimate, tolerance = 1e-8 / abs(fit$loglik),
                 label = deparse(case$formula))
    # The truth is flat at the estimates and falls either side along a random direction
    # through every parameter.
    step <- 1e-3 * rnorm(length(theta))
    sides <- c(truth(theta + step), truth(theta - step))
    expect_lt(abs(diff(sides)) / (2 * sqrt(sum(step^2))), 1e-4)
    expect_true(all(sides < at_estimate))
  }
})

test_that("the long, the short and the swapped forms of nested terms are one model, and agree with glmer", {
  data <- nested_data(outer = 20, inner = 4, per = 4)
  short <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot), data = data,
                           row_deviation = FALSE)
  long <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site) + (1 | site:plot), data = data,
                          row_deviation = FALSE)
  # Inner groups labelled apart across sites, written first.
  data$unit <- interaction(data$site, data$plot)
  swapped <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | unit) + (1 | site), data = data,
                             row_deviation = FALSE)
  expect_equal(long$loglik, short$loglik, tolerance = 1e-12)
  expect_equal(swapped$loglik, short$loglik, tolerance = 1e-12)
  expect_equal(c(swapped$tau, swapped$scales$tau2), c(short$tau, short$scales$tau2), tolerance = 1e-8)
  expect_identical(names(VarCorr(long)), c("site:plot", "site"))
  skip_if_not_installed("lme4")
  glmer_fit <- lme4::glmer(cbind(y, N - y) ~ x + (1 | site/plot), data = data,
                           family = binomial)
  # The short form's names and levels as lme4's.
  expect_identical(names(VarCorr(short)), names(lme4::VarCorr(glmer_fit)))
  expect_identical(rownames(ranef(short)[["plot:site"]]),
                   rownames(lme4::ranef(glmer_fit)[["plot:site"]]))
  # glmer's Laplace fit is a near neighbour, not the same estimator.
  expect_equal(unname(coef(short)), unname(lme4::fixef(glmer_fit)), tolerance = 0.02)
  expect_equal(unname(c(short$scales$tau2, short$tau)),
               unname(sapply(lme4::VarCorr(glmer_fit), attr, "stddev")), tolerance = 0.05)
})

test_that("with each row's own deviation, the vector and nested fits integrate as integrate() does", {
  skip_if_integrated_truth()
  # The groups' integrals by integrate(), each row's own marginal by a Golub-Welsch rule.
  vector_rows <- effects_data(groups = 3, per = 3)
  # At a given point: no steps, so no convergence.
  fit <- suppressWarnings(binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g),
                                          data = vector_rows, row_deviation = TRUE,
                                          iter.max = 0, start = c(-0.3, 0.6, 0.4, 0.8, 0.3, 0.5)))
  eta <- fit$linear.predictors
  L <- fit$scales$lambda
  by_group <- vapply(split(seq_len(nrow(vector_rows)), vector_rows$g), function(rows) {
    inner <- function(v2) vapply(v2, function(second) {
      integrate(function(v1) {
        logit <- outer(L[1, 1] * v1, eta[rows], `+`) +
          outer(L[2, 1] * v1 + L[2, 2] * second, vector_rows$x[rows])
        m <- row_marginals(rep(vector_rows$y[rows], each = length(v1)), 6, c(logit), fit$sigma)
        exp(rowSums(log(matrix(m, length(v1))))) * dnorm(v1)
      }, -Inf, Inf, rel.tol = 1e-11)$value
    }, 0) * dnorm(v2)
    log(integrate(inner, -Inf, Inf, rel.tol = 1e-11)$value)
  }, 0)
  expect_equal(fit$loglik, sum(by_group), tolerance = 1e-8 / abs(fit$loglik))
  nested_rows <- nested_data(outer = 3, inner = 2, per = 2)
  nested <- suppressWarnings(binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot),
                                             data = nested_rows, row_deviation = TRUE,
                                             iter.max = 0, start = c(-0.2, 0.5, 0.4, 0.6, 0.5)))
  inner_groups <- interaction(nested_rows$site, nested_rows$plot, drop = TRUE)
  eta <- nested$linear.predictors
  inner_marginal <- function(rows, shift) {
    f <- function(u) {
      m <- row_marginals(rep(nested_rows$y[rows], each = length(u)), 5,
                         c(outer(u + shift, eta[rows], `+`)), nested$sigma)
      exp(rowSums(log(matrix(m, length(u))))) * dnorm(u, 0, nested$scales$tau2)
    }
    integrate(f, -12 * nested$scales$tau2, 12 * nested$scales$tau2, rel.tol = 1e-10)$value
  }
  truth <- vapply(split(seq_len(nrow(nested_rows)), nested_rows$site), function(rows) {
    f <- function(u) vapply(u, function(shift) {
      prod(vapply(split(rows, inner_groups[rows], drop = TRUE), inner_marginal, 0,
                  shift = shift))
    }, 0) * dnorm(u, 0, nested$tau)
    log(integrate(f, -12 * nested$tau, 12 * nested$tau, rel.tol = 1e-10)$value)
  }, 0)
  expect_equal(nested$loglik, sum(truth), tolerance = 1e-8 / abs(nested$loglik))
})

test_that("a row's weight counts it that many times within its group", {
  cases <- list(list(formula = cbind(y, N - y) ~ x + (1 + x | g), data = effects_data()),
                list(formula = cbind(y, N - y) ~ x + (1 | site/plot), data = nested_data()))
  for (case in cases) {
    w <- rep(c(1, 2, 1), length.out = nrow(case$data))
    weighted <- binom_logitnorm(case$formula, data = case$data, weights = w,
                                row_deviation = FALSE)
    repeated <- binom_logitnorm(case$formula, data = case$data[rep(seq_len(nrow(case$data)), w), ],
                                row_deviation = FALSE)
    expect_equal(weighted$loglik, repeated$loglik, tolerance = 1e-10)
    # The check of the rule at doubled orders weighs the rows inside the groups, once.
    expect_lt(abs(weighted$quadrature_error - repeated$quadrature_error), 1e-9)
    expect_equal(c(coef(weighted), weighted$parameters), c(coef(repeated), repeated$parameters),
                 tolerance = 1e-6)
  }
})

test_that("ranef() gives each group's posterior means and covariances, as ratios of integrals", {
  skip_if_integrated_truth()
  data <- effects_data()
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g), data = data, row_deviation = FALSE)
  effects <- ranef(fit)
  expect_identical(names(effects), "g")
  expect_identical(colnames(effects$g), c("(Intercept)", "x"))
  rows <- which(data$g == "3")
  eta <- fit$linear.predictors[rows]
  L <- fit$scales$lambda
  moment <- function(weight) {
    inner <- function(v2) vapply(v2, function(second) {
      integrate(function(v1) vapply(v1, function(first) {
        u <- c(L %*% c(first, second))
        weight(u) * prod(dbinom(data$y[rows], 6, plogis(eta + u[1] + data$x[rows] * u[2])))
      }, 0) * dnorm(v1), -Inf, Inf, rel.tol = 1e-11)$value
    }, 0) * dnorm(v2)
    integrate(inner, -Inf, Inf, rel.tol = 1e-11)$value
  }
  total <- moment(function(u) 1)
  mean <- c(moment(function(u) u[1]), moment(function(u) u[2])) / total
  second <- moment(function(u) u[1] * u[2]) / total
  expect_equal(unlist(effects$g[3, ]), setNames(mean, c("(Intercept)", "x")), tolerance = 1e-8)
  expect_equal(attr(effects$g, "postVar")[1, 2, 3], second - mean[1] * mean[2], tolerance = 1e-7)
  long <- as.data.frame(effects)
  expect_identical(names(long), c("grpvar", "term", "grp", "condval", "condsd"))
  expect_equal(long$condsd[long$term == "x" & long$grp == "3"],
               sqrt(attr(effects$g, "postVar")[2, 2, 3]))
})

test_that("VarCorr() and ranef() take lme4's forms, and near lme4's values where Laplace is close", {
  skip_if_not_installed("lme4")
  data <- effects_data(groups = 40, per = 8, trials = 60)
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g), data = data, row_deviation = FALSE)
  glmer_fit <- lme4::glmer(cbind(y, N - y) ~ x + (1 + x | g), data = data, family = binomial)
  ours <- VarCorr(fit)
  theirs <- lme4::VarCorr(glmer_fit)
  expect_identical(names(ours), names(theirs))
  expect_identical(dimnames(ours$g), dimnames(theirs$g))
  expect_equal(attr(ours$g, "stddev"), attr(theirs$g, "stddev"), tolerance = 0.02)
  expect_equal(attr(ours$g, "correlation")[1, 2], attr(theirs$g, "correlation")[1, 2],
               tolerance = 0.05)
  expect_equal(as.matrix(ranef(fit)$g), as.matrix(lme4::ranef(glmer_fit)$g), tolerance = 0.02)
  expect_identical(dim(attr(ranef(fit)$g, "postVar")), c(2L, 2L, 40L))
  intervals <- confint(fit)[c("sd__(Intercept)", "sd__x"), ]
  expect_true(all(intervals[, 1] < attr(ours$g, "stddev") & attr(ours$g, "stddev") < intervals[, 2]))
})

test_that("predictions and draws follow the groups' posteriors and the effects' covariance", {
  data <- effects_data(groups = 30)
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g), data = data, row_deviation = FALSE)
  new <- data.frame(x = c(-1, 1.5), g = factor(c("2", "unseen")))
  effects <- ranef(fit)$g
  z <- cbind(1, new$x)
  link <- predict(fit, new, conditional = TRUE)
  expect_equal(unname(link[1]), sum(coef(fit) * z[1, ]) + sum(z[1, ] * unlist(effects[2, ])))
  expect_equal(unname(link[2]), sum(coef(fit) * z[2, ]))
  # The marginal mean over u ~ N(0, Sigma): at x the spread is sqrt(z' Sigma z).
  spread <- sqrt(c(z[2, ] %*% fit$scales$covariance %*% z[2, ]))
  mean <- integrate(function(b) plogis(link[2] + b) * dnorm(b, 0, spread), -Inf, Inf)$value
  expect_equal(unname(predict(fit, new, type = "response")[2]), mean, tolerance = 1e-8)
  # New groups' draws have the marginal means.
  draws <- simulate(fit, nsim = 400, seed = 1)
  successes <- rowMeans(simulated_successes(draws))
  expect_lt(abs(mean(successes - data$N * fitted(fit))) / sd(successes - data$N * fitted(fit)) *
              sqrt(length(successes)), 4)
})

test_that("one more effect per group is tested against the mixture of chi-squared with q and q + 1 df", {
  data <- effects_data(groups = 30)
  slopes <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g), data = data, row_deviation = FALSE)
  intercepts <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | g), data = data, row_deviation = FALSE)
  table <- anova(intercepts, slopes)
  statistic <- 2 * (slopes$loglik - intercepts$loglik)
  expect_equal(table$Chisq[2], statistic)
  expect_equal(table$`Pr(>Chisq)`[2],
               0.5 * pchisq(statistic, 1, lower.tail = FALSE) +
                 0.5 * pchisq(statistic, 2, lower.tail = FALSE))
  # An uncorrelated slope adds its variance alone (0 and 1 df); its correlation then is an
  # interior parameter (1 df).
  uncorrelated <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x || g), data = data,
                                  row_deviation = FALSE)
  expect_equal(names(uncorrelated$parameters), c("log(lambda[1,1])", "log(lambda[2,2])"))
  expect_equal(uncorrelated$scales$covariance[1, 2], 0)
  expect_lte(uncorrelated$loglik, slopes$loglik + 1e-8)
  statistic <- 2 * (uncorrelated$loglik - intercepts$loglik)
  expect_equal(anova(intercepts, uncorrelated)$`Pr(>Chisq)`[2],
               0.5 * (statistic <= 0) + 0.5 * pchisq(statistic, 1, lower.tail = FALSE))
  statistic <- 2 * (slopes$loglik - uncorrelated$loglik)
  expect_equal(anova(uncorrelated, slopes)$`Pr(>Chisq)`[2],
               pchisq(statistic, 1, lower.tail = FALSE))
  nested <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot), data = nested_data(),
                            row_deviation = FALSE)
  outer <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site), data = nested_data(),
                           row_deviation = FALSE)
  table <- anova(outer, nested)
  expect_equal(table$`Pr(>Chisq)`[2],
               0.5 * pchisq(2 * (nested$loglik - outer$loglik), 1, lower.tail = FALSE))
  expect_false(any(grepl("not nested", attr(table, "heading"))))
})

test_that("a covariance estimated singular is said to be, as glmer says it", {
  data <- effects_data(groups = 8, seed = 3)
  expect_warning(fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g), data = data,
                                        row_deviation = FALSE),
                 "estimated singular")
  # The spread at its floor is held there, and the others converge beside it.
  expect_true(fit$converged)
  covariance <- VarCorr(fit)$g
  expect_true(min(attr(covariance, "stddev")) < 1e-3 ||
                abs(attr(covariance, "correlation")[1, 2]) > 0.999)
  skip_if_not_installed("lme4")
  glmer_fit <- suppressMessages(lme4::glmer(cbind(y, N - y) ~ x + (1 + x | g), data = data,
                                            family = binomial))
  expect_true(lme4::isSingular(glmer_fit))
  expect_true(lme4::isSingular(fit))
  # Its scales' Wald intervals come with the note; its coefficients' alone do not.
  expect_warning(confint(fit), "estimated singular.*Wald intervals of the scales do not hold")
  expect_silent(confint(fit, parm = "x"))
  expect_silent(regular <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g),
                                           data = effects_data(), row_deviation = FALSE))
  expect_silent(confint(regular))
})

test_that("a vector fit is the same fit whatever the covariate's unit, within its bounds", {
  # x in hundredths, and in thousands: each slope's spread scales with it, and nothing else
  # moves. A fixed limit on the factor's entries stopped the first at lambda[2,2] = 10.
  data <- effects_data(groups = 30)
  formula <- cbind(y, N - y) ~ x + (1 + x | g)
  fit <- binom_logitnorm(formula, data = data, row_deviation = FALSE)
  reported <- summary(fit)$deviations
  for (unit in c(1 / 100, 1000, 1e-4, 1e5)) {
    scaled <- data
    scaled$x <- data$x * unit
    rescaled <- expect_silent(binom_logitnorm(formula, data = scaled, row_deviation = FALSE))
    expect_true(rescaled$converged)
    expect_lt(abs(rescaled$loglik - fit$loglik), 1e-6)
    expect_equal(attr(VarCorr(rescaled)$g, "stddev"),
                 attr(VarCorr(fit)$g, "stddev") / c(1, unit), tolerance = 1e-5)
    expect_equal(attr(VarCorr(rescaled)$g, "correlation"), attr(VarCorr(fit)$g, "correlation"),
                 tolerance = 1e-5)
    expect_equal(unname(coef(rescaled)), unname(coef(fit) / c(1, unit)), tolerance = 1e-5)
    expect_equal(unname(sqrt(diag(vcov(rescaled)))), unname(sqrt(diag(vcov(fit))) / c(1, unit)),
                 tolerance = 1e-4)
    # The spreads' standard errors and intervals scale with them, each one (a step of fixed
    # size in the factor's entries put the slope's 0.7% off at 1e5).
    expect_equal(summary(rescaled)$deviations[, c("Estimate", "Std. Error")] /
                   (reported[, c("Estimate", "Std. Error")] / c(1, unit, 1)),
                 matrix(1, 3, 2), tolerance = 1e-6, ignore_attr = TRUE)
  }
})

test_that("a start for a vector of effects gives the factor's entries, of either sign below its diagonal", {
  data <- effects_data()
  formula <- cbind(y, N - y) ~ x + (1 + x | g)
  fit <- binom_logitnorm(formula, data = data, row_deviation = FALSE)
  started <- binom_logitnorm(formula, data = data, row_deviation = FALSE,
                             start = c(-0.2, 0.5, 0.7, -0.4, 0.3))
  expect_equal(started$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(started$scales$covariance, fit$scales$covariance, tolerance = 1e-5)
  expect_identical(
    error_message(binom_logitnorm(formula, data = data, row_deviation = FALSE,
                                  start = c(-0.2, 0.5, 0.7, -0.4, -0.3))),
    paste("`start` must hold 2 finite coefficients, optionally followed by lambda[1,1],",
          "lambda[2,1], lambda[2,2] (lambda[1,1] and lambda[2,2] positive)."))
})

# ---- three nested levels ------------------------------------------------------------------

three_level_data <- function(outer = 4, inner = 2, innermost = 2, per = 2, seed = 11) {
  set.seed(seed)
  n_b <- outer * inner
  n_c <- n_b * innermost
  c_of <- rep(seq_len(n_c), each = per)
  b_of <- (c_of - 1L) %/% innermost + 1L
  a_of <- (b_of - 1L) %/% inner + 1L
  x <- rnorm(length(c_of))
  N <- rep(5, length(c_of))
  eta <- -0.2 + 0.5 * x + rnorm(outer, 0, 0.7)[a_of] + rnorm(n_b, 0, 0.5)[b_of] +
    rnorm(n_c, 0, 0.6)[c_of]
  data.frame(y = rbinom(length(c_of), N, plogis(eta)), N = N, x = x, site = factor(a_of),
             plot = factor((b_of - 1L) %% inner + 1L),
             quadrat = factor((c_of - 1L) %% innermost + 1L))
}

three_levels_of <- function(data) {
  list(data$site, interaction(data$site, data$plot),
       interaction(data$site, data$plot, data$quadrat))
}

test_that("three nested levels fit at the maximum of the likelihood by integrate() over statmod's rules", {
  skip_if_integrated_truth()
  data <- three_level_data()
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot/quadrat), data = data)
  # Counts of 5 trials, yet by default no per-row deviation inside three levels.
  expect_false(fit$structure$recipe$row)
  expect_identical(fit$scale_names, c("log(tau)", "log(tau2)", "log(tau3)"))
  expect_true(fit$converged)
  levels <- three_levels_of(data)
  truth <- function(theta, rows = seq_len(nrow(data)), shift = 0) {
    eta <- c(model.matrix(fit) %*% theta[1:2])[rows] + shift
    sum(integrated_levels(data$y[rows], data$N[rows], eta,
                          lapply(levels, function(level) level[rows]), exp(theta[3:5]),
                          points = 40))
  }
  theta <- c(fit$coefficients, fit$parameters)
  at_estimate <- truth(theta)
  expect_equal(fit$loglik, at_estimate, tolerance = 1e-8 / abs(at_estimate))
  set.seed(2)
  step <- 1e-3 * rnorm(length(theta))
  sides <- c(truth(theta + step), truth(theta - step))
  expect_lt(abs(diff(sides)) / (2 * sqrt(sum(step^2))), 1e-4)
  expect_true(all(sides < at_estimate))

  # The posteriors of the first site's groups from the truth's slopes in shifts of their
  # rows' predictors: a deviation's posterior mean is its variance times the slope, and the
  # covariance of two the product of their variances times the mixed second difference.
  rows <- which(data$site == "1")
  in_c <- as.numeric(levels[[3]][rows] == levels[[3]][rows[1]])
  in_b <- as.numeric(levels[[2]][rows] == levels[[2]][rows[1]])
  in_a <- rep(1, length(rows))
  at <- function(shift) truth(theta, rows, shift)
  h <- 1e-3
  slope <- function(direction) (at(h * direction) - at(-h * direction)) / (2 * h)
  mixed <- function(d1, d2) {
    (at(h * (d1 + d2)) - at(h * (d1 - d2)) - at(h * (d2 - d1)) + at(-h * (d1 + d2))) / (4 * h^2)
  }
  posterior <- fit$group_posterior
  c_row <- posterior[posterior$depth == 3L & posterior$level == 1L, ]
  b_row <- posterior[posterior$depth == 2L & posterior$level == 1L, ]
  expect_equal(c_row$mean, fit$scales$tau3^2 * slope(in_c), tolerance = 1e-6)
  expect_equal(b_row$mean, fit$scales$tau2^2 * slope(in_b), tolerance = 1e-6)
  expect_equal(c_row$cov_1, fit$tau^2 * fit$scales$tau3^2 * mixed(in_a, in_c), tolerance = 1e-4)
  expect_equal(c_row$cov_2, fit$scales$tau2^2 * fit$scales$tau3^2 * mixed(in_b, in_c), tolerance = 1e-4)
  expect_equal(b_row$cov_1, fit$tau^2 * fit$scales$tau2^2 * mixed(in_a, in_b), tolerance = 1e-4)
  expect_equal(c_row$sd^2, fit$scales$tau3^2 + fit$scales$tau3^4 * mixed(in_c, in_c), tolerance = 1e-4)

  # Against two levels: the innermost scale at its boundary, half a chi-squared(1) beyond.
  two <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot), data = data,
                         row_deviation = FALSE)
  table <- anova(two, fit)
  statistic <- 2 * (fit$loglik - two$loglik)
  expect_equal(table[["Pr(>Chisq)"]][2], 0.5 * pchisq(statistic, 1, lower.tail = FALSE),
               tolerance = 1e-10)
})

test_that("three nested levels agree with glmer, lme4's names and order, and draw from their posteriors", {
  skip_on_cran()
  skip_if_not_installed("lme4")
  data <- three_level_data(outer = 12, inner = 3, innermost = 2, per = 3, seed = 4)
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot/quadrat), data = data)
  long <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site) + (1 | site:plot) +
                            (1 | site:plot:quadrat), data = data)
  expect_equal(long$loglik, fit$loglik, tolerance = 1e-10)
  # The rows in any order: each group's rows are gathered, level within level.
  set.seed(3)
  shuffled <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot/quadrat),
                              data = data[sample(nrow(data)), ])
  expect_equal(shuffled$loglik, fit$loglik, tolerance = 1e-10)
  glmer_fit <- lme4::glmer(cbind(y, N - y) ~ x + (1 | site/plot/quadrat), data = data,
                           family = binomial)
  ours <- VarCorr(fit)
  theirs <- lme4::VarCorr(glmer_fit)
  expect_identical(names(ours), names(theirs))
  # The Laplace approximation is not the likelihood: near, not equal.
  expect_equal(unname(vapply(ours, function(v) attr(v, "stddev"), 0)),
               unname(vapply(theirs, function(v) attr(v, "stddev"), 0)), tolerance = 0.1)
  expect_equal(unname(fit$coefficients), unname(lme4::fixef(glmer_fit)), tolerance = 0.02)
  expect_gt(fit$loglik, as.numeric(logLik(glmer_fit)) - 0.5)
  effects <- ranef(fit, condVar = TRUE)
  expect_identical(names(effects), names(lme4::ranef(glmer_fit)))
  expect_identical(rownames(effects[[1]]), rownames(lme4::ranef(glmer_fit)[[1]]))

  # Draws of the rows' deviations from the groups' posteriors (each level given the ones
  # above) have the conditional means and variances of the three levels together.
  set.seed(9)
  draws <- replicate(4000, VELOR:::drawn_group_deviations(fit, "seen"))
  moments <- VELOR:::conditional_deviations(fit, VELOR:::fitted_group_rows(fit))
  expect_equal(unname(predict(fit, conditional = TRUE)),
               unname(fit$linear.predictors) + moments$mean)
  expect_lt(max(abs(rowMeans(draws) - moments$mean) / sqrt(moments$variance / 4000)), 4.5)
  expect_equal(apply(draws, 1, var), moments$variance, tolerance = 0.12)
})

test_that("a level without spread goes to its boundary in a few steps, at the likelihood without it", {
  skip_on_cran()
  set.seed(21)
  c_of <- rep(seq_len(15 * 3 * 3), each = 2)
  b_of <- (c_of - 1L) %/% 3L + 1L
  a_of <- (b_of - 1L) %/% 3L + 1L
  data <- data.frame(x = rnorm(length(c_of)), N = 4, site = factor(a_of),
                     plot = factor((b_of - 1L) %% 3L + 1L), q = factor((c_of - 1L) %% 3L + 1L))
  # The plots within a site share nothing beyond the site.
  data$y <- rbinom(nrow(data), 4, plogis(0.2 + 0.5 * data$x + rnorm(15, 0, 0.8)[a_of] +
                                           rnorm(max(c_of), 0, 0.5)[c_of]))
  expect_warning(fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot/q), data = data),
                 "The scale of (1 | plot:site) is estimated at its boundary 0 (tau2 = ",
                 fixed = TRUE)
  without <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site) + (1 | site:plot:q), data = data,
                             row_deviation = FALSE)
  expect_true(fit$converged)
  expect_lt(fit$scales$tau2, 1e-5)
  expect_equal(fit$loglik, without$loglik, tolerance = 1e-10)
  expect_equal(unname(c(fit$tau, fit$scales$tau3)), unname(c(without$tau, without$scales$tau2)),
               tolerance = 1e-5)
  # Two fits (the second from every scale 1), each in at most a dozen steps.
  expect_lte(fit$iterations, 24L)
})

test_that("a weight of 2 in three levels is the row twice in its innermost group", {
  skip_on_cran()
  data <- three_level_data()
  weights <- rep(c(2, 1, 1), length.out = nrow(data))
  weighted <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot/quadrat), data = data,
                              weights = weights)
  twice <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot/quadrat),
                           data = data[rep(seq_len(nrow(data)), weights), ])
  expect_equal(weighted$loglik, twice$loglik, tolerance = 1e-10)
  expect_equal(c(weighted$coefficients, weighted$parameters),
               c(twice$coefficients, twice$parameters), tolerance = 1e-6)
})


# The native pass of three levels over `data` (grouped site within plot within quadrat, as
# three_level_data() makes it), every level on a rule of `points`.
three_level_pass <- function(data, inner, innermost, per, points, sigma, shift_functions,
                             tau = c(0.7, 0.5, 0.6)) {
  n <- nrow(data)
  rule <- VELOR::gauss_hermite(points)
  VELOR:::velor_group_pass_cpp(
    VELOR:::group_pass_codes[["nested"]],
    list(y = data$y, N = data$N, eta = -0.2 + 0.5 * data$x, start = seq.int(0L, n, by = per),
         level_starts = list(seq.int(0L, n / per, by = innermost),
                             seq.int(0L, n / (per * innermost), by = inner)),
         mode_start = rep(NaN, n / (per * innermost * inner)), design = cbind(1, data$x)),
    list(tau = tau, sigma = sigma),
    list(levels = rep(list(rule), 3), row = rule, shift_functions = shift_functions), TRUE, 1L)
}

test_that("the middle level's interpolants in the shift give the direct integrals, derivatives and posteriors", {
  # The middle level meets its children at every pair of points of its own rule and the
  # outer one's; it interpolates what it reads of them in their total shift. Against the
  # direct integrals at every shift: binomial counts, counts with the per-row deviation on
  # a coarse rule, many trials a row (sharp likelihoods), wide outer scales, and outer
  # scales far above the data's (their shifts spread over more pieces than are built).
  cases <- list(list(N = 5, per = 2, points = 20, sigma = 0, tau = c(0.7, 0.5, 0.6)),
                list(N = 5, per = 3, points = 10, sigma = 0.4, tau = c(0.7, 0.5, 0.6)),
                list(N = 60, per = 2, points = 20, sigma = 0, tau = c(0.7, 0.5, 0.6)),
                list(N = 1, per = 3, points = 40, sigma = 0, tau = c(3, 2, 0.2)),
                list(N = 5, per = 2, points = 20, sigma = 0, tau = c(40, 30, 0.5)))
  for (case in cases) {
    data <- three_level_data(outer = 5, inner = 3, innermost = 3, per = case$per, seed = 6)
    set.seed(1)
    data$N <- case$N
    data$y <- rbinom(nrow(data), case$N, plogis(-0.2 + 0.5 * data$x + rnorm(nrow(data))))
    pass <- function(shift_functions) {
      three_level_pass(data, 3, 3, case$per, case$points, case$sigma, shift_functions, case$tau)
    }
    direct <- pass(FALSE)
    interpolated <- pass(TRUE)
    label <- paste("N", case$N, "points", case$points, "sigma", case$sigma)
    expect_pass_as_direct(interpolated, direct, label)
    expect_equal(interpolated$levels, direct$levels, tolerance = 1e-8, label = label)
  }
})

test_that("the interpolants take a three-level pass in a fraction of the direct integrals' time", {
  skip_on_cran()
  data <- three_level_data(outer = 10, inner = 4, innermost = 3, per = 3, seed = 2)
  # Binomial rows on 20 points, and rows with their own deviation on 10 (whose frames, if
  # the interpolants used them, would leave them too rough to converge).
  for (case in list(c(points = 20, sigma = 0), c(points = 10, sigma = 0.4))) {
    time_of <- function(shift_functions) {
      min(replicate(3, system.time(three_level_pass(data, 4, 3, 3, case[["points"]],
                                                    case[["sigma"]], shift_functions))[["elapsed"]]))
    }
    # About 5 to 6 times faster on this design; a fault that drops the interpolants is 1.
    expect_gt(time_of(FALSE) / time_of(TRUE), 2.5, label = paste("sigma", case[["sigma"]]))
  }
})
test_that("more than three levels, and three that do not nest, are integrated jointly", {
  data <- data.frame(y = rbinom(24, 4, 0.5), n = 4, a = gl(2, 12), b = gl(4, 3, 24),
                     c = gl(3, 1, 24))
  fit <- binom_logitnorm(cbind(y, n - y) ~ (1 | a) + (1 | a:b) + (1 | c), data = data,
                         row_deviation = FALSE)
  expect_identical(fit$structure$unit, "joint")
  expect_identical(names(VarCorr(fit)), c("a", "a:b", "c"))
})

test_that("draws of new groups have the effects' fitted covariance, and of seen nested groups their posteriors", {
  # The covariance of many draws, not only their mean: new groups' effects from L L' (not
  # L' L), each row's deviation z' u; and the sum of a row's nested deviations drawn level
  # by level with the joint posterior's variance.
  data <- effects_data(groups = 30)
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x | g), data = data, row_deviation = FALSE)
  expect_gt(abs(fit$scales$lambda[2, 1]), 0.1)
  rows <- which(data$g == "1")
  set.seed(4)
  draws <- replicate(6000, VELOR:::drawn_group_deviations(fit, "new")[rows])
  z <- cbind(1, data$x[rows])
  expect_equal(cov(t(draws)), z %*% fit$scales$covariance %*% t(z), tolerance = 0.06)
  # Seen groups of a single effect (it stopped with "subscript out of bounds"): each row's
  # draw with its group's posterior mean and variance.
  slopes <- binom_logitnorm(cbind(y, N - y) ~ x + (0 + x | g), data = data, row_deviation = FALSE)
  set.seed(6)
  seen <- replicate(6000, VELOR:::drawn_group_deviations(slopes, "seen"))
  moments <- VELOR:::conditional_deviations(slopes, VELOR:::fitted_group_rows(slopes))
  expect_equal(mean(apply(seen, 1, var) / moments$variance), 1, tolerance = 0.02)
  expect_lt(max(abs(rowMeans(seen) - moments$mean) / sqrt(moments$variance / 6000)), 4.5)
  for (levels in 2:3) {
    if (levels == 2L) {
      nested_rows <- nested_data()
      nested <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot), data = nested_rows,
                                row_deviation = FALSE)
    } else {
      nested_rows <- three_level_data(outer = 6, inner = 3, innermost = 2, per = 3, seed = 4)
      nested <- binom_logitnorm(cbind(y, N - y) ~ x + (1 | site/plot/quadrat),
                                data = nested_rows)
    }
    set.seed(5)
    drawn <- replicate(6000, VELOR:::drawn_group_deviations(nested, "seen"))
    moments <- VELOR:::conditional_deviations(nested, VELOR:::fitted_group_rows(nested))
    expect_equal(apply(drawn, 1, var), moments$variance, tolerance = 0.08)
    # Pooled over the rows the ratio is within a per cent or so of 1: an inner group drawn
    # without its outer group's share of its variance would be 5% off.
    expect_equal(mean(apply(drawn, 1, var) / moments$variance), 1, tolerance = 0.015)
    expect_lt(max(abs(rowMeans(drawn) - moments$mean) / sqrt(moments$variance / 6000)), 4.5)
  }
})

test_that("uncorrelated effects in other units: posteriors and the order check at the fit's own scales", {
  # x's unit is 2 here: the log scales move by log 2 between the optimiser's parameters and
  # the fit's. The passes after the optimum (the doubled orders, the posteriors) once took
  # the fit's scales as the optimiser's, at half the slope's spread: a quadrature error of
  # -0.93 at every order, and slopes' posterior means shrunk too far.
  skip_if_not_installed("statmod")
  data <- effects_data(groups = 8, seed = 4)
  fit <- binom_logitnorm(cbind(y, N - y) ~ x + (1 + x || g), data = data, row_deviation = FALSE)
  expect_lt(abs(fit$quadrature_error), 1e-8)
  expect_false(fit$quadrature$auto)
  # Each group's posterior means by a 60 x 60 product rule at the estimates.
  rule <- statmod::gauss.quad.prob(60, "normal")
  sd <- exp(fit$parameters)
  v <- expand.grid(a = rule$nodes, b = rule$nodes)
  w <- as.vector(outer(rule$weights, rule$weights))
  eta <- drop(model.matrix(fit) %*% coef(fit))
  means <- t(vapply(levels(data$g), function(level) {
    rows <- which(data$g == level)
    u <- cbind(sd[1] * v$a, sd[2] * v$b)
    log_lik <- Reduce(`+`, lapply(rows, function(j) {
      dbinom(data$y[j], data$N[j], plogis(eta[j] + u[, 1] + u[, 2] * data$x[j]), log = TRUE)
    }))
    weight <- w * exp(log_lik - max(log_lik))
    colSums(u * weight) / sum(weight)
  }, numeric(2)))
  expect_equal(unname(as.matrix(ranef(fit)$g)), unname(means), tolerance = 1e-6)
})
