// The eight-row lanes kernel of prediction against the scalar row loops on hand-made blocks:
// one and several outputs, every row count of a partial group, and logits spread so far that
// some rows' shifted logits fall below the exponential's floor (their softmax takes the checked
// exponentials) while others stay in range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/random.h"
#include "model/attention_lanes.h"
#include "model/block_inference.h"
#include "tarnlight/config.h"

namespace tarnlight {
namespace {

// A tier-2 block of T tokens (L leaves each), two heads, d = 4, K outputs and G gate leaves,
// with parameters drawn uniformly in [-spread, spread].
AttentiveBlock MakeBlock(Rng& rng, int tokens, int outputs, float spread) {
  const int L = 6, G = 3, H = 2, d = 4;
  AttentiveBlock b;
  b.num_tokens = tokens;
  b.num_heads = H;
  b.num_outputs = outputs;
  b.d_attn = d;
  b.attention_mode = "qk_leaf";
  b.tier = 2;
  b.gate_leaves = G;
  b.token_leaves.assign(tokens, L);
  const auto draw = [&](std::size_t n, float scale) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>((rng.NextUnit() * 2.0 - 1.0) * scale);
    return v;
  };
  b.leaf_value = draw(static_cast<std::size_t>(tokens) * L * outputs, 1.0f);
  b.query = draw(static_cast<std::size_t>(G) * H * d, spread);
  b.key = draw(static_cast<std::size_t>(tokens) * L * H * d, spread);
  b.self_query = draw(static_cast<std::size_t>(tokens) * L * H * d, spread);
  b.self_key = draw(static_cast<std::size_t>(tokens) * L * H * d, spread);
  b.token_bias = draw(static_cast<std::size_t>(H) * tokens, 1.0f);
  b.pair_bias = draw(static_cast<std::size_t>(H) * tokens * tokens, 1.0f);
  b.rho = {0.6f, 0.4f, 0.0f, 0.0f};
  b.rho_a = {0.3f, 0.7f, 0.0f, 0.0f};
  return b;
}

TEST(BlockRowsTest, LanesGiveTheScalarRowsBits) {
  if (!AttentionLanesActive()) GTEST_SKIP() << "this build has no lane kernels";
  struct Case {
    int tokens;
    int outputs;
    float spread;  // parameter range: 1 keeps every logit close, 12 spreads them past the floor
  };
  Config config;
  config.learning_rate = 0.1;
  for (const Case& k : {Case{8, 1, 1.0f}, Case{8, 1, 12.0f}, Case{5, 3, 1.0f},
                        Case{8, 5, 12.0f}, Case{3, 2, 12.0f}}) {
    Rng rng(17);
    const AttentiveBlock block = MakeBlock(rng, k.tokens, k.outputs, k.spread);
    BlockLUT lut;
    BuildBlockLUT(block, &lut, /*include_self=*/false);
    ASSERT_TRUE(BlockRowsFit(block, lut));
    // 21 rows: two full groups of eight and a partial one; leaves [t][r], the gate leaf last.
    const std::int64_t rows = 21;
    std::vector<std::int16_t> leaves((k.tokens + 1) * rows);
    for (int t = 0; t <= k.tokens; ++t) {
      const int range = t < k.tokens ? block.token_leaves[t] : block.gate_leaves;
      for (std::int64_t r = 0; r < rows; ++r) {
        leaves[t * rows + r] = static_cast<std::int16_t>(rng.Next() % range);
      }
    }
    std::vector<double> lanes(rows * k.outputs, 0.25), scalar(rows * k.outputs, 0.25);
    ApplyBlockRows(block, leaves.data(), rows, rows, config, lanes.data(), nullptr, 0, lut,
                   nullptr);
    SetAttentionLanesEnabled(false);
    std::vector<std::int16_t> row(k.tokens + 1);
    for (std::int64_t r = 0; r < rows; ++r) {
      for (int t = 0; t <= k.tokens; ++t) row[t] = leaves[t * rows + r];
      ApplyBlock(block, row.data(), row[k.tokens], config, &scalar[r * k.outputs], nullptr, &lut,
                 nullptr);
    }
    SetAttentionLanesEnabled(true);
    for (std::int64_t e = 0; e < rows * k.outputs; ++e) {
      ASSERT_TRUE(std::isfinite(scalar[e]));
      EXPECT_EQ(std::memcmp(&lanes[e], &scalar[e], sizeof(double)), 0)
          << "T " << k.tokens << " K " << k.outputs << " spread " << k.spread << " row "
          << e / k.outputs << " output " << e % k.outputs << ": " << lanes[e] << " vs "
          << scalar[e];
    }
  }
}

}  // namespace
}  // namespace tarnlight
