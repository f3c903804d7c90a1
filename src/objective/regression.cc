// Gradients, initial scores and metrics of the three regression objectives. Per-row loops are
// independent rows; metrics go through the 64-chunk sum, so nothing depends on thread count.
#include "objective/regression.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "objective/objective_util.h"

namespace tarnlight {

namespace {

// A delta of 0 would clamp every gradient to 0 and stop learning, even for rows that still have
// large residuals.
constexpr double kMinHuberDelta = 1e-10;

// Hessian w (1 without weights) and gradient g(i) scaled by w, for any per-row gradient g.
template <typename GradientFn>
void FillScaledGradients(std::int32_t n, const float* weights, double* gradients, double* hessians,
                         GradientFn&& gradient) {
  if (weights == nullptr) {
    ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
      gradients[i] = gradient(i);
      hessians[i] = 1.0;
    });
  } else {
    ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
      const double w = weights[i];
      gradients[i] = gradient(i) * w;
      hessians[i] = w;
    });
  }
}

}  // namespace

double L2InitialScore(const float* labels, const float* weights, std::int32_t n) {
  return L2InitialScore(SumLabels(labels, weights, n));
}

double L2InitialScore(const LabelSums& sums) {
  // An empty dataset or a total weight of 0 starts at 0 instead of dividing by zero. Labels 1 and
  // 3 with weights 1 and 3 give 10 / 4 = 2.5.
  return sums.weights > 0.0 ? sums.weighted_labels / sums.weights : 0.0;
}

double HuberDelta(const double* scores, const float* labels, std::int32_t n, double huber_alpha) {
  double delta = 0.0;
  if (n > 0) {
    std::vector<double> residuals(n);
    ParallelFor(0, n, kGradientSerialRows,
                [&](std::int64_t i) { residuals[i] = std::abs(scores[i] - labels[i]); });
    // Residuals 1, 2, 3 and 10 with huber_alpha 0.9 give position 2.7, hence rank 2 and delta 3.
    // Row weights play no part in this choice.
    delta = SelectRank(&residuals, OrderRank(huber_alpha, n));
  }
  return delta < kMinHuberDelta ? kMinHuberDelta : delta;
}

// --- RegressionL2 ---

std::vector<double> RegressionL2::InitScore(const Dataset& data) const {
  // The weighted mean is the constant score that minimises the weighted squared error.
  const double score = L2InitialScore(data.Labels().data(), WeightsOrNull(data), data.NumData());
  return std::vector<double>(data.NumData(), score);
}

void RegressionL2::GetGradients(const double* scores, std::int32_t n, const float* labels,
                                const float* weights, double* gradients, double* hessians) const {
  FillScaledGradients(n, weights, gradients, hessians,
                      [&](std::int64_t i) { return scores[i] - labels[i]; });
}

double RegressionL2::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                const std::vector<std::int32_t>*) const {
  const double squares = ChunkedAccumulate(n, 1, [&](double acc, std::int32_t i) {
    const double d = scores[i] - labels[i];
    // The fused step squares and adds with one rounding; acc must be passed through, as each call
    // returns the new running value.
    return std::fma(d, d, acc);
  });
  return std::sqrt(squares / n);
}

// --- RegressionHuber ---

std::vector<double> RegressionHuber::InitScore(const Dataset& data) const {
  // The lower median, taken without weights, so a few extreme labels barely move the starting
  // score.
  const double score = LabelOrderStatistic(data.Labels().data(), data.NumData(), 0.5);
  return std::vector<double>(data.NumData(), score);
}

void RegressionHuber::GetGradients(const double* scores, std::int32_t n, const float* labels,
                                   const float* weights, double* gradients,
                                   double* hessians) const {
  // Delta depends on the residuals of all rows, so it is computed in full before the parallel fill
  // and again on each call, following the current scores.
  const double delta = HuberDelta(scores, labels, n, huber_alpha_);
  FillScaledGradients(n, weights, gradients, hessians, [&](std::int64_t i) {
    return std::clamp(scores[i] - labels[i], -delta, delta);
  });
}

double RegressionHuber::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                   const std::vector<std::int32_t>*) const {
  // The metric is the plain mean absolute error, without delta or weights, so values stay
  // comparable between iterations although delta changes.
  return ChunkedSum(n, 1, [&](std::int32_t i) { return std::abs(scores[i] - labels[i]); }) / n;
}

// --- RegressionQuantile ---

std::vector<double> RegressionQuantile::InitScore(const Dataset& data) const {
  // Starting at the alpha quantile of the labels puts the constant score near the minimum of the
  // unweighted quantile loss.
  const double score = LabelOrderStatistic(data.Labels().data(), data.NumData(), alpha_);
  return std::vector<double>(data.NumData(), score);
}

void RegressionQuantile::GetGradients(const double* scores, std::int32_t n, const float* labels,
                                      const float* weights, double* gradients,
                                      double* hessians) const {
  const double above = 1.0 - alpha_;
  const double below = -alpha_;
  // For alpha 0.9 a score at or above its label gets 0.1 and one below gets -0.9, so unweighted
  // gradients balance when nine rows in ten are at or above their labels. A tie counts as above.
  FillScaledGradients(n, weights, gradients, hessians,
                      [&](std::int64_t i) { return scores[i] >= labels[i] ? above : below; });
}

double RegressionQuantile::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                      const std::vector<std::int32_t>*) const {
  const double loss = ChunkedAccumulate(n, 1, [&](double acc, std::int32_t i) {
    const double r = labels[i] - scores[i];
    // Both factors share a sign, so no row's loss is negative. With alpha 0.9 and label 5, score 3
    // costs 0.9 * 2 = 1.8 and score 7 costs -0.1 * -2 = 0.2.
    return std::fma(r >= 0.0 ? alpha_ : alpha_ - 1.0, r, acc);
  });
  return loss / n;
}

}  // namespace tarnlight
