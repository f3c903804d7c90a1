// The eight-lane exp against std::exp, bit for bit, over the inputs a max-shifted softmax feeds
// it (every 97th float of [-104, 0] and the ends of that range) and the inputs it hands back to
// std::exp (NaN, positive values) or maps to 0 (below -104, -inf, the -1e30 of a masked logit).
#include "core/exp_lanes.h"

#include <gtest/gtest.h>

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

#else

TEST(ExpLanesTest, MatchesStdExpOverTheSoftmaxRange) {
  GTEST_SKIP() << "built without AVX2 and FMA";
}

#endif

}  // namespace
}  // namespace tarnlight
