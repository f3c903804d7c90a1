// BlockTrainer's tree targets: the per-token gradients of single-output token trees and the
// gate gradient, which measures how much the tokens' first-order gains disagree on a row.
#include <algorithm>
#include <cmath>

#include "block/block_trainer.h"
#include "core/parallel.h"

namespace tarnlight {

void BlockTrainer::MakeTokenGH(int t, const std::vector<float>& prev) {
  const double mix = config_.beta_uniform_mix;
  const double h_min = config_.h_min;
  const double inv_tokens = 1.0 / num_tokens_;
  const std::int64_t tokens = num_tokens_;
  token_grad_.resize(num_rows_);
  token_hess_.resize(num_rows_);
  double* grad = token_grad_.data();
  double* hess = token_hess_.data();
  if (prev.empty()) {
    ParallelFor(0, num_rows_, 32767, [&](std::int64_t i) {
      grad[i] = inv_tokens * grad_[i];
      hess[i] = (h_min + hess_[i]) / tokens;
    });
    return;
  }
  const float* weight = prev.data() + t;
  ParallelFor(0, num_rows_, 32767, [&](std::int64_t i) {
    const double w = (1.0 - mix) * static_cast<double>(weight[i * tokens]) + mix * inv_tokens;
    grad[i] = w * grad_[i];
    hess[i] = w * w * hess_[i] + h_min;
  });
}

void BlockTrainer::MakeGateGH(const std::vector<Tree>& trees, std::vector<double>& gate) {
  const std::int32_t n = num_rows_;
  const int k_out = num_outputs_;
  const int tokens = static_cast<int>(trees.size());
  // Newton value of every leaf of every token tree, over all rows (bagged out or not); the sums
  // stay for the leaf values' start.
  std::vector<std::int32_t> leaves(tokens);
  for (int t = 0; t < tokens; ++t) leaves[t] = trees[t].num_leaves;
  engine_.SumTokenLeaves(leaves, grad_, hess_, work_, &leaf_sums_);
  std::vector<std::vector<double>> value(tokens);
  for (int t = 0; t < tokens; ++t) {
    const std::vector<double>& g_sum = leaf_sums_.grad[t];
    const std::vector<double>& h_sum = leaf_sums_.hess[t];
    value[t].resize(g_sum.size());
    for (std::size_t e = 0; e < g_sum.size(); ++e) {
      value[t][e] = -g_sum[e] / (config_.lambda_v + h_sum[e]);
    }
  }

  gate.assign(n, 0.0);
  if (k_out == 1) {
    GateSpreadsOneOutput(trees, value, gate);
    return;
  }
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

void BlockTrainer::GateSpreadsOneOutput(const std::vector<Tree>& trees,
                                        const std::vector<std::vector<double>>& value,
                                        std::vector<double>& gate) const {
  // The loop of several outputs with K = 1, over blocks of rows one token at a time: each step
  // is then the same operation on independent rows, which the compiler runs in vector lanes,
  // and every row's terms are added in the same order as there (0.0 + g * v is the one-output
  // chain; a leaf id out of range adds +0.0).
  const std::int64_t n = num_rows_;
  const int tokens = static_cast<int>(trees.size());
  constexpr std::int64_t kRows = 256;
  ForEachChunk(n, tokens, [&](int, std::int64_t begin, std::int64_t end) {
    std::vector<double> gains(static_cast<std::size_t>(tokens) * kRows);
    double mean[kRows];
    double spread[kRows];
    for (std::int64_t first = begin; first < end; first += kRows) {
      const std::int64_t count = std::min(kRows, end - first);
      const double* g = grad_.data() + first;
      for (int t = 0; t < tokens; ++t) {
        const std::int16_t* leaf = work_.leaf.data() + t * n + first;
        const double* v = value[t].data();
        const int leaves = trees[t].num_leaves;
        double* m = gains.data() + t * kRows;
        for (std::int64_t r = 0; r < count; ++r) {
          const int l = leaf[r];
          const bool valid = l >= 0 && l < leaves;
          const double term = 0.0 + g[r] * v[valid ? l : 0];
          m[r] = valid ? term : 0.0;
        }
      }
      for (std::int64_t r = 0; r < count; ++r) mean[r] = 0.0;
      for (int t = 0; t < tokens; ++t) {
        const double* m = gains.data() + t * kRows;
        for (std::int64_t r = 0; r < count; ++r) mean[r] += m[r];
      }
      for (std::int64_t r = 0; r < count; ++r) {
        mean[r] /= tokens;
        spread[r] = 0.0;
      }
      for (int t = 0; t < tokens; ++t) {
        const double* m = gains.data() + t * kRows;
        for (std::int64_t r = 0; r < count; ++r) {
          spread[r] += (m[r] - mean[r]) * (m[r] - mean[r]);
        }
      }
      for (std::int64_t r = 0; r < count; ++r) gate[first + r] = std::sqrt(spread[r] / tokens);
    }
  });
}

}  // namespace tarnlight
