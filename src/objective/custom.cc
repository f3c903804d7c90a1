// CustomObjective: gradients from a function, everything else from the named base objective.
#include "objective/custom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tarnlight/errors.h"

namespace tarnlight {

CustomObjective::CustomObjective(GradientFunction gradients, std::unique_ptr<Objective> base,
                                 int num_classes)
    : gradients_(std::move(gradients)), base_(std::move(base)), num_classes_(num_classes) {}

bool CustomObjective::IsCustomName(const std::string& name) {
  return name == "custom" || name == "none";
}

// The base needs this even though its gradients go unused: LambdaRankObjective, for one, stores
// the query boundaries here that its EvalMetric falls back on.
void CustomObjective::Init(const Dataset& train) {
  if (base_) base_->Init(train);
}

std::vector<double> CustomObjective::InitScore(const Dataset& data) const {
  // Widened before multiplying, so the product is not formed in int; 3 rows with 2 classes give 6
  // zeros.
  return std::vector<double>(static_cast<std::size_t>(data.NumData()) * num_classes_, 0.0);
}

// Labels and weights are ignored, so the function must bring its own. Its Hessians are passed on
// without a floor.
void CustomObjective::GetGradients(const double* scores, std::int32_t n, const float*, const float*,
                                   double* gradients, double* hessians) const {
  if (!gradients_) {
    throw ConfigError("objective 'custom' needs a gradient function (a custom objective)");
  }
  // The size counts values, not rows: 100 rows with 3 classes pass 300.
  gradients_(scores, static_cast<std::int64_t>(n) * num_classes_, gradients, hessians);
}

double CustomObjective::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                   const std::vector<std::int32_t>* query_boundaries) const {
  if (!base_) return std::numeric_limits<double>::quiet_NaN();
  return base_->EvalMetric(scores, n, labels, query_boundaries);
}

std::string CustomObjective::MetricName() const { return base_ ? base_->MetricName() : ""; }

bool CustomObjective::HasProbabilities() const { return base_ && base_->HasProbabilities(); }

int CustomObjective::NumOutputColumns() const {
  // Without a base, one column per class matches what TransformScores copies.
  return base_ ? base_->NumOutputColumns() : num_classes_;
}

void CustomObjective::TransformScores(const double* raw, std::int64_t n, double* out) const {
  if (base_) {
    base_->TransformScores(raw, n, out);
  } else {
    // Here n counts rows, so 4 rows with 3 classes copy 12 values; out must not start inside raw's
    // range.
    std::copy(raw, raw + n * num_classes_, out);
  }
}

std::unique_ptr<Objective> MakeCustomObjective(const Config& config, GradientFunction gradients) {
  std::unique_ptr<Objective> base;
  // For a custom name base stays null, which selects the fallback in each method that tests it.
  if (!CustomObjective::IsCustomName(config.objective)) base = Objective::Create(config);
  // A num_class below 1 becomes 1, or the score and gradient sizes would be zero or negative.
  return std::make_unique<CustomObjective>(std::move(gradients), std::move(base),
                                           std::max(config.num_class, 1));
}

}  // namespace tarnlight
