// The learner interface: what a trained model does for the booster. A booster holds one learner,
// the boosted attentive blocks of tiers 0-3 or the tier-5 in-context engine, and the learner
// factory picks which one a configuration trains. Model files reach a learner's model through
// the visitor, so the booster itself never asks which kind it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/bin_mapper.h"
#include "model/model.h"
#include "tarnlight/booster.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {

// Calls the overload for the model a learner holds.
class LearnerVisitor {
 public:
  virtual ~LearnerVisitor() = default;
  virtual void Visit(const Model& model) = 0;
  virtual void Visit(const Tier5Model& model) = 0;
};

// What one training run reports besides the learner.
struct TrainingRecord {
  std::int32_t best_iteration = 0;
  std::vector<Booster::EvalRecord> history;  // one per iteration run (tier 5: per epoch)
  std::vector<double> train_scores;          // N * K after the last iteration (tiers 0-3)
  // Per validation set, N_v * K after the last iteration (tiers 0-3).
  std::vector<std::vector<double>> valid_scores;
};

class Learner {
 public:
  virtual ~Learner() = default;

  virtual std::int32_t NumOutputs() const = 0;
  // Tokens of the first block; 0 without blocks.
  virtual std::int32_t NumTokens() const = 0;
  // Boosting iterations kept; 0 for a tier-5 model.
  virtual std::int32_t NumIterations() const = 0;
  // The model's bin mappers; empty for a model that carries none.
  virtual const std::vector<BinMapper>& BinMappers() const = 0;
  // The configuration the model was trained or loaded with.
  virtual const Config& GetConfig() const = 0;
  // The training table's column names the model keeps (empty when none were given).
  virtual const ColumnNames& Columns() const = 0;
  virtual void SetColumns(ColumnNames columns) = 0;

  // Raw scores (n * K) of a row-major n x f matrix mapped with `mappers`. DataError when f is
  // not the mappers' feature count.
  virtual std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t f,
                                      const std::vector<BinMapper>& mappers) const = 0;
  // Scores and n * T0 token weights averaged over blocks; ConfigError where not supported.
  virtual std::vector<double> PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                             const std::vector<BinMapper>& mappers,
                                             std::vector<float>* contrib) const = 0;
  // The k context rows each row attends to most; ConfigError where not supported.
  virtual void PredictNeighbors(const float* x, std::int32_t n, std::int32_t f,
                                const std::vector<BinMapper>& mappers, std::int32_t k,
                                std::int32_t* indices, float* weights) const = 0;

  virtual void Accept(LearnerVisitor& visitor) const = 0;
};

// Trains the learner of config.tier on `train` (validation data may be null) and fills `record`.
// `interrupted` (may be empty) is polled between iterations; when it returns true, training
// throws TrainInterrupted.
std::unique_ptr<Learner> TrainLearner(const Config& config, const Dataset& train,
                                      const Dataset* valid, TrainingRecord* record,
                                      const Booster::InterruptCheck& interrupted);

// Throws TrainInterrupted when the check is set and asks to stop; `where` ends the message
// ("before iteration 12").
void PollInterrupt(const Booster::InterruptCheck& interrupted, const std::string& where);

// A learner around a loaded model.
std::unique_ptr<Learner> MakeLearner(Model model);
std::unique_ptr<Learner> MakeLearner(Tier5Model model);

}  // namespace tarnlight
