// Numeric kernels of the in-context network. Linear maps go through the tiled matrix product;
// the softmax takes its exponentials eight at a time and sums them in eight float lanes, with
// a scalar form of the same bits for builds without AVX2.
#include "icl/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void LayerNormRows(const float* v, const float* gain, const float* bias, std::int64_t n, int w,
                   float* xhat, float* rstd, float* y) {
  std::int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled()) {
    // Lane l holds vector i + l; every lane runs LayerNormRow's double operations in its order.
    const __m256d width = _mm256_set1_pd(static_cast<double>(w));
    for (; i + 4 <= n; i += 4) {
      const float* v0 = v + i * w;
      const float* v1 = v0 + w;
      const float* v2 = v1 + w;
      const float* v3 = v2 + w;
      const auto column = [&](int k) {
        return _mm256_cvtps_pd(_mm_set_ps(v3[k], v2[k], v1[k], v0[k]));
      };
      __m256d sum = _mm256_setzero_pd();
      for (int k = 0; k < w; ++k) sum = _mm256_add_pd(sum, column(k));
      const __m256d mean = _mm256_div_pd(sum, width);
      __m256d sq = _mm256_setzero_pd();
      for (int k = 0; k < w; ++k) {
        const __m256d dev = _mm256_sub_pd(column(k), mean);
        sq = _mm256_fmadd_pd(dev, dev, sq);
      }
      const __m256d var = _mm256_div_pd(sq, width);
      const __m256d root =
          _mm256_sqrt_pd(_mm256_add_pd(var, _mm256_set1_pd(static_cast<double>(1e-5f))));
      const __m128 r = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_set1_pd(1.0), root));
      _mm_storeu_ps(rstd + i, r);
      const __m256d rd = _mm256_cvtps_pd(r);
      alignas(16) float out[4];
      for (int k = 0; k < w; ++k) {
        _mm_store_ps(out, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(column(k), mean), rd)));
        for (int l = 0; l < 4; ++l) xhat[(i + l) * w + k] = out[l];
      }
      for (int l = 0; l < 4; ++l) {
        LayerNormApply(xhat + (i + l) * w, gain, bias, w, y + (i + l) * w);
      }
    }
  }
#endif
  for (; i < n; ++i) LayerNormRow(v + i * w, gain, bias, w, xhat + i * w, rstd + i, y + i * w);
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

float ExpOf(float x) {
  if (x < kSoftmaxExpFloor) return 0.0f;
  const ExpReduced e = ReduceExp(x);
  const float r = e.r;
  float p = std::fmaf(kExpC5, r, kExpC4);
  p = std::fmaf(p, r, kExpC3);
  p = std::fmaf(p, r, kExpC2);
  p = std::fmaf(p, r, kExpC1);
  p = std::fmaf(p, r, kExpC0);
  return p * e.scale;
}

namespace {

// tanh(u) = sign(u) (1 - e) / (1 + e) with e = exp(-2 |u|), so the exponential only ever sees
// inputs in (-inf, 0], the range of the lane exp; every step is one rounded float operation.
inline float TanhScalar(float u) {
  const float e = ExpOf(-2.0f * std::fabs(u));
  return std::copysign((1.0f - e) / (1.0f + e), u);
}

// The inner argument of the tanh form: (x + 0.044715 x^3) * sqrt(2 / pi).
inline float GeluArg(float x) { return std::fmaf((x * 0.044715f) * x, x, x) * 0.7978846f; }

inline float GeluOf(float x, float t) { return x * 0.5f * (t + 1.0f); }

inline float GeluGradOf(float x, float t) {
  return (t + 1.0f) * 0.5f + x * 0.5f * (1.0f - t * t) * 0.7978846f * (1.0f + 0.13414499f * x * x);
}

#if defined(__AVX2__) && defined(__FMA__)
// TanhScalar of eight values with the same operations.
inline __m256 Tanh8(__m256 u) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 magnitude = _mm256_andnot_ps(sign, u);
  const __m256 e = ExpOf8(_mm256_mul_ps(_mm256_set1_ps(-2.0f), magnitude));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e));
  return _mm256_or_ps(_mm256_andnot_ps(sign, t), _mm256_and_ps(sign, u));
}

inline __m256 GeluArg8(__m256 x) {
  const __m256 x2 = _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.044715f)), x);
  return _mm256_mul_ps(_mm256_fmadd_ps(x2, x, x), _mm256_set1_ps(0.7978846f));
}
#endif

}  // namespace

float Gelu(float x) { return GeluOf(x, TanhScalar(GeluArg(x))); }

float GeluGrad(float x) { return GeluGradOf(x, TanhScalar(GeluArg(x))); }

