// exp() of eight single-precision values in one AVX2 register, for the attention softmaxes, and
// a double-precision exp of four values close to (not bit for bit) std::exp, for LambdaRank.
// The single-precision one evaluates the C library's single-precision exp scheme (a 32-entry table of 2^(j/32) and a
// cubic in double precision with fused multiply-adds) lane by lane, so every lane holds the
// same bits as std::exp of that value; a test compares the two over the inputs a softmax uses.
// Only AVX2 + FMA builds have them (kHaveExpLanes); other builds call std::exp per value.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace tarnlight {

#if defined(__AVX2__) && defined(__FMA__)

inline constexpr bool kHaveExpLanes = true;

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

// exp of four values held in double precision, rounded to float.
inline __m128 Exp4(__m256d x) {
  const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep+0 * 32);
  const __m256d shift = _mm256_set1_pd(0x1.8p+52);
  __m256d kd = _mm256_fmadd_pd(inv_ln2_n, x, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv_ln2_n, x, kd);
  const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i table =
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTable.bits), j, 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(table, _mm256_slli_epi64(ki, 47)));
  const __m256d c0 = _mm256_set1_pd(0x1.c6af84b912394p-5 / (32.0 * 32.0 * 32.0));
  const __m256d c1 = _mm256_set1_pd(0x1.ebfce50fac4f3p-3 / (32.0 * 32.0));
  const __m256d c2 = _mm256_set1_pd(0x1.62e42ff0c52d6p-1 / 32.0);
  const __m256d z = _mm256_fmadd_pd(c0, r, c1);
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(c2, r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

// exp of eight values. Inputs in [-104, 0] take the vector path; below it the result is 0, as
// std::exp's is (it underflows there); NaN and positive inputs, which a max-shifted softmax does
// not produce, go to std::exp one by one.
inline __m256 Exp8(__m256 v) {
  const __m128 lo = Exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  const __m128 hi = Exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  __m256 y = _mm256_set_m128(hi, lo);
  y = _mm256_andnot_ps(_mm256_cmp_ps(v, _mm256_set1_ps(-104.0f), _CMP_LT_OQ), y);
  const int odd = _mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NLE_UQ));
  if (odd == 0) return y;
  alignas(32) float in[8];
  alignas(32) float out[8];
  _mm256_store_ps(in, v);
  _mm256_store_ps(out, y);
  for (int j = 0; j < 8; ++j) {
    if ((odd >> j) & 1) out[j] = std::exp(in[j]);
  }
  return _mm256_load_ps(out);
}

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
