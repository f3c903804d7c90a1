// Label check, gradients and metric of the multiclass softmax objective.
#include "objective/multiclass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/parallel.h"
#include "objective/objective_util.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Keeps the softmax denominator away from zero.
constexpr double kDenominatorEpsilon = 1e-15;

// Converting a float outside the range of int is undefined behaviour, so a label must have passed
// CheckClassLabels or an equally strict check before it gets here.
int ClassOf(float label) { return static_cast<int>(label); }

}  // namespace

void CheckClassLabels(const float* labels, std::int32_t n, int num_class) {
  for (std::int32_t i = 0; i < n; ++i) {
    // Truncation maps exactly the labels in (-1, K) to 0..K-1.
    const float label = labels[i];
    // NaN fails both comparisons and so falls through to the throw. With K = 3, -0.5 passes as
    // class 0 and 2.9 as class 2, while -1 and 3 are rejected.
    if (label > -1.0f && label < static_cast<float>(num_class)) continue;
    char message[160];
    std::snprintf(message, sizeof(message),
                  "Multiclass label %.9g at row %d is not a class number in 0..%d",
                  static_cast<double>(label), i, num_class - 1);
    throw DataError(message);
  }
}

MulticlassSoftmax::MulticlassSoftmax(int num_class, double hessian_floor)
    : num_class_(num_class), hessian_floor_(hessian_floor) {
  // Later code divides by the class count to get its serial threshold and takes the maximum of a
  // row's K scores, so K = 0 must not get past construction.
  if (num_class < 1) throw ConfigError("num_class must be >= 1");
}

std::unique_ptr<MulticlassSoftmax> MakeMulticlass(int num_class, double hessian_floor) {
  return std::make_unique<MulticlassSoftmax>(num_class, hessian_floor);
}

void MulticlassSoftmax::Init(const Dataset& train) {
  CheckClassLabels(train.Labels().data(), train.NumData(), num_class_);
}

std::string MulticlassSoftmax::LabelRule(float label) const {
  // Stricter than CheckClassLabels: the floor comparison also turns away fractions, and the lower
  // bound is 0 rather than -1.
  if (label >= 0.0f && label < static_cast<float>(num_class_) && label == std::floor(label)) {
    return std::string();
  }
  return "multiclass labels must be class numbers 0.." + std::to_string(num_class_ - 1) +
         " (num_class=" + std::to_string(num_class_) + ")";
}

std::vector<double> MulticlassSoftmax::InitScore(const Dataset& data) const {
  // The cast comes before the product so that it is formed in size_t: 3,000,000 rows of 1,000
  // classes exceed a 32-bit int.
  return std::vector<double>(static_cast<std::size_t>(data.NumData()) * num_class_, 0.0);
}

void MulticlassSoftmax::TransformScores(const double* raw, std::int64_t n, double* out) const {
  const std::int64_t k_count = num_class_;
  ParallelFor(0, n, kGradientSerialRows / k_count, [&](std::int64_t i) {
    const double* s = raw + i * k_count;
    double* p = out + i * k_count;
    // The maximum is copied before anything is written, and each score is read before its own slot
    // is filled, so out may be the same array as raw. After the shift the largest exponent is 0:
    // exp cannot overflow, and sum is at least 1.
    const double m = *std::max_element(s, s + k_count);
    double sum = 0.0;
    for (std::int64_t k = 0; k < k_count; ++k) {
      p[k] = std::exp(s[k] - m);
      sum += p[k];
    }
    for (std::int64_t k = 0; k < k_count; ++k) p[k] /= sum;
  });
}

void MulticlassSoftmax::GetGradients(const double* scores, std::int32_t n, const float* labels,
                                     const float* weights, double* gradients,
                                     double* hessians) const {
  const std::int64_t k_count = num_class_;
  const double floor = hessian_floor_;
  // One thread while K·n <= 16383.
  ParallelFor(0, n, kGradientSerialRows / k_count, [&](std::int64_t i) {
    const double* s = scores + i * k_count;
    double* g = gradients + i * k_count;
    double* h = hessians + i * k_count;
    const double m = *std::max_element(s, s + k_count);
    // The exponentials are parked in the gradient slots until the denominator is known.
    double denominator = 0.0;
    for (std::int64_t k = 0; k < k_count; ++k) {
      g[k] = std::exp(s[k] - m);
      denominator += g[k];
    }
    denominator += kDenominatorEpsilon;
    const double w = weights == nullptr ? 1.0 : weights[i];
    // Labels are not checked here; an invalid one would match no class, or not convert at all.
    const std::int64_t label_class = ClassOf(labels[i]);
    for (std::int64_t k = 0; k < k_count; ++k) {
      // Each parked exponential is read before line-by-line overwriting of its slot, and the
      // Hessian uses p because g[k] no longer holds it.
      const double p = g[k] / denominator;
      g[k] = (p - (k == label_class ? 1.0 : 0.0)) * w;
      // The floor applies before the weight, so a row of weight 0 still adds nothing. For two
      // equal scores, class 1 and weight 2, p is 0.5, the gradients are 1 and -1, and both
      // Hessians are 0.5 if the floor is below 0.25.
      h[k] = w * std::max(floor, p * (1.0 - p));
    }
  });
}

double MulticlassSoftmax::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                     const std::vector<std::int32_t>*) const {
  CheckClassLabels(labels, n, num_class_);
  const std::int64_t k_count = num_class_;
  const double loss = ChunkedSum(n, k_count, [&](std::int32_t i) {
    const double* s = scores + i * k_count;
    const double m = *std::max_element(s, s + k_count);
    double sum = 0.0;
    for (std::int64_t k = 0; k < k_count; ++k) sum += std::exp(s[k] - m);
    // This is -log(p) of the row's class with the shift added back, which avoids taking the log of
    // a p that underflowed. Scores 1000 and 1000 give 1000 + log(2) - 1000, about 0.693.
    return m + std::log(sum) - s[ClassOf(labels[i])];
  });
  return loss / n;
}

}  // namespace tarnlight
