# fit-bits.R: the bits of a battery of fits of every random structure, for a change that
# must leave them as they were (a redesign): their estimates, log-likelihoods, gradients,
# Hessians, covariances, posteriors and the methods' answers, saved from one installed
# version and compared with another's.
#
#   Rscript scripts/fit-bits.R save OUT.rds      # with the VELOR that R_LIBS finds first
#   Rscript scripts/fit-bits.R compare A.rds B.rds
#
# Every value is compared with identical(); the names of the values that differ are listed,
# with the largest relative difference of each.
args <- commandArgs(trailingOnly = TRUE)

battery <- function() {
  suppressPackageStartupMessages(library(VELOR))
  set.seed(1)
  n_groups <- 24
  g <- rep(seq_len(n_groups), each = 6)
  n <- length(g)
  d <- data.frame(g = factor(g), site = factor((g - 1) %/% 4), x = rnorm(n), N = rpois(n, 8) + 1,
                  w = sample(1:3, n, TRUE), off = runif(n, -0.2, 0.2))
  d$plot <- factor(rep(1:2, length.out = n_groups)[g])
  d$quadrat <- factor(rep(1:3, length.out = n))
  d$z2 <- rnorm(n)
  u <- rnorm(n_groups, 0, 0.7)
  d$y <- rbinom(n, d$N, plogis(-0.3 + 0.5 * d$x + u[g] + rnorm(n_groups, 0, 0.3)[g] * d$x +
                                 rnorm(n, 0, 0.4)))
  d$b <- as.integer(d$y > d$N / 2)
  # Counts without overdispersion, and groups without spread: fits at a scale's boundary.
  d$plain <- rbinom(n, d$N, plogis(-0.3 + 0.5 * d$x))
  d$flat <- rbinom(n, d$N, plogis(-0.3 + 0.5 * d$x + rnorm(n, 0, 0.5)))
  cases <- list(
    glm = list(cbind(y, N - y) ~ x, list(row_deviation = FALSE)),
    row = list(cbind(y, N - y) ~ x + offset(off), list(weights = quote(w))),
    group = list(cbind(y, N - y) ~ x + (1 | g), list(row_deviation = FALSE)),
    group_binary = list(b ~ x + (1 | g), list()),
    group_row = list(cbind(y, N - y) ~ x + (1 | g), list()),
    vector = list(cbind(y, N - y) ~ x + (1 + x | g), list(row_deviation = FALSE)),
    vector_slope = list(cbind(y, N - y) ~ x + (0 + x | g), list(row_deviation = FALSE)),
    vector_diagonal = list(cbind(y, N - y) ~ x + (1 + x || g), list(row_deviation = FALSE)),
    vector_three = list(cbind(y, N - y) ~ x + (1 + x + z2 | g), list(row_deviation = FALSE)),
    vector_row = list(cbind(y, N - y) ~ x + (1 + x | g), list(order = 8L)),
    nested = list(cbind(y, N - y) ~ x + (1 | site/g), list(row_deviation = FALSE)),
    nested_row = list(cbind(y, N - y) ~ x + (1 | site/g), list(order = 10L)),
    nested3 = list(cbind(y, N - y) ~ x + (1 | site/g/quadrat), list(order = 12L)),
    nested3_row = list(cbind(y, N - y) ~ x + (1 | site/g/quadrat),
                       list(row_deviation = TRUE, order = 5L)),
    auto = list(cbind(y, N - y) ~ x + (1 | g), list(order = "auto", row_deviation = FALSE)),
    row_at_zero = list(cbind(plain, N - plain) ~ x, list()),
    group_at_zero = list(cbind(plain, N - plain) ~ x + (1 | g), list(row_deviation = FALSE)),
    both_tau_at_zero = list(cbind(flat, N - flat) ~ x + (1 | g), list()),
    both_sigma_at_zero = list(cbind(y, N - y) ~ x + (1 | g), list(weights = quote(w))),
    nested_level_at_zero = list(cbind(flat, N - flat) ~ x + (1 | site/g), list()))
  results <- list()
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- suppressWarnings(suppressMessages(
      do.call(binom_logitnorm, c(list(case[[1]], data = d), case[[2]]))))
    at <- function(what, value) results[[paste(name, what, sep = ": ")]] <<- value
    at("coefficients", coef(fit))
    at("loglik", fit$loglik)
    at("parameters", fit$parameters)
    at("at boundary", fit$at_boundary)
    at("vcov", fit$vcov_full)
    at("gradient", fit$gradient)
    at("hessian", fit$hessian)
    at("orders", fit$orders)
    at("quadrature_error", fit$quadrature_error)
    at("iterations", fit$iterations)
    at("fitted", fitted(fit))
    at("summary", summary(fit)$deviations)
    at("confint", confint(fit))
    at("pearson", residuals(fit, "pearson"))
    at("deviance residuals", residuals(fit, "deviance"))
    set.seed(7)
    at("quantile residuals", residuals(fit, "quantile"))
    at("response", predict(fit, type = "response"))
    at("simulate", simulate(fit, nsim = 2, seed = 3))
    if (grepl("group|vector|nested|auto", name)) {
      at("VarCorr", unclass(VarCorr(fit)))
      at("ranef", unclass(ranef(fit, condVar = TRUE)))
      at("conditional", predict(fit, type = "response", re.form = NULL))
      at("seen draws", simulate(fit, nsim = 2, seed = 4, groups = "seen"))
      at("latent", latent_posterior(fit))
    }
    # The passes at a point away from the optimum: value, gradient and Hessian at the start.
    theta <- c(coef(fit), exp(fit$parameters) * 0 + 0.7)
    theta <- theta[!is.na(theta)]
    if (length(fit$parameters)) {
      started <- suppressWarnings(suppressMessages(
        do.call(binom_logitnorm, c(list(case[[1]], data = d, start = unname(theta),
                                        iter.max = 0), case[[2]]))))
      at("pass value", started$loglik)
      at("pass gradient", started$gradient)
      at("pass hessian", started$hessian)
      two <- suppressWarnings(suppressMessages(
        do.call(binom_logitnorm, c(list(case[[1]], data = d, start = unname(theta),
                                        iter.max = 0, threads = 2), case[[2]]))))
      at("pass on two threads", identical(two$hessian, started$hessian))
    }
  }
  results
}

if (identical(args[1], "save")) {
  saveRDS(battery(), args[2])
} else if (identical(args[1], "compare")) {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  names_ <- union(names(a), names(b))
  different <- Filter(function(name) !identical(a[[name]], b[[name]]), names_)
  relative <- function(x, y) {
    x <- unlist(x)
    y <- unlist(y)
    if (!is.numeric(x) || !is.numeric(y) || length(x) != length(y)) return(NA_real_)
    max(abs(x - y) / pmax(abs(x), 1e-300), na.rm = TRUE)
  }
  cat(length(names_), "values,", length(different), "differ\n")
  for (name in different) cat(sprintf("  %-45s %.3g\n", name, relative(a[[name]], b[[name]])))
  quit(status = if (length(different)) 1L else 0L)
} else {
  stop("usage: fit-bits.R save OUT.rds | compare A.rds B.rds")
}
