// The frozen form of one trained block: its token trees and gate tree plus every attention
// parameter prediction needs. A value record moved into the model's block list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnlight/config.h"
#include "tree/tree.h"

namespace tarnlight {

struct AttentiveBlock {
  std::vector<Tree> token_trees;  // T trees
  Tree gate_tree;                 // selects each row's gate leaf only
  std::int32_t num_tokens = 0;
  std::int32_t num_heads = 0;
  std::int32_t num_outputs = 0;
  std::int32_t d_attn = 0;
  std::string attention_mode;
  std::int32_t tier = 0;
  // Token t's leaf l, output k at sum_{u<t} L_u * K + l * K + k.
  std::vector<float> leaf_value;
  std::vector<std::int32_t> token_leaves;  // L_t
  std::vector<float> query;                // [g][h][query width]
  std::int32_t gate_leaves = 0;
  // Token t's leaf l, head h at sum_{u<t} L_u * H * d + (l * H + h) * d.
  std::vector<float> key;
  std::vector<float> self_query;  // as key; tier >= 2 only
  std::vector<float> self_key;    // as key; tier >= 2 only
  std::vector<float> token_bias;  // [h][t]
  std::vector<float> pair_bias;   // [h][q][k]; tier >= 2 only
  std::array<float, kMaxHeads> rho{};    // readout head weights; entries from H on are 0
  std::array<float, kMaxHeads> rho_a{};  // self-attention head weights; entries from H on are 0
  // The plan's per-token masks when self-attention is masked; otherwise empty.
  std::vector<std::uint32_t> token_mask;
  float cross_gamma = 0.0f;  // cross-sample mixing coefficient (tier 3)
  float row_tau = 1.0f;      // cross-sample temperature
};

}  // namespace tarnlight
