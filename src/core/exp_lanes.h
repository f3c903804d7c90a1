// exp() for the attention softmaxes, as a scalar function and eight single-precision lanes in
// one AVX2 register with the same bits, and a double-precision exp of four values close to (not
// bit for bit) std::exp, for LambdaRank.
// The softmax exp takes x = n ln 2 + r with n = round(x / ln 2), a degree-7 polynomial in r and
// a multiplication by 2^n, all in single precision: every step is one rounded float operation
// or fused multiply-add, written out the same way in both forms, so a lane holds the scalar
// function's bits on any build. It is within one unit in the last place of std::exp on
// [-87.34, 0] (about 99 % of those inputs give std::exp's own bits); below that, where 2^n
// would leave the normal range, it gives 0, and positive and NaN inputs (which a max-shifted
// softmax never produces) go to std::exp.
// The lanes exist only in AVX2 + FMA builds (kHaveExpLanes).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace tarnlight {

// Constants of ExpSoftmax: the rounding shift 1.5 * 2^23 (adding it leaves round(x / ln 2) in
// the low mantissa bits), log2(e), ln 2 in two parts, the polynomial of exp(r) - 1 - r on
// |r| <= ln(2) / 2, and the input below which the result is 0.
inline constexpr float kSoftmaxExpShift = 12582912.0f;
inline constexpr std::int32_t kSoftmaxExpShiftBits = 0x4B400000;  // the bits of the shift
inline constexpr float kSoftmaxLog2e = 1.44269504f;
inline constexpr float kSoftmaxLn2Hi = 0.693359375f;
inline constexpr float kSoftmaxLn2Lo = -2.12194440e-4f;
inline constexpr float kSoftmaxExpPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f,
                                             8.3334519073e-3f, 4.1665795894e-2f,
                                             1.6666665459e-1f, 5.0000001201e-1f};
inline constexpr float kSoftmaxExpFloor = -87.33654f;  // ln of the smallest normal float

// The range reduction of the single-precision exps (this one and the in-context network's):
// for kSoftmaxExpFloor <= x <= 0, x = n ln 2 + r with n = round(x / ln 2), |r| <= ln(2) / 2, and
// `scale` = 2^n, built in the exponent field (n >= -126 here, so it is a normal float). Both
// steps are rounded float operations or fused multiply-adds; ReduceExp8 repeats them lane by
// lane.
struct ExpReduced {
  float r;
  float scale;
};

inline ExpReduced ReduceExp(float x) {
  const float kd = std::fmaf(x, kSoftmaxLog2e, kSoftmaxExpShift);
  const float n = kd - kSoftmaxExpShift;
  float r = std::fmaf(n, -kSoftmaxLn2Hi, x);
  r = std::fmaf(n, -kSoftmaxLn2Lo, r);
  std::int32_t kd_bits;
  std::memcpy(&kd_bits, &kd, sizeof kd_bits);
  const std::uint32_t scale_bits = static_cast<std::uint32_t>(kd_bits - kSoftmaxExpShiftBits + 127)
                                   << 23;
  float scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return {r, scale};
}

// exp(x) for x <= 0 as described above; the eight-lane Exp8 gives the same bits.
inline float ExpSoftmax(float x) {
  if (!(x <= 0.0f)) return std::exp(x);
  if (x < kSoftmaxExpFloor) return 0.0f;
  const ExpReduced e = ReduceExp(x);
  const float r = e.r;
  float p = std::fmaf(kSoftmaxExpPoly[0], r, kSoftmaxExpPoly[1]);
  for (int j = 2; j < 6; ++j) p = std::fmaf(p, r, kSoftmaxExpPoly[j]);
  const float y = std::fmaf(p, r * r, r) + 1.0f;
  return y * e.scale;
}

#if defined(__AVX2__) && defined(__FMA__)

inline constexpr bool kHaveExpLanes = true;

// ReduceExp of eight values, lane by lane: returns r and sets *scale to 2^n.
inline __m256 ReduceExp8(__m256 x, __m256* scale) {
  const __m256 shift = _mm256_set1_ps(kSoftmaxExpShift);
  const __m256 kd = _mm256_fmadd_ps(x, _mm256_set1_ps(kSoftmaxLog2e), shift);
  const __m256 n = _mm256_sub_ps(kd, shift);
  __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kSoftmaxLn2Hi), x);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kSoftmaxLn2Lo), r);
  const __m256i scale_bits = _mm256_slli_epi32(
      _mm256_add_epi32(
          _mm256_sub_epi32(_mm256_castps_si256(kd), _mm256_set1_epi32(kSoftmaxExpShiftBits)),
          _mm256_set1_epi32(127)),
      23);
  *scale = _mm256_castsi256_ps(scale_bits);
  return r;
}

