// Binary log-loss on raw log-odds scores, with the Hessian floored so that no leaf statistic
// collapses to zero.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objective/objective.h"
#include "objective/objective_util.h"

namespace tarnlight {

class BinaryLogloss : public Objective {
 public:
  explicit BinaryLogloss(double hessian_floor) : hessian_floor_(hessian_floor) {}

  void Init(const Dataset&) override {}
  // Every label is 0 or 1.
  std::string LabelRule(float label) const override;
  // BinaryInitialScore of the dataset in every entry.
  std::vector<double> InitScore(const Dataset& data) const override;
  // gradient (p - y)·w, Hessian w·max(floor, p·(1 - p)) with p = sigmoid(score).
  void GetGradients(const double* scores, std::int32_t n, const float* labels, const float* weights,
                    double* gradients, double* hessians) const override;
  // Mean log-loss with p clamped to [1e-15, 1 - 1e-15], unweighted.
  double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                    const std::vector<std::int32_t>* query_boundaries) const override;
  std::string MetricName() const override { return "binary_logloss"; }
  bool HasProbabilities() const override { return true; }
  int NumOutputColumns() const override { return 2; }
  // Row i becomes (1 - p, p) with p = sigmoid(raw[i]).
  void TransformScores(const double* raw, std::int64_t n, double* out) const override;

 private:
  double hessian_floor_;
};

std::unique_ptr<BinaryLogloss> MakeBinary(double hessian_floor);

// The log-odds of the (weighted) label mean, clamped to the log-odds of [1e-7, 0.9999999];
// 0 when the weight sum is not positive.
double BinaryInitialScore(const float* labels, const float* weights, std::int32_t n);
// The same from the label sums (which a data-parallel run adds up over its workers).
double BinaryInitialScore(const LabelSums& sums);

}  // namespace tarnlight
