// The damped d x d Newton step used to refit one query or key vector: a regularised
// Gauss-Newton system accumulated from per-row (gradient, curvature, partner vector)
// contributions, solved by a single-precision Cholesky factorisation with a diagonal fallback.
#pragma once

#include "tarnlight/config.h"

namespace tarnlight {

// Lives on the stack of the thread that solves one parameter vector; d <= kMaxDAttn.
class SmallNewtonSolve {
 public:
  // Starts from A = lambda * I and b = 0 for a vector of width d.
  SmallNewtonSolve(int d, float lambda);

  // One contribution: b[j] += r * u[j] / sqrt(d) and A += (c / d) * u * u^T. Inline and
  // dispatched to a fixed-width loop, because it runs once per row, token and head.
  void Add(float r, float c, const float* u) {
    switch (d_) {
      case 1:
        return AddFixed<1>(r, c, u);
      case 2:
        return AddFixed<2>(r, c, u);
      case 3:
        return AddFixed<3>(r, c, u);
      case 4:
        return AddFixed<4>(r, c, u);
      case 5:
        return AddFixed<5>(r, c, u);
      case 6:
        return AddFixed<6>(r, c, u);
      case 7:
        return AddFixed<7>(r, c, u);
      default:
        return AddFixed<8>(r, c, u);
    }
  }

  // Adds the penalty gradient lambda * p to b and moves p by -A^-1 b. When a Cholesky pivot is
  // not positive, p moves by the diagonal step -b[j] / max(eps, A[j][j]) instead and false is
  // returned.
  bool Apply(float* p, float eps);

 private:
  template <int D>
  void AddFixed(float r, float c, const float* u) {
    const float cd = c / static_cast<float>(D);
    for (int j = 0; j < D; ++j) {
      b_[j] += static_cast<float>(static_cast<double>(r) * u[j] * scale_);
      // Only the lower triangle is read by the factorisation.
      for (int m = 0; m <= j; ++m) a_[j * D + m] += cd * u[j] * u[m];
    }
  }

  int d_;
  float lambda_;
  double scale_;                    // 1 / sqrt(d)
  float a_[kMaxDAttn * kMaxDAttn];  // lower triangle used, row-major [j][m]
  float b_[kMaxDAttn];
};

}  // namespace tarnlight
