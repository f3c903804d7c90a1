// Numeric kernels of the in-context network. Linear maps go through the tiled matrix product;
// the softmax takes its exponentials eight at a time and sums them in eight double lanes, with
// a scalar form of the same bits for builds without AVX2.
#include "icl/kernels.h"

#include <algorithm>
#include <cmath>

#include "core/exp_lanes.h"
#include "core/random.h"
#include "icl/gemm.h"

namespace tarnlight {
namespace icl {

void LayerNormRow(const float* v, const float* gain, const float* bias, int w, float* xhat,
                  float* rstd, float* y) {
  double sum = 0.0;
  for (int k = 0; k < w; ++k) sum += v[k];
  const double mean = sum / w;
  double sq = 0.0;
  for (int k = 0; k < w; ++k) {
    const double dev = v[k] - mean;
    sq = std::fma(dev, dev, sq);
  }
  const double var = sq / w;
  const float r = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(1e-5f)));
  *rstd = r;
  for (int k = 0; k < w; ++k) xhat[k] = static_cast<float>((v[k] - mean) * r);
  LayerNormApply(xhat, gain, bias, w, y);
}

void LayerNormApply(const float* xhat, const float* gain, const float* bias, int w, float* y) {
  for (int k = 0; k < w; ++k) y[k] = std::fmaf(xhat[k], gain[k], bias[k]);
}

void LayerNormBackwardRow(const float* dy, const float* xhat, float rstd, const float* gain, int w,
                          float* dx) {
  double sum_a = 0.0;
  double sum_ax = 0.0;
  for (int k = 0; k < w; ++k) {
    const float a = dy[k] * gain[k];
    sum_a += a;
    sum_ax += static_cast<double>(a) * xhat[k];
  }
  const float mean_a = static_cast<float>(sum_a / w);
  const float mean_ax = static_cast<float>(sum_ax / w);
  for (int k = 0; k < w; ++k) {
    const float a = dy[k] * gain[k];
    const float t = std::fmaf(-mean_ax, xhat[k], a - mean_a);
    dx[k] = std::fmaf(rstd, t, dx[k]);
  }
}

void LinearRow(const float* x, const float* w, int a, int b, float* y, bool accumulate) {
  Gemm(1, b, a, LeftOperand{x, a, 1}, w, b, y, b, accumulate);
}

float Gelu(float x) {
  const float a = std::fmaf((x * 0.044715f) * x, x, x);
  const float t = std::tanh(a * 0.7978846f);
  return x * 0.5f * (t + 1.0f);
}

float GeluGrad(float x) {
  const float t = std::tanh((x * x * x * 0.044715f + x) * 0.7978846f);
  return (t + 1.0f) * 0.5f + x * 0.5f * (1.0f - t * t) * 0.7978846f * (1.0f + 0.13414499f * x * x);
}

namespace {

// Exponentials of in[i] - shift into out[0..n-1], eight at a time where the build has the
// lanes (same bits as std::exp).
void ShiftedExp(const float* in, float shift, float* out, int n) {
  int i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled()) {
    const __m256 s = _mm256_set1_ps(shift);
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(out + i, Exp8(_mm256_sub_ps(_mm256_loadu_ps(in + i), s)));
    }
  }
#endif
  for (; i < n; ++i) out[i] = std::exp(in[i] - shift);
}

}  // namespace

double LaneSum(const float* v, int n) {
  double lanes[kSumLanes] = {};
  int i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled()) {
    static_assert(kSumLanes == 8, "two registers of four doubles");
    __m256d lo = _mm256_setzero_pd();
    __m256d hi = _mm256_setzero_pd();
    for (; i + 8 <= n; i += 8) {
      const __m256 x = _mm256_loadu_ps(v + i);
      lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
      hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    }
    _mm256_storeu_pd(lanes, lo);
    _mm256_storeu_pd(lanes + 4, hi);
  }
#endif
  for (; i < n; ++i) lanes[i % kSumLanes] += v[i];
  double total = 0.0;
  for (int l = 0; l < kSumLanes; ++l) total += lanes[l];
  return total;
}

void SoftmaxRow(const float* in, float* out, int n) {
  if (n <= 0) return;
  // The maximum is exact in any order, so it is taken over eight interleaved lanes.
  constexpr int kLanes = 8;
  float lanes[kLanes];
  for (int l = 0; l < kLanes; ++l) lanes[l] = in[0];
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] = std::max(lanes[l], in[i + l]);
  }
  for (; i < n; ++i) lanes[0] = std::max(lanes[0], in[i]);
  float max_score = lanes[0];
  for (int l = 1; l < kLanes; ++l) max_score = std::max(max_score, lanes[l]);
  ShiftedExp(in, max_score, out, n);
  const float inv = static_cast<float>(1.0 / (LaneSum(out, n) + 1e-30));
  for (i = 0; i < n; ++i) out[i] *= inv;
}

double DropoutUniform(std::uint64_t seed, std::uint64_t step, std::uint64_t site, std::uint64_t i) {
  const std::uint64_t key = (step * 0x100000001b3ULL) ^ (site << 48) ^ seed ^ i;
  return static_cast<double>(Finalize(key + 0x9e3779b97f4a7c15ULL) >> 11) * 0x1.0p-53;
}

float DropoutScale(float p) { return static_cast<float>(1.0 / (1.0 - static_cast<double>(p))); }

void DropoutRange(float* data, std::int64_t begin, std::int64_t end, float p, std::uint64_t seed,
                  std::uint64_t step, std::uint64_t site) {
  if (!(p > 0.0f)) return;
  const float scale = DropoutScale(p);
  for (std::int64_t i = begin; i < end; ++i) {
    const bool keep = DropoutUniform(seed, step, site, static_cast<std::uint64_t>(i)) >= p;
    data[i] = keep ? data[i] * scale : 0.0f;
  }
}

}  // namespace icl
}  // namespace tarnlight
