# laplace.R: all random effects of a model as one vector, integrated jointly: the crossed
# terms (1 | a) + (1 | b), slopes beside them, terms of more effects or levels than the
# product and nested rules reach, and a per-row deviation among them.
#
# The random effects are u = Lambda v, v ~ N(0, I), Lambda block diagonal with a copy of
# each term's factor L_t per group; the rows' logits are eta = offset + X beta + A v with
# A = Z Lambda, sparse (a row has a nonzero for each effect of each term). The likelihood
# integral over v has the dimension of all the groups together, which no product rule
# reaches; the Laplace approximation expands the log of its integrand about its mode v*,
#
#   log L = l(eta*) - |v*|^2 / 2 - log det(H) / 2,   H = I + A' W A,  W = diag(w),
#
# with l the binomial log-likelihood and w = prior N p (1 - p) at the mode, found by
# Newton's method on the penalised log-likelihood (penalised iteratively reweighted least
# squares). H is factored by CHOLMOD (the Matrix package) on a fill-reducing permutation
# chosen once, P H P' = F F'. The gradient in beta and in the entries of the L_t is
# analytic: the mode's own terms by the envelope theorem, the log determinant's through
# H's dependence on Lambda and, by the implicit function theorem, on the mode (see
# laplace_gradient()). Importance sampling around the mode, with the Laplace Gaussian
# N(v*, H^-1) as proposal, measures what the approximation leaves out (laplace_sampled()).

# The joint system of a model's rows: the terms `terms` (each with its rows' groups `index`,
# its number of groups `J`, its effects' covariates `z`, n x q, and whether its effects are
# uncorrelated, `diagonal`), the design `X` of the estimable columns, the counts and the
# prior weights. A' is kept as a sparse q_total x n matrix whose pattern never changes: its
# entries are refilled from each term's z L_t.
joint_system <- function(terms, X, y, N, offset, prior) {
  n <- length(y)
  sizes <- vapply(terms, function(term) term$J * ncol(term$z), numeric(1L))
  first <- c(0, cumsum(sizes))[seq_along(terms)]
  rows <- unlist(lapply(seq_along(terms), function(t) {
    q <- ncol(terms[[t]]$z)
    unlist(lapply(seq_len(q), function(k) first[t] + (terms[[t]]$index - 1L) * q + k))
  }))
  columns <- rep(seq_len(n), sum(vapply(terms, function(term) ncol(term$z), numeric(1L))))
  pattern <- Matrix::sparseMatrix(i = rows, j = columns, x = seq_along(rows),
                                  dims = c(sum(sizes), n))
  system <- new.env(parent = emptyenv())
  system$terms <- terms
  system$first <- first
  system$size <- sum(sizes)
  system$At <- pattern
  # The entry of the triplets (term, effect, row) that each stored value of A' holds, and
  # the row (column of A') of each.
  system$slot <- as.integer(pattern@x)
  system$slot_row <- rep(seq_len(n), diff(pattern@p))
  # Each row's entries of A, in the order of the columns: its group's effects of each term
  # in turn, so that effect b of term t is the same slot of every row.
  effects <- vapply(terms, function(term) ncol(term$z), numeric(1L))
  system$slot_of <- lapply(seq_along(terms), function(t) sum(effects[seq_len(t - 1L)]) + seq_len(effects[t]))
  system$X <- X
  system$y <- y
  system$N <- N
  system$offset <- if (is.null(offset)) numeric(n) else offset
  system$prior <- if (is.null(prior)) rep(1, n) else prior
  system$constant <- sum(system$prior * lchoose(N, y))
  system$factor <- NULL
  system$v <- numeric(sum(sizes))
  system
}

# Fills A' with the entries of z_t L_t, term by term, from the terms' factors `lambdas`.
fill_joint_design <- function(system, lambdas) {
  values <- unlist(lapply(seq_along(system$terms), function(t) {
    c(system$terms[[t]]$z %*% lambdas[[t]])
  }), use.names = FALSE)
  At <- system$At
  At@x <- values[system$slot]
  At
}

# The factor F of H = I + A' W A, CHOLMOD's, on the permutation chosen at the first call.
joint_factor <- function(system, At, w) {
  weighted <- At
  weighted@x <- At@x * sqrt(w)[system$slot_row]
  if (is.null(system$factor)) {
    system$factor <- Matrix::Cholesky(Matrix::tcrossprod(weighted), perm = TRUE, LDL = FALSE,
                                      Imult = 1)
    return(system$factor)
  }
  Matrix::update(system$factor, weighted, mult = 1)
}

