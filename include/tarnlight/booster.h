// The model-level object: trains a model on a dataset (tiers 0-3 by boosting attentive blocks,
// tier 5 with the in-context engine), tracks the best iteration and stops early on a validation
// set, predicts raw scores, token contributions and context neighbours, and saves and loads
// model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {

class Booster {
 public:
  // The metrics of one boosting iteration; valid is 0 without a validation dataset.
  struct EvalRecord {
    double train = 0.0;
    double valid = 0.0;
  };

  // Copies and validates the configuration (ConfigError); shares the training dataset, which
  // may be null for a booster that only loads and predicts.
  Booster(const Config& config, std::shared_ptr<const Dataset> train_data);
  ~Booster();
  Booster(const Booster&) = delete;
  Booster& operator=(const Booster&) = delete;

  // Sets the validation dataset (replacing an earlier one). It must be built with
  // Dataset::BuildLike from the training dataset (or from a dataset built like it), so that
  // both share one binning; Train checks this.
  void AddValidData(std::shared_ptr<const Dataset> valid_data);

  // Asked between boosting iterations (tier 5: between training steps) whether to stop; true
  // ends Train with TrainInterrupted. It runs on the thread that called Train. An empty check
  // (the default) never stops.
  using InterruptCheck = std::function<bool()>;
  void SetInterruptCheck(InterruptCheck check);

  // Column names of the training table for the model to keep: one per training feature (or
  // none) and the label's (or ""). The next Train stores them in the model, and model files
  // carry them, so that callers can match the columns of new data by name. DataError when the
  // booster has a training dataset and the feature-name count is neither 0 nor its feature
  // count.
  void SetColumnNames(std::vector<std::string> feature_names, std::string label_name);
  // The names the model keeps; empty when it has none (older model files, or none were given).
  const std::vector<std::string>& FeatureNames() const;
  const std::string& LabelName() const;

  // Trains from scratch: a second call replaces the model of the first rather than appending
  // to it. Before anything is trained it checks the inputs (DataError naming the dataset, the
  // row and the value): labels the objective can learn from (finite; 0 or 1 for binary; whole
  // class numbers below num_class for multiclass; grades in [0, 31] for lambdarank), finite
  // non-negative weights not all 0, and a validation dataset binned like the training one.
  // DataError without a training dataset; TrainError on a non-finite training score;
  // TrainInterrupted when the interrupt check asks to stop. On any exception the booster keeps
  // the model it had before the call (an empty one for a fresh booster).
  void Train();

  // Raw scores, n * K doubles row-major, for a row-major n x f float matrix. DataError when f
  // is not the model's feature count, or with neither a model nor a training dataset.
  std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t f) const;
  // Scores as Predict and, when contrib is given, n * T0 token weights averaged over blocks
  // (T0: NumTokens()). ConfigError for tier-5 models.
  std::vector<double> PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                     std::vector<float>* contrib) const;
  // The k context rows each row attends to most, best first: their training-row indices and
  // weights, n * k each. Tier-5 models only (ConfigError otherwise).
  void PredictNeighbors(const float* x, std::int32_t n, std::int32_t f, std::int32_t k,
                        std::int32_t* indices, float* weights) const;

  // Model files. Saving assembles the whole image first; loading replaces the model and the
  // configuration, or throws IOError and leaves the booster unchanged.
  void SaveModel(const std::string& path) const;
  void LoadModel(const std::string& path);
  // The image SaveModel writes, and LoadModel from such an image held in memory.
  std::vector<std::uint8_t> SaveToBuffer() const;
  void LoadModelFromBuffer(const std::uint8_t* data, std::size_t size);
  // A short text summary of the model for people (block and output counts, one line per block).
  void DumpText(const std::string& path) const;

  // The model's output count K (1 before any training or loading).
  std::int32_t NumOutputs() const;
  // Tokens of the first block (0 without blocks, and for tier-5 models).
  std::int32_t NumTokens() const;
  // Boosting iterations the model keeps (0 for tier-5 models).
  std::int32_t NumIterations() const;
  // The best iteration (tier 5: epoch) of the last training run.
  std::int32_t BestIteration() const;
  // Scores of the validation rows after the last training run (N_v * K, row-major).
  const std::vector<double>& ValidScores() const;
  const Config& GetConfig() const;
  bool HasValidData() const;
  // One record per iteration of the last tiers 0-3 training run, in iteration order, including
  // iterations that early-stopping truncation later removed from the model.
  const std::vector<EvalRecord>& EvalHistory() const;

  // What the booster holds (configuration, datasets, model, training record), defined inside
  // the library.
  struct State;

 private:
  friend struct BoosterAccess;  // the library's own view of the state
  std::unique_ptr<State> state_;
};

}  // namespace tarnlight
