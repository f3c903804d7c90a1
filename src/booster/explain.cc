// BoostedLearner::PredictShap: per-feature contributions that add up to the raw score. Each
// block's output is a sum over tokens of an effective attention weight times the token tree's
// leaf value; each token's term is split over the features of its tree by TreeSHAP, and what
// the features do not explain goes to the expected-value column.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "booster/boosted_learner.h"
#include "core/parallel.h"
#include "model/block_inference.h"
#include "model/tree_shap.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Start of token t's leaf values in the block's packed array.
std::size_t ValueOffset(const AttentiveBlock& block, int t) {
  std::size_t offset = 0;
  for (int u = 0; u < t; ++u) offset += static_cast<std::size_t>(block.token_leaves[u]);
  return offset * block.num_outputs;
}

// Covers of every token tree of the first num_blocks blocks, counted over `rows` rows of
// feature-major bins.
std::vector<std::vector<TreeCovers>> TokenTreeCovers(
    const std::vector<AttentiveBlock>& blocks, std::size_t num_blocks,
    const std::vector<std::vector<std::uint8_t>>& bins, std::int32_t rows) {
  std::vector<std::vector<TreeCovers>> covers(num_blocks);
  // Each block's counts are owned by one thread and added in row order: exact integers in
  // double, whatever the thread count.
  ParallelForDynamic(0, static_cast<std::int64_t>(num_blocks), 0, [&](std::int64_t b) {
    const AttentiveBlock& block = blocks[b];
    for (const Tree& tree : block.token_trees) covers[b].push_back(EmptyCovers(tree));
    for (std::int32_t i = 0; i < rows; ++i) {
      const auto bin_of = [&](std::int32_t f) { return static_cast<int>(bins[f][i]); };
      for (int t = 0; t < block.num_tokens; ++t) {
        AddToCovers(block.token_trees[t], bin_of, &covers[b][t]);
      }
    }
  });
  return covers;
}

}  // namespace

std::vector<double> BoostedLearner::PredictShap(
    const float* x, std::int32_t n, std::int32_t f, const std::vector<BinMapper>& mappers,
    std::int32_t num_blocks, const std::vector<std::vector<std::uint8_t>>* cover_bins,
    std::int32_t cover_rows) const {
  if (static_cast<std::size_t>(f) != mappers.size()) {
    throw DataError("PredictShap: num_features=" + std::to_string(f) + " does not match the " +
                    std::to_string(mappers.size()) + " features the model was trained on");
  }
  const std::size_t nb = num_blocks < 0 ? model_.blocks.size()
                                        : std::min<std::size_t>(num_blocks, model_.blocks.size());
  const std::int32_t K = model_.num_outputs;
  const std::int64_t stride = static_cast<std::int64_t>(f) + 1;
  std::vector<double> out(static_cast<std::size_t>(n) * K * stride, 0.0);
  if (n == 0) return out;

  // Feature-major bins of the explained rows: the reference rows when no others are given.
  std::vector<std::vector<std::uint8_t>> row_bins(static_cast<std::size_t>(f));
  ParallelFor(0, f, 0, [&](std::int64_t j) {
    row_bins[j].resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      row_bins[j][i] = static_cast<std::uint8_t>(mappers[j].MapValue(x[i * f + j]));
    }
  });
  const std::vector<std::vector<TreeCovers>> covers =
      cover_bins != nullptr ? TokenTreeCovers(model_.blocks, nb, *cover_bins, cover_rows)
                            : TokenTreeCovers(model_.blocks, nb, row_bins, n);
  // Expected value of every token tree, [b][t][k].
  std::vector<std::vector<double>> expected(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    const AttentiveBlock& block = model_.blocks[b];
    expected[b].resize(static_cast<std::size_t>(block.num_tokens) * K);
    for (int t = 0; t < block.num_tokens; ++t) {
      TreeExpectedValue(block.token_trees[t], covers[b][t],
                        block.leaf_value.data() + ValueOffset(block, t), K,
                        &expected[b][static_cast<std::size_t>(t) * K]);
    }
  }
  std::shared_ptr<const PredictCache> cache = EnsurePredictCache();
  const double rate = model_.config.learning_rate;

  ParallelFor(0, n, 0, [&](std::int64_t i) {
    thread_local std::vector<std::uint8_t> bins;
    thread_local std::vector<std::int16_t> leaves;
    thread_local std::vector<double> weight;
    thread_local std::vector<double> attended;
    thread_local std::vector<double> base;
    bins.resize(f);
    for (std::int32_t j = 0; j < f; ++j) bins[j] = row_bins[j][i];
    double* row = &out[static_cast<std::size_t>(i) * K * stride];
    base.assign(model_.init_score.begin(), model_.init_score.end());
    base.resize(K, 0.0);
    attended.resize(K);
    for (std::size_t b = 0; b < nb; ++b) {
      const AttentiveBlock& block = model_.blocks[b];
      const int T = block.num_tokens;
      if (leaves.size() < static_cast<std::size_t>(T)) leaves.resize(T);
      if (weight.size() < static_cast<std::size_t>(T)) weight.resize(T);
      const std::int16_t gate = RouteRow(
          block, [&](std::int32_t j) { return static_cast<int>(bins[j]); }, leaves.data());
      EffectiveTokenWeights(block, leaves.data(), gate, model_.config.eta_attn, weight.data());
      double own = rate;
      if (CrossSampleAttended(block, leaves.data(), gate, &cache->contexts[b], attended.data())) {
        // (1 - gamma) * own output + gamma * attended context output.
        const double gamma = block.cross_gamma;
        own = rate * (1.0 - gamma);
        for (int c = 0; c < K; ++c) base[c] += rate * gamma * attended[c];
      }
      for (int t = 0; t < T; ++t) {
        const double scale = own * weight[t];
        TreeShap(block.token_trees[t], covers[b][t], bins.data(),
                 block.leaf_value.data() + ValueOffset(block, t), K, scale, row, stride);
        for (int c = 0; c < K; ++c) {
          base[c] += scale * expected[b][static_cast<std::size_t>(t) * K + c];
        }
      }
    }
    for (int c = 0; c < K; ++c) row[c * stride + f] = base[c];
  });
  return out;
}

}  // namespace tarnlight
