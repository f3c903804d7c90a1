// The engine's prediction side: the validation metric during training, the lazily built
// context cache of the saved model, and the row-parallel Predict and PredictNeighbors.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "core/parallel.h"
#include "icl/engine.h"
#include "objective/objective.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {
namespace {

// Rows predicted together: the attention of a block against the cached context becomes matrix
// products whose rows are the block's rows (twelve register tiles of six rows). Every block
// reads the whole cache (about 256 KB per feature and head of a grid layer at a 2,048-row
// context) from memory, so a longer block reads it less often per row; at 72 rows the scores
// of a block still fit the L2 cache's neighbourhood (72 x 2,049 floats), while 144 measured
// slower than 72.
constexpr std::int32_t kPredictBlock = 72;

// The buffers of one predicting thread, allocated once per call: the network's block scratch,
// the normalised rows, and for neighbour searches the outputs, the attention weights and the
// ordering of the context rows.
struct RowBuffers {
  RowScratch scratch;
  std::vector<float> values;
  std::vector<std::uint8_t> flags;
  std::vector<double> out;
  std::vector<float> attention;
  std::vector<std::int32_t> order;

  RowBuffers(const IclDims& dims, std::int32_t context_rows)
      : values(static_cast<std::size_t>(kPredictBlock) * dims.num_features),
        flags(values.size()),
        out(static_cast<std::size_t>(kPredictBlock) * dims.num_outputs),
        attention(static_cast<std::size_t>(kPredictBlock) * context_rows),
        order(context_rows) {}
};

// Runs block_fn(begin, count, buffers) over blocks of up to kPredictBlock consecutive rows of
// 0..n-1, the blocks dealt round-robin to the threads, each thread with its own buffers. A row's
// result does not depend on its block, so neither the partition nor the thread count changes
// any result.
template <typename BlockFn>
void ForEachBlock(std::int32_t n, const IclDims& dims, std::int32_t context_rows,
                  BlockFn&& block_fn) {
  const std::int64_t blocks = (static_cast<std::int64_t>(n) + kPredictBlock - 1) / kPredictBlock;
  const std::int64_t workers = std::min<std::int64_t>(blocks, std::max(1, omp_get_max_threads()));
  ParallelFor(0, workers, 1, [&](std::int64_t worker) {
    RowBuffers buffers(dims, context_rows);
    for (std::int64_t blk = worker; blk < blocks; blk += workers) {
      const std::int64_t begin = blk * kPredictBlock;
      const std::int32_t count =
          static_cast<std::int32_t>(std::min<std::int64_t>(kPredictBlock, n - begin));
      block_fn(begin, count, &buffers);
    }
  });
}

// Orders context positions by weight, largest first, equal weights by position. A NaN weight
// ranks after every number (and NaNs by position), so the order is a strict weak ordering
// even for a broken model.
struct ByWeightDescending {
  const float* weight;
  bool operator()(std::int32_t a, std::int32_t b) const {
    const bool a_nan = std::isnan(weight[a]);
    const bool b_nan = std::isnan(weight[b]);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && weight[a] != weight[b]) return weight[a] > weight[b];
    return a < b;
  }
};

}  // namespace

double IclEngine::EvaluateValid(const IclNetwork& network, const IclModel& model,
                                const std::vector<std::int32_t>& context_rows,
                                const ScoredRows& rows) const {
  if (train_data_ == nullptr) throw DataError("tier=5: validation needs training data");
  const std::int32_t nf = dims_.num_features;
  const std::int32_t n = rows.num_rows;
  if (rows.values.size() != static_cast<std::size_t>(n) * nf ||
      rows.flags.size() != rows.values.size() ||
      rows.labels.size() != static_cast<std::size_t>(n)) {
    throw DataError("tier=5: validation values do not match the validation rows");
  }
  const ContextSnapshot snapshot = MakeSnapshot(context_rows);
  ContextCache cache;
  {
    // The context pass gets a workspace of its own, released as soon as the cache is built.
    Workspace context_ws;
    network.BuildContextCache(model, snapshot, &context_ws, &cache);
  }

  const std::int32_t outputs = dims_.num_outputs;
  std::vector<double> scores(static_cast<std::size_t>(n) * outputs);
  ForEachBlock(n, dims_, cache.num_rows, [&](std::int64_t i, std::int32_t count, RowBuffers* b) {
    network.PredictRows(model, cache, count, rows.values.data() + i * nf,
                        rows.flags.data() + i * nf, &b->scratch, scores.data() + i * outputs,
                        nullptr);
  });

  std::unique_ptr<Objective> objective = Objective::Create(config_);
  objective->Init(*train_data_);
  return objective->EvalMetric(scores.data(), n, rows.labels.data(),
                               rows.groups.empty() ? nullptr : &rows.groups);
}

