// The engine's prediction side: the validation metric during training, the lazily built
// context cache of the saved model, and the row-parallel Predict and PredictNeighbors.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "core/parallel.h"
#include "icl/engine.h"
#include "icl/network_params.h"
#include "objective/objective.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {
namespace {

// Rows predicted together: the attention of a block against the cached context becomes matrix
// products whose rows are the block's rows (six register tiles of six rows).
constexpr std::int32_t kPredictBlock = 36;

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
  std::vector<double> log_probs;  // members x block rows x classes, for ensembles

  RowBuffers(const IclDims& dims, std::int32_t context_rows, std::int32_t members = 1)
      : values(static_cast<std::size_t>(kPredictBlock) * dims.num_features),
        flags(values.size()),
        out(static_cast<std::size_t>(kPredictBlock) * dims.num_outputs),
        attention(static_cast<std::size_t>(kPredictBlock) * context_rows),
        order(context_rows),
        log_probs(members > 1 ? static_cast<std::size_t>(members) * kPredictBlock *
                                    std::max(2, dims.num_classes)
                              : 0) {}
};

// Runs block_fn(begin, count, buffers) over blocks of up to kPredictBlock consecutive rows of
// 0..n-1, the blocks dealt round-robin to the threads, each thread with its own buffers. A row's
// result does not depend on its block, so neither the partition nor the thread count changes
// any result.
template <typename BlockFn>
void ForEachBlock(std::int32_t n, const IclDims& dims, std::int32_t context_rows,
                  BlockFn&& block_fn, std::int32_t members = 1) {
  const std::int64_t blocks = (static_cast<std::int64_t>(n) + kPredictBlock - 1) / kPredictBlock;
  const std::int64_t workers = std::min<std::int64_t>(blocks, std::max(1, omp_get_max_threads()));
  ParallelFor(0, workers, 1, [&](std::int64_t worker) {
    RowBuffers buffers(dims, context_rows, members);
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

// log(exp(a) + exp(b)) without overflow.
double LogAddExp(double a, double b) {
  if (std::isinf(a) && a < 0) return b;
  const double hi = std::max(a, b);
  return hi + std::log1p(std::exp(std::min(a, b) - hi));
}

// The log-probabilities of the K original classes from the outputs of the member whose context
// labels were rotated by m: its output for class (k + m) mod K belongs to class k. A binary
// model (one logit, K = 2) gives log P(class 0) and log P(class 1).
void MemberLogProbs(const double* out, std::int32_t outputs, std::int32_t classes, std::int32_t m,
                    double* log_probs) {
  if (outputs == 1) {
    const double z = m % 2 == 0 ? out[0] : -out[0];  // the logit of class 1
    // log sigmoid(z) = -log(1 + exp(-z)), and log(1 - sigmoid(z)) = -log(1 + exp(z)).
    log_probs[0] = -LogAddExp(0.0, z);
    log_probs[1] = -LogAddExp(0.0, -z);
    return;
  }
  double norm = -std::numeric_limits<double>::infinity();
  for (std::int32_t j = 0; j < outputs; ++j) norm = LogAddExp(norm, out[j]);
  for (std::int32_t k = 0; k < classes; ++k) log_probs[k] = out[(k + m) % classes] - norm;
}

// The logits of the members' mean probabilities: log of the mean per class, and for a binary
// model the difference of the two classes' logs. Members are added in order, so the result is
// the same whichever thread computes the row.
void CombineMembers(const double* log_probs, std::int32_t members, std::int32_t classes,
                    std::int32_t outputs, double* out) {
  const double log_members = std::log(static_cast<double>(members));
  std::vector<double> mean(classes, -std::numeric_limits<double>::infinity());
  for (std::int32_t m = 0; m < members; ++m) {
    for (std::int32_t k = 0; k < classes; ++k) {
      mean[k] = LogAddExp(mean[k], log_probs[static_cast<std::size_t>(m) * classes + k]);
    }
  }
  if (outputs == 1) {
    out[0] = mean[1] - mean[0];
    return;
  }
  for (std::int32_t k = 0; k < classes; ++k) out[k] = mean[k] - log_members;
}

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

std::int32_t IclEngine::Members() const {
  if (!saved_ || !dims_.classification) return 1;
  return std::max(1, std::min(saved_->ensemble, dims_.num_classes));
}

const std::vector<ContextCache>& IclEngine::Caches() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (caches_.empty()) {
    if (!saved_) throw TrainError("tier=5: model not trained/loaded");
    IclNetwork network;
    network.dims = saved_->model.dims;
    const std::int32_t members = Members();
    std::vector<ContextCache> caches(members);
    Workspace context_ws;
    network.BuildContextCache(saved_->model, saved_->context, &context_ws, &caches[0]);
    const std::int32_t k = dims_.num_classes;
    for (std::int32_t m = 1; m < members; ++m) {
      ContextSnapshot rotated = saved_->context;
      for (float& y : rotated.y) y = static_cast<float>((LabelClass(y, k) + m) % k);
      network.BuildContextCache(saved_->model, rotated, &context_ws, &caches[m]);
    }
    caches_ = std::move(caches);
  }
  return caches_;
}

void IclEngine::EnsureCache() const { Caches(); }

std::vector<double> IclEngine::Predict(const float* x, std::int32_t n, std::int32_t num_features,
                                       const std::vector<BinMapper>& mappers) const {
  const std::int32_t nf = dims_.num_features;
  if (num_features != nf) {
    throw DataError("Predict: num_features=" + std::to_string(num_features) +
                    " does not match the " + std::to_string(nf) +
                    " features the model was trained on");
  }
  const std::vector<ContextCache>& caches = Caches();
  CheckMappers(mappers);
  IclNetwork network;
  network.dims = dims_;
  const std::int32_t outputs = dims_.num_outputs;
  const std::int32_t members = static_cast<std::int32_t>(caches.size());
  const std::int32_t classes = std::max(2, dims_.num_classes);
  std::vector<double> result(static_cast<std::size_t>(std::max(0, n)) * outputs);
  const auto block = [&](std::int64_t i, std::int32_t count, RowBuffers* b) {
    for (std::int32_t row = 0; row < count; ++row) {
      FillRowFromRaw(x + (i + row) * nf, nf, mappers, b->values.data() + row * nf,
                     b->flags.data() + row * nf);
    }
    if (members == 1) {
      network.PredictRows(saved_->model, caches[0], count, b->values.data(), b->flags.data(),
                          &b->scratch, result.data() + i * outputs, nullptr);
      return;
    }
    // log_probs[row][m][k]: every member's class log-probabilities of a row side by side.
    for (std::int32_t m = 0; m < members; ++m) {
      network.PredictRows(saved_->model, caches[m], count, b->values.data(), b->flags.data(),
                          &b->scratch, b->out.data(), nullptr);
      for (std::int32_t row = 0; row < count; ++row) {
        MemberLogProbs(
            b->out.data() + static_cast<std::size_t>(row) * outputs, outputs, classes, m,
            b->log_probs.data() + (static_cast<std::size_t>(row) * members + m) * classes);
      }
    }
    for (std::int32_t row = 0; row < count; ++row) {
      CombineMembers(b->log_probs.data() + static_cast<std::size_t>(row) * members * classes,
                     members, classes, outputs, result.data() + (i + row) * outputs);
    }
  };
  ForEachBlock(n, dims_, caches[0].num_rows, block, members);
  return result;
}

void IclEngine::PredictNeighbors(const float* x, std::int32_t n, std::int32_t num_features,
                                 const std::vector<BinMapper>& mappers, std::int32_t k,
                                 std::int32_t* indices, float* weights) const {
  const std::int32_t nf = dims_.num_features;
  if (num_features != nf) throw DataError("PredictNeighbors: feature count mismatch");
  // Neighbours are those of the context as saved (member 0).
  const ContextCache& cache = Caches()[0];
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
