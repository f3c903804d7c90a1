// Booster: the public object around one learner. It keeps the configuration and the datasets,
// trains through the learner factory, and hands predictions to the learner with the bin mappers
// in use.
#include "tarnlight/booster.h"

#include <omp.h>

#include <algorithm>
#include <string>
#include <utility>

#include "booster/boosted_learner.h"
#include "booster/booster_access.h"
#include "booster/tier5_learner.h"
#include "booster/training_checks.h"
#include "objective/objective.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// The OpenMP setting stays in force for later parallel regions of the calling thread, so the
// methods that train or predict call this first. A num_threads of zero or less leaves the current
// count as it is.
void ApplyThreadConfig(const Config& config) {
  if (config.num_threads > 0) omp_set_num_threads(config.num_threads);
}

// The bin mappers of the model, or of the training dataset before any model exists.
const std::vector<BinMapper>& MappersInUse(const Booster::State& s) {
  // A learner built from an empty Model has no mappers, which is how an untrained booster falls
  // through to its dataset. The result refers into the learner or the dataset, so it must not be
  // kept past a replacement of either.
  const std::vector<BinMapper>& own = s.learner->BinMappers();
  if (!own.empty()) return own;
  if (s.train_data) return s.train_data->GetBinMappers();
  throw DataError("the booster has neither a trained or loaded model nor a training dataset");
}

// The objective of the booster's configuration, created only for its names and its output
// transform (a loaded model's configuration is the one its file carries).
std::unique_ptr<Objective> ConfiguredObjective(const Booster::State& s) {
  return Objective::Create(s.config);
}

// The objective when it turns scores into class probabilities; ConfigError otherwise.
std::unique_ptr<Objective> ProbabilityObjective(const Booster::State& s) {
  // Shared by PredictProba and NumProbaColumns, so both refuse the same objectives with the same
  // message.
  std::unique_ptr<Objective> objective = ConfiguredObjective(s);
  if (!objective->HasProbabilities()) {
    throw ConfigError("predict_proba needs a classification model; this model's objective is '" +
                      s.config.objective + "' (use predict for its scores)");
  }
  return objective;
}

}  // namespace

// Booster::Train uses this for tier 5 only. For the other tiers it opens a BoostingSession itself,
// because initial scores, custom gradients, an init model and further validation sets have no
// parameter here.
std::unique_ptr<Learner> TrainLearner(const Config& config, const Dataset& train,
                                      const Dataset* valid, TrainingRecord* record,
                                      const Booster::InterruptCheck& interrupted) {
  if (config.tier == 5) return Tier5Learner::Train(config, train, valid, record, interrupted);
  return BoostedLearner::Train(config, train, valid, record, interrupted);
}

// An empty check means nobody asked to be polled; it is tested first because calling an empty
// std::function throws. The text in where completes the message, so "before block 3" gives
// "Training interrupted before block 3".
void PollInterrupt(const Booster::InterruptCheck& interrupted, const std::string& where) {
  if (interrupted && interrupted()) throw TrainInterrupted("Training interrupted " + where);
}

// The argument's type picks the overload. An empty Model is valid input and gives the learner of
// an untrained booster.
std::unique_ptr<Learner> MakeLearner(Model model) {
  return std::make_unique<BoostedLearner>(std::move(model));
}

std::unique_ptr<Learner> MakeLearner(Tier5Model model) {
  return std::make_unique<Tier5Learner>(std::move(model));
}

// The session goes first because it holds references to the learner about to be replaced. The
// configuration is overwritten as a whole, so settings made on this booster earlier, the thread
// count included, give way to those the model carries.
void Booster::State::Adopt(std::unique_ptr<Learner> next) {
  session.reset();
  learner = std::move(next);
  // A model file restores only the keys of its header; everything else is back at its default.
  config = learner->GetConfig();
}

// The reference points into the learner and ends with it: a later Train, a first Update or an
// Adopt replaces that object.
const Model& BoosterAccess::BoostedModel(const Booster& booster) {
  return dynamic_cast<const BoostedLearner&>(*Of(booster).learner).model();
}

