// node_sums.h: the running sums of an integral over the nodes of a rule in the frame of a
// posterior mode, with the derivatives they carry to the coefficients.
//
// A node with log term t adds the weight exp(t - M), M the largest term so far; a node that
// sets a new maximum first scales every sum by exp(M - t) and adds the weight 1. The
// exponentials are doubles of double differences and the sums are carried in extended
// precision, each formed in a fixed order, so the results are deterministic and free of
// fused multiply-adds. Besides the total weight, the sums are those of the powers of the
// node, of a few scalars, of a vector (the node's scores projected on the coefficients)
// with its outer product, and of one value per row.
#ifndef VELOR_NODE_SUMS_H
#define VELOR_NODE_SUMS_H

#include <Rcpp.h>

#include "numerics.h"

#include <vector>

namespace velor {

// Where the derivatives of a group's log marginal go: its gradient in its k parameters (the
// p coefficients of `design` first, then the log scales) and its k x k Hessian, column
// major, whose lower triangle is filled.
struct Derivatives {
  const double* design;  // column-major, n x p
  R_xlen_t n;
  int p;
  int k;
  double* gradient;
  double* hessian;
};

class NodeSums {
 public:
  // `powers`: the highest power of the node summed (up to 4); `scalars`: how many other
  // sums; `vector_size`: the length of the vector of scores (0 for none); `rows` and
  // `row_values`: how many values per row, for how many rows.
  void reset(int powers, int scalars, int vector_size, R_xlen_t rows, int row_values = 1,
             int matrix_size = 0) {
    running_max_ = R_NegInf;
    matrix_size_ = matrix_size;
    matrix_.assign(static_cast<size_t>(matrix_size) * matrix_size, 0.0L);
    powers_ = powers;
    power_.assign(powers + 1, 0.0L);
    scalar_.assign(scalars, 0.0L);
    vector_size_ = vector_size;
    vector_.assign(vector_size, 0.0L);
    product_.assign(static_cast<size_t>(vector_size) * vector_size, 0.0L);
    row_values_ = row_values;
    row_.assign(static_cast<size_t>(rows) * row_values, 0.0L);
  }

  // The weight of a node whose log term `term` is finite, the sums rescaled first when it
  // sets a new maximum.
  long double weigh(double term) {
    if (!(term > running_max_)) return std::exp(term - running_max_);
    const long double rescale =
        std::isfinite(running_max_) ? static_cast<long double>(std::exp(running_max_ - term))
                                    : 0.0L;
    for (auto& value : power_) value *= rescale;
    for (auto& value : scalar_) value *= rescale;
    for (auto& value : vector_) value *= rescale;
    for (auto& value : product_) value *= rescale;
    for (auto& value : row_) value *= rescale;
    for (auto& value : matrix_) value *= rescale;
    running_max_ = term;
    return 1.0L;
  }

  void add_powers(long double weight, double x) {
    power_[0] += weight;
    long double weighted = weight;
    for (int k = 1; k <= powers_; ++k) {
      weighted = weighted * x;
      power_[k] += weighted;
    }
  }

  void add_scalar(int i, long double weight, double value) { scalar_[i] += weight * value; }

  // The vector and the lower triangle of its outer product.
  void add_vector(long double weight, const double* values) {
    const int q = vector_size_;
    for (int a = 0; a < q; ++a) {
      vector_[a] += weight * values[a];
      for (int b = 0; b <= a; ++b) product_[a * q + b] += weight * (values[a] * values[b]);
    }
  }

  // A matrix of the node (matrix_size x matrix_size, column major, its lower triangle read).
  void add_matrix(long double weight, const double* values) {
    const int m = matrix_size_;
    for (int b = 0; b < m; ++b) {
      for (int a = b; a < m; ++a) matrix_[a + b * m] += weight * values[a + b * m];
    }
  }
  double matrix_mean(int a, int b) const {
    return static_cast<double>(matrix_[a + b * matrix_size_] / power_[0]);
  }

  // Value `v` (of the row's `row_values`) of row j.
  void add_row(long double weight, R_xlen_t j, double value, int v = 0) {
    row_[j * row_values_ + v] += weight * value;
  }

  // The largest log term, and the log of the sum of the weights: their sum is the log of the
  // sum of exp(t). The weighted means follow.
  double running_max() const { return running_max_; }
  double log_weight_sum() const { return std::log(static_cast<double>(power_[0])); }
  double power_mean(int k) const { return static_cast<double>(power_[k] / power_[0]); }
  double scalar_mean(int i) const { return static_cast<double>(scalar_[i] / power_[0]); }
  double vector_mean(int a) const { return static_cast<double>(vector_[a] / power_[0]); }
  double product_mean(int a, int b) const {
    return static_cast<double>(product_[a * vector_size_ + b] / power_[0]);
  }
  double row_mean(R_xlen_t j, int v = 0) const {
    return static_cast<double>(row_[j * row_values_ + v] / power_[0]);
  }
  R_xlen_t rows() const { return static_cast<R_xlen_t>(row_.size()) / row_values_; }

  // Adds to `d` the mean of the vector of scores (the gradient) and its covariance, the
  // first part of the Hessian: the rest is the mean of the scores' own derivatives, which
  // the folds below add.
  void fold_scores(const Derivatives& d) const {
    const int q = vector_size_;
    for (int a = 0; a < q; ++a) {
      const double mean_a = vector_mean(a);
      d.gradient[a] += mean_a;
      for (int b = 0; b <= a; ++b) {
        const double mean_b = vector_mean(b);
        d.hessian[a + b * d.k] += product_mean(a, b) - mean_a * mean_b;
      }
    }
  }

  // Adds to the coefficients' block of the Hessian sign times the sum over rows begin,
  // begin + 1, ... of x x' times the mean of each row's value v (its expected curvature in
  // its own predictor).
  void fold_rows_outer(const Derivatives& d, R_xlen_t begin, int v, double sign) const {
    const int p = d.p;
    for (R_xlen_t j = 0; j < rows(); ++j) {
      const R_xlen_t row = begin + j;
      const double curvature = sign * row_mean(j, v);
      for (int a = 0; a < p; ++a) {
        const double xa = d.design[row + a * d.n] * curvature;
        for (int b = 0; b <= a; ++b) d.hessian[a + b * d.k] += xa * d.design[row + b * d.n];
      }
    }
  }

  // Adds to column `column` of the Hessian, in the coefficients' rows, the sum over rows of
  // x times the mean of each row's value v (its expected cross derivative).
  void fold_rows_linear(const Derivatives& d, R_xlen_t begin, int v, int column) const {
    for (R_xlen_t j = 0; j < rows(); ++j) {
      const R_xlen_t row = begin + j;
      const double mean = row_mean(j, v);
      for (int a = 0; a < d.p; ++a) d.hessian[column + a * d.k] += d.design[row + a * d.n] * mean;
    }
  }

 private:
  double running_max_ = R_NegInf;
  int powers_ = 0;
  int vector_size_ = 0;
  int row_values_ = 1;
  int matrix_size_ = 0;
  std::vector<long double> power_, scalar_, vector_, product_, row_, matrix_;
};

}  // namespace velor

#endif  // VELOR_NODE_SUMS_H