# The binomial log-likelihood of the rows at logits eta (with the binomial coefficients,
# as glm() and glmer() count it), and the pieces of its derivatives in eta: the score
# r = prior (y - N p), the weight w = prior N p q and its slope w' = w (1 - 2 p).
joint_rows <- function(system, eta) {
  p <- stats::plogis(eta)
  prior <- system$prior
  w <- prior * system$N * p * (1 - p)
  list(loglik = sum(prior * (system$y * eta - system$N * log1p_exp(eta))) + system$constant,
       r = prior * (system$y - system$N * p), w = w, slope = w * (1 - 2 * p))
}

# The mode v* of the penalised log-likelihood l(eta) - |v|^2 / 2 at the coefficients beta
# and the factors `lambdas`, by Newton's method with step halving from the last mode found,
# and the Laplace log-likelihood there; NULL where no finite mode is found.
laplace_mode <- function(system, beta, lambdas) {
  At <- fill_joint_design(system, lambdas)
  fixed <- system$offset + drop(system$X %*% beta)
  v <- system$v
  eta <- fixed + as.vector(Matrix::crossprod(At, v))
  rows <- joint_rows(system, eta)
  penalised <- rows$loglik - sum(v^2) / 2
  if (!is.finite(penalised)) {
    v <- numeric(length(v))
    eta <- fixed
    rows <- joint_rows(system, eta)
    penalised <- rows$loglik
  }
  # Newton's method converges quadratically: from a decrement below
  # laplace_mode_tolerance one more step leaves the mode exact to rounding, which the
  # differenced Hessian of the fit needs (the log determinant is not stationary in v).
  last_decrement <- Inf
  for (iteration in seq_len(laplace_max_iterations + 1L)) {
    factor <- joint_factor(system, At, rows$w)
    score <- as.vector(At %*% rows$r) - v
    step <- as.vector(Matrix::solve(factor, score, system = "A"))
    decrement <- sum(score * step)
    if (!is.finite(decrement)) return(NULL)
    if (last_decrement < laplace_mode_tolerance || decrement < 1e-24 * max(1, abs(penalised))) break
    if (iteration > laplace_max_iterations) return(NULL)
    length <- 1
    repeat {
      trial <- v + length * step
      trial_eta <- fixed + as.vector(Matrix::crossprod(At, trial))
      trial_rows <- joint_rows(system, trial_eta)
      trial_penalised <- trial_rows$loglik - sum(trial^2) / 2
      if (is.finite(trial_penalised) &&
          trial_penalised >= penalised - 1e-12 * max(1, abs(penalised))) break
      length <- length / 2
      if (length < 1e-10) return(NULL)
    }
    v <- trial
    eta <- trial_eta
    rows <- trial_rows
    penalised <- trial_penalised
    last_decrement <- decrement
  }
  system$v <- v
  half_log_det <- as.numeric(Matrix::determinant(factor, logarithm = TRUE, sqrt = TRUE)$modulus)
  list(v = v, eta = eta, rows = rows, factor = factor, At = At,
       loglik = penalised - half_log_det, penalised = penalised, half_log_det = half_log_det)
}

# Newton's decrement of the mode after which one more step ends the search.
laplace_mode_tolerance <- 1e-8
laplace_max_iterations <- 100L

