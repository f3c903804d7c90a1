// The plain path of a block with one token and one head under uniform attention (tier 0, and
// the warm-up iterations of such a block at higher tiers): attention is the identity there, so
// the block is one tree whose leaf values are its Newton values. The path computes exactly what
// the attention stage and the value refits compute for such a block, with one output per leaf
// instead of one per row, and skips the forward passes, the leaf groups, the loss evaluations and
// the line search that cannot change it.
#include <algorithm>
#include <cmath>

#include "block/block_trainer.h"
#include "core/parallel.h"
#include "dist/collective.h"
#include "model/attention_kernels.h"
#include "tree/quantized_histogram.h"

namespace tarnlight {

namespace {

// Outputs are fitted on the calling thread when the rows are few.
constexpr std::int64_t kSerialPlainRows = 32767;

}  // namespace

bool BlockTrainer::IsPlainBlock(bool uniform) const {
  // A gate tree grown on negative min_gain_to_split would split on zero gradients and be stored
  // in the block, so that case keeps the general path. So does data-parallel training on float
  // gradients: the general path sums its leaf statistics over the workers. On quantized
  // gradients the plain path's fixed-point leaf sums add up over the workers themselves.
  const bool one_process = collective_ == nullptr || collective_->size() == 1;
  return uniform && num_tokens_ == 1 && num_heads_ == 1 && config_.min_gain_to_split >= 0.0 &&
         (one_process || config_.quantized_gradients);
}

void BlockTrainer::FitPlainBlock(const Tree& tree) {
  const std::int64_t n = num_rows_;
  const std::int64_t k_out = num_outputs_;
  const int leaves = tree.num_leaves;
  const double lambda_v = config_.lambda_v;
  const double eps = config_.eps_damping;
  const int steps = config_.inner_refit_steps;

  // The token weight of uniform attention over one token, as the forward pass forms it; every
  // row's output is this weight times its leaf value.
  const float alpha = 1.0f;
  float weight = 0.0f;
  TokenWeights(&alpha, params_.rho.data(), 1, 1, &weight);
  const double gamma = static_cast<double>(weight);
  std::fill(work_.token_weight.begin(), work_.token_weight.end(), weight);

  // The gate tree is a single leaf: every row's gate leaf is 0.
  std::int16_t* gate_leaf = work_.leaf.data() + n;
  std::fill(gate_leaf, gate_leaf + n, std::int16_t{0});

  if (config_.quantized_gradients) {
    FitPlainBlockFixedPoint(tree, gamma);
    return;
  }

  // Every (leaf, output) sum runs over the leaf's rows in ascending order, as the attention
  // stage and the refits form it: one pass over the rows in order visits each leaf's rows in
  // exactly that order, with contiguous reads. Rows outside the tree's leaves are skipped. The
  // outputs are independent, so each is fitted by one thread.
  const std::size_t entries = static_cast<std::size_t>(leaves) * k_out;
  plain_output_.assign(entries, 0.0);
  plain_count_.assign(entries, 0);
  plain_g_.assign(entries, 0.0);
  plain_h_.assign(entries, 0.0);
  float* values = params_.leaf_value.data();
  const double* g = grad_.data();
  const double* h = hess_.data();
  const std::int16_t* leaf = work_.leaf.data();
  const auto fit_output = [&](std::int64_t k) {
    // The row loops read their sizes, factors and arrays from locals: held by reference, they
    // would be reloaded after every store to the per-leaf sums, which may alias them as far as
    // the compiler knows.
    const std::int64_t rows = n;
    const std::int64_t stride = k_out;
    const int num_leaves = leaves;
    const double weight_g = gamma;
    const double weight_h = gamma * gamma;
    const double* row_g = g + k;
    const double* row_h = h + k;
    const std::int16_t* row_leaf = leaf;
    std::int64_t* leaf_count = plain_count_.data();
    double* leaf_g = plain_g_.data();
    double* leaf_h = plain_h_.data();
    const double* leaf_output = plain_output_.data();
    // Entry e = l * K + k of the per-leaf arrays belongs to this output alone.
    for (std::int64_t i = 0; i < rows; ++i) {
      const int l = row_leaf[i];
      if (l < 0 || l >= num_leaves) continue;
      const std::int64_t e = l * stride + k;
      ++leaf_count[e];
      leaf_g[e] += row_g[i * stride];
      leaf_h[e] += row_h[i * stride];
    }
    // The Newton value of each leaf, as the attention stage starts it; a leaf without rows
    // keeps its initial value. Every row of a leaf has the same output, so the refit's per-row
    // outputs are one output per leaf and its residuals are fma(h, output, g) over its rows.
    for (std::int64_t e = k; e < static_cast<std::int64_t>(entries); e += k_out) {
      if (plain_count_[e] == 0) continue;
      values[e] = static_cast<float>(-plain_g_[e] / (lambda_v + plain_h_[e]));
      plain_output_[e] = std::fma(gamma, static_cast<double>(values[e]), 0.0);
    }
    for (int s = 0; s < steps; ++s) {
      for (std::int64_t e = k; e < static_cast<std::int64_t>(entries); e += k_out) {
        plain_g_[e] = lambda_v * values[e];
        plain_h_[e] = lambda_v;
      }
      for (std::int64_t i = 0; i < rows; ++i) {
        const int l = row_leaf[i];
        if (l < 0 || l >= num_leaves) continue;
        const std::int64_t e = l * stride + k;
        const double hi = row_h[i * stride];
        leaf_g[e] += weight_g * std::fma(hi, leaf_output[e], row_g[i * stride]);
        leaf_h[e] += weight_h * hi;
      }
      for (std::int64_t e = k; e < static_cast<std::int64_t>(entries); e += k_out) {
        if (plain_count_[e] == 0) continue;
        const float step = static_cast<float>(-plain_g_[e] / std::max(eps, plain_h_[e]));
        values[e] += step;
        plain_output_[e] = std::fma(gamma, static_cast<double>(step), plain_output_[e]);
      }
    }
    // The block output as prediction forms it from the stored values.
    for (std::int64_t e = k; e < static_cast<std::int64_t>(entries); e += k_out) {
      plain_output_[e] = std::fma(gamma, static_cast<double>(values[e]), 0.0);
    }
  };
  ParallelForDynamic(0, k_out, k_out == 1 || n <= kSerialPlainRows ? k_out : 0, fit_output);
}

void BlockTrainer::FitPlainBlockFixedPoint(const Tree& tree, double gamma) {
  const std::int64_t n = num_rows_;
  const std::int64_t k_out = num_outputs_;
  const int leaves = tree.num_leaves;
  const double lambda_v = config_.lambda_v;
  const double eps = config_.eps_damping;
  std::int64_t rows = n;
  if (collective_ != nullptr) collective_->AllReduceSum(&rows, 1);
  const double top_g = LargestMagnitude(grad_.data(), n * k_out, 1, collective_);
  const double top_h = LargestMagnitude(hess_.data(), n * k_out, 1, collective_);
  const int exp_g = FixedPointExponent(top_g, rows);
  const int exp_h = FixedPointExponent(top_h, rows);
  const double scale_g = std::ldexp(1.0, exp_g);
  const double scale_h = std::ldexp(1.0, exp_h);

  // Per (leaf, output) entry l * K + k: row count, gradient and Hessian sums, then reduced
  // as one int64 array.
  const std::size_t entries = static_cast<std::size_t>(leaves) * k_out;
  std::vector<std::int64_t> sums(3 * entries, 0);
  std::int64_t* count = sums.data();
  std::int64_t* sum_g = count + entries;
  std::int64_t* sum_h = sum_g + entries;
  const std::int16_t* leaf = work_.leaf.data();
  const double* g = grad_.data();
  const double* h = hess_.data();
  for (std::int64_t i = 0; i < n; ++i) {
    const int l = leaf[i];
    if (l < 0 || l >= leaves) continue;
    for (std::int64_t k = 0; k < k_out; ++k) {
      const std::int64_t e = l * k_out + k;
      ++count[e];
      sum_g[e] += ToFixedPoint(g[i * k_out + k], scale_g);
      sum_h[e] += ToFixedPoint(h[i * k_out + k], scale_h);
    }
  }
  if (collective_ != nullptr) collective_->AllReduceSum(sums.data(), sums.size());

  // The Newton value of each leaf and the refit steps as FitPlainBlock takes them, with the sum
  // over a leaf's rows of h * output + g written as H * output + G.
  plain_output_.assign(entries, 0.0);
  float* values = params_.leaf_value.data();
  for (std::size_t e = 0; e < entries; ++e) {
    // A leaf without rows on any worker keeps its initial value.
    if (count[e] > 0) {
      const double leaf_g = FromFixedPoint(sum_g[e], exp_g);
      const double leaf_h = FromFixedPoint(sum_h[e], exp_h);
      values[e] = static_cast<float>(-leaf_g / (lambda_v + leaf_h));
      double output = std::fma(gamma, static_cast<double>(values[e]), 0.0);
      for (int s = 0; s < config_.inner_refit_steps; ++s) {
        const double step_g = lambda_v * values[e] + gamma * std::fma(leaf_h, output, leaf_g);
        const double step_h = lambda_v + gamma * gamma * leaf_h;
        const float step = static_cast<float>(-step_g / std::max(eps, step_h));
        values[e] += step;
        output = std::fma(gamma, static_cast<double>(step), output);
      }
    }
    plain_output_[e] = std::fma(gamma, static_cast<double>(values[e]), 0.0);
  }
}

void BlockTrainer::AddPlainOutput(double rate, std::vector<double>& scores) const {
  const std::int64_t k_out = num_outputs_;
  const std::int16_t* leaf = work_.leaf.data();
  const double* out = plain_output_.data();
  ParallelFor(0, num_rows_, 32767 / k_out, [&](std::int64_t i) {
    const double* y = out + static_cast<std::int64_t>(leaf[i]) * k_out;
    for (std::int64_t k = 0; k < k_out; ++k) {
      scores[i * k_out + k] = std::fma(rate, y[k], scores[i * k_out + k]);
    }
  });
}

}  // namespace tarnlight
