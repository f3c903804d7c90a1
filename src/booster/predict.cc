// Prediction entry points of the booster: raw scores, token contributions and (for tier-5
// models) context neighbours, plus the lazily built per-block prediction cache.
#include <algorithm>
#include <string>

#include "core/parallel.h"
#include "tarnlight/booster.h"
#include "tarnlight/errors.h"

namespace tarnlight {

// Turns raw feature rows into raw scores, and on request into averaged token weights, by sending
// each row through the model's blocks in order. Both scoring calls apply the thread setting and
// then share PredictRows, which picks the bin mappers, fetches the cache, bins each row and adds
// the blocks' output onto the initial scores. The cache is shared state: the first caller builds
// it under a mutex, and it is handed out as a shared_ptr, so a running prediction keeps its tables
// even if the booster drops them.
std::shared_ptr<const Booster::PredictCache> Booster::EnsurePredictCache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // The block count is the only test of freshness, so code that replaces the model must also drop
  // the cache, as LoadModel does; another model with as many blocks would otherwise be scored with
  // the old tables.
  if (predict_cache_ && predict_cache_->luts.size() == model_.blocks.size()) {
    return predict_cache_;
  }
  auto cache = std::make_shared<PredictCache>();
  const std::int64_t num_blocks = static_cast<std::int64_t>(model_.blocks.size());
  cache->luts.resize(num_blocks);
  cache->contexts.resize(num_blocks);
  ParallelForDynamic(0, num_blocks, 0, [&](std::int64_t b) {
    BuildBlockLUT(model_.blocks[b], &cache->luts[b], /*include_self=*/false);
  });
  // Each context is built from its block's finished lookup table, so this loop must follow the
  // parallel one. Without context rows the entries stay default-constructed.
  if (model_.context_rows > 0) {
    const std::int32_t f = static_cast<std::int32_t>(model_.bin_mappers.size());
    for (std::int64_t b = 0; b < num_blocks; ++b) {
      BuildBlockContext(model_.blocks[b], cache->luts[b], model_.context_bins,
                        model_.context_rows, f, config_, &cache->contexts[b]);
    }
  }
  predict_cache_ = std::move(cache);
  return predict_cache_;
}

const std::vector<BinMapper>& Booster::MappersInUse(const char* caller, std::int32_t f) const {
  const std::vector<BinMapper>* mappers = nullptr;
  // The model's own mappers come first because its split bins are numbered by them; the dataset's
  // serve only while the model has none.
  if (!model_.bin_mappers.empty()) {
    mappers = &model_.bin_mappers;
  } else if (train_data_) {
    mappers = &train_data_->GetBinMappers();
  } else {
    throw DataError(std::string(caller) +
                    ": the booster has neither a trained or loaded model nor a training dataset");
  }
  // PredictRows uses f both as the row stride and as the bound for indexing the mappers, so the
  // two counts must match.
  if (static_cast<std::size_t>(f) != mappers->size()) {
    throw DataError(std::string(caller) + ": num_features=" + std::to_string(f) +
                    " does not match the " + std::to_string(mappers->size()) +
                    " features the model was trained on");
  }
  return *mappers;
}

std::vector<double> Booster::PredictRows(const float* x, std::int32_t n, std::int32_t f,
                                         std::vector<float>* contrib) const {
  const std::vector<BinMapper>& mappers = MappersInUse(contrib ? "PredictContrib" : "Predict", f);
  std::shared_ptr<const PredictCache> cache = EnsurePredictCache();
  const std::int32_t K = model_.num_outputs;
  const std::size_t num_blocks = model_.blocks.size();
  const int t0 = num_blocks > 0 ? model_.blocks[0].num_tokens : 0;
  std::vector<double> scores(static_cast<std::size_t>(n) * K, 0.0);
  if (contrib != nullptr) contrib->assign(static_cast<std::size_t>(n) * t0, 0.0f);
  int max_tokens = 1;
  for (const AttentiveBlock& block : model_.blocks) max_tokens = std::max(max_tokens, block.num_tokens);

  ParallelFor(0, n, 0, [&](std::int64_t i) {
    // Per-thread buffers: the row's bins, token leaves and token-weight carrier.
    thread_local std::vector<std::uint8_t> bins;
    thread_local std::vector<std::int16_t> leaves;
    thread_local std::vector<float> carrier;
    bins.resize(f);
    if (leaves.size() < static_cast<std::size_t>(max_tokens)) leaves.resize(max_tokens);
    // Zeroed for each row, since the thread's buffer still holds the previous row's weights. It is
    // sized for the largest block, although only the first block's t0 tokens are reported.
    carrier.assign(std::max(max_tokens, t0), 0.0f);
    const float* row = x + i * f;
    for (std::int32_t j = 0; j < f; ++j) bins[j] = static_cast<std::uint8_t>(mappers[j].MapValue(row[j]));
    double* out = &scores[i * K];
    for (std::int32_t k = 0; k < K; ++k) {
      out[k] = k < static_cast<std::int32_t>(model_.init_score.size()) ? model_.init_score[k] : 0.0;
    }
    for (std::size_t b = 0; b < num_blocks; ++b) {
      const AttentiveBlock& block = model_.blocks[b];
      const std::int16_t gate =
          RouteRow(block, [&](std::int32_t j) { return static_cast<int>(bins[j]); }, leaves.data());
      ApplyBlock(block, leaves.data(), gate, config_, out, contrib ? carrier.data() : nullptr,
                 &cache->luts[b], &cache->contexts[b]);
    }
    // Averages over blocks: a token that gathered 2.0 across 4 blocks is reported as 0.5.
    if (contrib != nullptr && num_blocks > 0 && t0 > 0) {
      for (int t = 0; t < t0; ++t) {
        (*contrib)[i * t0 + t] = carrier[t] / static_cast<float>(num_blocks);
      }
    }
  });
  return scores;
}

std::vector<double> Booster::Predict(const float* x, std::int32_t n, std::int32_t f) const {
  ApplyThreadConfig();
  return PredictRows(x, n, f, nullptr);
}

std::vector<double> Booster::PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                            std::vector<float>* contrib) const {
  ApplyThreadConfig();
  return PredictRows(x, n, f, contrib);
}

void Booster::PredictNeighbors(const float* /*x*/, std::int32_t /*n*/, std::int32_t /*f*/,
                               std::int32_t /*k*/, std::int32_t* /*indices*/,
                               float* /*weights*/) const {
  throw ConfigError("PredictNeighbors is only available for tier=5 models");
}

}  // namespace tarnlight