# The gradient of the Laplace log-likelihood at the mode `mode` in beta and in the
# parameters of the factors (each term's entries of L_t column by column, those on the
# diagonal as logs; `derivatives` gives, for each parameter, its term `t`, its entry's
# row `a` and column `b` and the derivative of the entry in the parameter).
#
# In a parameter phi, with dA = dA/dphi (0 for beta) and x = dX beta/dphi:
#   d/dphi [l - |v|^2 / 2] = r' (x + dA v*)                      (the mode is stationary)
#   d/dphi log det(H) / 2 = tr(H^-1 A' W dA) + sum_i w'_i s_i deta_i / 2,
# with s_i = a_i' H^-1 a_i (a_i the row i of A), and deta = x + dA v* + A dv the change of
# the logits at the mode, whose own change dv = H^-1 (dA' r - A' W (x + dA v*)) follows
# from the mode's equation A' r = v. The entry (a, b) of L_t moves only the entry of a_i
# in column b of the row's group's block of term t, by z_ia times the entry's slope, so
# both the trace and s need H^-1 only at the pairs of columns that share a row (see
# joint_inverse_pairs()).
laplace_gradient <- function(system, mode, derivatives) {
  At <- mode$At
  factor <- mode$factor
  rows <- mode$rows
  X <- system$X
  n <- length(rows$r)
  m <- length(At@x) %/% n
  values <- matrix(At@x, m)
  columns <- matrix(At@i + 1L, m)
  inverse <- joint_inverse_pairs(factor, columns, system$size)
  s <- numeric(n)
  for (j in seq_len(m)) for (l in seq_len(m)) {
    s <- s + values[j, ] * values[l, ] * inverse[[j]][[l]]
  }
  curvature <- rows$slope * s
  # beta: deta = X - A H^-1 A' W X.
  gradient_beta <- if (ncol(X)) {
    dv <- Matrix::solve(factor, At %*% (rows$w * X), system = "A")
    deta <- X - as.matrix(Matrix::crossprod(At, dv))
    drop(crossprod(X, rows$r)) - colSums(curvature * deta) / 2
  } else numeric(0)
  gradient_lambda <- vapply(derivatives, function(d) {
    # The entry's slot among a row's m entries of A, and its change there.
    slot <- system$slot_of[[d$t]][d$b]
    change <- system$terms[[d$t]]$z[, d$a] * d$slope
    dA_v <- change * mode$v[columns[slot, ]]
    dAt_r <- scatter_sum(change * rows$r, columns[slot, ], system$size)
    dv <- as.vector(Matrix::solve(factor, dAt_r - as.vector(At %*% (rows$w * dA_v)),
                                  system = "A"))
    deta <- dA_v + as.vector(Matrix::crossprod(At, dv))
    crossed <- numeric(n)
    for (j in seq_len(m)) crossed <- crossed + values[j, ] * inverse[[j]][[slot]]
    trace <- sum(rows$w * change * crossed)
    sum(rows$r * dA_v) - trace - sum(curvature * deta) / 2
  }, numeric(1L))
  c(gradient_beta, gradient_lambda)
}

# The entries of H^-1 at the pairs of columns of A that share a row: `columns` holds the m
# columns of each row's entries (m x n), and the result's [[j]][[l]] the entry at columns j
# and l of every row.
joint_inverse_pairs <- function(factor, columns, size) {
  m <- nrow(columns)
  entry <- inverse_entries(factor, size)
  pairs <- lapply(seq_len(m), function(j) vector("list", m))
  for (j in seq_len(m)) for (l in seq_len(j)) {
    pairs[[j]][[l]] <- pairs[[l]][[j]] <- entry(columns[j, ], columns[l, ])
  }
  pairs
}

# A function of two vectors of columns that gives the entries of H^-1 at them, wherever
# two effects share a row (within the pattern of the factor). They come from the factor by
# Takahashi's recurrence on its own pattern (velor_sparse_inverse_cpp()), which costs the
# sum over its columns of their entries squared (on lme4's VerbAgg, 340 effects, faster
# than a dense inverse already). Where the factor's pattern lacks an entry the recurrence
# needs, H^-1 is formed whole by dense solves instead (an inner product of two columns of
# F^-1 P past joint_dense_limit columns); `dense_up_to` columns always are.
inverse_entries <- function(factor, size, dense_up_to = joint_dense_size) {
  if (size > dense_up_to) {
    expanded <- Matrix::expand(factor)
    L <- methods::as(expanded$L, "CsparseMatrix")
    inverse <- velor_sparse_inverse_cpp(L@p, L@i, L@x)
    if (!anyNA(inverse)) {
      # P H P' = L L': the column a of H is column position[a] of the factor's.
      position <- integer(size)
      position[factor@perm + 1L] <- seq_len(size)
      return(function(i, j) {
        values <- velor_sparse_entries_cpp(L@p, L@i, inverse, position[i], position[j])
        if (anyNA(values)) stop("An entry of H^-1 outside the factor's pattern.", call. = FALSE)
        values
      })
    }
  }
  if (size <= joint_dense_limit) {
    inverse <- as.matrix(Matrix::solve(factor, Matrix::Diagonal(size), system = "A"))
    return(function(i, j) inverse[cbind(i, j)])
  }
  half <- Matrix::solve(factor, Matrix::solve(factor, Matrix::Diagonal(size), system = "P"),
                        system = "L")
  function(i, j) Matrix::colSums(half[, i, drop = FALSE] * half[, j, drop = FALSE])
}

