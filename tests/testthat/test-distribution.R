# dbinom_logitnorm(), rbinom_logitnorm() and latent_moments().

test_that("dbinom_logitnorm() sums to 1 over all outcomes", {
  # A wide latent spread puts mass on the extreme counts, whose skewed posteriors want
  # more points.
  for (case in list(c(N = 10, eta = 0.2, sigma = 1, order = 20), c(N = 1, eta = 3, sigma = 0.5, order = 20),
                    c(N = 150, eta = 0.4, sigma = 0.3, order = 20), c(N = 40, eta = -1, sigma = 2, order = 100))) {
    total <- sum(dbinom_logitnorm(0:case[["N"]], case[["N"]], case[["eta"]], case[["sigma"]],
                                  order = case[["order"]]))
    expect_lt(abs(total - 1), 1e-10, label = paste(case, collapse = " "))
  }
})

test_that("dbinom_logitnorm() recycles, handles the support and missing values", {
  rule <- gauss_hermite(20)
  # Each count is computed in the mirror image with x <= size - x.
  p <- dbinom_logitnorm(c(0, 3, 10), 10, c(0.2, -0.5, 1), 0.8)
  expect_identical(p, exp(log_hy(c(0, 3, 0), rep(10, 3), c(0.2, -0.5, -1), 0.8, rule)))
  expect_identical(dbinom_logitnorm(3, c(10, 5), 0, 1, log = TRUE),
                   log_hy(c(3, 2), c(10, 5), c(0, 0), 1, rule))
  expect_identical(dbinom_logitnorm(c(-1, 11, NA, 3), 10, c(0, 0, 0, NA), 1),
                   c(0, 0, NA, NA))
  expect_identical(dbinom_logitnorm(numeric(0), 10, 0, 1), numeric(0))
  expect_warning(value <- dbinom_logitnorm(2.5, 10, 0, 1), "non-integer")
  expect_identical(value, 0)
  # A tiny sigma is the binomial distribution.
  expect_equal(dbinom_logitnorm(0:6, 6, 0.3, 1e-7), dbinom(0:6, 6, plogis(0.3)),
               tolerance = 1e-9)
  # Messages name the argument and its first offending element.
  expect_identical(error_message(dbinom_logitnorm(1, c(4, -2), 0, 1)),
                   "`size` must be whole numbers >= 0; element 2 is -2.")
  expect_identical(error_message(dbinom_logitnorm(1, 2, 0, 0)),
                   "`sigma` must be finite and > 0; element 1 is 0.")
  expect_identical(error_message(dbinom_logitnorm("1", 2, 0, 1)), "`x` must be numeric.")
  expect_identical(error_message(dbinom_logitnorm(1, 2, factor("a"), 1)), "`eta` must be numeric.")
})

test_that("rbinom_logitnorm() draws with the marginal mean and variance", {
  set.seed(20261230)
  n <- 2e5
  draws <- rbinom_logitnorm(n, 12, 0.4, 1.2)
  probability <- dbinom_logitnorm(0:12, 12, 0.4, 1.2)
  expected_mean <- sum(0:12 * probability)
  expected_var <- sum((0:12)^2 * probability) - expected_mean^2
  expect_lt(abs(mean(draws) - expected_mean), 4 * sqrt(expected_var / n))
  expect_equal(var(draws), expected_var, tolerance = 0.02)
  expect_length(rbinom_logitnorm(1:7, 5, 0, 1), 7)
  expect_identical(error_message(rbinom_logitnorm(3, 5, 0, -1)),
                   "`sigma` must be finite and >= 0; element 1 is -1.")
})

test_that("latent_moments() returns the native list as a data frame", {
  frame <- latent_moments(c(0, 3), 10, 0.2, 1)
  expect_identical(frame, as.data.frame(moments(c(0, 3), c(10, 10), c(0.2, 0.2), 1,
                                                gauss_hermite(20))))
  expect_identical(names(frame),
                   c("log_h", "posterior_m1", "posterior_m2", "score_eta", "score_omega"))
})

