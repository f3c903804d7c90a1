// The packed, frozen form of one boosting iteration: the token trees, the gate tree and every
// attention parameter prediction needs. Produced by the block trainer, stored in the model and
// in model files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tree/tree.h"

namespace tarnlight {

struct AttentiveBlock {
  std::vector<Tree> token_trees;  // T entries
  Tree gate_tree;                 // selects each row's gate leaf
  std::int32_t num_tokens = 0;    // T
  std::int32_t num_heads = 0;     // H
  std::int32_t num_outputs = 0;   // K
  std::int32_t d_attn = 0;        // d
  std::string attention_mode;
  std::int32_t tier = 0;
  // Token t's leaf l, output k at sum_{u<t} L_u*K + l*K + k.
  std::vector<float> leaf_value;
  std::vector<std::int32_t> token_leaves;  // L_t
  std::vector<float> query;                // [g][h][query width]
  std::int32_t gate_leaves = 0;            // G
  // Token t's leaf l, head h at sum_{u<t} L_u*H*d + (l*H + h)*d.
  std::vector<float> key;
  std::vector<float> self_query;          // tier >= 2 only
  std::vector<float> self_key;            // tier >= 2 only
  std::vector<float> token_bias;          // [h][t]
  std::vector<float> pair_bias;           // [h][q][k], tier >= 2 only
  std::array<float, 4> rho{};             // readout head weights; entries from H on are 0
  std::array<float, 4> rho_a{};           // self-attention head weights; entries from H on are 0
  std::vector<std::uint32_t> token_mask;  // feature-local masks (tier >= 2), else empty
  float cross_gamma = 0.0f;               // tier-3 mixing coefficient
  float row_tau = 1.0f;
};

}  // namespace tarnlight
