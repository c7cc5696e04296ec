# design.R: the model matrix: its estimable columns, the triangular factor of a tall one,
# and the linear predictor.

# A matrix with the columns' inner products of `design`, so with its ranks and aliased
# columns, of at most p rows: for a tall design, the triangular factor of its rows folded
# block by block (see checks.cpp), which spares the copy that its QR decomposition would
# make of the whole design.
triangular_factor <- function(design, block = 65536L) {
  if (nrow(design) <= 2L * block) return(design)
  # A block of at most 2^23 values, with at least as many rows as columns.
  rows <- max(ncol(design), min(block, 2^23 %/% max(1L, ncol(design))))
  factor <- velor_triangular_factor_cpp(design, as.integer(rows))
  colnames(factor) <- colnames(design)
  factor
}

# The linear predictor design %*% beta + offset, with `offset` NULL for none.
linear_predictor <- function(design, beta, offset = NULL) {
  eta <- design %*% beta
  # dim<- drops the dimensions in place, where drop() would copy; drop() is kept where the
  # rows have names, which it makes eta's.
  if (is.null(rownames(design))) dim(eta) <- NULL else eta <- drop(eta)
  if (is.null(offset)) eta else eta + offset
}

# The design's estimable columns, the design itself (not a copy) when all are.
estimable_design <- function(design, estimable) {
  if (all(estimable)) design else design[, estimable, drop = FALSE]
}

# The columns of the model matrix that are not aliased with earlier ones, by the pivoted
# QR decomposition with glm()'s tolerance (its epsilon / 1000); the others get an NA
# coefficient.
estimable_columns <- function(design) {
  estimable <- rep(TRUE, ncol(design))
  if (ncol(design) == 0L) return(estimable)
  decomposition <- qr(triangular_factor(design), tol = 1e-11)
  if (decomposition$rank < ncol(design)) {
    aliased <- decomposition$pivot[seq.int(decomposition$rank + 1L, ncol(design))]
    estimable[aliased] <- FALSE
    message("Coefficients not estimable (aliased with others), set to NA: ",
            paste(colnames(design)[aliased], collapse = ", "), ".")
  }
  estimable
}
