// An objective whose gradients and Hessians come from a caller-supplied function (a custom loss
// written outside the library), with the metric and output transform of a named objective when
// the configuration names one ("custom" or "none" name none: no metric, raw scores only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "objective/objective.h"

namespace tarnlight {

// Fills grad and hess (size = n * K values each, row-major [i][k]) for the raw scores.
using GradientFunction =
    std::function<void(const double* scores, std::int64_t size, double* grad, double* hess)>;

class CustomObjective : public Objective {
 public:
  // base may be null (no metric, identity transform); num_classes is K >= 1. A null function
  // makes GetGradients throw ConfigError: such an objective only names metrics and transforms.
  CustomObjective(GradientFunction gradients, std::unique_ptr<Objective> base, int num_classes);

  void Init(const Dataset& train) override;
  // Every score starts at 0, whatever the base objective would start from.
  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, std::int32_t n, const float* labels, const float* weights,
                    double* gradients, double* hessians) const override;
  // The base objective's metric; NaN without a base.
  double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                    const std::vector<std::int32_t>* query_boundaries) const override;
  // The base objective's metric name; empty without a base.
  std::string MetricName() const override;
  bool HasProbabilities() const override;
  int NumOutputColumns() const override;
  void TransformScores(const double* raw, std::int64_t n, double* out) const override;
  int NumClasses() const override { return num_classes_; }
  bool IsRanking() const override { return base_ != nullptr && base_->IsRanking(); }

  // True for the objective names that name no built-in loss ("custom", "none").
  static bool IsCustomName(const std::string& name);

 private:
  GradientFunction gradients_;
  std::unique_ptr<Objective> base_;
  int num_classes_;
};

// The objective of a training run with caller-supplied gradients: config.objective's metric and
// transform when it names a built-in objective (ConfigError for an unknown name).
std::unique_ptr<Objective> MakeCustomObjective(const Config& config, GradientFunction gradients);

}  // namespace tarnlight
