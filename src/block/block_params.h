// The learnable parameters of the block being trained: token leaf values, readout queries and
// keys, self-attention queries and keys, logit biases and the two head mixtures. A plain value
// record; the line search keeps a copy of it as its snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnlight {

struct BlockParams {
  std::int32_t num_tokens = 0;             // T
  std::int32_t num_heads = 0;              // H
  std::int32_t num_outputs = 0;            // K
  std::int32_t d_attn = 0;                 // d
  std::string attention_mode;              // "qk_leaf" or "score_tree"
  std::int32_t gate_leaves = 0;            // G
  std::int32_t query_width = 0;            // d in "qk_leaf" mode, T otherwise
  std::vector<std::int32_t> token_leaves;  // L_t
  // key_offset[t + 1] = key_offset[t] + L_t * H * d.
  std::vector<std::uint64_t> key_offset;
  // Token t's leaf l, output k at value_offset[t] + l * K + k.
  std::vector<float> leaf_value;
  // value_offset[t + 1] = value_offset[t] + L_t * K.
  std::vector<std::uint64_t> value_offset;
  // [g][h][query_width]: a d-vector per gate leaf and head ("qk_leaf"), or one direct readout
  // score per gate leaf, head and token ("score_tree").
  std::vector<float> query;
  // Token t's leaf l, head h: the d-vector at key_offset[t] + (l * H + h) * d.
  std::vector<float> key;
  // Same layout as `key`; sized only when the tier uses self-attention.
  std::vector<float> self_query;
  std::vector<float> self_key;
  std::vector<std::vector<float>> token_bias;  // [h][t]
  // H * T vectors of T floats: pair_bias[h * T + q][k] biases query token q attending to k.
  std::vector<std::vector<float>> pair_bias;
  std::vector<float> rho;    // softmax(rho_logit): readout head weights
  std::vector<float> rho_a;  // softmax(rho_a_logit): self-attention head weights
  std::vector<float> rho_logit;
  std::vector<float> rho_a_logit;

  // Sizes every field for a block with these shapes and resets it: zero values, queries, keys
  // and biases, uniform head weights. The self-attention fields are only sized when tier > 1.
  void Init(int num_tokens, int num_heads, int num_outputs, int d_attn,
            const std::string& attention_mode, int gate_leaves,
            const std::vector<std::int32_t>& token_leaves, int tier);

  // rho = softmax(rho_logit), rho_a = softmax(rho_a_logit), in single precision.
  void UpdateRho();
  void UpdateRhoA();

  // Start of token t's leaf l, head h in `key`, `self_query` and `self_key`.
  std::size_t KeyIndex(int t, int l, int h) const {
    return key_offset[t] + (static_cast<std::size_t>(l) * num_heads + h) * d_attn;
  }
  // Start of gate leaf g, head h in `query`.
  std::size_t QueryIndex(int g, int h) const {
    return (static_cast<std::size_t>(g) * num_heads + h) * query_width;
  }
  // Start of token t's leaf l in `leaf_value`.
  std::size_t ValueIndex(int t, int l) const {
    return value_offset[t] + static_cast<std::size_t>(l) * num_outputs;
  }
};

}  // namespace tarnlight
