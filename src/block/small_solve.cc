// SmallNewtonSolve: accumulation, Cholesky factorisation and the two triangular solves.
#include "block/small_solve.h"

#include <algorithm>
#include <cmath>

namespace tarnlight {

// A validated configuration keeps d in [1, kMaxDAttn]; the clamp only protects the fixed
// buffers from a configuration that skipped validation.
SmallNewtonSolve::SmallNewtonSolve(int d, float lambda)
    : d_(std::min(std::max(d, 1), kMaxDAttn)),
      lambda_(lambda),
      scale_(1.0 / std::sqrt(static_cast<double>(d))) {
  for (int j = 0; j < d_; ++j) {
    b_[j] = 0.0f;
    for (int m = 0; m < d_; ++m) a_[j * d_ + m] = j == m ? lambda_ : 0.0f;
  }
}

void SmallNewtonSolve::Add(float r, float c, const float* u) {
  const float cd = c / static_cast<float>(d_);
  for (int j = 0; j < d_; ++j) {
    b_[j] += static_cast<float>(static_cast<double>(r) * u[j] * scale_);
    // Only the lower triangle is read by the factorisation.
    for (int m = 0; m <= j; ++m) a_[j * d_ + m] += cd * u[j] * u[m];
  }
}

bool SmallNewtonSolve::Apply(float* p, float eps) {
  for (int j = 0; j < d_; ++j) b_[j] += lambda_ * p[j];

  float l[kMaxDAttn * kMaxDAttn];
  bool factorised = true;
  for (int j = 0; j < d_ && factorised; ++j) {
    float pivot = a_[j * d_ + j];
    for (int m = 0; m < j; ++m) pivot -= l[j * d_ + m] * l[j * d_ + m];
    if (!(pivot > 0.0f)) {
      factorised = false;
      break;
    }
    const float diag = std::sqrt(pivot);
    l[j * d_ + j] = diag;
    for (int i = j + 1; i < d_; ++i) {
      float v = a_[i * d_ + j];
      for (int m = 0; m < j; ++m) v -= l[i * d_ + m] * l[j * d_ + m];
      l[i * d_ + j] = v / diag;
    }
  }

  if (!factorised) {
    for (int j = 0; j < d_; ++j) p[j] += -b_[j] / std::max(eps, a_[j * d_ + j]);
    return false;
  }
  // L z = b, then L^T x = z; the step is -x.
  float z[kMaxDAttn];
  for (int j = 0; j < d_; ++j) {
    float v = b_[j];
    for (int m = 0; m < j; ++m) v -= l[j * d_ + m] * z[m];
    z[j] = v / l[j * d_ + j];
  }
  float x[kMaxDAttn];
  for (int j = d_ - 1; j >= 0; --j) {
    float v = z[j];
    for (int m = j + 1; m < d_; ++m) v -= l[m * d_ + j] * x[m];
    x[j] = v / l[j * d_ + j];
  }
  for (int j = 0; j < d_; ++j) p[j] += -x[j];
  return true;
}

}  // namespace tarnlight
