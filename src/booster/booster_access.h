// The library's view of a Booster's internals, for the model-file code and for tests: the
// trained model and the training scores the boosting loop accumulated.
#pragma once

#include <vector>

#include "model/model.h"
#include "tarnlight/booster.h"

namespace tarnlight {

struct BoosterAccess {
  // N * K training scores after the last training run, row-major.
  static const std::vector<double>& TrainScores(const Booster& booster) {
    return booster.train_scores_;
  }
};

}  // namespace tarnlight
