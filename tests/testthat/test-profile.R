# Profile likelihoods and their intervals, at the boundaries of the scales too.

# cbpp's trend per herd: a correlated intercept and slope.
cbpp_trends <- function() {
  skip_on_cran()
  skip_if_not_installed("lme4")
  cbpp <- lme4::cbpp
  cbpp$time <- as.numeric(cbpp$period) - 1
  binom_logitnorm(cbind(incidence, size - incidence) ~ time + (1 + time | herd), cbpp,
                  row_deviation = FALSE)
}

test_that("the profile of sigma at its boundary 0 rises from 0, as the likelihood says", {
  set.seed(4)
  rows <- data.frame(n = sample(5:30, 40, TRUE))
  rows$y <- rbinom(40, rows$n, plogis(0.2))
  fit <- suppressWarnings(binom_logitnorm(cbind(y, n - y) ~ 1, rows))
  expect_identical(sigma(fit), 0)
  profiled <- profile(fit, "sigma")
  expect_identical(profiled$sigma$value[1], 0)
  expect_identical(profiled$sigma$z[1], 0)
  # The profile by the marginals of the core, maximised over the intercept by optimize().
  profile_loglik <- function(sigma) {
    optimize(function(beta) sum(dbinom_logitnorm(rows$y, rows$n, beta, sigma, log = TRUE,
                                                 order = 60)),
             c(-2, 2), maximum = TRUE, tol = 1e-10)$objective
  }
  upper <- uniroot(function(sigma) c(logLik(fit)) - profile_loglik(sigma) - qchisq(0.95, 1) / 2,
                   c(0.01, 2), tol = 1e-10)$root
  limits <- confint(fit, "sigma", method = "profile")
  expect_identical(limits[1, 1], 0)
  expect_equal(limits[1, 2], upper, tolerance = 1e-6)
  expect_equal(confint(profiled), limits, tolerance = 1e-6)
  z <- profiled$sigma
  expect_equal(z$z[4], sqrt(2 * (c(logLik(fit)) - profile_loglik(z$value[4]))), tolerance = 1e-6)
})

test_that("a coefficient's profile with tau at 0 is the binomial GLM's", {
  set.seed(4)
  rows <- data.frame(n = sample(5:30, 40, TRUE), x = rnorm(40), g = factor(rep(1:8, each = 5)))
  rows$y <- rbinom(40, rows$n, plogis(0.2 + 0.5 * rows$x))
  fit <- suppressWarnings(binom_logitnorm(cbind(y, n - y) ~ x + (1 | g), rows,
                                          row_deviation = FALSE))
  expect_identical(fit$tau, 0)
  glm_fit <- glm(cbind(y, n - y) ~ x, binomial, rows)
  expect_equal(confint(fit, "x", method = "profile")[1, ],
               suppressMessages(confint(glm_fit, "x")), tolerance = 1e-5, ignore_attr = TRUE)
  profiled <- profile(fit, "x")
  expect_equal(confint(profiled), confint(fit, "x", method = "profile"), tolerance = 1e-4)
})

test_that("an entry of a Cholesky factor below its diagonal is profiled as itself, not as a log", {
  # Its interval holds its estimate (of either sign), and at each end the log-likelihood,
  # maximised over the other parameters by optim(), falls by half the chi-squared quantile.
  fit <- cbpp_trends()
  estimate <- fit$parameters[["lambda[2,1]"]]
  expect_lt(estimate, 0)
  profiled <- profile(fit, "lambda[2,1]", npoints = 3)
  interval <- confint(profiled)
  expect_lt(interval[1L], estimate)
  expect_gt(interval[2L], estimate)
  expect_equal(profiled[["lambda[2,1]"]]$z[profiled[["lambda[2,1]"]]$value == estimate], 0)
  objective <- VELOR:::fit_objective(fit)
  fall_at <- function(value) {
    free <- function(rest) {
      at <- objective$evaluate(append(rest, value, after = 3L))
      if (is.null(at)) -1e10 else -at$value
    }
    best <- stats::optim(objective$theta[-4L], free,
                         control = list(fnscale = -1, reltol = 1e-13, maxit = 4000))
    best <- stats::optim(best$par, free, method = "BFGS",
                         control = list(fnscale = -1, reltol = 1e-14))
    fit$loglik - best$value
  }
  for (end in 1:2) expect_equal(fall_at(interval[end]), qchisq(0.95, 1) / 2, tolerance = 1e-4)
  # The diagonal beside it is a log scale, profiled as its log and reported as the entry.
  both <- profile(fit, c("lambda[2,1]", "lambda[2,2]"), npoints = 2)
  expect_identical(attr(both, "profiled_as"), c(`lambda[2,1]` = "itself", `lambda[2,2]` = "log"))
  diagonal <- both[["lambda[2,2]"]]
  expect_true(all(diagonal$value > 0))
  expect_equal(diagonal$z[diagonal$value == exp(fit$parameters[["log(lambda[2,2])"]])], 0)
})

