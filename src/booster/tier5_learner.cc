// Tier5Learner: training through the in-context engine and prediction through its cached
// single-row path.
#include "booster/tier5_learner.h"

#include <utility>

#include "icl/engine.h"
#include "tarnlight/errors.h"

namespace tarnlight {

// Wraps the in-context engine as a learner, either by rebuilding the engine from a model's saved
// state or by adopting one that Train has just run. Train configures the engine, runs it, converts
// its epoch history into the booster's records and copies what a model file needs into the
// Tier5Model. Prediction and neighbour calls then go straight to the engine.
Tier5Learner::Tier5Learner(Tier5Model model)
    : model_(std::move(model)), engine_(std::make_unique<icl::IclEngine>(model_.saved)) {}

Tier5Learner::Tier5Learner(Tier5Model model, std::unique_ptr<icl::IclEngine> engine)
    : model_(std::move(model)), engine_(std::move(engine)) {}

// Defined here, where the engine's header is included, because unique_ptr needs the complete type
// to delete it.
Tier5Learner::~Tier5Learner() = default;

std::unique_ptr<Tier5Learner> Tier5Learner::Train(const Config& config, const Dataset& train,
                                                  const Dataset* valid, TrainingRecord* record,
                                                  const Booster::InterruptCheck& interrupted) {
  auto engine = std::make_unique<icl::IclEngine>(config, &train);
  // The validation data and the interrupt check must be set before Train runs, or the run would go
  // without them.
  engine->SetValidData(valid);
  engine->SetInterruptCheck(interrupted);
  engine->Train();
  record->best_iteration = engine->best_epoch();
  // One record per epoch: the mean episode loss and the validation metric.
  record->history.clear();
  for (const icl::IclEngine::EpochRecord& e : engine->history()) {
    Booster::EvalRecord epoch;
    epoch.train = e.train_loss;
    epoch.valid = e.valid_metric;
    // Without validation data valid_sets stays empty, so its length tells whether a set was given,
    // while valid is copied either way.
    if (valid != nullptr) epoch.valid_sets.push_back(e.valid_metric);
    record->history.push_back(std::move(epoch));
  }
  Tier5Model model;
  model.num_outputs = engine->dims().num_outputs;
  model.config = config;
  model.bin_mappers = train.GetBinMappers();
  // The saved state has to be read before the engine is moved into the learner on return.
  model.saved = engine->saved();
  // Plain new is used because make_unique cannot reach the private constructor.
  return std::unique_ptr<Tier5Learner>(new Tier5Learner(std::move(model), std::move(engine)));
}

std::vector<double> Tier5Learner::Predict(const float* x, std::int32_t n, std::int32_t f,
                                          const std::vector<BinMapper>& mappers) const {
  // The engine checks the feature count itself.
  return engine_->Predict(x, n, f, mappers);
}

std::vector<double> Tier5Learner::PredictContrib(const float*, std::int32_t, std::int32_t,
                                                 const std::vector<BinMapper>&,
                                                 std::vector<float>*) const {
  throw ConfigError(
      "predict_contrib is not supported for tier=5; use PredictNeighbors (context_neighbors) "
      "instead");
}

void Tier5Learner::PredictNeighbors(const float* x, std::int32_t n, std::int32_t f,
                                    const std::vector<BinMapper>& mappers, std::int32_t k,
                                    std::int32_t* indices, float* weights) const {
  engine_->PredictNeighbors(x, n, f, mappers, k, indices, weights);
}

}  // namespace tarnlight
