// BlockParams: sizing and resetting the parameters of a block, and the head-weight softmax.
#include "block/block_params.h"

#include <algorithm>
#include <cmath>

namespace tarnlight {

namespace {

// weights = softmax(logits) in single precision; nothing happens for an empty vector.
void HeadSoftmax(const std::vector<float>& logits, std::vector<float>* weights) {
  // max_element on an empty range returns end(), which must not be dereferenced.
  if (logits.empty()) return;
  // Shifting by the maximum caps every exponent at 0, so no term overflows and the sum is at least
  // 1: logits {100, 100} give exp(0) = 1 each and weights of 0.5, where exp(100) would exceed a
  // float.
  const float m = *std::max_element(logits.begin(), logits.end());
  weights->resize(logits.size());
  float sum = 0.0f;
  for (std::size_t h = 0; h < logits.size(); ++h) {
    (*weights)[h] = std::exp(logits[h] - m);
    sum += (*weights)[h];
  }
  const float inv = 1.0f / (sum + 1e-15f);
  for (float& w : *weights) w *= inv;
}

}  // namespace

void BlockParams::Init(int num_tokens_in, int num_heads_in, int num_outputs_in, int d_attn_in,
                       const std::string& attention_mode_in, int gate_leaves_in,
                       const std::vector<std::int32_t>& token_leaves_in, int tier) {
  num_tokens = num_tokens_in;
  num_heads = num_heads_in;
  num_outputs = num_outputs_in;
  d_attn = d_attn_in;
  attention_mode = attention_mode_in;
  gate_leaves = gate_leaves_in;
  token_leaves = token_leaves_in;
  query_width = attention_mode == "qk_leaf" ? d_attn : num_tokens;

  // Widened before multiplying, so the product is formed in 64 bits.
  const std::uint64_t per_leaf_key = static_cast<std::uint64_t>(num_heads) * d_attn;
  // The extra last entry holds the total size. With L = {3, 2}, H = 2, d = 4 and K = 1, key_offset
  // is {0, 24, 40} and value_offset {0, 3, 5}.
  key_offset.assign(num_tokens + 1, 0);
  value_offset.assign(num_tokens + 1, 0);
  for (int t = 0; t < num_tokens; ++t) {
    const std::uint64_t leaves = static_cast<std::uint64_t>(token_leaves[t]);
    key_offset[t + 1] = key_offset[t] + leaves * per_leaf_key;
    value_offset[t + 1] = value_offset[t] + leaves * num_outputs;
  }

  leaf_value.assign(value_offset[num_tokens], 0.0f);
  query.assign(static_cast<std::size_t>(gate_leaves) * num_heads * query_width, 0.0f);
  key.assign(key_offset[num_tokens], 0.0f);
  // At lower tiers these vectors are left as they were, not cleared.
  if (tier > 1) {
    self_query.assign(key_offset[num_tokens], 0.0f);
    self_key.assign(key_offset[num_tokens], 0.0f);
    pair_bias.assign(static_cast<std::size_t>(num_heads) * num_tokens,
                     std::vector<float>(num_tokens, 0.0f));
  }
  token_bias.assign(num_heads, std::vector<float>(num_tokens, 0.0f));

  // Equals the softmax of the zero logits set below, so weights and logits agree without an update
  // call.
  const float uniform = 1.0f / static_cast<float>(num_heads);
  rho.assign(num_heads, uniform);
  rho_a.assign(num_heads, uniform);
  rho_logit.assign(num_heads, 0.0f);
  rho_a_logit.assign(num_heads, 0.0f);
}

// Needed after each change to rho_logit: PackBlock copies rho, not the logits.
void BlockParams::UpdateRho() { HeadSoftmax(rho_logit, &rho); }

void BlockParams::UpdateRhoA() { HeadSoftmax(rho_a_logit, &rho_a); }

}  // namespace tarnlight
