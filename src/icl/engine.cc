// The engine's data side: construction for training or from a saved model, the normalised view
// of binned and raw rows, the sampling of context rows and the context snapshot.
#include "icl/engine.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "icl/episodes.h"
#include "icl/schedule.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {
namespace {

// The divisor D of a feature whose bins run 0 .. num_bins - 1.
int BinDivisor(int num_bins) { return num_bins >= 2 ? num_bins - 1 : 1; }

// Bin 0 is missing; bin b of a feature with divisor D becomes 2b / D - 1 in single precision
// (the product, then the quotient, then the difference).
void NormalizeBin(int bin, int divisor, float* value, std::uint8_t* flag) {
  // Bin 0 is handled apart because the formula would turn it into -1, a number. The flag is still
  // needed beside the 0: with D = 4, bins 1 to 4 become -0.5, 0, 0.5 and 1, so a present bin 2 has
  // the same value as a missing cell.
  if (bin == 0) {
    *value = 0.0f;
    *flag = 1;
    return;
  }
  *value = static_cast<float>(2 * bin) / static_cast<float>(divisor) - 1.0f;
  *flag = 0;
}

}  // namespace

void NormalizeDataset(const Dataset& data, std::vector<float>* values,
                      std::vector<std::uint8_t>* flags) {
  const std::int64_t n = data.NumData();
  const std::int32_t nf = data.NumFeatures();
  // Both outputs are resized here and lose their old contents. The cast comes before the product
  // so that rows times features is not computed in 32 bits.
  values->assign(static_cast<std::size_t>(n) * nf, 0.0f);
  flags->assign(values->size(), 0);
  // Bins are read one feature at a time but written row-major, so consecutive rows of a feature
  // land nf apart: with nf = 3, row 2 of feature 1 goes to index 7.
  for (std::int32_t f = 0; f < nf; ++f) {
    const std::uint8_t* bins = data.FeatureBins(f);
    const int divisor = BinDivisor(data.NumBins(f));
    for (std::int64_t i = 0; i < n; ++i) {
      NormalizeBin(bins[i], divisor, &(*values)[i * nf + f], &(*flags)[i * nf + f]);
    }
  }
}

IclEngine::IclEngine(const Config& config, const Dataset* train_data)
    : config_(config), train_data_(train_data) {
  // The null test must come first, since the row count is read through the pointer.
  if (train_data_ == nullptr || train_data_->NumData() < 8) {
    throw DataError("tier=5 requires at least 8 training rows");
  }
  dims_ = IclDims::FromConfig(config_, train_data_->NumFeatures());
  BuildNormalizedView();
}

// Leaves train_data_ null and the normalised view empty. Only the objective, class count and tier
// are restored into config_; its other fields keep their defaults.
IclEngine::IclEngine(std::shared_ptr<IclSaved> saved) : saved_(std::move(saved)) {
  if (!saved_) throw TrainError("tier=5: model not trained/loaded");
  dims_ = saved_->model.dims;
  config_.tier = 5;
  config_.objective = saved_->objective;
  config_.num_class = saved_->num_class;
}

void IclEngine::BuildNormalizedView() { NormalizeDataset(*train_data_, &x_norm_, &missing_); }

void IclEngine::FillRowFromRaw(const float* raw, std::int32_t num_features,
                               const std::vector<BinMapper>& mappers, float* values,
                               std::uint8_t* flags) {
  for (std::int32_t f = 0; f < num_features; ++f) {
    const BinMapper& mapper = mappers[f];
    // The same divisor as the binned path: upper bounds + 1 bins.
    const int divisor =
        mapper.upper_bounds.empty() ? 1 : static_cast<int>(mapper.upper_bounds.size());
    NormalizeBin(mapper.MapValue(raw[f]), divisor, &values[f], &flags[f]);
  }
}

std::vector<std::int32_t> IclEngine::SampleContextRows(std::int32_t n, std::uint64_t salt) const {
  std::vector<std::int32_t> all(train_data_ != nullptr ? train_data_->NumData() : 0);
  std::iota(all.begin(), all.end(), 0);
  return SampleContextRows(n, salt, std::move(all));
}