joint_dense_size <- 0L
joint_dense_limit <- 3000L

# The sums of `values` by `index` into a vector of `size`.
scatter_sum <- function(values, index, size) {
  sums <- numeric(size)
  at <- rowsum(values, index, reorder = TRUE)
  sums[as.integer(rownames(at))] <- at[, 1L]
  sums
}

# ---- the fit ---------------------------------------------------------------------------

# The fit of `model` whose structure integrates its random terms jointly: the Laplace
# log-likelihood maximised by nlminb on its analytic gradient, from the GLM's coefficients
# and every effect's spread 1 on the logit scale (or `start`); the observed information by
# central differences of the gradient; the approximation's error measured at the optimum
# by importance sampling (`settings$joint`: its `draws` and `seed`), and for
# method = "importance" the fit's optimum that of the sampled likelihood.
fit_joint_model <- function(model, settings, start = NULL) {
  structure <- model$structure
  joint <- settings$joint
  monitor <- settings$monitor
  system <- joint_model_system(model, structure)
  layout <- joint_parameter_layout(structure, system)
  p <- ncol(model$used)
  theta <- if (is.null(start)) {
    beta <- binomial_glm(model$used, model$y, model$N, model$offset, prior = model$prior,
                         lean = TRUE)$coefficients
    c(ifelse(is.finite(beta), beta, 0), layout$start)
  } else {
    check_joint_start(start, p, layout$start)
  }
  monitor$note(paste0("All random effects jointly, ", system$size, " of them, by the ",
                      "Laplace approximation"))
  evaluate <- joint_objective(system, layout, p)
  optimum <- joint_optimise(evaluate, theta, layout$lower, layout$upper, monitor,
                            settings$optimiser_control)
  if (identical(joint$method, "importance")) {
    monitor$note(paste0("The importance-sampled likelihood, ", joint$draws, " draws"))
    optimum <- importance_optimise(system, layout, p, optimum, joint, monitor,
                                   settings$optimiser_control)
  }
  # The mode at the optimum: the optimiser's own, or at the sampled likelihood's optimum.
  mode <- if (!is.null(optimum$mode)) optimum$mode else
    evaluate(optimum$theta, gradient = FALSE)$mode
  optimum$mode <- NULL
  sampled <- laplace_sampled(system, mode, joint$draws, joint$seed)
  optimum$group_posterior <- joint_posterior(system, mode, length(model$groups$levels))
  optimum$quadrature_error <- NA_real_
  optimum$at_boundary <- character(0)
  warn_of_optimum(optimum, character(0), model)
  fit <- new_fit(model, settings, optimum, structure, quiet = isTRUE(optimum$diverged))
  fit$integration <- list(method = joint$method, draws = joint$draws, seed = joint$seed,
                          laplace = mode$loglik, importance = sampled$loglik,
                          error = sampled$loglik - mode$loglik, std.error = sampled$std.error,
                          effects = system$size)
  if (identical(joint$method, "importance")) fit$loglik <- sampled$loglik
  fit
}

# The joint system of a model's rows: a term per grouping of its structure, and the
# per-row deviation as a last term of a group per row.
joint_model_system <- function(model, structure) {
  groups <- model$groups
  n <- length(model$y)
  terms <- lapply(seq_along(groups$levels), function(t) {
    level <- groups$levels[[t]]
    list(index = as.integer(level$index), J = length(level$labels), z = groups$z[[t]])
  })
  if (isTRUE(structure$recipe$row)) {
    terms <- c(terms, list(list(index = seq_len(n), J = n, z = matrix(1, n, 1L))))
  }
  joint_system(terms, model$used, model$y, model$N, model$offset, model$prior)
}

