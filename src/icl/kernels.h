// Single-threaded numeric kernels of the in-context network: layer norm, linear maps with zero
// skipping, GELU, softmax and dropout masks. Callers own the parallel loops; every kernel is a
// fixed sequence of float operations, so its result does not depend on who calls it.
#pragma once

#include <cstdint>

#include "core/exp_lanes.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace tarnlight {
namespace icl {

// Layer norm of one vector of width w: stores x-hat and the reciprocal standard deviation and
// writes y = fma(x-hat, gain, bias). Mean and variance are accumulated in double.
void LayerNormRow(const float* v, const float* gain, const float* bias, int w, float* xhat,
                  float* rstd, float* y);

// LayerNormRow of n vectors of width w laid end to end (rstd[i] for vector i), with the bits
// of LayerNormRow. Where the build has the lanes, four vectors share the double-precision
// registers, one vector per lane, so that their sums run side by side instead of one
// dependent chain after another.
void LayerNormRows(const float* v, const float* gain, const float* bias, std::int64_t n, int w,
                   float* xhat, float* rstd, float* y);

// The layer norm's output rebuilt from a kept x-hat: y = fma(x-hat, gain, bias).
void LayerNormApply(const float* xhat, const float* gain, const float* bias, int w, float* y);

// Adds the input gradient of one layer-normed vector to dx, given the output gradient dy.
void LayerNormBackwardRow(const float* dy, const float* xhat, float rstd, const float* gain, int w,
                          float* dx);

// y = x * W for one row (x has a entries, W is [a x b] row-major). y starts at 0, or at its
// current contents when `accumulate`; terms are added for k = 0..a-1 in order by fused
// multiply-adds (the chain of Gemm).
void LinearRow(const float* x, const float* w, int a, int b, float* y, bool accumulate);

// exp(x) for the softmaxes and GELU of the network, whose inputs are at most 0: x = n ln 2 + r
// with n = round(x / ln 2) (by the 1.5 * 2^23 shift), a degree-5 polynomial in r fitted for
// relative error on |r| <= ln(2) / 2, times 2^n; inputs below -87.33654 (where 2^n would leave
// the normal range) give 0. Within about three units in the last place of exp for x <= 0,
// which is far below what a softmax or GELU can tell apart, at about half the operations of a
// correctly rounded form. Every step is one rounded float operation or FMA, so the eight-lane
// form gives the same bits.
float ExpOf(float x);

// Coefficients of ExpOf's polynomial in r, from degree 0 up (the constant exactly 1, so that
// exp(0) = 1); the range reduction, the 2^n scale and the floor are those of the attention exp
// (core/exp_lanes.h).
inline constexpr float kExpC0 = 1.0f;
inline constexpr float kExpC1 = 0.9999997019767761f;
inline constexpr float kExpC2 = 0.49999144673347473f;
inline constexpr float kExpC3 = 0.16667640209197998f;
inline constexpr float kExpC4 = 0.041898392140865326f;
inline constexpr float kExpC5 = 0.008290230296552181f;

#if defined(__AVX2__) && defined(__FMA__)
// ExpOf of eight values, the same operations lane by lane.
inline __m256 ExpOf8(__m256 x) {
  __m256 scale;
  const __m256 r = ReduceExp8(x, &scale);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kExpC5), r, _mm256_set1_ps(kExpC4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpC3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpC2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpC1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpC0));
  const __m256 result = _mm256_mul_ps(p, scale);
  const __m256 flushed = _mm256_cmp_ps(x, _mm256_set1_ps(kSoftmaxExpFloor), _CMP_LT_OQ);
  return _mm256_andnot_ps(flushed, result);
}
#endif

// GELU, tanh form, and its derivative. The tanh is taken as (1 - e) / (1 + e) with
// e = exp(-2 |u|) and the sign of u, so that eight of them share the lane exp.
float Gelu(float x);
float GeluGrad(float x);

// out[i] = Gelu(in[i]) and grad[i] *= GeluGrad(hidden[i]) over n elements, eight at a time
// where the build has the lanes, with the bits of the scalar functions.
void GeluRange(const float* in, float* out, std::int64_t n);
void GeluGradRange(const float* hidden, float* grad, std::int64_t n);

// Lanes of the softmax sum: the exponentials are added in float, lane l taking the entries
// i with i mod 8 = l in index order, then the lanes in lane order.
constexpr int kSumLanes = 8;

// Numerically stable softmax of n scores into out (in == out allowed); writes nothing when
// n <= 0. The exponentials are summed in kSumLanes lanes.
void SoftmaxRow(const float* in, float* out, int n);

// SoftmaxRow of the scores scale * in[i] (each product rounded to float), without a pass that
// stores them; scale must be positive.
void SoftmaxScaledRow(const float* in, float scale, float* out, int n);

// The uniform number in [0, 1) that decides whether element i of a buffer survives dropout at
// `site`: a pure function of its arguments, so the backward pass regenerates the same mask.
double DropoutUniform(std::uint64_t seed, std::uint64_t step, std::uint64_t site, std::uint64_t i);

// The factor kept elements are multiplied by: the float nearest to 1 / (1 - p).
float DropoutScale(float p);

// Applies the dropout mask of `site` to elements [begin, end) of a buffer whose element 0 is
// data[0]: kept elements are scaled, dropped ones become 0. Nothing happens when p <= 0.
void DropoutRange(float* data, std::int64_t begin, std::int64_t end, float p, std::uint64_t seed,
                  std::uint64_t step, std::uint64_t site);

}  // namespace icl
}  // namespace tarnlight
