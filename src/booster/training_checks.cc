// Input checks of Booster::Train; see training_checks.h.
#include "booster/training_checks.h"

#include <memory>
#include <string>

#include "objective/objective.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Bin numbers mean value ranges of one particular binning: the validation rows must be binned
// with the training dataset's mappers, or the trees' split bins would cut them elsewhere (and a
// narrower validation set would be read past its last feature).
void CheckOneBinning(const Dataset& train, const Dataset& valid) {
  if (&valid.GetBinMappers() == &train.GetBinMappers()) return;
  const std::string advice =
      "; build it from the training dataset with build_like (Dataset::BuildLike) so that both "
      "share one binning";
  if (valid.NumFeatures() != train.NumFeatures()) {
    throw DataError("the validation dataset has " + std::to_string(valid.NumFeatures()) +
                    " features, the training dataset " + std::to_string(train.NumFeatures()) +
                    advice);
  }
  throw DataError(
      "the validation dataset was binned on its own, so its bins do not mean what the training "
      "dataset's bins mean" +
      advice);
}

}  // namespace

void CheckValidationBinning(const Dataset& train, const std::vector<const Dataset*>& valid) {
  for (const Dataset* set : valid) CheckOneBinning(train, *set);
}

void CheckTrainingInputs(const Config& config, const Dataset& train,
                         const std::vector<const Dataset*>& valid) {
  CheckValidationBinning(train, valid);
  const std::unique_ptr<Objective> objective = Objective::Create(config);
  objective->CheckLabels(train.Labels().data(), train.NumData(), "training");
  for (const Dataset* set : valid) {
    objective->CheckLabels(set->Labels().data(), set->NumData(), "validation");
  }
}

}  // namespace tarnlight
