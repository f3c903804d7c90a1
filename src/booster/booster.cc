// Booster: the public object around one learner. It keeps the configuration and the datasets,
// trains through the learner factory, and hands predictions to the learner with the bin mappers
// in use.
#include "tarnlight/booster.h"

#include <omp.h>

#include <string>
#include <utility>

#include "booster/boosted_learner.h"
#include "booster/booster_access.h"
#include "booster/tier5_learner.h"
#include "booster/training_checks.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

void ApplyThreadConfig(const Config& config) {
  if (config.num_threads > 0) omp_set_num_threads(config.num_threads);
}

// The bin mappers of the model, or of the training dataset before any model exists.
const std::vector<BinMapper>& MappersInUse(const Booster::State& s) {
  const std::vector<BinMapper>& own = s.learner->BinMappers();
  if (!own.empty()) return own;
  if (s.train_data) return s.train_data->GetBinMappers();
  throw DataError("the booster has neither a trained or loaded model nor a training dataset");
}

}  // namespace

std::unique_ptr<Learner> TrainLearner(const Config& config, const Dataset& train,
                                      const Dataset* valid, TrainingRecord* record,
                                      const Booster::InterruptCheck& interrupted) {
  if (config.tier == 5) return Tier5Learner::Train(config, train, valid, record, interrupted);
  return BoostedLearner::Train(config, train, valid, record, interrupted);
}

void PollInterrupt(const Booster::InterruptCheck& interrupted, const std::string& where) {
  if (interrupted && interrupted()) throw TrainInterrupted("Training interrupted " + where);
}

std::unique_ptr<Learner> MakeLearner(Model model) {
  return std::make_unique<BoostedLearner>(std::move(model));
}

std::unique_ptr<Learner> MakeLearner(Tier5Model model) {
  return std::make_unique<Tier5Learner>(std::move(model));
}

void Booster::State::Adopt(std::unique_ptr<Learner> next) {
  learner = std::move(next);
  // A model file restores only the keys of its header; everything else is back at its default.
  config = learner->GetConfig();
}

const Model& BoosterAccess::BoostedModel(const Booster& booster) {
  return dynamic_cast<const BoostedLearner&>(*Of(booster).learner).model();
}

Booster::Booster(const Config& config, std::shared_ptr<const Dataset> train_data)
    : state_(std::make_unique<State>()) {
  state_->config = config;
  state_->config.Validate();
  state_->train_data = std::move(train_data);
  state_->learner = MakeLearner(Model());
}

Booster::~Booster() = default;

void Booster::AddValidData(std::shared_ptr<const Dataset> valid_data) {
  state_->valid_data = std::move(valid_data);
}

void Booster::SetInterruptCheck(InterruptCheck check) {
  state_->interrupt_check = std::move(check);
}

void Booster::SetColumnNames(std::vector<std::string> feature_names, std::string label_name) {
  State& s = *state_;
  if (s.train_data && !feature_names.empty() &&
      feature_names.size() != static_cast<std::size_t>(s.train_data->NumFeatures())) {
    throw DataError(std::to_string(feature_names.size()) + " feature names for a training " +
                    "dataset of " + std::to_string(s.train_data->NumFeatures()) + " features");
  }
  s.columns.features = std::move(feature_names);
  s.columns.label = std::move(label_name);
}

const std::vector<std::string>& Booster::FeatureNames() const {
  return state_->learner->Columns().features;
}

const std::string& Booster::LabelName() const { return state_->learner->Columns().label; }

void Booster::Train() {
  State& s = *state_;
  if (!s.train_data) throw DataError("Train: the booster has no training dataset");
  CheckTrainingInputs(s.config, *s.train_data, s.valid_data.get());
  ApplyThreadConfig(s.config);
  // A second run starts clean: the record and the model of the first are replaced. Both are
  // replaced only once the run has finished, so a failed or interrupted run leaves them as
  // they were.
  TrainingRecord record;
  std::unique_ptr<Learner> learner =
      TrainLearner(s.config, *s.train_data, s.valid_data.get(), &record, s.interrupt_check);
  learner->SetColumns(s.columns);
  s.learner = std::move(learner);
  s.record = std::move(record);
}

std::vector<double> Booster::Predict(const float* x, std::int32_t n, std::int32_t f) const {
  ApplyThreadConfig(state_->config);
  return state_->learner->Predict(x, n, f, MappersInUse(*state_));
}

std::vector<double> Booster::PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                            std::vector<float>* contrib) const {
  ApplyThreadConfig(state_->config);
  return state_->learner->PredictContrib(x, n, f, MappersInUse(*state_), contrib);
}

void Booster::PredictNeighbors(const float* x, std::int32_t n, std::int32_t f, std::int32_t k,
                               std::int32_t* indices, float* weights) const {
  ApplyThreadConfig(state_->config);
  state_->learner->PredictNeighbors(x, n, f, MappersInUse(*state_), k, indices, weights);
}

std::int32_t Booster::NumOutputs() const { return state_->learner->NumOutputs(); }
std::int32_t Booster::NumTokens() const { return state_->learner->NumTokens(); }
std::int32_t Booster::NumIterations() const { return state_->learner->NumIterations(); }
std::int32_t Booster::BestIteration() const { return state_->record.best_iteration; }
const std::vector<double>& Booster::ValidScores() const { return state_->record.valid_scores; }
const Config& Booster::GetConfig() const { return state_->config; }
bool Booster::HasValidData() const { return state_->valid_data != nullptr; }
const std::vector<Booster::EvalRecord>& Booster::EvalHistory() const {
  return state_->record.history;
}

}  // namespace tarnlight