# Where each parameter of the structure sits in the terms' factors (the per-row deviation
# is the system's last term), the start of the parameters (each effect's spread 1 on the
# logit scale, sigma 1/2) and their bounds: a log scale between boundary_scale and the
# widest spread the counts identify, both on the logit scale; the entries below the
# diagonal free.
joint_parameter_layout <- function(structure, system) {
  recipe <- structure$recipe
  entries <- list()
  start <- lower <- upper <- numeric(0)
  limit <- log(spread_limit_of(max(system$N), length(system$y)))
  if (isTRUE(recipe$row)) {
    entries[[1L]] <- list(t = length(system$terms), a = 1L, b = 1L, log = TRUE)
    start <- log(0.5)
    lower <- log(boundary_scale)
    upper <- limit
  }
  for (t in seq_along(recipe$terms)) {
    term <- recipe$terms[[t]]
    q <- length(term$effects)
    units <- if (is.null(term$units)) rep(1, q) else term$units
    at <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
    keep <- if (isTRUE(term$diagonal)) at[, 1L] == at[, 2L] else rep(TRUE, nrow(at))
    for (e in which(keep)) {
      a <- at[e, 1L]
      b <- at[e, 2L]
      on_diagonal <- a == b
      entries[[length(entries) + 1L]] <- list(t = t, a = a, b = b, log = on_diagonal)
      start <- c(start, if (on_diagonal) -log(units[a]) else 0)
      lower <- c(lower, if (on_diagonal) log(boundary_scale) - log(units[a]) else -Inf)
      upper <- c(upper, if (on_diagonal) limit - log(units[a]) else Inf)
    }
  }
  qs <- vapply(system$terms, function(term) ncol(term$z), numeric(1L))
  list(entries = entries, start = start, lower = lower, upper = upper, q = qs)
}

# A start of the user's: the coefficients, then the structure's parameters.
check_joint_start <- function(start, p, parameters) {
  if (!is.numeric(start) || length(start) != p + length(parameters) || !all(is.finite(start))) {
    stop("`start` must hold ", p + length(parameters), " finite numbers: the coefficients, ",
         "then the parameters of the random terms.", call. = FALSE)
  }
  unname(start)
}

# The factors L_t of the system's terms at the structure's parameters `values`.
joint_lambdas <- function(values, layout) {
  lambdas <- lapply(layout$q, function(q) matrix(0, q, q))
  for (k in seq_along(layout$entries)) {
    e <- layout$entries[[k]]
    lambdas[[e$t]][e$a, e$b] <- if (e$log) exp(values[k]) else values[k]
  }
  lambdas
}

# The negative Laplace log-likelihood at theta (coefficients, then the structure's
# parameters) and its gradient, with the mode; NULL where no mode is found.
joint_objective <- function(system, layout, p) {
  function(theta, gradient = TRUE) {
    values <- theta[-seq_len(p)]
    lambdas <- joint_lambdas(values, layout)
    mode <- laplace_mode(system, theta[seq_len(p)], lambdas)
    if (is.null(mode) || !is.finite(mode$loglik)) return(NULL)
    result <- list(value = -mode$loglik, mode = mode)
    if (gradient) {
      derivatives <- lapply(seq_along(layout$entries), function(k) {
        e <- layout$entries[[k]]
        c(e[c("t", "a", "b")], list(slope = if (e$log) exp(values[k]) else 1))
      })
      result$gradient <- -laplace_gradient(system, mode, derivatives)
    }
    result
  }
}

