// The state behind a Booster and the library's view of it, for the model-file code and for
// tests: the learner it holds and what the last training run recorded.
#pragma once

#include <memory>
#include <vector>

#include "booster/boosted_learner.h"
#include "booster/learner.h"
#include "model/model.h"
#include "tarnlight/booster.h"

namespace tarnlight {

struct Booster::State {
  Config config;
  std::shared_ptr<const Dataset> train_data;
  std::vector<std::shared_ptr<const Dataset>> valid_sets;
  std::vector<std::vector<double>> valid_init;  // per set, empty for the model's scores
  std::vector<double> train_init;
  Booster::GradientFunction gradients;
  std::unique_ptr<Model> init_model;
  // The trained or loaded model; an empty boosted model before either.
  std::unique_ptr<Learner> learner;
  TrainingRecord record;
  // The run driven by Update, writing into learner and record; null when none is open.
  std::unique_ptr<BoostingSession> session;
  Booster::InterruptCheck interrupt_check;
  // Data-parallel training (see booster/distributed.h): the training data are this worker's
  // rows and the run sums over every worker through it. Null for one process.
  Collective* collective = nullptr;
  // Column names for the next training run's model (SetColumnNames).
  ColumnNames columns;

  // Takes over a learner and the configuration its model carries; ends an open run.
  void Adopt(std::unique_ptr<Learner> next);
};

struct BoosterAccess {
  static Booster::State& Of(Booster& booster) { return *booster.state_; }
  static const Booster::State& Of(const Booster& booster) { return *booster.state_; }
  // N * K training scores after the last tiers 0-3 training run, row-major.
  static const std::vector<double>& TrainScores(const Booster& booster) {
    return Of(booster).record.train_scores;
  }
  // The boosted model the booster holds (std::bad_cast when it holds a tier-5 model).
  static const Model& BoostedModel(const Booster& booster);
};

}  // namespace tarnlight
