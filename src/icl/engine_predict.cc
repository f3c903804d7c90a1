// The engine's prediction side: the validation metric during training, the lazily built
// context cache of the saved model, and the row-parallel Predict and PredictNeighbors.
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

// The buffers of one chunk of predicted rows, allocated once per chunk: the network's row
// scratch, the normalised row, and for neighbour searches the outputs, the attention weights
// and the ordering of the context rows.
struct RowBuffers {
  RowScratch scratch;
  std::vector<float> values;
  std::vector<std::uint8_t> flags;
  std::vector<double> out;
  std::vector<float> attention;
  std::vector<std::int32_t> order;

  RowBuffers(const IclDims& dims, std::int32_t context_rows)
      : values(dims.num_features),
        flags(dims.num_features),
        out(dims.num_outputs),
        attention(context_rows),
        order(context_rows) {}
};

// Runs row_fn(i, buffers) for rows 0..n-1 over the 64 fixed chunks; every row is computed
// on its own, so the partition does not change any result. `row_cost` is a rough count of the
// work per row that decides whether a parallel region pays off.
template <typename RowFn>
void ForEachRow(std::int32_t n, const IclDims& dims, std::int32_t context_rows, RowFn&& row_fn) {
  const std::int64_t row_cost =
      (static_cast<std::int64_t>(context_rows) + 1) * std::max(1, dims.num_features) * dims.d_model;
  ForEachChunk(n, row_cost, [&](int, std::int64_t begin, std::int64_t end) {
    if (begin == end) return;
    RowBuffers buffers(dims, context_rows);
    for (std::int64_t i = begin; i < end; ++i) row_fn(i, &buffers);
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
                                const std::vector<float>& values,
                                const std::vector<std::uint8_t>& flags) const {
  if (valid_data_ == nullptr || train_data_ == nullptr) {
    throw DataError("tier=5: validation needs training and validation data");
  }
  const std::int32_t nf = dims_.num_features;
  const std::int32_t n = valid_data_->NumData();
  if (values.size() != static_cast<std::size_t>(n) * nf || flags.size() != values.size()) {
    throw DataError("tier=5: validation values do not match the validation data");
  }
  const ContextSnapshot snapshot = MakeSnapshot(context_rows);
  ContextCache cache;
  network.BuildContextCache(model, snapshot, &workspace_, &cache);

  const std::int32_t outputs = dims_.num_outputs;
  std::vector<double> scores(static_cast<std::size_t>(n) * outputs);
  ForEachRow(n, dims_, cache.num_rows, [&](std::int64_t i, RowBuffers* buffers) {
    network.PredictRow(model, cache, values.data() + i * nf, flags.data() + i * nf,
                       &buffers->scratch, scores.data() + i * outputs, nullptr);
  });

  std::unique_ptr<Objective> objective = Objective::Create(config_);
  objective->Init(*train_data_);
  const std::vector<std::int32_t>& groups = valid_data_->QueryBoundaries();
  return objective->EvalMetric(scores.data(), n, valid_data_->Labels().data(),
                               groups.empty() ? nullptr : &groups);
}

const ContextCache& IclEngine::Cache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (!cache_) {
    if (!saved_) throw TrainError("tier=5: model not trained/loaded");
    IclNetwork network;
    network.dims = saved_->model.dims;
    auto cache = std::make_unique<ContextCache>();
    network.BuildContextCache(saved_->model, saved_->context, &workspace_, cache.get());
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
  ForEachRow(n, dims_, cache.num_rows, [&](std::int64_t i, RowBuffers* buffers) {
    FillRowFromRaw(x + i * nf, nf, mappers, buffers->values.data(), buffers->flags.data());
    network.PredictRow(saved_->model, cache, buffers->values.data(), buffers->flags.data(),
                       &buffers->scratch, result.data() + i * outputs, nullptr);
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
  ForEachRow(n, dims_, c, [&](std::int64_t i, RowBuffers* buffers) {
    std::vector<float>& attention = buffers->attention;
    std::vector<std::int32_t>& order = buffers->order;
    FillRowFromRaw(x + i * nf, nf, mappers, buffers->values.data(), buffers->flags.data());
    network.PredictRow(saved_->model, cache, buffers->values.data(), buffers->flags.data(),
                       &buffers->scratch, buffers->out.data(), attention.data());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + kept, order.end(),
                      ByWeightDescending{attention.data()});
    std::int32_t* row_indices = indices + i * k;
    float* row_weights = weights + i * k;
    for (std::int32_t j = 0; j < kept; ++j) {
      row_indices[j] = context_rows[order[j]];
      row_weights[j] = attention[order[j]];
    }
    std::fill(row_indices + kept, row_indices + k, -1);
    std::fill(row_weights + kept, row_weights + k, 0.0f);
  });
}

}  // namespace icl
}  // namespace tarnlight