test_that("profiles give intervals and plots of their own", {
  profiled <- profile(seeds_fit, c("extractcucumber", "sigma"))
  direct <- confint(seeds_fit, c("extractcucumber", "sigma"), method = "profile")
  expect_equal(confint(profiled), direct, tolerance = 1e-5)
  # A level beyond the profiled range has no limits to read off, but for the lower one of a
  # scale whose profile stays up down to 0.
  wider <- confint(profiled, level = 0.999)
  expect_true(all(is.na(wider[c(1, 3, 4)])))
  expect_identical(wider[2, 1], 0)
  expect_identical(error_message(confint(profiled, "seedO73")),
                   "`parm` names no profiled parameter: seedO73. The profile has extractcucumber, sigma.")
  expect_identical(error_message(profile(seeds_fit, "sigma", npoints = 0)),
                   "`npoints` must be a single whole number >= 1.")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(1, 2))
  expect_identical(plot(profiled), profiled)
  # The user's layout stands.
  expect_identical(graphics::par("mfrow"), c(1L, 2L))
})

test_that("profile intervals of a slope's spread and correlation hold the fall of the likelihood", {
  # cbpp's trend per herd: at each finite limit the log-likelihood, maximised over the
  # other parameters (here by optim() in standard deviations and the correlation, apart
  # from the package's own map), falls by half the chi-squared quantile; where a limit is
  # a boundary (a spread of 0, a correlation of -1 or 1) it falls by less on the way there.
  fit <- cbpp_trends()
  interval <- expect_silent(confint(fit, method = "profile"))
  objective <- VELOR:::fit_objective(fit)
  # theta = (b0, b1, sd1, sd2, r), each held in turn.
  fall_at <- function(held, value) {
    loglik <- function(theta) {
      r <- theta[5]
      if (theta[3] <= 0 || theta[4] <= 0 || abs(r) >= 1) return(-1e10)
      L <- matrix(c(theta[3], theta[4] * r, 0, theta[4] * sqrt(1 - r^2)), 2)
      at <- objective$evaluate(c(theta[1:2], log(L[1, 1]), L[2, 1], log(L[2, 2])))
      if (is.null(at)) -1e10 else -at$value
    }
    start <- c(coef(fit), 0.8, 0.34, -0.7)
    free <- function(rest) loglik(append(rest, value, after = held - 1L))
    best <- stats::optim(start[-held], free, control = list(fnscale = -1, reltol = 1e-13,
                                                            maxit = 4000))
    best <- stats::optim(best$par, free, method = "BFGS",
                         control = list(fnscale = -1, reltol = 1e-14))
    fit$loglik - best$value
  }
  threshold <- qchisq(0.95, 1) / 2
  limits <- interval[c("sd__(Intercept)", "sd__time", "cor__(Intercept).time"), ]
  for (i in 1:3) {
    held <- i + 2L
    for (end in 1:2) {
      value <- limits[i, end]
      boundary <- if (i == 3L) abs(value) == 1 else value == 0
      if (boundary) {
        near <- if (i == 3L) 0.99 * value else 1e-3
        expect_lt(fall_at(held, near), threshold)
      } else {
        expect_equal(fall_at(held, value), threshold, tolerance = 1e-4,
                     label = paste(rownames(limits)[i], end))
      }
    }
  }
  # The intercept's spread is L[1, 1] itself: its interval is that parameter's profile's.
  expect_equal(unname(limits[1, ]),
               unname(confint(profile(fit, "lambda[1,1]"))[1, ]), tolerance = 1e-6)
})

test_that("a profile interval of a fit with an aliased column leaves that row NA, the rest as without it", {
  rows <- seeds
  rows$twice <- ifelse(rows$extract == "cucumber", 2, 0)
  aliased <- suppressMessages(binom_logitnorm(cbind(germinated, total - germinated) ~
                                                extract + twice, rows))
  expect_true(is.na(coef(aliased)[["twice"]]))
  plain <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, rows)
  interval <- confint(aliased, method = "profile")
  expect_true(all(is.na(interval["twice", ])))
  expect_equal(interval[c("(Intercept)", "extractcucumber", "sigma"), ],
               confint(plain, method = "profile"), tolerance = 1e-6)
})

