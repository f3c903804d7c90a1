// AttentionEngine: parameter initialisation and the two logit tables. The forward pass lives
// in forward.cc.
#include "block/attention_engine.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "core/random.h"
#include "model/attention_kernels.h"

namespace tarnlight {

namespace {

int MaxLeaves(const std::vector<std::int32_t>& token_leaves) {
  int max_leaves = 0;
  for (std::int32_t l : token_leaves) max_leaves = std::max(max_leaves, static_cast<int>(l));
  return max_leaves;
}

}  // namespace

AttentionEngine::AttentionEngine(const Config& config, std::int32_t num_rows, const TokenPlan& plan)
    : config_(config), num_rows_(num_rows), plan_(plan) {}

namespace {

// Adds the rows [0, n) into the leaf sums of tokens [first, last), every token's in one pass
// over the rows (grad and hess are read once for all of them). kOut > 0 fixes the outputs.
template <int kOut>
void AddTokenLeafSums(const std::vector<std::int32_t>& token_leaves, int first, int last,
                      std::int64_t n, int k_out_runtime, const double* grad, const double* hess,
                      const std::int16_t* leaf, TokenLeafSums* sums) {
  const int k_out = kOut > 0 ? kOut : k_out_runtime;
  constexpr int kMaxGroup = 16;
  for (int from = first; from < last; from += kMaxGroup) {
    const int to = std::min(last, from + kMaxGroup);
    double* g_sum[kMaxGroup];
    double* h_sum[kMaxGroup];
    std::int64_t* count[kMaxGroup];
    const std::int16_t* ids[kMaxGroup];
    int leaves[kMaxGroup];
    for (int t = from; t < to; ++t) {
      g_sum[t - from] = sums->grad[t].data();
      h_sum[t - from] = sums->hess[t].data();
      count[t - from] = sums->count[t].data();
      ids[t - from] = leaf + t * n;
      leaves[t - from] = token_leaves[t];
    }
    const int group = to - from;
    for (std::int64_t i = 0; i < n; ++i) {
      const double* g = grad + i * k_out;
      const double* h = hess + i * k_out;
      for (int u = 0; u < group; ++u) {
        const int l = ids[u][i];
        if (l < 0 || l >= leaves[u]) continue;
        ++count[u][l];
        for (int k = 0; k < k_out; ++k) {
          g_sum[u][l * k_out + k] += g[k];
          h_sum[u][l * k_out + k] += h[k];
        }
      }
    }
  }
}

}  // namespace

void AttentionEngine::SumTokenLeaves(const std::vector<std::int32_t>& token_leaves,
                                     const std::vector<double>& grad,
                                     const std::vector<double>& hess, const BlockWork& work,
                                     TokenLeafSums* sums) const {
  const int tokens = static_cast<int>(token_leaves.size());
  const int k_out = work.num_outputs;
  const std::int64_t n = num_rows_;
  sums->grad.resize(tokens);
  sums->hess.resize(tokens);
  sums->count.resize(tokens);
  for (int t = 0; t < tokens; ++t) {
    sums->grad[t].assign(static_cast<std::size_t>(token_leaves[t]) * k_out, 0.0);
    sums->hess[t].assign(sums->grad[t].size(), 0.0);
    sums->count[t].assign(token_leaves[t], 0);
  }
  // The tokens in one group per thread: each group reads the rows once.
  const int groups = std::max(1, std::min(tokens, omp_get_max_threads()));
  ParallelFor(0, groups, n * tokens <= 32767 ? groups : 0, [&](std::int64_t part) {
    const int first = static_cast<int>(tokens * part / groups);
    const int last = static_cast<int>(tokens * (part + 1) / groups);
    if (k_out == 1) {
      AddTokenLeafSums<1>(token_leaves, first, last, n, k_out, grad.data(), hess.data(),
                          work.leaf.data(), sums);
    } else {
      AddTokenLeafSums<0>(token_leaves, first, last, n, k_out, grad.data(), hess.data(),
                          work.leaf.data(), sums);
    }
  });
  if (collective_ != nullptr) {
    for (int t = 0; t < tokens; ++t) {
      collective_->AllReduceSum(sums->grad[t].data(), sums->grad[t].size());
      collective_->AllReduceSum(sums->hess[t].data(), sums->hess[t].size());
      collective_->AllReduceSum(sums->count[t].data(), sums->count[t].size());
    }
  }
}

void AttentionEngine::InitParams(BlockParams& params, const std::vector<double>& grad,
                                 const std::vector<double>& hess, const BlockWork& work) const {
  TokenLeafSums sums;
  SumTokenLeaves(params.token_leaves, grad, hess, work, &sums);
  InitParams(params, sums);
}

void AttentionEngine::InitParams(BlockParams& params, const TokenLeafSums& sums) const {
  const int k_out = params.num_outputs;
  // Leaf values: one Newton step on the rows of each leaf.
  for (int t = 0; t < params.num_tokens; ++t) {
    const int leaves = params.token_leaves[t];
    const std::vector<double>& g_sum = sums.grad[t];
    const std::vector<double>& h_sum = sums.hess[t];
    float* value = params.leaf_value.data() + params.value_offset[t];
    for (int l = 0; l < leaves; ++l) {
      if (sums.count[t][l] == 0) continue;
      for (int k = 0; k < k_out; ++k) {
        value[l * k_out + k] =
            static_cast<float>(-g_sum[l * k_out + k] / (config_.lambda_v + h_sum[l * k_out + k]));
      }
    }
  }

  // Queries and keys start small and random from one stream whose seed does not depend on the
  // iteration, so blocks of equal shape start alike. In "score_tree" mode every readout logit
  // starts at its (zero) bias and the stream serves the self-attention vectors alone.
  Rng rng(config_.seed + 0x9E3779B97F4A7C17ULL);
  auto draw = [&rng] { return static_cast<float>((rng.NextUnit() - 0.5) * 0.02); };
  const int d = params.d_attn;
  const int heads = params.num_heads;
  // Token t's leaf l, head h of a key-shaped vector, in key order.
  auto draw_per_token_leaf = [&](std::vector<float>& vectors) {
    for (int t = 0; t < params.num_tokens; ++t) {
      for (int l = 0; l < params.token_leaves[t]; ++l) {
        for (int h = 0; h < heads; ++h) {
          float* v = vectors.data() + params.KeyIndex(t, l, h);
          for (int j = 0; j < d; ++j) v[j] = draw();
        }
      }
    }
  };
  if (params.attention_mode == "qk_leaf") {
    for (int g = 0; g < params.gate_leaves; ++g) {
      for (int h = 0; h < heads; ++h) {
        float* q = params.query.data() + params.QueryIndex(g, h);
        for (int j = 0; j < d; ++j) q[j] = draw();
      }
    }
    draw_per_token_leaf(params.key);
  }
  // Self-attention queries and keys come after the readout draws, which therefore stay as they
  // are without self-attention. From zero they could never move: each one's Newton solve has
  // the other as its only partner, so both would stay zero and the self-attention logits would
  // be the pair biases alone.
  if (!params.self_query.empty()) {
    draw_per_token_leaf(params.self_query);
    draw_per_token_leaf(params.self_key);
  }
}

void AttentionEngine::BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) const {
  lut.num_heads = params.num_heads;
  lut.num_tokens = params.num_tokens;
  lut.gate_leaves = params.gate_leaves;
  lut.token_leaves = params.token_leaves;
  lut.max_leaves = MaxLeaves(params.token_leaves);
  lut.table.assign(
      static_cast<std::size_t>(lut.num_heads) * lut.num_tokens * lut.gate_leaves * lut.max_leaves,
      0.0f);
  const int heads = params.num_heads;
  const int tokens = params.num_tokens;
  const int d = params.d_attn;

  if (params.attention_mode == "score_tree") {
    // One direct score per gate leaf, head and token; the token's leaf does not matter.
    for (int h = 0; h < heads; ++h) {
      for (int t = 0; t < tokens; ++t) {
        for (int g = 0; g < params.gate_leaves; ++g) {
          const float z = params.token_bias[h][t] + params.query[params.QueryIndex(g, h) + t];
          for (int l = 0; l < params.token_leaves[t]; ++l) lut.table[lut.Index(h, t, g, l)] = z;
        }
      }
    }
    return;
  }

  const float scale = ReadoutScale(d);
  for (int h = 0; h < heads; ++h) {
    for (int t = 0; t < tokens; ++t) {
      for (int g = 0; g < params.gate_leaves; ++g) {
        const float* q = params.query.data() + params.QueryIndex(g, h);
        for (int l = 0; l < params.token_leaves[t]; ++l) {
          const float* key = params.key.data() + params.KeyIndex(t, l, h);
          lut.table[lut.Index(h, t, g, l)] =
              AttentionLogit(scale, q, key, d, params.token_bias[h][t]);
        }
      }
    }
  }
}