test_that("at a tiny sigma or a huge eta the probabilities are the binomial ones and sum to 1", {
  # The adapted nodes all round to the mode here unless the count is computed in offsets
  # from the mode.
  cases <- list(list(x = 10, size = 10, eta = 1e17, sigma = 1, p = 1),
                list(x = 0, size = 10, eta = 1e17, sigma = 1, p = 0),
                list(x = 0, size = 0, eta = 0.3, sigma = 1e-20, p = 1),
                list(x = 3, size = 10, eta = 0.2, sigma = 1e-14, p = dbinom(3, 10, plogis(0.2))),
                list(x = 3, size = 10, eta = 0.2, sigma = 1e-200,
                     p = dbinom(3, 10, plogis(0.2))),
                list(x = 7, size = 40, eta = -1e16, sigma = 0.5, p = 0))
  for (case in cases) {
    p <- dbinom_logitnorm(case$x, case$size, case$eta, case$sigma)
    expect_lt(abs(p - case$p), 1e-13 * max(case$p, 1e-300) + 1e-300,
              label = paste(unlist(case[1:4]), collapse = " "))
  }
  for (sigma in c(1e-14, 1e-160, 1e-300)) {
    p <- dbinom_logitnorm(0:10, 10, 0.3, sigma)
    expect_equal(p, dbinom(0:10, 10, plogis(0.3)), tolerance = 1e-13)
    expect_lt(abs(sum(p) - 1), 1e-14)
  }
  m <- latent_moments(3, 10, 0.2, 1e-9)
  expect_equal(m$score_eta, 3 - 10 * plogis(0.2), tolerance = 1e-8)
  expect_lt(abs(m$posterior_m2 - 1e-18), 1e-25)
})

test_that("large counts keep 1e-10 absolute plus 1e-12 relative against an independent truth", {
  cases <- rbind(
    data.frame(x = c(3e3, 1, 0), size = 1e4, eta = c(-0.7, -8, -9), sigma = c(0.5, 1, 2)),
    data.frame(x = c(3e6, 5e6, 100), size = 1e7, eta = c(-1, 0.2, -11), sigma = c(0.3, 1, 0.8)),
    data.frame(x = c(4e9, 7e9), size = 1e10, eta = c(0, 1), sigma = c(2, 0.05)),
    data.frame(x = c(5e16, 3e14, 2^52), size = c(1e17, 1e15, 2^53), eta = c(0, -2, 0.5),
               sigma = c(1, 0.7, 1.5)))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    truth <- if (case$size <= 1e10) {
      integrated_large(case$x, case$size, case$eta, case$sigma)
    } else {
      asymptotic_large(case$x, case$size, case$eta, case$sigma)
    }
    # Counts at 0 or 1 under a wide spread have skewed posteriors, whose quadrature error
    # is held below the tolerance by the automatic order.
    value <- dbinom_logitnorm(case$x, case$size, case$eta, case$sigma, log = TRUE,
                              order = "auto", order_tol = 1e-11)
    expect_lt(abs(value - truth), 1e-10 + 1e-12 * abs(truth),
              label = paste(unlist(case), collapse = " "))
  }
  # The largest double is a count too.
  huge <- dbinom_logitnorm(5e307, 1e308, 0, 1, log = TRUE)
  expect_lt(abs(huge - asymptotic_large(5e307, 1e308, 0, 1)), 1e-12 * 709)
  expect_identical(error_message(dbinom_logitnorm(1, 2, 0, 1e200)),
                   "`sigma` must be at most 1e150, so that sigma^2 is within the range of doubles; element 1 is 1e+200.")
})

test_that("a count and its mirror image have the same probability and opposite moments", {
  cases <- data.frame(x = c(1e8, 10, 17, 3, 1), size = c(1e8, 10, 20, 10, 1),
                      eta = c(0, 2.5, 0.4, -0.3, 1.2), sigma = c(100, 1, 0.7, 3, 0.5))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(unlist(case), collapse = " ")
    value <- dbinom_logitnorm(case$x, case$size, case$eta, case$sigma, log = TRUE)
    mirror <- dbinom_logitnorm(case$size - case$x, case$size, -case$eta, case$sigma,
                               log = TRUE)
    expect_true(is.finite(value), label = label)
    expect_identical(value, mirror, label = label)
    m <- latent_moments(case$x, case$size, case$eta, case$sigma)
    m_mirror <- latent_moments(case$size - case$x, case$size, -case$eta, case$sigma)
    expect_identical(m$posterior_m1, -m_mirror$posterior_m1, label = label)
    expect_identical(m$posterior_m2, m_mirror$posterior_m2, label = label)
    expect_identical(m$score_eta, -m_mirror$score_eta, label = label)
  }
})

