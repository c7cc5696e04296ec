// shift_interpolant.h: a smooth vector function f(c) of a shift c, taken piecewise by
// Chebyshev interpolation.
//
// Inside nested levels a group's children see the deviations of every level above only
// through their sum c, the shift of all their rows' logits: the sum of their log
// marginals, of their scores and curvatures in c, their posterior moments and their
// derivatives in the parameters are smooth functions of c (each a log of a normal
// convolution of the rows' likelihoods, analytic in a strip about the real line). The
// levels above ask for them at every pair of their rules' points, order^2 shifts a pass;
// interpolated on pieces of fixed width, each piece costs a few dozen direct integrals
// and every request a barycentric sum. Likewise a row beside a vector of effects, with a
// deviation of its own, sees the effects only through its shift z' L v, at every one of
// the K^q points of the group's product rule.
//
// A piece is built at its first request on the Chebyshev points of the second kind,
// 17 of them, doubled (the old points kept) until the last three Chebyshev coefficients
// of every component and the interpolant's error at a point between two nodes, measured
// against the direct integral there, are below kShiftTolerance times the component's size
// (1 plus its largest magnitude on the piece). A piece that does not get there by 65
// points, or whose direct integrals fail, is marked unusable and its requests go to the
// direct integrals.
#ifndef VELOR_SHIFT_INTERPOLANT_H
#define VELOR_SHIFT_INTERPOLANT_H

#include "numerics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velor {

// pi, spelled out: M_PI is not in the C++ standard.
constexpr double kPi = 3.14159265358979323846;

// The relative error allowed to an interpolated component: the direct integrals' moments
// carry a noise of about 1e-12 of their size (their mode searches end at a tolerance), so
// the last coefficients of a long expansion sit there.
constexpr double kShiftTolerance = 1e-10;
// The most pieces an interpolant builds: requests spread wider than that (scales far above
// the data's, as an optimiser's trial point may have) go to the direct integrals, so that
// the interpolant never costs much more than what it replaces.
constexpr size_t kShiftMostPieces = 8;

// The width of a piece, in units of the logit, by default. The logistic's poles lie pi off
// the real line and the normal convolution smooths them further: on binary rows a piece
// of width 8 meets the tolerance at 33 points, of width 16 at 65. Width 8 covers the
// shifts of three levels' pass on 10-point rules in one or two pieces, on 20-point rules
// in about three; 16 would cover the latter in one and cost more in the former.
constexpr double kShiftPieceWidth = 8.0;

class ShiftInterpolant {
 public:
  // Forgets every piece; f has `components` values, its pieces `width` wide.
  void reset(int components, double width = kShiftPieceWidth) {
    components_ = components;
    width_ = width;
    pieces_.clear();
    anchored_ = false;
  }
  int components() const { return components_; }

  // The first `wanted` components of f(c) into `out` from the piece that holds c, built at
  // its first request by `evaluate(c, values)`, which gives all of f at c directly and
  // false where it fails. False where the piece is unusable: the caller then integrates
  // directly.
  template <class Evaluate>
  bool at(double c, int wanted, double* out, Evaluate&& evaluate) {
    if (!std::isfinite(c)) return false;
    if (!anchored_) {
      origin_ = c;
      anchored_ = true;
    }
    const double index = std::floor((c - origin_) / width_ + 0.5);
    Piece* piece = nullptr;
    for (Piece& candidate : pieces_) {
      if (candidate.index == index) piece = &candidate;
    }
    if (!piece) {
      if (pieces_.size() >= kShiftMostPieces) return false;
      pieces_.push_back(Piece{});
      piece = &pieces_.back();
      piece->index = index;
      piece->centre = origin_ + index * width_;
      piece->usable = build(*piece, evaluate);
    }
    if (!piece->usable) return false;
    interpolate(*piece, c, wanted, out);
    return true;
  }

 private:
  struct Piece {
    double index = 0.0;
    double centre = 0.0;
    int order = 0;  // points - 1
    bool usable = false;
    // values[k * components + i]: component i at point k, x_k = cos(pi k / order) = x[k].
    std::vector<double> values, x;
  };

  double point(const Piece& piece, int k, int order) const {
    return piece.centre + 0.5 * width_ * std::cos(kPi * k / order);
  }

