// The natural logarithm and exponential of doubles, each in a scalar and a four-lane form that
// give the same bits, for per-row metric loops where the library calls are the largest cost.
// Log: the reduction x = 2^k * m with m in [sqrt(1/2), sqrt(2)) is exact, and log(m) comes from
// s = (m - 1) / (m + 1) and a polynomial of degree 7 in s^2. Exp: x = k ln 2 + r with |r| near
// ln 2 / 2 or less, and exp(r) from a rational form with a polynomial of degree 5 in r^2. Both
// are within one unit in the last place of the exact value.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tarnlight {

namespace math_lanes {

constexpr double kLn2Hi = 6.93147180369123816490e-01;  // ln 2 with its low 32 bits clear
constexpr double kLn2Lo = 1.90821492927058770002e-10;  // ln 2 - kLn2Hi
constexpr double kSqrt2 = 1.41421356237309504880;
// Series for (log(1 + f) - f + f^2 / 2) / s, in s^2 = z: the even powers (Lg2, Lg4, Lg6) in
// w = z^2 and the odd ones (Lg1, Lg3, Lg5, Lg7) likewise.
constexpr double kLg1 = 6.666666666666735130e-01;
constexpr double kLg2 = 3.999999999940941908e-01;
constexpr double kLg3 = 2.857142874366239149e-01;
constexpr double kLg4 = 2.222219843214978396e-01;
constexpr double kLg5 = 1.818357216161805012e-01;
constexpr double kLg6 = 1.531383769920937332e-01;
constexpr double kLg7 = 1.479819860511658591e-01;
constexpr std::uint64_t kMantissa = 0x000FFFFFFFFFFFFFull;
constexpr std::uint64_t kOneBits = 0x3FF0000000000000ull;
// exp(r) = 1 + 2r / (2 - c) with c = r - r^2 (kP1 + r^2 (kP2 + ... + r^2 kP5)).
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kP1 = 1.66666666666666019037e-01;
constexpr double kP2 = -2.77777777770155933842e-03;
constexpr double kP3 = 6.61375632143793436117e-05;
constexpr double kP4 = -1.65339022054652515390e-06;
constexpr double kP5 = 4.13813679705723846039e-08;
// 2^52 + 1023: adding an integer-valued double k in [-1022, 1023] to it leaves k + 1023 in the
// low bits, which shifted into the exponent field are the bits of 2^k.
constexpr double kExponentShifter = 4503599627371519.0;

}  // namespace math_lanes

// log(x) for a positive normal finite x (not 0, a subnormal, inf or NaN). Every step is one
// rounded operation (no fused multiply-add), in the order LogPositive4 takes it.
inline double LogPositive(double x) {
  using namespace math_lanes;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  double k = static_cast<double>(static_cast<std::int64_t>(bits >> 52) - 1023);
  const std::uint64_t m_bits = (bits & kMantissa) | kOneBits;
  double m;
  std::memcpy(&m, &m_bits, sizeof(m));
  if (m > kSqrt2) {
    m = m * 0.5;
    k = k + 1.0;
  }
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double r = t2 + t1;
  const double half_f2 = 0.5 * f * f;
  return k * kLn2Hi - ((half_f2 - (s * (half_f2 + r) + k * kLn2Lo)) - f);
}

// exp(x) for |x| <= 700 (so that neither the result nor 2^k leaves the normal range). Each
// step is one rounded operation, in the order Exp4 takes it; k is x / ln 2 rounded to the
// nearest integer, ties to even.
inline double ExpNormal(double x) {
  using namespace math_lanes;
  const double k = std::nearbyint(x * kInvLn2);
  const double hi = x - k * kLn2Hi;
  const double lo = k * kLn2Lo;
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  const double shifted = k + kExponentShifter;
  std::uint64_t bits;
  std::memcpy(&bits, &shifted, sizeof(bits));
  bits <<= 52;
  double scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return y * scale;
}