Booster::Booster(const Config& config, std::shared_ptr<const Dataset> train_data)
    : state_(std::make_unique<State>()) {
  state_->config = config;
  state_->config.Validate();
  state_->train_data = std::move(train_data);
  // From here on the learner is never null, which lets the accessors below dereference it without
  // a check even before training.
  state_->learner = MakeLearner(Model());
}

// Defaulted here because destroying the unique_ptr needs the complete State. State declares
// session after learner, record and the datasets, so the session that refers to them is destroyed
// before they are.
Booster::~Booster() = default;

// Replaces the whole list with one set. An open session holds raw pointers to the current sets,
// and dropping them could free data it still reads, hence the refusal. The empty initial score
// means the set starts from the model's own scores.
void Booster::AddValidData(std::shared_ptr<const Dataset> valid_data) {
  if (state_->session) throw ConfigError("AddValidData: a training run is open; use AddValidSet");
  state_->valid_sets.assign(1, std::move(valid_data));
  state_->valid_init.assign(1, {});
}

void Booster::SetInterruptCheck(InterruptCheck check) {
  state_->interrupt_check = std::move(check);
}

// The names wait in the state until a run hands them to its learner, while FeatureNames and
// LabelName read the learner's. New names therefore show up only after the next run has installed
// its model. An empty list skips the count check.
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

void Booster::AddValidSet(std::shared_ptr<const Dataset> valid_data,
                          std::vector<double> init_score) {
  State& s = *state_;
  // The session takes the set before the lists grow, so if it throws, the lists still match what
  // the session knows. It gets a copy of the scores because the original is stored below for later
  // runs, and a raw pointer that valid_sets keeps alive.
  if (s.session) s.session->AddValid(valid_data.get(), init_score);
  s.valid_sets.push_back(std::move(valid_data));
  s.valid_init.push_back(std::move(init_score));
}

std::int32_t Booster::NumValidSets() const {
  return static_cast<std::int32_t>(state_->valid_sets.size());
}

void Booster::SetInitScore(std::vector<double> init_score) {
  state_->train_init = std::move(init_score);
}

// Copied into the inputs when a run begins, so a change made while a session is open counts from
// the next run. With a function set, BeginRun checks only the binning of the validation sets, not
// the labels.
void Booster::SetCustomObjective(GradientFunction gradients) {
  state_->gradients = std::move(gradients);
}

void Booster::SetInitModel(const Booster& init) {
  const auto* boosted = dynamic_cast<const BoostedLearner*>(init.state_->learner.get());
  if (boosted == nullptr) throw ConfigError("init_model must be a model of tiers 0-3");
  // Holding a copy lets init be retrained or destroyed before this booster's run begins.
  state_->init_model = std::make_unique<Model>(boosted->model());
}

namespace {

std::vector<const Dataset*> ValidSets(const Booster::State& s) {
  std::vector<const Dataset*> sets;
  for (const auto& valid : s.valid_sets) sets.push_back(valid.get());
  return sets;
}

// Starts a run of tiers 0-3 over the booster's datasets into `learner` and `record`.
std::unique_ptr<BoostingSession> BeginRun(Booster::State& s, BoostedLearner* learner,
                                          TrainingRecord* record) {
  // Update has no such check of its own and relies on this one.
  if (!s.train_data) throw DataError("Train: the booster has no training dataset");
  // A custom objective decides for itself what its labels may be.
  if (s.gradients) {
    CheckValidationBinning(*s.train_data, ValidSets(s));
  } else {
    CheckTrainingInputs(s.config, *s.train_data, ValidSets(s));
  }
  // Datasets and the init model are passed as raw pointers that the state must keep alive during
  // the run. The score vectors are copied, not moved, so a second run starts from the same scores.
  BoostingSession::Inputs inputs;
  inputs.train = s.train_data.get();
  for (const auto& valid : s.valid_sets) inputs.valid.push_back(valid.get());
  inputs.train_init = s.train_init;
  inputs.valid_init = s.valid_init;
  inputs.init_model = s.init_model.get();
  inputs.gradients = s.gradients;
  inputs.interrupted = s.interrupt_check;
  inputs.collective = s.collective;
  learner->SetColumns(s.columns);
  return std::make_unique<BoostingSession>(s.config, std::move(inputs), learner, record);
}

}  // namespace

