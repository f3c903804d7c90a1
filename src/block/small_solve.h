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

  // One contribution: b[j] += r * u[j] / sqrt(d) and A += (c / d) * u * u^T.
  void Add(float r, float c, const float* u);

  // Adds the penalty gradient lambda * p to b and moves p by -A^-1 b. When a Cholesky pivot is
  // not positive, p moves by the diagonal step -b[j] / max(eps, A[j][j]) instead and false is
  // returned.
  bool Apply(float* p, float eps);

 private:
  int d_;
  float lambda_;
  double scale_;  // 1 / sqrt(d)
  float a_[kMaxDAttn * kMaxDAttn];  // lower triangle used, row-major [j][m]
  float b_[kMaxDAttn];
};

}  // namespace tarnlight