  template <class Evaluate>
  bool build(Piece& piece, Evaluate& evaluate) {
    int order = 16;
    piece.order = order;
    piece.values.assign(static_cast<size_t>(order + 1) * components_, 0.0);
    // In increasing c, so that each direct integral starts its searches near the last.
    for (int k = order; k >= 0; --k) {
      if (!evaluate(point(piece, k, order), piece.values.data() + k * components_)) return false;
    }
    check_.resize(components_);
    estimate_.resize(components_);
    for (;;) {
      piece.order = order;
      piece.x.resize(order + 1);
      for (int k = 0; k <= order; ++k) piece.x[k] = std::cos(kPi * k / order);
      if (settled(piece)) {
        // The interpolant against the direct integral between two nodes near the centre.
        const double c =
            piece.centre + 0.5 * width_ * std::cos(kPi * (0.5 * order + 0.5) / order);
        if (!evaluate(c, check_.data())) return false;
        interpolate(piece, c, components_, estimate_.data());
        bool close = true;
        for (int i = 0; i < components_; ++i) {
          if (!(std::fabs(estimate_[i] - check_[i]) <= kShiftTolerance * size_[i])) close = false;
        }
        if (close) return true;
      }
      if (order >= 64) return false;
      // The doubled points: the old ones at the even places, the new ones between.
      const int doubled = 2 * order;
      std::vector<double> values(static_cast<size_t>(doubled + 1) * components_);
      for (int k = 0; k <= order; ++k) {
        for (int i = 0; i < components_; ++i) {
          values[2 * k * components_ + i] = piece.values[k * components_ + i];
        }
      }
      for (int k = doubled - 1; k >= 1; k -= 2) {
        if (!evaluate(point(piece, k, doubled), values.data() + k * components_)) return false;
      }
      piece.values.swap(values);
      order = doubled;
    }
  }

  // Whether the last three Chebyshev coefficients of every component are below the
  // tolerance; sets size_, each component's 1 + its largest magnitude.
  bool settled(const Piece& piece) {
    const int order = piece.order;
    size_.assign(components_, 1.0);
    for (int k = 0; k <= order; ++k) {
      for (int i = 0; i < components_; ++i) {
        size_[i] = std::max(size_[i], 1.0 + std::fabs(piece.values[k * components_ + i]));
      }
    }
    for (int j = order - 2; j <= order; ++j) {
      // a_j = (2 / order) sum'' f_k cos(pi j k / order), halved again at j = order.
      estimate_.assign(components_, 0.0);
      for (int k = 0; k <= order; ++k) {
        double cosine = std::cos(kPi * static_cast<double>((j * k) % (2 * order)) / order);
        if (k == 0 || k == order) cosine *= 0.5;
        const double* f = piece.values.data() + k * components_;
        for (int i = 0; i < components_; ++i) estimate_[i] += cosine * f[i];
      }
      const double scale = (j == order ? 1.0 : 2.0) / order;
      for (int i = 0; i < components_; ++i) {
        if (!(std::fabs(scale * estimate_[i]) <= kShiftTolerance * size_[i])) return false;
      }
    }
    return true;
  }

  // The barycentric formula on the piece's points (weights (-1)^k, halved at the ends), for
  // the first `wanted` components.
  void interpolate(const Piece& piece, double c, int wanted, double* out) {
    const int order = piece.order;
    const double x = (c - piece.centre) / (0.5 * width_);
    weight_.resize(order + 1);
    double total = 0.0;
    for (int k = 0; k <= order; ++k) {
      const double difference = x - piece.x[k];
      if (difference == 0.0) {
        for (int i = 0; i < wanted; ++i) out[i] = piece.values[k * components_ + i];
        return;
      }
      double w = (k % 2 ? -1.0 : 1.0) / difference;
      if (k == 0 || k == order) w *= 0.5;
      weight_[k] = w;
      total += w;
    }
    for (int i = 0; i < wanted; ++i) out[i] = 0.0;
    const double inverse = 1.0 / total;
    for (int k = 0; k <= order; ++k) {
      const double w = weight_[k] * inverse;
      const double* f = piece.values.data() + k * components_;
      for (int i = 0; i < wanted; ++i) out[i] += w * f[i];
    }
  }

  int components_ = 0;
  double width_ = kShiftPieceWidth;
  bool anchored_ = false;
  double origin_ = 0.0;
  std::vector<Piece> pieces_;
  std::vector<double> check_, estimate_, size_, weight_;
};

}  // namespace velor

#endif  // VELOR_SHIFT_INTERPOLANT_H