# The optimum of the Laplace log-likelihood: nlminb on the analytic gradient (with the
# user's controls of it, `optimiser_control`), then Newton
# steps on the Hessian by central differences of the gradient (which is also the observed
# information), taken while they gain. A parameter at its lower bound that the gradient
# would take further down stays there, out of the test of convergence: Newton's decrement
# on the others below 1e-8.
joint_optimise <- function(evaluate, theta, lower, upper, monitor, optimiser_control = list()) {
  k <- length(theta)
  lower <- c(rep(-Inf, k - length(lower)), lower)
  upper <- c(rep(Inf, k - length(upper)), upper)
  theta <- pmin(pmax(theta, lower), upper)
  at <- last_evaluation(evaluate)
  first <- at(theta)
  if (is.null(first)) {
    stop("The log-likelihood cannot be evaluated at the starting values.", call. = FALSE)
  }
  monitor$step("start", -first$value, first$gradient, 0)
  # nlminb's controls from the call (binom_logitnorm()'s `...`) over the defaults.
  nlminb_control <- utils::modifyList(list(eval.max = 1000, iter.max = 500, rel.tol = 1e-12),
                                      optimiser_control)
  optimum <- nlminb_minimise(at, theta, nlminb_control, upper, monitor, lower)
  theta <- optimum$par
  current <- at(theta)
  hessian <- joint_hessian(evaluate, theta)
  for (polish in seq_len(4L)) {
    free <- free_of(theta, current$gradient, lower) & theta < upper
    step <- newton_direction(hessian, current$gradient, free)
    if (is.null(step) || !all(is.finite(step)) || max(abs(step)) < 1e-12) break
    moved <- pmin(pmax(theta - step, lower), upper)
    candidate <- at(moved)
    if (is.null(candidate) || !(candidate$value <= current$value)) break
    theta <- moved
    current <- candidate
    monitor$step("polish", -current$value, current$gradient, sqrt(sum(step^2)))
    hessian <- joint_hessian(evaluate, theta)
  }
  free <- free_of(theta, current$gradient, lower) & theta < upper
  step <- newton_direction(hessian, current$gradient, free)
  decrement <- if (is.null(step)) NA_real_ else sum(current$gradient * step)
  at_upper <- any(theta >= upper & current$gradient < 0)
  list(theta = theta, value = current$value, gradient = current$gradient, hessian = hessian,
       mode = current$mode,
       converged = !at_upper && is.finite(decrement) && abs(decrement) < 1e-8,
       iterations = optimum$iterations,
       message = if (at_upper) "a scale at the largest spread the counts can identify" else
         optimum$message,
       diverged = at_upper, diverged_scale = "a scale",
       diverged_at = if (at_upper) exp(max(theta[theta >= upper])) else NA_real_)
}

# The Hessian of the negative log-likelihood by central differences of its gradient.
joint_hessian <- function(evaluate, theta) {
  k <- length(theta)
  hessian <- matrix(NA_real_, k, k)
  for (j in seq_len(k)) {
    h <- 1e-4 * max(1, abs(theta[j]))
    up <- evaluate(replace(theta, j, theta[j] + h))
    down <- evaluate(replace(theta, j, theta[j] - h))
    if (is.null(up) || is.null(down)) return(matrix(NA_real_, k, k))
    hessian[, j] <- (up$gradient - down$gradient) / (2 * h)
  }
  (hessian + t(hessian)) / 2
}

# The posterior of the groups under the Laplace Gaussian at the mode: each of the first
# `n_terms` terms' modes v* (group by group, the effects of a group together) and the
# q x q blocks of H^-1 of its groups, with the factor and the columns' layout, from which
# the conditional moments of any row follow (see joint_conditional()).
joint_posterior <- function(system, mode, n_terms) {
  entry <- inverse_entries(mode$factor, system$size)
  modes <- blocks <- list()
  for (t in seq_len(n_terms)) {
    term <- system$terms[[t]]
    q <- ncol(term$z)
    at <- system$first[t] + seq_len(term$J * q)
    modes[[t]] <- mode$v[at]
    pairs <- expand.grid(a = seq_len(q), b = seq_len(q))
    starts <- system$first[t] + (seq_len(term$J) - 1L) * q
    values <- vapply(seq_len(nrow(pairs)), function(k) {
      entry(starts + pairs$a[k], starts + pairs$b[k])
    }, numeric(term$J))
    blocks[[t]] <- array(t(matrix(values, term$J)), c(q, q, term$J))
  }
  list(mode = modes, blocks = blocks, factor = mode$factor, first = system$first,
       size = system$size)
}

# The likelihood by importance sampling around the mode, with the Laplace Gaussian
# N(v*, H^-1) as proposal, in antithetic pairs v* +- P' F^-T e: its log and the Monte Carlo
# standard error of that log (by the delta method, from the spread of the pairs' mean
# weights). The weight of a draw x relative to the Laplace value is
#   exp(l(x) - |x|^2 / 2 - l(v*) + |v*|^2 / 2 + |e|^2 / 2),
# so that the Laplace approximation is exact where every weight is 1. `draws` are drawn
# with `seed`; R's own stream of random numbers is left as it was.
laplace_sampled <- function(system, mode, draws, seed) {
  if (!draws) return(list(loglik = NA_real_, std.error = NA_real_))
  log_weights <- sampled_log_weights(system, mode, sampler_noise(system, draws, seed))
  sampled_mean(log_weights, mode$loglik)
}

