// Gradients, initial score and metric of the binary log-loss objective.
#include "objective/binary.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "objective/objective_util.h"

namespace tarnlight {

namespace {

// Log-odds of the mean label at the two ends of the clamp: log(p / (1 - p)) for p = 0.9999999
// and p = 1e-7, so a training set of one class starts from a finite score.
constexpr double kMaxMeanLabel = 0.9999999;
constexpr double kMinMeanLabel = 1e-7;
constexpr double kMaxInitialScore = 16.11809555148467;
constexpr double kMinInitialScore = -16.118095550958316;

constexpr double kMinProbability = 1e-15;
constexpr double kMaxProbability = 0.999999999999999;

double Sigmoid(double score) { return 1.0 / (std::exp(-score) + 1.0); }

}  // namespace

std::unique_ptr<BinaryLogloss> MakeBinary(double hessian_floor) {
  return std::make_unique<BinaryLogloss>(hessian_floor);
}

double BinaryInitialScore(const float* labels, const float* weights, std::int32_t n) {
  return BinaryInitialScore(SumLabels(labels, weights, n));
}

double BinaryInitialScore(const LabelSums& sums) {
  if (!(sums.weights > 0.0)) return 0.0;
  const double mean = sums.weighted_labels / sums.weights;
  if (!(mean < kMaxMeanLabel)) return kMaxInitialScore;
  if (mean > kMinMeanLabel) return std::log(mean / (1.0 - mean));
  return kMinInitialScore;
}

std::string BinaryLogloss::LabelRule(float label) const {
  if (label == 0.0f || label == 1.0f) return std::string();
  return "binary labels must be 0 or 1 (map the two classes to 0 and 1, or use "
         "objective=multiclass)";
}

std::vector<double> BinaryLogloss::InitScore(const Dataset& data) const {
  const double score =
      BinaryInitialScore(data.Labels().data(), WeightsOrNull(data), data.NumData());
  return std::vector<double>(data.NumData(), score);
}

void BinaryLogloss::GetGradients(const double* scores, std::int32_t n, const float* labels,
                                 const float* weights, double* gradients, double* hessians) const {
  const double floor = hessian_floor_;
  if (weights == nullptr) {
    ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
      const double p = Sigmoid(scores[i]);
      gradients[i] = p - labels[i];
      hessians[i] = std::max(floor, p * (1.0 - p));
    });
  } else {
    ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
      const double p = Sigmoid(scores[i]);
      const double w = weights[i];
      gradients[i] = (p - labels[i]) * w;
      hessians[i] = w * std::max(floor, p * (1.0 - p));
    });
  }
}

void BinaryLogloss::TransformScores(const double* raw, std::int64_t n, double* out) const {
  ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
    const double p = Sigmoid(raw[i]);
    out[2 * i] = 1.0 - p;
    out[2 * i + 1] = p;
  });
}

double BinaryLogloss::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                 const std::vector<std::int32_t>*) const {
  const double loss = ChunkedSum(n, 2, [&](std::int32_t i) {
    const double p = std::clamp(Sigmoid(scores[i]), kMinProbability, kMaxProbability);
    const double y = labels[i];
    // For a label of 0 or 1 the general form below adds an exact zero to one of the two logs
    // (the clamp keeps both finite and non-zero), so the one log that counts gives the same
    // double at half the cost.
    if (y == 1.0) return -std::log(p);
    if (y == 0.0) return -std::log(1.0 - p);
    return -std::fma(y, std::log(p), (1.0 - y) * std::log(1.0 - p));
  });
  return loss / n;
}

}  // namespace tarnlight