test_that("bootstrap intervals are the percentiles of refits to draws from the fit", {
  # Against the bootstrap done by hand: the draws of simulate() with the seed, each refitted
  # with lme4's refit(), and quantile() of the estimates.
  skip_if_not_installed("lme4")
  fit <- binom_logitnorm(cbind(germinated, total - germinated) ~ extract, data = seeds)
  boot <- confint(fit, method = "boot", nsim = 40, seed = 5)
  draws <- simulate(fit, nsim = 40, seed = 5)
  by_hand <- vapply(draws, function(response) {
    refitted <- suppressWarnings(lme4::refit(fit, response))
    c(coef(refitted), sigma = sigma(refitted))
  }, numeric(3L))
  expect_equal(unname(boot), unname(t(apply(by_hand, 1L, quantile, c(0.025, 0.975)))),
               tolerance = 1e-12)
  expect_identical(confint(fit, method = "boot", nsim = 40, seed = 5), boot)
  expect_identical(rownames(boot), rownames(confint(fit)))
  # On 600 rows the coefficients' bootstrap and Wald intervals agree to the Monte Carlo
  # error of 200 draws; a group fit's too.
  set.seed(8)
  rows <- data.frame(x = rnorm(600), trials = rpois(600, 8) + 1)
  rows$s <- rbinom(600, rows$trials, plogis(-0.3 + 0.7 * rows$x + rnorm(600, sd = 0.5)))
  large <- binom_logitnorm(cbind(s, trials - s) ~ x, rows)
  wald <- confint(large)
  boot <- confint(large, method = "boot", nsim = 200, seed = 1)
  half <- (wald[, 2L] - wald[, 1L]) / 2
  expect_true(all(abs(boot - wald) < 0.25 * half))
  herds <- binom_logitnorm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                           data = lme4::cbpp, row_deviation = FALSE)
  boot <- confint(herds, parm = c("period2", "tau"), method = "boot", nsim = 50, seed = 2)
  expect_identical(rownames(boot), c("period2", "tau"))
  expect_true(all(boot[, 1L] <= c(coef(herds)[["period2"]], herds$tau) &
                  c(coef(herds)[["period2"]], herds$tau) <= boot[, 2L]))
  # Its own arguments, for it alone.
  expect_identical(error_message(confint(fit, nsim = 50)),
                   "`nsim`, `seed` and `cluster` are used only by method = \"boot\".")
  expect_identical(error_message(confint(fit, method = "boot", nsim = 5)),
                   "`nsim` must be a single whole number >= 10.")
})

test_that("all profile intervals of a slope's fit take a few fits' passes", {
  # Each limit from the Wald point by the profile's own slope (the envelope theorem's
  # derivative) through a Hermite interpolant, each point's optimum from its neighbours'
  # with Newton's last step unevaluated, and a correlation's profile that levels off short
  # of the limit taken to its edge at once: about 130 passes, where a root search by false
  # position took 350.
  fit <- cbpp_trends()
  # The count lives in an environment of its own, written into the tracer: the traced
  # routine runs in the package's namespace, which does not see this test's variables.
  # Each pass counts by its rule's order, as the cost of a pass of a vector of two effects
  # goes: as the square of the order (a pass on rules of half the fit's orders is a quarter
  # of one on its own).
  count <- new.env()
  count$passes <- 0L
  count$orders <- integer()
  suppressMessages(trace(VELOR:::velor_group_pass_cpp,
                         bquote({
                           assign("passes", get("passes", envir = .(count)) + 1L,
                                  envir = .(count))
                           assign("orders", c(get("orders", envir = .(count)),
                                              length(rules$row$node)), envir = .(count))
                         }),
                         print = FALSE, where = asNamespace("VELOR")))
  on.exit(suppressMessages(untrace(VELOR:::velor_group_pass_cpp,
                                   where = asNamespace("VELOR"))))
  # In passes at the fit's orders: about 130 of them on the fit's rules alone; 17 there
  # and 126 on coarse rules, 49 in all, with each limit found first on the coarse rules.
  cost <- function() sum((count$orders / max(count$orders))^2)
  interval <- confint(fit, method = "profile")
  expect_lt(cost(), 60)
  expect_gt(count$passes, 20L)
  expect_lt(sum(count$orders == max(count$orders)), 25L)
  expect_identical(unname(interval["cor__(Intercept).time", ]), c(-1, 1))
  # Binary rows whose correlation's profile levels off short of its upper limit: 59 passes
  # on the fit's rules alone (137 by false position; 75 walking to the edge point by
  # point); 12 there and 60 on coarse rules, 27 in all (31 walking to the edge).
  set.seed(1)
  g <- sample.int(180, 1800, TRUE)
  x <- rnorm(1800)
  u <- matrix(rnorm(360), 180) %*% t(matrix(c(1, 0.3, 0, 0.5), 2))
  rows <- data.frame(y = rbinom(1800, 1, plogis(-0.5 + 0.7 * x + u[g, 1] + u[g, 2] * x)),
                     x = x, g = factor(g))
  slopes <- binom_logitnorm(y ~ x + (1 + x | g), rows)
  count$passes <- 0L
  count$orders <- integer()
  interval <- confint(slopes, method = "profile")
  expect_lt(cost(), 29)
  # Each limit, found first on rules of half the fit's orders, is where the fit's own rules
  # alone put it (to about 1e-7 in the signed root).
  objective <- VELOR:::reported_objective(slopes, VELOR:::fit_objective(slopes))
  objective$coarse <- NULL
  alone <- VELOR:::profile_limits(objective, objective$names, 0.95, NULL)
  expect_equal(interval[rownames(alone), ], alone, tolerance = 1e-7)
  expect_identical(interval["cor__(Intercept).x", 2L], 1)
})
