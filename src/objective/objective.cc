// The objective factory: maps the configured objective name to its family.
#include "objective/objective.h"

#include <algorithm>
#include <cmath>

#include "objective/binary.h"
#include "objective/custom.h"
#include "objective/lambdarank.h"
#include "objective/multiclass.h"
#include "objective/objective_util.h"
#include "objective/regression.h"
#include "tarnlight/errors.h"

namespace tarnlight {

void Objective::TransformScores(const double* raw, std::int64_t n, double* out) const {
  // The copy length counts input scores, so it suits only objectives whose NumOutputColumns equals
  // NumClasses; one that widens its rows has to override this.
  std::copy(raw, raw + n * NumClasses(), out);
}

void Objective::CheckLabels(const float* labels, std::int32_t n, const char* dataset) const {
  for (std::int32_t i = 0; i < n; ++i) {
    // Finiteness is tested first because LabelRule is specified for finite labels only, and its
    // default accepts everything.
    if (!std::isfinite(labels[i])) {
      FailLabel(dataset, i, labels[i], "labels must be finite numbers");
    }
    const std::string rule = LabelRule(labels[i]);
    if (!rule.empty()) FailLabel(dataset, i, labels[i], rule);
  }
}

std::unique_ptr<Objective> Objective::Create(const Config& config) {
  // Names are compared exactly, including case, and several are aliases of one family.
  const std::string& name = config.objective;
  if (name == "regression" || name == "regression_l2" || name == "mse") {
    return std::make_unique<RegressionL2>();
  }
  if (name == "huber") return std::make_unique<RegressionHuber>(config.huber_alpha);
  if (name == "quantile") return std::make_unique<RegressionQuantile>(config.quantile_alpha);
  // Absolute error is the quantile loss at 0.5, scaled by a half: a residual of 4 costs 2, and
  // unweighted gradients are 0.5 or -0.5.
  if (name == "mae" || name == "regression_l1") return std::make_unique<RegressionQuantile>(0.5);
  if (name == "binary" || name == "binary_crossentropy") return MakeBinary(config.h_min);
  if (name == "multiclass" || name == "softmax") {
    return MakeMulticlass(config.num_class, config.h_min);
  }
  if (name == "lambdarank" || name == "rank") return MakeLambdaRank(config);
  // A loss written by the caller: no gradients without a function (set by the booster).
  if (CustomObjective::IsCustomName(name)) return MakeCustomObjective(config, nullptr);
  throw ConfigError("Unknown objective: " + name);
}

}  // namespace tarnlight
