// The refit's one-output row kernels: scalar forms, and their eight-token lane forms in AVX2
// builds (the scalar forms stand in for them elsewhere).
#include "block/refit_lanes.h"

#include <algorithm>
#include <cmath>

#include "core/transpose_lanes.h"
#include "tarnlight/config.h"

namespace tarnlight {

void CoupleSoftmaxCurvature(const float* curv, int count, float eps, float* out) {
  // Each |J_k| is taken once and kept in out until the rewrite.
  float total = 0.0f;
  for (int k = 0; k < count; ++k) {
    out[k] = std::sqrt(std::max(curv[k] - eps, 0.0f));
    total += out[k];
  }
  for (int k = 0; k < count; ++k) out[k] = eps + out[k] * total;
}

void SelfHeadSpreads(const float* sa, const float* value, const float* weight, const float* rho_a,
                     int heads, int tokens, double* spread) {
  double mix[kMaxHeads * kMaxTokens];
  double mean[kMaxTokens] = {};
  for (int j = 0; j < heads; ++j) {
    for (int q = 0; q < tokens; ++q) {
      const float* row = sa + (j * tokens + q) * tokens;
      double acc = 0.0;
      for (int u = 0; u < tokens; ++u) acc += static_cast<double>(row[u]) * value[u];
      mix[j * tokens + q] = acc;
      mean[q] += rho_a[j] * acc;
    }
  }
  for (int j = 0; j < heads; ++j) {
    double s = 0.0;
    for (int q = 0; q < tokens; ++q) s += weight[q] * (mix[j * tokens + q] - mean[q]);
    spread[j] = s;
  }
}

#if defined(__AVX2__)

void CoupleEightSoftmaxes(const float* curv, std::ptrdiff_t stride, float eps, float* out) {
  const __m256 e = _mm256_set1_ps(eps);
  const __m256 zero = _mm256_setzero_ps();
  __m256 r[8];
  // max(0, x) keeps x when x is NaN, as std::max(x, 0.0f) does.
  for (int s = 0; s < 8; ++s) {
    const __m256 c = _mm256_loadu_ps(curv + s * stride);
    r[s] = _mm256_sqrt_ps(_mm256_max_ps(zero, _mm256_sub_ps(c, e)));
  }
  // Lane s of r[k] is |J_k| of softmax s: the sum over k is a chain of vector additions in the
  // scalar order, from 0.
  Transpose8(r);
  __m256 total = zero;
  for (int k = 0; k < 8; ++k) total = _mm256_add_ps(total, r[k]);
  for (int k = 0; k < 8; ++k) r[k] = _mm256_add_ps(e, _mm256_mul_ps(r[k], total));
  Transpose8(r);
  for (int s = 0; s < 8; ++s) _mm256_storeu_ps(out + s * 8, r[s]);
}

void SelfHeadSpreadsEight(const float* sa, const float* value, const float* weight,
                          const float* rho_a, int heads, double* spread) {
  // Query tokens 0-3 in the lanes of the `lo` registers, 4-7 in those of `hi`.
  __m256d mix_lo[kMaxHeads];
  __m256d mix_hi[kMaxHeads];
  __m256d mean_lo = _mm256_setzero_pd();
  __m256d mean_hi = _mm256_setzero_pd();
  for (int j = 0; j < heads; ++j) {
    __m256 r[8];
    for (int q = 0; q < 8; ++q) r[q] = _mm256_loadu_ps(sa + (j * 8 + q) * 8);
    Transpose8(r);  // lane q of r[u] is S[j][q][u]
    __m256d lo = _mm256_setzero_pd();
    __m256d hi = _mm256_setzero_pd();
    for (int u = 0; u < 8; ++u) {
      const __m256d v = _mm256_set1_pd(static_cast<double>(value[u]));
      lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(r[u])), v));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(r[u], 1)), v));
    }
    mix_lo[j] = lo;
    mix_hi[j] = hi;
    const __m256d rho = _mm256_set1_pd(static_cast<double>(rho_a[j]));
    mean_lo = _mm256_add_pd(mean_lo, _mm256_mul_pd(rho, lo));
    mean_hi = _mm256_add_pd(mean_hi, _mm256_mul_pd(rho, hi));
  }
  const __m256d w_lo = _mm256_cvtps_pd(_mm_loadu_ps(weight));
  const __m256d w_hi = _mm256_cvtps_pd(_mm_loadu_ps(weight + 4));
  for (int j = 0; j < heads; ++j) {
    alignas(32) double term[8];
    _mm256_store_pd(term, _mm256_mul_pd(w_lo, _mm256_sub_pd(mix_lo[j], mean_lo)));
    _mm256_store_pd(term + 4, _mm256_mul_pd(w_hi, _mm256_sub_pd(mix_hi[j], mean_hi)));
    double s = 0.0;
    for (int q = 0; q < 8; ++q) s += term[q];
    spread[j] = s;
  }
}

#else

void CoupleEightSoftmaxes(const float* curv, std::ptrdiff_t stride, float eps, float* out) {
  for (int s = 0; s < 8; ++s) CoupleSoftmaxCurvature(curv + s * stride, 8, eps, out + s * 8);
}

void SelfHeadSpreadsEight(const float* sa, const float* value, const float* weight,
                          const float* rho_a, int heads, double* spread) {
  SelfHeadSpreads(sa, value, weight, rho_a, heads, 8, spread);
}

#endif

}  // namespace tarnlight
