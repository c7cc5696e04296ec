# A block of a fit's rows under the per-row deviation, at a fixed order: `rows` holds the
# design, y, N, offset and prior of objective_rows().
row_block <- function(rows, order = 20L) {
  rows$row_labels <- seq_along(rows$y)
  VELOR:::new_block(rows, list(quadrature = VELOR:::check_quadrature(order),
                               control = velor_control(),
                               structure = VELOR:::row_structure(), level_labels = list()))
}