test_that("the posterior moments of large counts and tiny sigmas agree with integrate()", {
  cases <- data.frame(x = c(3e6, 2, 10), size = c(1e7, 10, 10), eta = c(-1, 0.3, 1e15),
                      sigma = c(0.3, 1e-12, 0.8))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    m <- latent_moments(case$x, case$size, case$eta, case$sigma)
    # Moments of b about the mode, on the scale of its posterior spread.
    mode_b <- uniroot(function(b) (case$x - case$size * plogis(case$eta + b)) - b / case$sigma^2,
                      c(-case$sigma^2 * case$size, case$sigma^2 * case$size) - c(1e-300, -1e-300),
                      tol = 1e-16 * case$sigma)$root
    p <- plogis(case$eta + mode_b)
    spread <- 1 / sqrt(case$size * p * (1 - p) + 1 / case$sigma^2)
    log_kernel <- function(t) {
      b <- mode_b + spread * t
      dbinom(case$x, case$size, plogis(case$eta + b), log = TRUE) +
        dnorm(b, 0, case$sigma, log = TRUE)
    }
    peak <- log_kernel(0)
    moment <- function(k) {
      integrate(function(t) t^k * exp(log_kernel(t) - peak), -40, 40, rel.tol = 1e-12)$value
    }
    mean_t <- moment(1) / moment(0)
    var_t <- moment(2) / moment(0) - mean_t^2
    label <- paste(unlist(case), collapse = " ")
    expect_equal(m$posterior_m1, mode_b + spread * mean_t, tolerance = 1e-8, label = label)
    expect_equal(m$posterior_m2 - m$posterior_m1^2, spread^2 * var_t, tolerance = 1e-7,
                 label = label)
  }
})

test_that("the scores of rows at tiny sigmas, in the frame of their mode, are the log marginal's derivatives", {
  # At sigma 1e-5 the rule of the core cannot resolve these rows: each is integrated in the
  # frame of its mode, its scores from the likelihood's identities. Both mirror images, and
  # modes of small p and of small q.
  x <- c(5, 0, 3, 9, 1)
  size <- c(10, 7, 3, 10, 4)
  eta <- c(0.3, -1, 2, -0.5, 1.5)
  sigma <- 1e-5
  m <- latent_moments(x, size, eta, sigma)
  log_h <- function(eta, sigma) dbinom_logitnorm(x, size, eta, sigma, log = TRUE)
  h <- 1e-4
  expect_equal(m$score_eta, (log_h(eta + h, sigma) - log_h(eta - h, sigma)) / (2 * h),
               tolerance = 1e-9)
  expect_equal(m$score_eta, x - size * plogis(eta), tolerance = 1e-4)
})

test_that("every argument recycles as in dbinom(), sigma included, with the first one's names", {
  x <- c(a = 0, b = 3, c = 7)
  sigma <- c(0.5, 1, 2)
  together <- dbinom_logitnorm(x, 7, c(-1, 0.3), sigma, log = 1)
  apart <- vapply(1:3, function(i) dbinom_logitnorm(x[[i]], 7, c(-1, 0.3)[(i - 1) %% 2 + 1],
                                                    sigma[i], log = TRUE), 0)
  expect_identical(unname(together), apart)
  expect_identical(names(together), c("a", "b", "c"))
  grid <- matrix(0:5, 2, dimnames = list(c("r1", "r2"), NULL))
  expect_identical(dim(pbinom_logitnorm(grid, 5, 0, 1)), c(2L, 3L))
  expect_identical(dimnames(qbinom_logitnorm(grid / 6, 5, 0, 1)), dimnames(grid))
  expect_identical(dbinom_logitnorm(numeric(0), 3, 0, 1), numeric(0))
  # Missing values give NA, in every function.
  expect_identical(dbinom_logitnorm(1, c(3, NA), 0, c(1, NA)) > 0, c(TRUE, NA))
  expect_identical(is.na(pbinom_logitnorm(1, 3, c(0, NA), 1)), c(FALSE, TRUE))
  expect_warning(draws <- rbinom_logitnorm(4, c(10, NA), 0, c(1, 2)), "NAs produced")
  expect_identical(is.na(draws), c(FALSE, TRUE, FALSE, TRUE))
  moments <- latent_moments(c(1, NA, 3), 10, 0.2, c(0.5, 1, 2))
  expect_identical(is.na(moments$log_h), c(FALSE, TRUE, FALSE))
  expect_identical(moments$log_h[3], latent_moments(3, 10, 0.2, 2)$log_h)
  # An infinite logit puts the probability on one end.
  expect_identical(dbinom_logitnorm(c(0, 5, 3), 5, c(-Inf, Inf, Inf), 1), c(1, 1, 0))
  expect_identical(pbinom_logitnorm(2, 5, c(-Inf, Inf), 1), c(1, 0))
})