// The lanes of x flagged in `odd` (positive or NaN) replaced in `out` by std::exp of them, one
// by one. Out of line and marked cold: a max-shifted softmax never has such lanes, and keeping
// this loop out of Exp8 lets callers unroll their exp loops and keep them in registers.
[[gnu::noinline, gnu::cold]] inline __m256 ExpOddLanes(__m256 x, __m256 out, int odd) {
  alignas(32) float in[8];
  alignas(32) float res[8];
  _mm256_store_ps(in, x);
  _mm256_store_ps(res, out);
  for (int j = 0; j < 8; ++j) {
    if ((odd >> j) & 1) res[j] = std::exp(in[j]);
  }
  return _mm256_load_ps(res);
}

// ExpSoftmax of eight values that all lie in [kSoftmaxExpFloor, 0]: Exp8 without its checks of
// the range, the same bits for those inputs. Callers that know the range of a whole softmax
// check it once instead of once per exponential.
inline __m256 Exp8InRange(__m256 x) {
  __m256 scale;
  const __m256 r = ReduceExp8(x, &scale);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kSoftmaxExpPoly[0]), r,
                             _mm256_set1_ps(kSoftmaxExpPoly[1]));
  for (int j = 2; j < 6; ++j) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kSoftmaxExpPoly[j]));
  const __m256 y =
      _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  return _mm256_mul_ps(y, scale);
}

// ExpSoftmax of eight values, the same operations lane by lane. Lanes below the floor give 0;
// NaN and positive lanes go to std::exp one by one.
inline __m256 Exp8(__m256 x) {
  __m256 out = Exp8InRange(x);
  out = _mm256_andnot_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kSoftmaxExpFloor), _CMP_LT_OQ), out);
  const int odd = _mm256_movemask_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NLE_UQ));
  if (__builtin_expect(odd != 0, 0)) return ExpOddLanes(x, out, odd);
  return out;
}

// Bit patterns of 2^(j/32) with j/32 already taken out of the exponent field, so that adding
// n << 47 for n = round(x * 32 / ln 2) yields 2^(n / 32) with j = n mod 32.
struct ExpTable {
  std::uint64_t bits[32];
  ExpTable() {
    for (int j = 0; j < 32; ++j) {
      const double v = static_cast<double>(std::exp2(static_cast<long double>(j) / 32));
      std::uint64_t u;
      std::memcpy(&u, &v, sizeof u);
      bits[j] = u - (static_cast<std::uint64_t>(j) << 47);
    }
  }
};

inline const ExpTable kExpTable{};

// exp of four doubles in [-700, 0], in double precision: the reduction of Exp4 with ln 2 / 32 in
// two parts, then a degree-6 polynomial (its truncation error is below 1e-17 relative), so a
// lane is within a few units in the last place of std::exp, not bit for bit. Lanes outside
// [-700, 0], NaN included, go to std::exp one by one.
inline __m256d ExpNear4(__m256d x) {
  const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep+0 * 32);
  const __m256d shift = _mm256_set1_pd(0x1.8p+52);
  const __m256d ln2_n_hi = _mm256_set1_pd(0x1.62e42fefa39efp-1 / 32);
  const __m256d ln2_n_lo = _mm256_set1_pd(0x1.abc9e3b39803fp-56 / 32);
  __m256d kd = _mm256_fmadd_pd(inv_ln2_n, x, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  __m256d r = _mm256_fnmadd_pd(kd, ln2_n_hi, x);
  r = _mm256_fnmadd_pd(kd, ln2_n_lo, r);
  const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i table =
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTable.bits), j, 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(table, _mm256_slli_epi64(ki, 47)));
  __m256d p = _mm256_set1_pd(1.0 / 720);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 120));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  p = _mm256_mul_pd(p, _mm256_mul_pd(r, r));
  p = _mm256_add_pd(p, r);  // exp(r) - 1
  __m256d y = _mm256_fmadd_pd(s, p, s);
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(-700.0), _CMP_GE_OQ),
                                       _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LE_OQ));
  if (_mm256_movemask_pd(inside) == 0xF) return y;
  alignas(32) double in[4];
  alignas(32) double out[4];
  _mm256_store_pd(in, x);
  _mm256_store_pd(out, y);
  const int mask = _mm256_movemask_pd(inside);
  for (int k = 0; k < 4; ++k) {
    if (((mask >> k) & 1) == 0) out[k] = std::exp(in[k]);
  }
  return _mm256_load_pd(out);
}

#else

inline constexpr bool kHaveExpLanes = false;

#endif

}  // namespace tarnlight
