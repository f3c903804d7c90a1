// BlockTrainer's tree targets: the per-token gradients of single-output token trees and the
// gate gradient, which measures how much the tokens' first-order gains disagree on a row.
#include <cmath>

#include "block/block_trainer.h"
#include "core/parallel.h"

namespace tarnlight {

void BlockTrainer::MakeTokenGH(int t, const std::vector<float>& prev) {
  const double mix = config_.beta_uniform_mix;
  const double inv_tokens = 1.0 / num_tokens_;
  token_grad_.resize(num_rows_);
  ParallelFor(0, num_rows_, 32767, [&](std::int64_t i) {
    const double w = prev.empty() ? inv_tokens
                                  : (1.0 - mix) * static_cast<double>(prev[i * num_tokens_ + t]) +
                                        mix * inv_tokens;
    token_grad_[i] = w * grad_[i];
  });
}

void BlockTrainer::MakeGateGH(const std::vector<Tree>& trees, std::vector<double>& gate) const {
  const std::int32_t n = num_rows_;
  const int k_out = num_outputs_;
  const int tokens = static_cast<int>(trees.size());
  // Newton value of every leaf of every token tree, over all rows (bagged out or not).
  std::vector<std::vector<double>> value(tokens);
  for (int t = 0; t < tokens; ++t) {
    const int leaves = trees[t].num_leaves;
    std::vector<double> g_sum(static_cast<std::size_t>(leaves) * k_out, 0.0);
    std::vector<double> h_sum(g_sum.size(), 0.0);
    const std::int16_t* leaf = work_.leaf.data() + static_cast<std::size_t>(t) * n;
    for (std::int32_t i = 0; i < n; ++i) {
      const int l = leaf[i];
      if (l < 0 || l >= leaves) continue;
      for (int k = 0; k < k_out; ++k) {
        g_sum[l * k_out + k] += grad_[static_cast<std::size_t>(i) * k_out + k];
        h_sum[l * k_out + k] += hess_[static_cast<std::size_t>(i) * k_out + k];
      }
    }
    if (collective_ != nullptr) {
      collective_->AllReduceSum(g_sum.data(), g_sum.size());
      collective_->AllReduceSum(h_sum.data(), h_sum.size());
    }
    value[t].resize(g_sum.size());
    for (std::size_t e = 0; e < g_sum.size(); ++e) {
      value[t][e] = -g_sum[e] / (config_.lambda_v + h_sum[e]);
    }
  }

  gate.assign(n, 0.0);
  ForEachChunk(n, tokens * k_out, [&](int, std::int64_t begin, std::int64_t end) {
    std::vector<double> gains(tokens);
    for (std::int64_t i = begin; i < end; ++i) {
      double mean = 0.0;
      for (int t = 0; t < tokens; ++t) {
        const int l = work_.leaf[static_cast<std::size_t>(t) * n + i];
        double m = 0.0;
        if (l >= 0 && l < trees[t].num_leaves) {
          for (int k = 0; k < k_out; ++k) {
            m += grad_[i * k_out + k] * value[t][static_cast<std::size_t>(l) * k_out + k];
          }
        }
        gains[t] = m;
        mean += m;
      }
      mean /= tokens;
      double spread = 0.0;
      for (int t = 0; t < tokens; ++t) spread += (gains[t] - mean) * (gains[t] - mean);
      gate[i] = std::sqrt(spread / tokens);
    }
  });
}

}  // namespace tarnlight