// Runs a whole training into a local learner and record and installs them at the end. The dataset
// check comes before the reset, so a call without data leaves an open run untouched.
void Booster::Train() {
  State& s = *state_;
  if (!s.train_data) throw DataError("Train: the booster has no training dataset");
  // An open session refers to the learner and record that this run will replace, so it has to end
  // first, even if the new run then fails.
  s.session.reset();
  ApplyThreadConfig(s.config);
  // A second run starts clean: the record and the model of the first are replaced. Both are
  // replaced only once the run has finished, so a failed or interrupted run leaves them as
  // they were.
  TrainingRecord record;
  if (s.config.tier == 5) {
    // TrainLearner cannot receive gradients or an init model, so they are rejected here instead of
    // being silently ignored.
    if (s.gradients) throw ConfigError("a custom objective is not available at tier 5");
    if (s.init_model) throw ConfigError("continued training is not available at tier 5");
    CheckTrainingInputs(s.config, *s.train_data, ValidSets(s));
    // Every validation set was checked above, but only the first one takes part in tier-5
    // training.
    std::unique_ptr<Learner> learner = TrainLearner(
        s.config, *s.train_data, s.valid_sets.empty() ? nullptr : s.valid_sets[0].get(), &record,
        s.interrupt_check);
    learner->SetColumns(s.columns);
    s.learner = std::move(learner);
  } else {
    auto learner = std::make_unique<BoostedLearner>(Model());
    std::unique_ptr<BoostingSession> run = BeginRun(s, learner.get(), &record);
    // Step returns true on early stopping: with num_iterations 100 and a stop at iteration 40, the
    // last 60 steps never run. Finish then truncates the blocks before the learner is installed.
    for (int iter = 1; iter <= s.config.num_iterations; ++iter) {
      if (run->Step()) break;
    }
    run->Finish();
    s.learner = std::move(learner);
  }
  // The session wrote into this local record through a reference, so it is moved only after the
  // session has gone out of scope.
  s.record = std::move(record);
}

// The first call opens a run and each call performs one iteration. Nothing here compares with
// num_iterations, so the caller decides when to stop. A true result leaves the session open until
// FinishTraining, Train or Adopt ends it.
bool Booster::Update() {
  State& s = *state_;
  ApplyThreadConfig(s.config);
  if (!s.session) {
    if (s.config.tier == 5) throw ConfigError("Update is available for tiers 0-3 only");
    auto learner = std::make_unique<BoostedLearner>(Model());
    // Unlike Train, this run writes straight into the state's record, so the old one is set aside
    // and put back if the run cannot begin.
    TrainingRecord previous = std::move(s.record);
    s.record = TrainingRecord();
    std::unique_ptr<BoostingSession> run;
    try {
      run = BeginRun(s, learner.get(), &s.record);
    } catch (...) {
      s.record = std::move(previous);
      throw;
    }
    // Begun without failure: the new run's model replaces the old one.
    s.learner = std::move(learner);
    // The session refers to the learner object itself, whose address does not change when its
    // unique_ptr moves into the state.
    s.session = std::move(run);
  }
  return s.session->Step();
}

// Does nothing without an open run. A negative keep leaves the choice of length to early stopping.
// The model stays in the learner after the session is gone, while CurrentIteration falls back to
// 0.
void Booster::FinishTraining(std::int32_t keep) {
  State& s = *state_;
  if (!s.session) return;
  s.session->Finish(keep);
  s.session.reset();
}

std::int32_t Booster::CurrentIteration() const {
  return state_->session ? state_->session->iteration() : 0;
}

void Booster::SetLearningRate(double learning_rate) {
  // Written as a negation so that NaN is rejected too.
  if (!(learning_rate > 0.0)) throw ConfigError("learning_rate must be > 0");
  state_->config.learning_rate = learning_rate;
  if (state_->session) state_->session->SetLearningRate(learning_rate);
}

const std::vector<double>& Booster::CurrentScores(std::int32_t set) const {
  const State& s = *state_;
  if (!s.session) throw ConfigError("CurrentScores: no training run is open");
  // Set 0 is the training data, so the upper bound is inclusive: with two validation sets, 0, 1
  // and 2 are accepted and 3 is refused.
  if (set < 0 || set > static_cast<std::int32_t>(s.valid_sets.size())) {
    throw ConfigError("CurrentScores: no dataset " + std::to_string(set));
  }
  return s.session->Scores(set);
}

