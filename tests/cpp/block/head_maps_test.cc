// Head maps and the head-diversity gradient: the gradient against centred differences of the
// penalty, heads with a vanishing map, and the diversity term inside the forward pass.
#include "block/head_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "block/block_fixture.h"

namespace tarnlight {
namespace {

using testing_block::DiversityPenalty;
using testing_block::Shape;
using testing_block::TestBlock;

// Each of the 27 map entries is nudged on its own, so a wrong sign, factor or index in the
// analytic gradient shows up at the entry it belongs to.
TEST(HeadMapsTest, DiversityGradientMatchesCentredDifferences) {
  const int heads = 3, tokens = 3, size = tokens * tokens;
  std::vector<double> maps(heads * size);
  // The fractional part scatters the entries over 0.1 to 1.1 (0.1, 0.47, 0.58, 0.43, ...), so no
  // head's map vanishes and the heads differ.
  for (std::size_t e = 0; e < maps.size(); ++e) maps[e] = 0.1 + std::fmod(0.37 * e * e, 1.0);
  std::vector<double> grad;
  DiversityGradient(maps, heads, tokens, 0.7, grad);
  ASSERT_EQ(grad.size(), maps.size());
  for (std::size_t e = 0; e < maps.size(); ++e) {
    std::vector<double> up = maps, down = maps;
    up[e] += 1e-6;
    down[e] -= 1e-6;
    const double fd =
        (DiversityPenalty(up, heads, size, 0.7) - DiversityPenalty(down, heads, size, 0.7)) / 2e-6;
    EXPECT_NEAR(grad[e], fd, 1e-7) << "entry " << e;
  }
}

TEST(HeadMapsTest, HeadWithVanishingMapNeitherReceivesNorContributes) {
  const int tokens = 2, size = tokens * tokens;
  const std::vector<double> two = {0.9, 0.1, 0.3, 0.7, 0.2, 0.8, 0.6, 0.4};
  std::vector<double> three = two;
  // Inserting at offset size puts the tiny map between the two real ones, so old head 1 becomes
  // head 2. The comparisons below shift their index to match.
  three.insert(three.begin() + size, size, 1e-14);  // head 1 of three is (almost) zero
  std::vector<double> grad_two, grad_three;
  DiversityGradient(two, 2, tokens, 0.5, grad_two);
  DiversityGradient(three, 3, tokens, 0.5, grad_three);
  for (int e = 0; e < size; ++e) {
    // Equality is exact because the tiny head has to be left out altogether; even a small
    // contribution from it could change the last bits.
    EXPECT_EQ(grad_three[e], grad_two[e]);
    EXPECT_EQ(grad_three[size + e], 0.0);
    EXPECT_EQ(grad_three[2 * size + e], grad_two[size + e]);
    // Keeps the equalities above from holding merely because both gradients are zero.
    EXPECT_NE(grad_two[e], 0.0);
  }
}

TEST(HeadMapsTest, CollectHeadMapsIsTheRowMean) {
  const int n = 130, heads = 2, tokens = 2, size = heads * tokens * tokens;
  std::vector<float> self_attn(n * size);
  // The period 97 shares no factor with the 8 entries of a row, so the values an entry takes
  // change from row to row and a mean over the wrong axis would not match.
  for (std::size_t e = 0; e < self_attn.size(); ++e) self_attn[e] = 0.01f * (e % 97);
  std::vector<double> map;
  CollectHeadMaps(self_attn, n, heads, tokens, map);
  ASSERT_EQ(map.size(), static_cast<std::size_t>(size));
  for (int e = 0; e < size; ++e) {
    double mean = 0.0;
    for (int i = 0; i < n; ++i) mean += self_attn[i * size + e];
    EXPECT_NEAR(map[e], mean / n, 1e-12);
  }
}

TEST(HeadMapsTest, NearIdenticalHeadsAreFoundOnlyAwayFromUniform) {
  const int tokens = 2;
  const std::vector<double> uniform = {0.5, 0.5, 0.5, 0.5};
  const std::vector<double> peaked = {0.9, 0.1, 0.2, 0.8};
  const std::vector<double> opposite = {0.1, 0.9, 0.8, 0.2};
  // Each entry is 0.004 from 0.5, and four times 0.004 squared gives the 6.4e-5. The pair is
  // identical yet must not be reported, since it lies too close to uniform.
  const std::vector<double> nearly_uniform = {0.504, 0.496, 0.496, 0.504};  // 6.4e-5 squared
  auto heads = [](std::initializer_list<std::vector<double>> maps) {
    std::vector<double> all;
    for (const auto& m : maps) all.insert(all.end(), m.begin(), m.end());
    return all;
  };
  struct Case {
    std::vector<double> maps;
    int num_heads;
    bool found;
    // Compared only when found is true; the zeros in the other cases are placeholders.
    int first, second;
  };
  const Case cases[] = {
      {heads({uniform, uniform}), 2, false, 0, 0},
      {heads({nearly_uniform, nearly_uniform}), 2, false, 0, 0},
      {heads({peaked, opposite}), 2, false, 0, 0},
      {heads({peaked, peaked}), 2, true, 0, 1},
      {heads({opposite, peaked, peaked}), 3, true, 1, 2},
  };
  for (const Case& c : cases) {
    int first = -1, second = -1;
    EXPECT_EQ(FindNearIdenticalHeads(c.maps, c.num_heads, tokens, &first, &second), c.found);
    if (c.found) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(second, c.second);
    }
  }
}

// In the forward pass a head whose mean map is (nearly) zero gets exactly the self-attention
// gradient it would get without the diversity penalty, while the other heads do not.
TEST(HeadMapsTest, ForwardSkipsDiversityForHeadWithVanishingMap) {
  Shape shape;
  shape.heads = 3;
  auto self_grad = [&](double lambda_div) {
    Config config;
    config.lambda_div = lambda_div;
    // Both runs use the same seed, so lambda_div is the only thing that can make their gradients
    // differ.
    TestBlock b(shape, config, 13);
    b.InitParams(1.0f);
    b.BuildTables();
    const int tokens = shape.tokens, size = tokens * tokens;
    // Head 1 keeps these zeros, while the loop gives heads 0 and 2 non-zero maps that differ from
    // each other.
    b.work().head_map.assign(shape.heads * size, 0.0);
    for (int e = 0; e < size; ++e) {
      b.work().head_map[e] = 0.2 + 0.1 * e;
      b.work().head_map[2 * size + e] = 0.9 - 0.05 * e;
    }
    // The diversity term works from stored maps, so the hand-written ones are marked valid, and
    // collection is turned off below to keep the pass from replacing them.
    b.work().head_map_valid = true;
    ForwardOpts opts;
    opts.collect_head_maps = false;
    b.Forward(false, opts);
    return b.work().self_grad;
  };
  const std::vector<float> with = self_grad(0.5);
  const std::vector<float> without = self_grad(0.0);
  const int per_head = shape.tokens * shape.tokens;
  // One differing entry in head 0 or 2 is enough, which shows that the penalty was active at all;
  // without it the equality for head 1 would prove nothing.
  bool others_differ = false;
  for (int i = 0; i < shape.rows; ++i) {
    for (int h = 0; h < shape.heads; ++h) {
      for (int e = 0; e < per_head; ++e) {
        const std::size_t idx = (i * shape.heads + h) * per_head + e;
        if (h == 1) {
          EXPECT_EQ(with[idx], without[idx]);
        } else if (with[idx] != without[idx]) {
          others_differ = true;
        }
      }
    }
  }
  EXPECT_TRUE(others_differ);
}

}  // namespace
}  // namespace tarnlight
