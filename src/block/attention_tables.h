// Lookup tables of every attention logit a block can produce. Each row's forward pass reads its
// logits from here by (gate leaf, token leaf) or (query leaf, key leaf), so the per-row work is
// table lookups and softmaxes.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

// Readout logits, layout [h][t][g][l]: index ((h * T + t) * G + g) * max_leaves + l.
// Entries with l >= token_leaves[t] are 0.
struct ReadoutLUT {
  std::int32_t num_heads = 0;
  std::int32_t num_tokens = 0;
  std::int32_t gate_leaves = 0;
  std::int32_t max_leaves = 0;
  std::vector<std::int32_t> token_leaves;
  std::vector<float> table;

  std::size_t Index(int h, int t, int g, int l) const {
    return ((static_cast<std::size_t>(h) * num_tokens + t) * gate_leaves + g) * max_leaves + l;
  }
};

// Self-attention logits, layout [h][q][k][a][b] (query token q in leaf a, key token k in leaf
// b): index (((h * T + q) * T + k) * max_leaves + a) * max_leaves + b. Entries outside the
// leaf ranges are 0.
struct SelfAttnLUT {
  std::int32_t num_heads = 0;
  std::int32_t num_tokens = 0;
  std::int32_t max_leaves = 0;
  std::vector<std::int32_t> token_leaves;
  std::vector<float> table;

  std::size_t Index(int h, int q, int k, int a, int b) const {
    const std::size_t pair = (static_cast<std::size_t>(h) * num_tokens + q) * num_tokens + k;
    return (pair * max_leaves + a) * max_leaves + b;
  }
};

}  // namespace tarnlight
