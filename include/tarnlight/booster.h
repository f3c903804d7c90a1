// The model-level object: trains a model on a dataset (tiers 0-3 by boosting attentive blocks,
// tier 5 with the in-context engine), tracks the best iteration and stops early on a validation
// set, predicts raw scores, token contributions and context neighbours, and saves and loads
// model files.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Sets the validation dataset (replacing an earlier one).
  void AddValidData(std::shared_ptr<const Dataset> valid_data);

  // Trains from scratch: a second call replaces the model of the first rather than appending
  // to it. DataError without a training dataset; TrainError on a non-finite training score.
  void Train();

  // Raw scores, n * K doubles row-major, for a row-major n x f float matrix. DataError when f
  // is not the model's feature count, or with neither a model nor a training dataset.
  std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t f) const;
  // Scores as Predict and, when contrib is given, n * T0 token weights averaged over blocks
  // (T0: NumTokens()). ConfigError for tier-5 models.
  std::vector<double> PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                     std::vector<float>* contrib) const;
  // Class probabilities, n * NumProbaColumns() doubles row-major: the model objective's output
  // transform applied to Predict's scores (binary: 1 - p and p; multiclass: a softmax over the K
  // scores). ConfigError naming the objective when it has no probabilities (regression,
  // ranking); DataError as Predict.
  std::vector<double> PredictProba(const float* x, std::int32_t n, std::int32_t f) const;
  // The width of a PredictProba row: 2 for a binary model, K for a multiclass one.
  // ConfigError as PredictProba.
  std::int32_t NumProbaColumns() const;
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
  // The name of the objective's metric, as progress lines print it and EvalHistory holds it
  // ("rmse", "binary_logloss", "ndcg_loss", ...).
  std::string MetricName() const;
  bool HasValidData() const;
  // One record per iteration of the last training run, in iteration order, including
  // iterations that early-stopping truncation later removed from the model. At tier 5 one
  // record per epoch: train holds the mean episode loss, valid the validation metric.
  const std::vector<EvalRecord>& EvalHistory() const;

  // What the booster holds (configuration, datasets, model, training record), defined inside
  // the library.
  struct State;

 private:
  friend struct BoosterAccess;  // the library's own view of the state
  std::unique_ptr<State> state_;
};

}  // namespace tarnlight