const ContextCache& IclEngine::Cache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (!cache_) {
    if (!saved_) throw TrainError("tier=5: model not trained/loaded");
    IclNetwork network;
    network.dims = saved_->model.dims;
    auto cache = std::make_unique<ContextCache>();
    Workspace context_ws;
    network.BuildContextCache(saved_->model, saved_->context, &context_ws, cache.get());
    cache_ = std::move(cache);
  }
  return *cache_;
}

void IclEngine::EnsureCache() const { Cache(); }

std::vector<double> IclEngine::Predict(const float* x, std::int32_t n, std::int32_t num_features,
                                       const std::vector<BinMapper>& mappers) const {
  const std::int32_t nf = dims_.num_features;
  if (num_features != nf) {
    throw DataError("Predict: num_features=" + std::to_string(num_features) +
                    " does not match the " + std::to_string(nf) +
                    " features the model was trained on");
  }
  const ContextCache& cache = Cache();
  CheckMappers(mappers);
  IclNetwork network;
  network.dims = dims_;
  const std::int32_t outputs = dims_.num_outputs;
  std::vector<double> result(static_cast<std::size_t>(std::max(0, n)) * outputs);
  ForEachBlock(n, dims_, cache.num_rows, [&](std::int64_t i, std::int32_t count, RowBuffers* b) {
    for (std::int32_t row = 0; row < count; ++row) {
      FillRowFromRaw(x + (i + row) * nf, nf, mappers, b->values.data() + row * nf,
                     b->flags.data() + row * nf);
    }
    network.PredictRows(saved_->model, cache, count, b->values.data(), b->flags.data(), &b->scratch,
                        result.data() + i * outputs, nullptr);
  });
  return result;
}

void IclEngine::PredictNeighbors(const float* x, std::int32_t n, std::int32_t num_features,
                                 const std::vector<BinMapper>& mappers, std::int32_t k,
                                 std::int32_t* indices, float* weights) const {
  const std::int32_t nf = dims_.num_features;
  if (num_features != nf) throw DataError("PredictNeighbors: feature count mismatch");
  const ContextCache& cache = Cache();
  CheckMappers(mappers);
  if (k <= 0) return;
  IclNetwork network;
  network.dims = dims_;
  const std::int32_t c = saved_->context.num_rows;
  const std::int32_t kept = std::min(c, k);
  const std::vector<std::int32_t>& context_rows = saved_->context.rows;
  ForEachBlock(n, dims_, c, [&](std::int64_t i, std::int32_t count, RowBuffers* b) {
    for (std::int32_t row = 0; row < count; ++row) {
      FillRowFromRaw(x + (i + row) * nf, nf, mappers, b->values.data() + row * nf,
                     b->flags.data() + row * nf);
    }
    network.PredictRows(saved_->model, cache, count, b->values.data(), b->flags.data(), &b->scratch,
                        b->out.data(), b->attention.data());
    std::vector<std::int32_t>& order = b->order;
    for (std::int32_t row = 0; row < count; ++row) {
      const float* attention = b->attention.data() + static_cast<std::int64_t>(row) * c;
      std::iota(order.begin(), order.end(), 0);
      std::partial_sort(order.begin(), order.begin() + kept, order.end(),
                        ByWeightDescending{attention});
      std::int32_t* row_indices = indices + (i + row) * k;
      float* row_weights = weights + (i + row) * k;
      for (std::int32_t j = 0; j < kept; ++j) {
        row_indices[j] = context_rows[order[j]];
        row_weights[j] = attention[order[j]];
      }
      std::fill(row_indices + kept, row_indices + k, -1);
      std::fill(row_weights + kept, row_weights + k, 0.0f);
    }
  });
}

}  // namespace icl
}  // namespace tarnlight
