// The checks Booster::Train runs on its inputs before any learner starts, for mistakes that
// training would otherwise turn into a crash or a quietly wrong model: labels the objective
// cannot learn from, and a validation dataset binned apart from the training dataset.
#pragma once

#include <vector>

#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {

// DataError when a validation dataset does not share the training dataset's bin mappers (it
// was not built with BuildLike from it).
void CheckValidationBinning(const Dataset& train, const std::vector<const Dataset*>& valid);

// CheckValidationBinning, then DataError for a training or validation label that the configured
// objective rejects (Objective::CheckLabels). ConfigError for an unknown objective.
void CheckTrainingInputs(const Config& config, const Dataset& train,
                         const std::vector<const Dataset*>& valid);

}  // namespace tarnlight