std::vector<std::int32_t> IclEngine::SampleContextRows(std::int32_t n, std::uint64_t salt,
                                                       std::vector<std::int32_t> pool) const {
  const std::int32_t num_rows = static_cast<std::int32_t>(pool.size());
  // The shuffle permutes positions, so the same seed and salt repeat a draw only if the pool
  // arrives in the same order.
  Rng rng = StreamFor(config_.seed, salt);
  rng.Shuffle(pool.data(), num_rows);
  // A negative n gives 0, and an n above the pool size takes the whole pool.
  const std::int32_t count = std::max(0, std::min(n, num_rows));
  if (!dims_.classification) {
    // The pool is already shuffled, so its first count entries are a random draw without repeats.
    pool.resize(count);
    return pool;
  }
  return DealByClass(pool, train_data_->Labels(), dims_.num_classes, count);
}

std::vector<std::int32_t> IclEngine::HoldoutRows() const {
  const std::int32_t n = train_data_ != nullptr ? train_data_->NumData() : 0;
  const std::int64_t held = RoundHalfAway(n * config_.icl_holdout_fraction);
  // With 9 rows and a fraction of 0.2, 1.8 rounds to 2 and would leave 7 rows, so nothing is held
  // out. Without training data n is 0 and the result is empty too.
  if (held < 1 || n - held < 8) return {};
  std::vector<std::int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  Rng rng = StreamFor(config_.seed, kHoldoutSalt);
  rng.Shuffle(order.data(), n);
  order.resize(static_cast<std::size_t>(held));
  // The shuffle decides which rows are held out; sorting changes only their order.
  std::sort(order.begin(), order.end());
  return order;
}

ContextSnapshot IclEngine::MakeSnapshot(const std::vector<std::int32_t>& rows) const {
  const std::int32_t nf = dims_.num_features;
  ContextSnapshot snapshot;
  snapshot.num_rows = static_cast<std::int32_t>(rows.size());
  snapshot.num_features = nf;
  const std::int32_t num_rows = train_data_ != nullptr ? train_data_->NumData() : 0;
  // Every index is checked before anything is copied, because the copy below indexes the view
  // without bounds checks. Repeated rows pass and are copied once per occurrence.
  for (const std::int32_t row : rows) {
    if (row < 0 || row >= num_rows) {
      throw DataError("tier=5: context row " + std::to_string(row) + " outside the " +
                      std::to_string(num_rows) + " training rows");
    }
  }
  snapshot.x.reserve(rows.size() * nf);
  snapshot.missing.reserve(rows.size() * nf);
  snapshot.y.reserve(rows.size());
  for (const std::int32_t row : rows) {
    // Row 2 with nf = 3 starts at 6 and covers 6 to 8. This stride must match the width
    // NormalizeDataset used to fill the view.
    const std::size_t begin = static_cast<std::size_t>(row) * nf;
    snapshot.x.insert(snapshot.x.end(), x_norm_.begin() + begin, x_norm_.begin() + begin + nf);
    snapshot.missing.insert(snapshot.missing.end(), missing_.begin() + begin,
                            missing_.begin() + begin + nf);
    snapshot.y.push_back(train_data_->Labels()[row]);
  }
  // Keeps the order of x, missing and y, so that PredictNeighbors can turn a context position back
  // into a training row index.
  snapshot.rows = rows;
  return snapshot;
}

void IclEngine::CheckMappers(const std::vector<BinMapper>& mappers) const {
  // FillRowFromRaw reads one mapper per feature without checking, so the prediction methods call
  // this first. Only the number of mappers is compared, not their bounds.
  if (mappers.size() != static_cast<std::size_t>(dims_.num_features)) {
    throw DataError("tier=5: " + std::to_string(mappers.size()) + " bin mappers for a model of " +
                    std::to_string(dims_.num_features) + " features");
  }
}

}  // namespace icl
}  // namespace tarnlight
