// The model-level object: trains a model on a dataset (tiers 0-3 by boosting attentive blocks),
// tracks the best iteration and stops early on a validation set, predicts raw scores and token
// contributions, and saves and loads model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/block_inference.h"
#include "model/model.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {

namespace icl {
class IclEngine;
}  // namespace icl

class Booster {
 public:
  using BlockLUT = tarnlight::BlockLUT;
  using BlockContext = tarnlight::BlockContext;

  // The metrics of one boosting iteration; valid is 0 without a validation dataset.
  struct EvalRecord {
    double train = 0.0;
    double valid = 0.0;
  };

  // Copies and validates the configuration (ConfigError); shares the training dataset.
  Booster(const Config& config, std::shared_ptr<const Dataset> train_data);
  ~Booster();

  // Sets the validation dataset (replacing an earlier one).
  void AddValidData(std::shared_ptr<const Dataset> valid_data);

  // Trains from scratch: a second call replaces the model of the first rather than appending
  // to it. TrainError on a non-finite training score.
  void Train();

  std::int32_t BestIteration() const { return best_iteration_; }
  void ApplyThreadConfig() const;
  void LogProgress(int iter, double train_metric, double valid_metric) const;

  // Raw scores, n * K doubles row-major, for a row-major n x f float matrix.
  std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t f) const;
  // Scores as Predict and, when contrib is given, n * T0 token weights averaged over blocks.
  std::vector<double> PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                     std::vector<float>* contrib) const;
  // Context neighbours of each row (tier-5 models only).
  void PredictNeighbors(const float* x, std::int32_t n, std::int32_t f, std::int32_t k,
                        std::int32_t* indices, float* weights) const;

  void SaveModel(const std::string& path) const;
  void LoadModel(const std::string& path);
  // LoadModel from an in-memory image of a model file (Serializer::SaveToBuffer).
  void LoadModelFromBuffer(const std::uint8_t* data, std::size_t size);

  const Model& GetModel() const { return model_; }
  // Scores of the validation rows after the last training run (N_v * K, row-major).
  const std::vector<double>& ValidScores() const { return valid_scores_; }
  const Config& GetConfig() const { return config_; }
  bool HasValidData() const { return valid_data_ != nullptr; }
  // One record per iteration of the last tiers 0-3 training run, in iteration order, including
  // iterations that early-stopping truncation later removed from the model.
  const std::vector<EvalRecord>& EvalHistory() const { return eval_history_; }

 private:
  friend struct BoosterAccess;  // the library's and its tests' view of the internals

  // Per-block tables and contexts for prediction, built on first use after a model change.
  struct PredictCache {
    std::vector<BlockLUT> luts;
    std::vector<BlockContext> contexts;
  };

  std::shared_ptr<const PredictCache> EnsurePredictCache() const;
  void DropPredictCache();
  // Takes over a freshly read model and the configuration it carries.
  void AdoptLoadedModel(Model loaded);
  void UpdateValidScores(const AttentiveBlock& block);
  void TrainTier5();
  const std::vector<BinMapper>& ModelMappers() const;
  const std::vector<BinMapper>& MappersInUse(const char* caller, std::int32_t f) const;
  std::vector<double> PredictRows(const float* x, std::int32_t n, std::int32_t f,
                                  std::vector<float>* contrib) const;

  Config config_;
  std::shared_ptr<const Dataset> train_data_;
  std::shared_ptr<const Dataset> valid_data_;
  Model model_;
  std::int32_t best_iteration_ = 0;
  std::vector<double> train_scores_;
  std::vector<double> valid_scores_;
  std::vector<float> prev_token_weight_;
  std::vector<EvalRecord> eval_history_;
  // The cache is built under a lock and handed out as a shared snapshot, so concurrent
  // predictions on one booster (the Python layer releases the interpreter lock) are safe.
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const PredictCache> predict_cache_;
  // The tier-5 engine after tier-5 training or after loading a tier-5 model; when present it
  // serves every prediction instead of the blocks.
  std::unique_ptr<icl::IclEngine> icl_engine_;
};

}  // namespace tarnlight