test_that("the distribution function sums the probabilities and its quantiles invert it", {
  cases <- list(list(size = 12, eta = 0.4, sigma = 1.2), list(size = 1, eta = -2, sigma = 3),
                list(size = 40, eta = -1, sigma = 0.3))
  for (case in cases) {
    N <- case$size
    probability <- with(case, dbinom_logitnorm(0:N, N, eta, sigma, order = 100))
    label <- paste(unlist(case), collapse = " ")
    lower <- with(case, pbinom_logitnorm(0:(N - 1), N, eta, sigma, order = 100))
    expect_equal(lower, cumsum(probability)[1:N], tolerance = 1e-10, label = label)
    upper <- with(case, pbinom_logitnorm(0:(N - 1), N, eta, sigma, lower.tail = FALSE,
                                         log.p = TRUE, order = 100))
    expect_equal(exp(upper), rev(cumsum(rev(probability)))[-1], tolerance = 1e-10, label = label)
    u <- c(0, 0.01, 0.3, 0.5, 0.77, 0.999, 1)
    expected <- vapply(u, function(p) N - sum(cumsum(probability) >= p * (1 - 64 * .Machine$double.eps)) + 1, 0)
    expected[u == 1] <- N
    expect_identical(with(case, qbinom_logitnorm(u, N, eta, sigma, order = 100)), expected,
                     label = label)
    expect_identical(with(case, qbinom_logitnorm(log(1 - u), N, eta, sigma, lower.tail = FALSE,
                                                 log.p = TRUE, order = 100)), expected,
                     label = label)
  }
  expect_identical(pbinom_logitnorm(c(-1, 12, 40.5), 12, 0, 1), c(0, 1, 1))
  expect_warning(value <- qbinom_logitnorm(c(-0.1, 1.5), 5, 0, 1), "NaNs produced")
  expect_identical(value, c(NaN, NaN))
  # Many trials: a far tail keeps its digits against the sum of its probabilities, and
  # the median is where the tails meet.
  far <- pbinom_logitnorm(3, 1e6, -1, 0.5, log.p = TRUE)
  expect_equal(far, log(sum(dbinom_logitnorm(0:3, 1e6, -1, 0.5, order = "auto"))),
               tolerance = 1e-9)
  median <- qbinom_logitnorm(0.5, 1e6, -1, 0.5)
  expect_lt(pbinom_logitnorm(median - 1, 1e6, -1, 0.5), 0.5)
  expect_gte(pbinom_logitnorm(median, 1e6, -1, 0.5), 0.5)
})

test_that("quantiles work on the tail asked for, and give each count back on both tails", {
  # As qbinom() does: q(p(k)) is k, lower tail or upper, in logs or not.
  cases <- list(list(size = 30, eta = -0.5, sigma = 1.3), list(size = 60, eta = 1, sigma = 0.3),
                list(size = 25000, eta = 0.1, sigma = 1e-4))
  for (case in cases) {
    N <- case$size
    k <- if (N > 100) c(12800, 13000, 13124, 13300, 13450) else seq.int(0, N - 1)
    label <- paste(unlist(case), collapse = " ")
    for (lower in c(TRUE, FALSE)) {
      p <- with(case, pbinom_logitnorm(k, N, eta, sigma, lower.tail = lower, log.p = TRUE))
      expect_identical(with(case, qbinom_logitnorm(p, N, eta, sigma, lower.tail = lower,
                                                   log.p = TRUE)), as.numeric(k),
                       label = paste(label, lower))
      # Not in logs, a probability within the allowance of 1 cannot tell its counts apart.
      apart <- exp(p) < 1 - 1e-12
      expect_identical(with(case, qbinom_logitnorm(exp(p[apart]), N, eta, sigma,
                                                   lower.tail = lower)),
                       as.numeric(k[apart]), label = paste(label, lower))
    }
  }
  # A far upper tail, against the sum of the probabilities above each count.
  probability <- dbinom_logitnorm(0:60, 60, -2, 0.1, order = 100)
  above <- rev(cumsum(rev(probability)))[-1]
  expect_identical(qbinom_logitnorm(1e-30, 60, -2, 0.1, lower.tail = FALSE, order = 100), 48)
  expect_identical(which(above <= 1e-30)[1] - 1, 48)
  expect_equal(pbinom_logitnorm(47, 60, -2, 0.1, lower.tail = FALSE, log.p = TRUE, order = 100),
               log(above[48]), tolerance = 1e-10)
})

