// IclEngine: the tier-5 life cycle. It normalises the binned training data once, trains the
// in-context network on random episodes with per-epoch validation and early stopping, freezes
// a context of training rows with the trained weights into an IclSaved, and predicts raw rows
// (outputs and context neighbours) through the cached single-row path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "data/bin_mapper.h"
#include "icl/context_cache.h"
#include "icl/icl_model.h"
#include "icl/icl_saved.h"
#include "icl/network.h"
#include "icl/workspace.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {
namespace icl {

// Normalises every bin of `data` into values and missing flags, row-major (N x F), as the
// engine's training view does.
void NormalizeDataset(const Dataset& data, std::vector<float>* values,
                      std::vector<std::uint8_t>* flags);

class IclEngine {
 public:
  // An engine for training on `train_data` (which must outlive it). Throws DataError
  // "tier=5 requires at least 8 training rows" for smaller (or absent) data.
  IclEngine(const Config& config, const Dataset* train_data);
  // A prediction-only engine for a trained or loaded model.
  explicit IclEngine(std::shared_ptr<IclSaved> saved);
  virtual ~IclEngine() = default;

  IclEngine(const IclEngine&) = delete;
  IclEngine& operator=(const IclEngine&) = delete;

  // The validation set of the next Train (may be null); it must outlive the engine's training.
  void SetValidData(const Dataset* valid_data) { valid_data_ = valid_data; }
  // Asked before every training step of the next Train; true stops it with TrainInterrupted
  // (the saved model stays as it was). May be empty.
  void SetInterruptCheck(std::function<bool()> check) { interrupted_ = std::move(check); }

  // Fills x_norm and missing from the training dataset's bins.
  void BuildNormalizedView();

  // Maps one raw row of `num_features` floats with the mappers and normalises the bins: the
  // missing bin becomes 0 with flag 1, bin b becomes 2b / D - 1 with D the mapper's number of
  // upper bounds (1 when it has none).
  static void FillRowFromRaw(const float* raw, std::int32_t num_features,
                             const std::vector<BinMapper>& mappers, float* values,
                             std::uint8_t* flags);

  // Up to n training rows drawn with the stream of `salt`: a shuffle of all rows, cut to n in
  // regression and dealt evenly over the classes in classification.
  std::vector<std::int32_t> SampleContextRows(std::int32_t n, std::uint64_t salt) const;
  // The same draw from `pool` (training-row indices) instead of all rows.
  std::vector<std::int32_t> SampleContextRows(std::int32_t n, std::uint64_t salt,
                                              std::vector<std::int32_t> pool) const;

  // The rows that score the epochs when no validation set is given: a seeded share
  // (icl_holdout_fraction, rounded) of the training rows, sorted. Empty when the share is 0,
  // rounds to no row, or would leave fewer than 8 rows for the episodes.
  std::vector<std::int32_t> HoldoutRows() const;

  // The normalised values, flags and labels of the given training rows. DataError for a row
  // outside the training data.
  ContextSnapshot MakeSnapshot(const std::vector<std::int32_t>& rows) const;

  // Rows that score an epoch: normalised values and flags (row-major), labels and query
  // boundaries (empty without groups).
  struct ScoredRows {
    std::int32_t num_rows = 0;
    std::vector<float> values;
    std::vector<std::uint8_t> flags;
    std::vector<float> labels;
    std::vector<std::int32_t> groups;
  };

  // The validation metric of `model` (smaller is better): each scored row is predicted against
  // a context made of `context_rows` and scored with the configured objective's metric.
  // Virtual so that the epoch loop can be driven with a substitute metric.
  virtual double EvaluateValid(const IclNetwork& network, const IclModel& model,
                               const std::vector<std::int32_t>& context_rows,
                               const ScoredRows& rows) const;

  // Trains a fresh network and replaces the saved model; on failure the saved model is left
  // as it was. TrainError for a non-finite loss or gradient norm, DataError for an episode
  // without context rows or validation data of another width.
  void Train();

  // Builds the context cache of the saved model unless it exists. TrainError
  // "tier=5: model not trained/loaded" without a saved model.
  void EnsureCache() const;

  // n x num_outputs values, row-major: logits in classification, label-scale values in
  // regression. DataError when `num_features` differs from the model's.
  std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t num_features,
                              const std::vector<BinMapper>& mappers) const;

  // For each row the k context rows it attends to most in the last in-context layer: their
  // training-row indices and weights, best first; columns beyond the context hold -1 and 0.
  void PredictNeighbors(const float* x, std::int32_t n, std::int32_t num_features,
                        const std::vector<BinMapper>& mappers, std::int32_t k,
                        std::int32_t* indices, float* weights) const;

  const Config& config() const { return config_; }
  const IclDims& dims() const { return dims_; }
  const std::shared_ptr<IclSaved>& saved() const { return saved_; }
  std::int32_t best_epoch() const { return best_epoch_; }
  // One record per epoch of the last Train: the mean episode loss, the validation metric (NaN
  // without validation data) and the held-out rows' metric (NaN without held-out rows). Epochs
  // cut by early stopping are included.
  struct EpochRecord {
    double train_loss = 0.0;
    double valid_metric = 0.0;
    double holdout_metric = 0.0;
  };
  const std::vector<EpochRecord>& history() const { return history_; }
  const std::vector<float>& x_norm() const { return x_norm_; }
  const std::vector<std::uint8_t>& missing() const { return missing_; }

 private:
  // Throws DataError when the mappers cannot map rows of the model's width.
  void CheckMappers(const std::vector<BinMapper>& mappers) const;
  // The cache, built on first use under the lock.
  const ContextCache& Cache() const;

  Config config_;
  const Dataset* train_data_ = nullptr;
  const Dataset* valid_data_ = nullptr;
  std::function<bool()> interrupted_;
  IclDims dims_;
  std::shared_ptr<IclSaved> saved_;
  std::int32_t best_epoch_ = 0;
  std::vector<EpochRecord> history_;
  std::vector<float> x_norm_;          // N x F normalised training values, row-major
  std::vector<std::uint8_t> missing_;  // N x F training missing flags
  mutable std::unique_ptr<ContextCache> cache_;
  mutable Workspace workspace_;  // training episodes
  // Guards the lazily built cache, so that concurrent predictions on one engine are safe.
  mutable std::mutex cache_mutex_;
};

}  // namespace icl
}  // namespace tarnlight
