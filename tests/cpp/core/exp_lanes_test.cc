// The eight-lane exp against std::exp, bit for bit, over the inputs a max-shifted softmax feeds
// it (every 97th float of [-104, 0] and the ends of that range) and the inputs it hands back to
// std::exp (NaN, positive values) or maps to 0 (below -104, -inf, the -1e30 of a masked logit).
// The four-lane double exp against std::exp within a few units in the last place.
#include "core/exp_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tarnlight {
namespace {

#if defined(__AVX2__) && defined(__FMA__)

// Number of lanes of Exp8(x) that differ in any bit from std::exp; x.size() is a multiple of 8.
std::int64_t Mismatches(const std::vector<float>& x) {
  std::int64_t bad = 0;
  for (std::size_t i = 0; i < x.size(); i += 8) {
    alignas(32) float out[8];
    _mm256_store_ps(out, Exp8(_mm256_loadu_ps(x.data() + i)));
    for (int j = 0; j < 8; ++j) {
      const float want = std::exp(x[i + j]);
      if (std::memcmp(&want, &out[j], sizeof(float)) != 0) ++bad;
    }
  }
  return bad;
}

TEST(ExpLanesTest, MatchesStdExpOverTheSoftmaxRange) {
  std::vector<float> x;
  // Bit patterns of -0 up to -104 (0xC2D00000), stepping through every magnitude.
  for (std::uint32_t u = 0x80000000u; u <= 0xC2D00000u; u += 97) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    x.push_back(f);
  }
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> edges = {
      0.0f,        -0.0f,   -104.0f, -103.97f,
      -87.5f,      -1e-30f, -1e-45f, -1e30f,
      -inf,        -150.0f, 1e-20f,  0.5f,
      88.0f,       90.0f,   inf,     std::numeric_limits<float>::quiet_NaN(),
      -0.6931472f, -1.0f};
  x.insert(x.end(), edges.begin(), edges.end());
  while (x.size() % 8 != 0) x.push_back(-2.5f);
  EXPECT_EQ(Mismatches(x), 0);
}

TEST(ExpLanesTest, DoubleLanesStayWithinAFewUlpOfStdExp) {
  // [-700, 0] in uneven steps, its ends and the reduction's boundaries (multiples of ln 2 / 32);
  // lanes outside the range (NaN, -inf, below -700, positive) must be std::exp's bits.
  std::vector<double> inside;
  for (double x = 0.0; x >= -700.0; x -= 0.0137) inside.push_back(x);
  for (int n = 0; n <= 200; ++n) inside.push_back(-n * 0.6931471805599453 / 32);
  inside.insert(inside.end(), {-0.0, -700.0, -1e-300, -5e-324, -699.9999});
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> outside = {std::numeric_limits<double>::quiet_NaN(), -inf, inf, -700.5,
                                       -745.2, 1e-300, 0.5, 709.0};
  double worst = 0.0;
  for (std::size_t i = 0; i < inside.size(); i += 4) {
    alignas(32) double x[4], y[4];
    for (int k = 0; k < 4; ++k) x[k] = inside[std::min(i + k, inside.size() - 1)];
    _mm256_store_pd(y, ExpNear4(_mm256_load_pd(x)));
    for (int k = 0; k < 4; ++k) {
      const double want = std::exp(x[k]);
      worst = std::max(worst, std::abs(y[k] - want) / want);
    }
  }
  EXPECT_LT(worst, 4.5e-16);  // about two units in the last place
  for (const double v : outside) {
    alignas(32) double x[4] = {-1.0, v, -2.0, v}, y[4];
    _mm256_store_pd(y, ExpNear4(_mm256_load_pd(x)));
    const double want = std::exp(v);
    EXPECT_EQ(std::memcmp(&want, &y[1], sizeof want), 0) << v;
    EXPECT_EQ(std::memcmp(&want, &y[3], sizeof want), 0) << v;
    EXPECT_LT(std::abs(y[0] - std::exp(-1.0)), 1e-16) << v;
    EXPECT_LT(std::abs(y[2] - std::exp(-2.0)), 1e-16) << v;
  }
}

#else

TEST(ExpLanesTest, MatchesStdExpOverTheSoftmaxRange) {
  GTEST_SKIP() << "built without AVX2 and FMA";
}

#endif

}  // namespace
}  // namespace tarnlight