test_that("tails of many trials at a tiny sigma are the binomial's, without R's warnings", {
  # sigma = 1e-4 changes the binomial variance of 25000 trials by 6e-5 of itself.
  k <- c(10000, 12000, 13125, 14000)
  p <- plogis(0.1)
  expect_silent(lower <- pbinom_logitnorm(k, 25000, 0.1, 1e-4, log.p = TRUE))
  expect_silent(upper <- pbinom_logitnorm(k, 25000, 0.1, 1e-4, lower.tail = FALSE,
                                          log.p = TRUE))
  binomial_lower <- pbinom(k, 25000, p, log.p = TRUE)
  binomial_upper <- pbinom(k, 25000, p, lower.tail = FALSE, log.p = TRUE)
  expect_equal(lower, binomial_lower, tolerance = 1e-3)
  expect_equal(upper, binomial_upper, tolerance = 1e-3)
  # Each pair of tails adds to 1.
  expect_equal(exp(lower) + exp(upper), rep(1, 4), tolerance = 1e-10)
  expect_identical(qbinom_logitnorm(c(0.001, 0.5, 0.999), 25000, 0.1, 1e-4),
                   qbinom(c(0.001, 0.5, 0.999), 25000, p))
  expect_identical(qbinom_logitnorm(c(0.001, 0.5, 0.999), 25000, 0.1, 1e-4, lower.tail = FALSE),
                   qbinom(c(0.001, 0.5, 0.999), 25000, p, lower.tail = FALSE))
})

test_that("the marginal probability's moments and slopes hold 1e-12 at any spread, against integrate()", {
  # The logistic's poles at eta + s z = +-i pi come within pi / s of the line: a fixed
  # Gauss-Hermite rule loses digits as s grows (2e-3 in the slope at s = 5 with 64 points).
  reference <- function(f, eta, s) {
    # integrate() in pieces about the logistic's step at z = -eta / s and the tilted tails.
    step <- -eta / s
    breaks <- sort(unique(pmin(60, pmax(-60, c(-60, step + c(-10, -1, 0, 1, 10) / s, -s, 0, s,
                                               2 * s, 60)))))
    sum(vapply(seq_len(length(breaks) - 1L), function(i) {
      integrate(function(z) f(eta + s * z, z) * dnorm(z), breaks[i], breaks[i + 1L],
                rel.tol = 1e-13, abs.tol = 0, subdivisions = 5000L)$value
    }, numeric(1L)))
  }
  cases <- expand.grid(s = c(0.7, 1.25, 1.3, 3, 8, 25), eta = c(-30, -3, 0.4, 9))
  moments <- VELOR:::marginal_probability_moments(cases$eta, cases$s)
  slopes <- VELOR:::marginal_mean_slopes(cases$eta, cases$s)
  for (i in seq_len(nrow(cases))) {
    eta <- cases$eta[i]
    s <- cases$s[i]
    truth <- c(mean = reference(function(u, z) plogis(u), eta, s),
               second = reference(function(u, z) plogis(u)^2, eta, s),
               eta = reference(function(u, z) plogis(u) * plogis(-u), eta, s),
               spread = reference(function(u, z) z * plogis(u) * plogis(-u), eta, s))
    ours <- c(moments$mean[i], moments$second[i], slopes$eta[i], slopes$spread[i])
    expect_equal(ours, unname(truth), tolerance = 1e-12, label = paste("s", s, "eta", eta))
    # One spread for all rows is the same as each row's own.
    alone <- VELOR:::marginal_probability_moments(c(eta, eta), c(s, 0.3))$mean[1L]
    expect_equal(alone, moments$mean[i], tolerance = 1e-15)
    expect_lte(moments$mean[i], 1)
  }
})
