// The softmax exp: the scalar function within one unit in the last place of std::exp over the
// inputs a max-shifted softmax feeds it (every 97th float of [-87.34, 0] and that range's ends),
// 0 below it, std::exp's bits for NaN and positive inputs; the eight-lane form with the scalar
// function's bits on all of those and on the masked logits' -1e30 and -inf.
// The four-lane double exp against std::exp within a few units in the last place.
#include "core/exp_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace tarnlight {
namespace {

// Every 97th float from -0 down to `lowest` (bit patterns), then the values in `extra`.
std::vector<float> Sweep(float lowest, const std::vector<float>& extra) {
  std::uint32_t last;
  std::memcpy(&last, &lowest, sizeof last);
  std::vector<float> x;
  for (std::uint32_t u = 0x80000000u; u <= last; u += 97) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    x.push_back(f);
  }
  x.insert(x.end(), extra.begin(), extra.end());
  return x;
}

std::int64_t Bits(float f) {
  std::int32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(ExpLanesTest, SoftmaxExpIsWithinOneUlpOfStdExp) {
  const float floor = kSoftmaxExpFloor;
  const std::vector<float> x =
      Sweep(floor, {0.0f, -0.0f, floor, std::nextafter(floor, 0.0f), -1e-30f, -1e-45f,
                    -0.6931472f, -0.3465736f, -1.0f, -87.0f});
  std::int64_t worst = 0;
  for (const float v : x) {
    ASSERT_GT(std::exp(v), 0.0f) << v;
    worst = std::max(worst, std::abs(Bits(ExpSoftmax(v)) - Bits(std::exp(v))));
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(ExpSoftmax(0.0f), 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v : {std::nextafter(floor, -inf), -90.0f, -104.0f, -1e30f, -inf}) {
    EXPECT_EQ(Bits(ExpSoftmax(v)), 0) << v;
  }
  for (const float v : {1e-20f, 0.5f, 88.0f, 90.0f, inf}) {
    EXPECT_EQ(Bits(ExpSoftmax(v)), Bits(std::exp(v))) << v;
  }
  EXPECT_TRUE(std::isnan(ExpSoftmax(std::numeric_limits<float>::quiet_NaN())));
}

#if defined(__AVX2__) && defined(__FMA__)

TEST(ExpLanesTest, LanesHoldTheScalarBits) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x = Sweep(-104.0f, {0.0f, -0.0f, kSoftmaxExpFloor, -87.5f, -1e-30f, -1e-45f,
                                         -1e30f, -inf, -150.0f, 1e-20f, 0.5f, 88.0f, 90.0f, inf,
                                         std::numeric_limits<float>::quiet_NaN(), -1.0f});
  while (x.size() % 8 != 0) x.push_back(-2.5f);
  std::int64_t mismatches = 0;
  for (std::size_t i = 0; i < x.size(); i += 8) {
    alignas(32) float out[8];
    _mm256_store_ps(out, Exp8(_mm256_loadu_ps(x.data() + i)));
    for (int j = 0; j < 8; ++j) {
      const float want = ExpSoftmax(x[i + j]);
      if (std::memcmp(&want, &out[j], sizeof(float)) != 0) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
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

TEST(ExpLanesTest, LanesHoldTheScalarBits) {
  GTEST_SKIP() << "built without AVX2 and FMA";
}

#endif

}  // namespace
}  // namespace tarnlight
