// Single-precision attention kernels: dot products and the max-shifted softmax used for the
// readout and self-attention probabilities. Pure functions over short arrays, no block state.
#pragma once

#include <cmath>

namespace tarnlight {

// Single-precision dot product of two d-vectors.
inline float Dot(const float* a, const float* b, int d) {
  float acc = 0.0f;
  for (int j = 0; j < d; ++j) acc += a[j] * b[j];
  return acc;
}

// p = softmax(z) over n logits: the maximum is subtracted and the exponentials are scaled by
// 1 / (sum + 1e-15). When every logit is -1e30 (all keys masked) each p is 1/n.
inline void Softmax(const float* z, int n, float* p) {
  float m = z[0];
  for (int j = 1; j < n; ++j) m = z[j] > m ? z[j] : m;
  float sum = 0.0f;
  for (int j = 0; j < n; ++j) {
    p[j] = std::exp(z[j] - m);
    sum += p[j];
  }
  const float inv = 1.0f / (sum + 1e-15f);
  for (int j = 0; j < n; ++j) p[j] *= inv;
}

// Softmax as above that also writes log_p[j] = z[j] - max - ln(sum + 1e-15).
inline void SoftmaxWithLog(const float* z, int n, float* p, float* log_p) {
  float m = z[0];
  for (int j = 1; j < n; ++j) m = z[j] > m ? z[j] : m;
  float sum = 0.0f;
  for (int j = 0; j < n; ++j) {
    p[j] = std::exp(z[j] - m);
    sum += p[j];
  }
  const float inv = 1.0f / (sum + 1e-15f);
  const float log_sum = std::log(sum + 1e-15f);
  for (int j = 0; j < n; ++j) {
    p[j] *= inv;
    log_p[j] = z[j] - m - log_sum;
  }
}

}  // namespace tarnlight