void AttentionEngine::BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) const {
  lut.num_heads = params.num_heads;
  lut.num_tokens = params.num_tokens;
  lut.token_leaves = params.token_leaves;
  lut.max_leaves = MaxLeaves(params.token_leaves);
  const std::size_t pairs =
      static_cast<std::size_t>(lut.num_heads) * lut.num_tokens * lut.num_tokens;
  lut.table.assign(pairs * lut.max_leaves * lut.max_leaves, 0.0f);
  if (params.self_query.empty()) return;
  const int heads = params.num_heads;
  const int tokens = params.num_tokens;
  const int d = params.d_attn;
  const float scale = SelfScale(d);
  for (int h = 0; h < heads; ++h) {
    for (int q = 0; q < tokens; ++q) {
      for (int a = 0; a < params.token_leaves[q]; ++a) {
        const float* sq = params.self_query.data() + params.KeyIndex(q, a, h);
        for (int k = 0; k < tokens; ++k) {
          const float bias = params.pair_bias[static_cast<std::size_t>(h) * tokens + q][k];
          for (int b = 0; b < params.token_leaves[k]; ++b) {
            lut.table[lut.Index(h, q, k, a, b)] = AttentionLogit(
                scale, sq, params.self_key.data() + params.KeyIndex(k, b, h), d, bias);
          }
        }
      }
    }
  }
}

}  // namespace tarnlight