#if defined(__AVX2__)
// ExpNormal in each of four lanes.
inline __m256d ExpLanes(__m256d v) {
  using namespace math_lanes;
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(v, _mm256_set1_pd(kInvLn2)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d hi = _mm256_sub_pd(v, _mm256_mul_pd(k, _mm256_set1_pd(kLn2Hi)));
  const __m256d lo = _mm256_mul_pd(k, _mm256_set1_pd(kLn2Lo));
  const __m256d r = _mm256_sub_pd(hi, lo);
  const __m256d t = _mm256_mul_pd(r, r);
  const auto mul_add = [](__m256d a, __m256d b, double c) {
    return _mm256_add_pd(_mm256_set1_pd(c), _mm256_mul_pd(a, b));
  };
  const __m256d series = mul_add(
      t, mul_add(t, mul_add(t, mul_add(t, _mm256_set1_pd(kP5), kP4), kP3), kP2), kP1);
  const __m256d c = _mm256_sub_pd(r, _mm256_mul_pd(t, series));
  const __m256d quotient =
      _mm256_div_pd(_mm256_mul_pd(r, c), _mm256_sub_pd(_mm256_set1_pd(2.0), c));
  const __m256d y = _mm256_sub_pd(_mm256_set1_pd(1.0),
                                  _mm256_sub_pd(_mm256_sub_pd(lo, quotient), hi));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(
      _mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(kExponentShifter))), 52));
  return _mm256_mul_pd(y, scale);
}

// LogPositive in each of four lanes.
inline __m256d LogLanes(__m256d v) {
  using namespace math_lanes;
  const __m256i bits = _mm256_castpd_si256(v);
  // The biased exponent e < 2048 as a double: the bits of 2^52 + e, less 2^52 + 1023.
  const __m256i exponent = _mm256_srli_epi64(bits, 52);
  const __m256d two52 = _mm256_castsi256_pd(_mm256_set1_epi64x(0x4330000000000000ll));
  __m256d k = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(exponent, _mm256_castpd_si256(two52))),
      _mm256_add_pd(two52, _mm256_set1_pd(1023.0)));
  __m256d m = _mm256_castsi256_pd(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(static_cast<long long>(kMantissa))),
                      _mm256_set1_epi64x(static_cast<long long>(kOneBits))));
  const __m256d above = _mm256_cmp_pd(m, _mm256_set1_pd(kSqrt2), _CMP_GT_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), above);
  k = _mm256_blendv_pd(k, _mm256_add_pd(k, _mm256_set1_pd(1.0)), above);
  const __m256d f = _mm256_sub_pd(m, _mm256_set1_pd(1.0));
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d w = _mm256_mul_pd(z, z);
  const auto mul_add = [](__m256d a, __m256d b, double c) {
    return _mm256_add_pd(_mm256_set1_pd(c), _mm256_mul_pd(a, b));
  };
  const __m256d t1 = _mm256_mul_pd(w, mul_add(w, mul_add(w, _mm256_set1_pd(kLg6), kLg4), kLg2));
  const __m256d t2 = _mm256_mul_pd(
      z, mul_add(w, mul_add(w, mul_add(w, _mm256_set1_pd(kLg7), kLg5), kLg3), kLg1));
  const __m256d r = _mm256_add_pd(t2, t1);
  const __m256d half_f2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), f), f);
  const __m256d inner = _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(half_f2, r)),
                                      _mm256_mul_pd(k, _mm256_set1_pd(kLn2Lo)));
  return _mm256_sub_pd(_mm256_mul_pd(k, _mm256_set1_pd(kLn2Hi)),
                       _mm256_sub_pd(_mm256_sub_pd(half_f2, inner), f));
}
#endif

// out[j] = ExpNormal(x[j]) for j = 0..3, in vector lanes where the target has them.
inline void Exp4(const double* x, double* out) {
#if defined(__AVX2__)
  _mm256_storeu_pd(out, ExpLanes(_mm256_loadu_pd(x)));
#else
  for (int j = 0; j < 4; ++j) out[j] = ExpNormal(x[j]);
#endif
}

// out[j] = LogPositive(x[j]) for j = 0..3, in vector lanes where the target has them.
inline void LogPositive4(const double* x, double* out) {
#if defined(__AVX2__)
  _mm256_storeu_pd(out, LogLanes(_mm256_loadu_pd(x)));
#else
  for (int j = 0; j < 4; ++j) out[j] = LogPositive(x[j]);
#endif
}

}  // namespace tarnlight
