// The loss interface. Lifecycle: the booster creates one objective per training run with
// Create, calls Init once with the training dataset, InitScore once per dataset to get the
// starting raw scores, GetGradients once per boosting iteration on the training scores, and
// EvalMetric after every iteration on training and validation scores (smaller is better).
// MetricName and the output transform (NumOutputColumns, TransformScores) are constant and may be
// called at any time, also on an objective created only to read them (prediction, progress lines).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {

class Objective {
 public:
  virtual ~Objective() = default;

  // Prepares per-dataset state; called once before training.
  virtual void Init(const Dataset& train) = 0;

  // Throws DataError naming the dataset ("training", "validation"), the row and the value for
  // the first label this objective cannot learn from: one that is not finite, or one that
  // LabelRule rejects. The booster runs it on the training and validation labels before
  // training starts.
  void CheckLabels(const float* labels, std::int32_t n, const char* dataset) const;
  // "" when the objective can learn from this finite label, otherwise the rule it breaks (for
  // the message). Every finite label by default.
  virtual std::string LabelRule(float /*label*/) const { return std::string(); }

  // Initial raw score of every score slot (N * NumClasses() entries, row-major).
  virtual std::vector<double> InitScore(const Dataset& data) const = 0;

  // Fills gradients and Hessians (n * NumClasses() entries) for the given raw scores.
  // weights may be null (all weights 1).
  virtual void GetGradients(const double* scores, std::int32_t n, const float* labels,
                            const float* weights, double* gradients, double* hessians) const = 0;

  // The metric of the given raw scores; query_boundaries may be null.
  virtual double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                            const std::vector<std::int32_t>* query_boundaries) const = 0;

  // The name of EvalMetric's value, as progress lines and metric histories print it.
  virtual std::string MetricName() const = 0;

  // The output transform from raw scores to what the objective predicts for a user: the
  // identity for regression and ranking, class probabilities for binary (two columns,
  // 1 - p and p) and multiclass (K columns, a softmax). NumOutputColumns gives the width of a
  // transformed row.
  virtual bool HasProbabilities() const { return false; }
  virtual int NumOutputColumns() const { return NumClasses(); }
  // Transforms n rows of NumClasses() raw scores into n rows of NumOutputColumns() values.
  virtual void TransformScores(const double* raw, std::int64_t n, double* out) const;

  virtual int NumClasses() const { return 1; }
  virtual bool IsRanking() const { return false; }

  // Creates the objective named by config.objective; ConfigError "Unknown objective: <name>"
  // for any other name.
  static std::unique_ptr<Objective> Create(const Config& config);
};

}  // namespace tarnlight