void GeluRange(const float* in, float* out, std::int64_t n) {
  std::int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled()) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
      const __m256 x = _mm256_loadu_ps(in + i);
      const __m256 t = Tanh8(GeluArg8(x));
      _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(x, half), _mm256_add_ps(t, one)));
    }
  }
#endif
  for (; i < n; ++i) out[i] = Gelu(in[i]);
}

void GeluGradRange(const float* hidden, float* grad, std::int64_t n) {
  std::int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled()) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
      const __m256 x = _mm256_loadu_ps(hidden + i);
      const __m256 t = Tanh8(GeluArg8(x));
      // (t + 1) * 0.5 + x * 0.5 * (1 - t * t) * 0.7978846 * (1 + 0.13414499 * x * x), left to
      // right as in GeluGradOf.
      const __m256 left = _mm256_mul_ps(_mm256_add_ps(t, one), half);
      __m256 right = _mm256_mul_ps(_mm256_mul_ps(x, half), _mm256_sub_ps(one, _mm256_mul_ps(t, t)));
      right = _mm256_mul_ps(right, _mm256_set1_ps(0.7978846f));
      const __m256 poly =
          _mm256_add_ps(one, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.13414499f), x), x));
      const __m256 g = _mm256_add_ps(left, _mm256_mul_ps(right, poly));
      _mm256_storeu_ps(grad + i, _mm256_mul_ps(_mm256_loadu_ps(grad + i), g));
    }
  }
#endif
  for (; i < n; ++i) grad[i] *= GeluGrad(hidden[i]);
}

namespace {

// out[i] = ExpOf(scale * in[i] - shift) for i < n, eight at a time where the build has the
// lanes, and their sum in float: lane l adds the entries i with i mod 8 = l in index order,
// then the eight lanes are added in lane order, a fixed order that vector registers follow.
// Float sums of at most a few thousand terms in [0, 1] lose a few units in the last place,
// nothing a probability can show, and take one addition per eight terms.
float ShiftedExpSum(const float* in, float scale, float shift, float* out, int n) {
  float lanes[kSumLanes] = {};
  int i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled()) {
    const __m256 sc = _mm256_set1_ps(scale);
    const __m256 sh = _mm256_set1_ps(shift);
    __m256 sum = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      const __m256 e = ExpOf8(_mm256_sub_ps(_mm256_mul_ps(sc, _mm256_loadu_ps(in + i)), sh));
      _mm256_storeu_ps(out + i, e);
      sum = _mm256_add_ps(sum, e);
    }
    _mm256_storeu_ps(lanes, sum);
  }
#endif
  for (; i < n; ++i) {
    out[i] = ExpOf(scale * in[i] - shift);
    lanes[i % kSumLanes] += out[i];
  }
  float total = 0.0f;
  for (int l = 0; l < kSumLanes; ++l) total += lanes[l];
  return total;
}

}  // namespace

void SoftmaxRow(const float* in, float* out, int n) { SoftmaxScaledRow(in, 1.0f, out, n); }

void SoftmaxScaledRow(const float* in, float scale, float* out, int n) {
  if (n <= 0) return;
  // The maximum is exact in any order, so it is taken over eight interleaved lanes; rounding
  // is monotonic, so the largest scaled score is the scaled largest score.
  constexpr int kLanes = 8;
  float lanes[kLanes];
  for (int l = 0; l < kLanes; ++l) lanes[l] = in[0];
  int i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled() && n >= kLanes) {
    // max_ps(x, m) is x when x > m and m otherwise (also when either is NaN): std::max(m, x)
    // lane by lane, so the lanes hold the same values as the loop below.
    __m256 m = _mm256_loadu_ps(lanes);
    for (; i + kLanes <= n; i += kLanes) m = _mm256_max_ps(_mm256_loadu_ps(in + i), m);
    _mm256_storeu_ps(lanes, m);
  }
#endif
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] = std::max(lanes[l], in[i + l]);
  }
  for (; i < n; ++i) lanes[0] = std::max(lanes[0], in[i]);
  float max_score = lanes[0];
  for (int l = 1; l < kLanes; ++l) max_score = std::max(max_score, lanes[l]);
  const float sum = ShiftedExpSum(in, scale, scale * max_score, out, n);
  const float inv = 1.0f / sum;
  for (i = 0; i < n; ++i) out[i] *= inv;
}