std::vector<double> Booster::Predict(const float* x, std::int32_t n, std::int32_t f) const {
  ApplyThreadConfig(state_->config);
  return state_->learner->Predict(x, n, f, MappersInUse(*state_));
}

std::vector<double> Booster::Predict(const float* x, std::int32_t n, std::int32_t f,
                                     std::int32_t num_iteration) const {
  const auto* boosted = dynamic_cast<const BoostedLearner*>(state_->learner.get());
  // A count of zero or less means the whole model. A tier-5 learner has no blocks to limit, so it
  // ignores the count.
  if (num_iteration <= 0 || boosted == nullptr) return Predict(x, n, f);
  ApplyThreadConfig(state_->config);
  return boosted->PredictBlocks(x, n, f, MappersInUse(*state_), num_iteration);
}

std::vector<double> Booster::PredictShap(const float* x, std::int32_t n, std::int32_t f,
                                         std::int32_t num_iteration) const {
  const State& s = *state_;
  const auto* boosted = dynamic_cast<const BoostedLearner*>(s.learner.get());
  if (boosted == nullptr) throw ConfigError("pred_contrib is not available for tier-5 models");
  ApplyThreadConfig(s.config);
  const std::vector<BinMapper>& mappers = MappersInUse(s);
  // The training rows weight the tree paths when the booster holds the dataset its model was
  // binned for.
  const bool train_covers = s.train_data && s.train_data->NumFeatures() == f &&
                            static_cast<std::size_t>(f) == mappers.size();
  // Zero is turned into -1 so that it means every block, as in Predict, and not the first zero
  // blocks. Without matching training rows the null pointer makes the explained rows supply the
  // path counts.
  return boosted->PredictShap(x, n, f, mappers, num_iteration <= 0 ? -1 : num_iteration,
                              train_covers ? &s.train_data->Bins() : nullptr,
                              train_covers ? s.train_data->NumData() : 0);
}

const std::vector<BinMapper>& Booster::ModelBinMappers() const {
  return state_->learner->BinMappers();
}

// Follows the same order as MappersInUse but answers 0 instead of throwing when there is neither a
// model nor a dataset.
std::int32_t Booster::NumFeatures() const {
  const std::vector<BinMapper>& own = state_->learner->BinMappers();
  if (!own.empty()) return static_cast<std::int32_t>(own.size());
  return state_->train_data ? state_->train_data->NumFeatures() : 0;
}

std::vector<double> Booster::PredictProba(const float* x, std::int32_t n, std::int32_t f) const {
  const std::unique_ptr<Objective> objective = ProbabilityObjective(*state_);
  // An untrained booster predicts one initial score per row whatever its objective.
  if (objective->NumClasses() != NumOutputs()) {
    throw DataError("predict_proba: the model has " + std::to_string(NumOutputs()) +
                    " outputs where its objective '" + state_->config.objective + "' has " +
                    std::to_string(objective->NumClasses()) + " (train or load a model first)");
  }
  const std::vector<double> scores = Predict(x, n, f);
  // The buffer is sized by output columns, which need not equal the number of raw scores per row:
  // 3 rows and 2 columns take 6 values. A negative n is clamped so it cannot wrap to a huge size.
  std::vector<double> proba(static_cast<std::size_t>(std::max(n, 0)) *
                            objective->NumOutputColumns());
  objective->TransformScores(scores.data(), n, proba.data());
  return proba;
}

std::int32_t Booster::NumProbaColumns() const {
  return ProbabilityObjective(*state_)->NumOutputColumns();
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
const std::vector<double>& Booster::ValidScores() const {
  // The method returns a reference, so the case without validation scores needs an empty vector
  // that outlives the call. Otherwise the scores are those of the first validation set.
  static const std::vector<double> kNone;
  return state_->record.valid_scores.empty() ? kNone : state_->record.valid_scores[0];
}
const Config& Booster::GetConfig() const { return state_->config; }
std::string Booster::MetricName() const { return ConfiguredObjective(*state_)->MetricName(); }
bool Booster::HasValidData() const { return !state_->valid_sets.empty(); }
const std::vector<Booster::EvalRecord>& Booster::EvalHistory() const {
  return state_->record.history;
}

}  // namespace tarnlight