# The standard normal draws e of `draws` / 2 antithetic pairs, a column per pair, by `seed`.
sampler_noise <- function(system, draws, seed) {
  with_seed(seed, matrix(stats::rnorm(system$size * (draws %/% 2L)), system$size))
}

# The log weights of the antithetic pairs of draws from `noise` (a column per pair), as
# a 2 x pairs matrix.
sampled_log_weights <- function(system, mode, noise) {
  fixed <- mode$eta - as.vector(Matrix::crossprod(mode$At, mode$v))
  chunk <- max(1L, floor(2e6 / length(system$y)))
  pieces <- lapply(split(seq_len(ncol(noise)), ceiling(seq_len(ncol(noise)) / chunk)), function(at) {
    e <- noise[, at, drop = FALSE]
    shift <- as.matrix(Matrix::solve(mode$factor, Matrix::solve(mode$factor, e, system = "Lt"),
                                     system = "Pt"))
    half_e <- colSums(e^2) / 2
    sapply(c(1, -1), function(sign) {
      x <- mode$v + sign * shift
      eta <- fixed + as.matrix(Matrix::crossprod(mode$At, x))
      loglik <- colSums(system$prior * (system$y * eta - system$N * log1p_exp(eta))) +
        system$constant
      loglik - colSums(x^2) / 2 - mode$penalised + half_e
    })
  })
  t(do.call(rbind, pieces))
}

# The log of the mean weight, added to the Laplace log-likelihood `laplace`, with its
# standard error.
sampled_mean <- function(log_weights, laplace) {
  top <- max(log_weights)
  pairs <- colMeans(exp(log_weights - top))
  mean <- mean(pairs)
  list(loglik = laplace + top + log(mean),
       std.error = stats::sd(pairs) / sqrt(length(pairs)) / mean)
}

# The value of `expression` with R's random numbers seeded by `seed`, the stream left as
# it was before.
with_seed <- function(seed, expression) {
  had <- exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = .GlobalEnv)
  on.exit(if (had) assign(".Random.seed", old, envir = .GlobalEnv) else
    rm(".Random.seed", envir = .GlobalEnv))
  set.seed(seed)
  expression
}

# The optimum of the importance-sampled likelihood, with the same draws of e at every
# point (common random numbers: the sampled likelihood is then a smooth function of the
# parameters), from the Laplace optimum, by nlminb on differences; its Hessian by central
# differences of those.
importance_optimise <- function(system, layout, p, laplace, joint, monitor,
                                optimiser_control = list()) {
  noise <- sampler_noise(system, joint$draws, joint$seed)
  evaluate <- joint_objective(system, layout, p)
  sampled <- function(theta) {
    at <- evaluate(theta, gradient = FALSE)
    if (is.null(at)) return(Inf)
    -sampled_mean(sampled_log_weights(system, at$mode, noise), at$mode$loglik)$loglik
  }
  k <- length(laplace$theta)
  lower <- c(rep(-Inf, k - length(layout$lower)), layout$lower)
  upper <- c(rep(Inf, k - length(layout$upper)), layout$upper)
  optimum <- stats::nlminb(laplace$theta, sampled, lower = lower, upper = upper,
                           control = utils::modifyList(list(eval.max = 2000, iter.max = 500,
                                                            rel.tol = 1e-10), optimiser_control))
  theta <- optimum$par
  hessian <- matrix(NA_real_, k, k)
  h <- 1e-3 * pmax(1, abs(theta))
  value <- sampled(theta)
  for (i in seq_len(k)) for (j in seq_len(i)) {
    e_i <- replace(numeric(k), i, h[i])
    e_j <- replace(numeric(k), j, h[j])
    hessian[i, j] <- hessian[j, i] <- (sampled(theta + e_i + e_j) - sampled(theta + e_i - e_j) -
                                         sampled(theta - e_i + e_j) + sampled(theta - e_i - e_j)) /
      (4 * h[i] * h[j])
  }
  gradient <- vapply(seq_len(k), function(i) {
    e_i <- replace(numeric(k), i, h[i])
    (sampled(theta + e_i) - sampled(theta - e_i)) / (2 * h[i])
  }, numeric(1L))
  monitor$step("importance", -value, gradient, 0)
  list(theta = theta, value = value, gradient = gradient, hessian = hessian,
       converged = optimum$convergence == 0L, iterations = optimum$iterations,
       message = optimum$message)
}