namespace {

// The key of element 0 at `site`: element i's key is this XOR i, the argument DropoutUniform
// mixes.
inline std::uint64_t DropoutKeyBase(std::uint64_t seed, std::uint64_t step, std::uint64_t site) {
  return (step * 0x100000001b3ULL) ^ (site << 48) ^ seed;
}

// An element survives when DropoutUniform >= p. The uniform is u * 2^-53 for the top 53 bits
// u of the mixed key, exact in double, and p * 2^53 is exact too, so the test is u >= the
// smallest integer not below p * 2^53: an integer comparison with the same outcome.
inline std::uint64_t DropoutThreshold(float p) {
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(p) * 0x1.0p53));
}

// The top 53 bits of element i's mixed key.
inline std::uint64_t DropoutBits(std::uint64_t base, std::uint64_t i) {
  return Finalize((base ^ i) + 0x9e3779b97f4a7c15ULL) >> 11;
}

#if defined(__AVX2__) && defined(__FMA__)
// The low 64 bits of a * b in four lanes, from 32-bit halves: lo*lo + ((hi*lo + lo*hi) << 32).
inline __m256i Mul64(__m256i a, __m256i b_lo, __m256i b_hi) {
  const __m256i low = _mm256_mul_epu32(a, b_lo);
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b_lo), _mm256_mul_epu32(a, b_hi));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// Finalize (core/random.h) of four keys, lane by lane.
inline __m256i Finalize4(__m256i z) {
  const __m256i m1_lo = _mm256_set1_epi64x(0x1CE4E5B9LL);
  const __m256i m1_hi = _mm256_set1_epi64x(0xBF58476DLL);
  const __m256i m2_lo = _mm256_set1_epi64x(0x133111EBLL);
  const __m256i m2_hi = _mm256_set1_epi64x(0x94D049BBLL);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 30));
  z = Mul64(z, m1_lo, m1_hi);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
  z = Mul64(z, m2_lo, m2_hi);
  return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// Keep flags of elements i .. i + 3 as four all-ones or all-zero 32-bit lanes. The 53-bit
// values and the threshold (at most 2^53) are non-negative as signed 64-bit integers, so the
// signed comparison is the unsigned one.
inline __m128i KeepMask4(__m256i base, std::int64_t i, __m256i threshold_minus_one) {
  const __m256i index = _mm256_add_epi64(_mm256_set1_epi64x(i), _mm256_setr_epi64x(0, 1, 2, 3));
  const __m256i key = _mm256_add_epi64(_mm256_xor_si256(base, index),
                                       _mm256_set1_epi64x(static_cast<std::int64_t>(
                                           0x9e3779b97f4a7c15ULL)));
  const __m256i u = _mm256_srli_epi64(Finalize4(key), 11);
  const __m256i keep = _mm256_cmpgt_epi64(u, threshold_minus_one);
  // The low 32 bits of each 64-bit flag, packed into the low half.
  const __m256i packed =
      _mm256_permutevar8x32_epi32(keep, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  return _mm256_castsi256_si128(packed);
}
#endif

}  // namespace

double DropoutUniform(std::uint64_t seed, std::uint64_t step, std::uint64_t site, std::uint64_t i) {
  return static_cast<double>(DropoutBits(DropoutKeyBase(seed, step, site), i)) * 0x1.0p-53;
}

float DropoutScale(float p) { return static_cast<float>(1.0 / (1.0 - static_cast<double>(p))); }

void DropoutRange(float* data, std::int64_t begin, std::int64_t end, float p, std::uint64_t seed,
                  std::uint64_t step, std::uint64_t site) {
  if (!(p > 0.0f)) return;
  const float scale = DropoutScale(p);
  const std::uint64_t base = DropoutKeyBase(seed, step, site);
  const std::uint64_t threshold = DropoutThreshold(p);
  std::int64_t i = begin;
#if defined(__AVX2__) && defined(__FMA__)
  if (IclLanesEnabled()) {
    // Eight elements per pass, the mixer run on four 64-bit lanes twice.
    const __m256i base4 = _mm256_set1_epi64x(static_cast<std::int64_t>(base));
    const __m256i limit = _mm256_set1_epi64x(static_cast<std::int64_t>(threshold) - 1);
    const __m256 sc = _mm256_set1_ps(scale);
    for (; i + 8 <= end; i += 8) {
      const __m256i keep =
          _mm256_setr_m128i(KeepMask4(base4, i, limit), KeepMask4(base4, i + 4, limit));
      const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(data + i), sc);
      _mm256_storeu_ps(data + i, _mm256_and_ps(scaled, _mm256_castsi256_ps(keep)));
    }
  }
#endif
  for (; i < end; ++i) {
    const bool keep = DropoutBits(base, static_cast<std::uint64_t>(i)) >= threshold;
    data[i] = keep ? data[i] * scale : 0.0f;
  }
}

}  // namespace icl
}  // namespace tarnlight
