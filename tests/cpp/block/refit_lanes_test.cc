// The refit's row kernels: the curvature coupling on a hand example, and the eight-token lane
// forms against the scalar loops, bit for bit.
#include "block/refit_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/random.h"

namespace tarnlight {
namespace {

// |J| = 2, 3, 0 (the last statistic below eps counts as 0): each logit gets eps + |J_k| * 5.
TEST(RefitLanesTest, CouplingScalesEachLogitBySumOfMagnitudes) {
  const float eps = 0.5f;
  const float curv[3] = {4.5f, 9.5f, 0.25f};
  float out[3];
  CoupleSoftmaxCurvature(curv, 3, eps, out);
  EXPECT_EQ(out[0], 10.5f);
  EXPECT_EQ(out[1], 15.5f);
  EXPECT_EQ(out[2], 0.5f);
}

// Statistics of every kind the forward pass can leave: ordinary, exactly eps, below eps, zero,
// tiny and huge, and NaN (which must stay NaN in its own softmax).
std::vector<float> CurvatureStats(std::size_t count, std::uint64_t seed, float eps) {
  Rng rng(seed);
  std::vector<float> v(count);
  for (float& x : v) {
    const double u = rng.NextUnit();
    if (u < 0.05) {
      x = eps;
    } else if (u < 0.1) {
      x = eps * 0.5f;
    } else if (u < 0.13) {
      x = 0.0f;
    } else if (u < 0.16) {
      x = eps + 1e-30f;
    } else if (u < 0.18) {
      x = 3e30f;
    } else if (u < 0.185) {
      x = std::numeric_limits<float>::quiet_NaN();
    } else {
      x = eps + static_cast<float>(std::exp(8.0 * rng.NextUnit() - 6.0));
    }
  }
  return v;
}

struct CouplingCase {
  std::ptrdiff_t stride;
  float eps;
};

class CoupleEightTest : public ::testing::TestWithParam<CouplingCase> {};

TEST_P(CoupleEightTest, LanesGiveTheScalarBits) {
  const CouplingCase c = GetParam();
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const std::vector<float> curv = CurvatureStats(static_cast<std::size_t>(c.stride) * 8, seed,
                                                   c.eps);
    std::vector<float> expected(64);
    for (int s = 0; s < 8; ++s) {
      CoupleSoftmaxCurvature(curv.data() + s * c.stride, 8, c.eps, expected.data() + s * 8);
    }
    std::vector<float> lanes(64);
    CoupleEightSoftmaxes(curv.data(), c.stride, c.eps, lanes.data());
    EXPECT_EQ(std::memcmp(lanes.data(), expected.data(), 64 * sizeof(float)), 0) << seed;
    if (c.stride == 8) {
      std::vector<float> in_place = curv;
      CoupleEightSoftmaxes(in_place.data(), 8, c.eps, in_place.data());
      EXPECT_EQ(std::memcmp(in_place.data(), expected.data(), 64 * sizeof(float)), 0) << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strides, CoupleEightTest,
                         ::testing::Values(CouplingCase{8, 1e-6f}, CouplingCase{16, 1e-6f},
                                           CouplingCase{11, 0.25f}, CouplingCase{8, 0.0f}));

// Random row maps (rows of a softmax), raw values of either sign, token weights and head
// weights; heads 1 to 4.
TEST(RefitLanesTest, SelfHeadSpreadsLanesGiveTheScalarBits) {
  for (int heads = 1; heads <= 4; ++heads) {
    for (std::uint64_t seed = 1; seed <= 25; ++seed) {
      Rng rng(seed * 31 + heads);
      std::vector<float> sa(static_cast<std::size_t>(heads) * 64);
      for (std::size_t r = 0; r < sa.size(); r += 8) {
        float total = 0.0f;
        for (int u = 0; u < 8; ++u) {
          sa[r + u] = static_cast<float>(std::exp(4.0 * rng.NextUnit() - 2.0));
          total += sa[r + u];
        }
        for (int u = 0; u < 8; ++u) sa[r + u] /= total;
      }
      float value[8];
      float weight[8];
      float rho_a[4];
      for (float& v : value) v = static_cast<float>(2.0 * rng.NextUnit() - 1.0);
      for (float& w : weight) w = static_cast<float>(rng.NextUnit() / 4.0);
      for (float& r : rho_a) r = static_cast<float>(rng.NextUnit());
      // A leaf out of range has value 0, and a query token may carry no weight.
      value[3] = 0.0f;
      weight[5] = 0.0f;
      double expected[4];
      double lanes[4];
      SelfHeadSpreads(sa.data(), value, weight, rho_a, heads, 8, expected);
      SelfHeadSpreadsEight(sa.data(), value, weight, rho_a, heads, lanes);
      EXPECT_EQ(std::memcmp(lanes, expected, heads * sizeof(double)), 0)
          << "heads " << heads << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace tarnlight
