// The regression objectives: squared error (RegressionL2), Huber loss with a per-iteration
// residual quantile as its threshold (RegressionHuber) and the pinball loss of a quantile
// (RegressionQuantile, also the absolute error at 0.5).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "objective/objective.h"
#include "objective/objective_util.h"

namespace tarnlight {

class RegressionL2 : public Objective {
 public:
  void Init(const Dataset&) override {}
  // The (weighted) label mean in every entry.
  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, std::int32_t n, const float* labels, const float* weights,
                    double* gradients, double* hessians) const override;
  // Root mean squared error, unweighted.
  double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                    const std::vector<std::int32_t>* query_boundaries) const override;
  std::string MetricName() const override { return "rmse"; }
};

class RegressionHuber : public Objective {
 public:
  explicit RegressionHuber(double huber_alpha) : huber_alpha_(huber_alpha) {}

  void Init(const Dataset&) override {}
  // The lower median of the labels in every entry.
  std::vector<double> InitScore(const Dataset& data) const override;
  // Residuals clipped at HuberDelta of the current scores.
  void GetGradients(const double* scores, std::int32_t n, const float* labels, const float* weights,
                    double* gradients, double* hessians) const override;
  // Mean absolute error, unweighted.
  double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                    const std::vector<std::int32_t>* query_boundaries) const override;
  std::string MetricName() const override { return "mae"; }

 private:
  double huber_alpha_;
};

class RegressionQuantile : public Objective {
 public:
  explicit RegressionQuantile(double alpha) : alpha_(alpha) {}

  void Init(const Dataset&) override {}
  // The label of rank floor(alpha * (N - 1)) in every entry.
  std::vector<double> InitScore(const Dataset& data) const override;
  void GetGradients(const double* scores, std::int32_t n, const float* labels, const float* weights,
                    double* gradients, double* hessians) const override;
  // Mean pinball loss, unweighted.
  double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                    const std::vector<std::int32_t>* query_boundaries) const override;
  std::string MetricName() const override { return "quantile"; }

 private:
  double alpha_;
};

// Σ w·y / Σ w (the plain mean without weights); 0 when the weight sum is not positive.
double L2InitialScore(const float* labels, const float* weights, std::int32_t n);
// The same from the label sums (which a data-parallel run adds up over its workers).
double L2InitialScore(const LabelSums& sums);

// The Huber threshold: the absolute residual |score - label| of rank
// floor(huber_alpha * (n - 1)), raised to at least 1e-10.
double HuberDelta(const double* scores, const float* labels, std::int32_t n, double huber_alpha);

}  // namespace tarnlight
