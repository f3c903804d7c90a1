// Multiclass softmax on K raw logits per row (row-major: row i, class k at i·K + k). The class
// of a row is its label truncated to an integer; labels whose class is outside 0..K-1 are
// rejected before they are used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objective/objective.h"

namespace tarnlight {

class MulticlassSoftmax : public Objective {
 public:
  // ConfigError "num_class must be >= 1" for num_class < 1.
  MulticlassSoftmax(int num_class, double hessian_floor);

  // Checks the training labels (CheckClassLabels).
  void Init(const Dataset& train) override;
  // Every label is a whole number in 0..K-1 (1.9 is rejected here, though it would truncate to
  // class 1: a fractional label is a regression target or an encoding mistake).
  std::string LabelRule(float label) const override;
  // K·N zeros.
  std::vector<double> InitScore(const Dataset& data) const override;
  // Per class k: gradient (p_k - [k = class])·w, Hessian w·max(floor, p_k·(1 - p_k)).
  void GetGradients(const double* scores, std::int32_t n, const float* labels, const float* weights,
                    double* gradients, double* hessians) const override;
  // Mean softmax cross-entropy, unweighted. Checks the labels first, since an invalid class
  // would index outside the row's scores.
  double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                    const std::vector<std::int32_t>* query_boundaries) const override;
  std::string MetricName() const override { return "multi_logloss"; }
  bool HasProbabilities() const override { return true; }
  // Each row's max-shifted softmax over its K scores.
  void TransformScores(const double* raw, std::int64_t n, double* out) const override;
  int NumClasses() const override { return num_class_; }

 private:
  std::int32_t num_class_;
  double hessian_floor_;
};

std::unique_ptr<MulticlassSoftmax> MakeMulticlass(int num_class, double hessian_floor);

// Throws DataError "Multiclass label <label> at row <row> is not a class number in 0..<K-1>"
// for the first row whose label does not truncate to a class in 0..K-1 (NaN included).
void CheckClassLabels(const float* labels, std::int32_t n, int num_class);

}  // namespace tarnlight
