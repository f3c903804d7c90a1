// Label sums and order statistics shared by the initial scores of several objectives, and the
// label error message.
#include "objective/objective_util.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/number_text.h"
#include "tarnlight/errors.h"

namespace tarnlight {

LabelSums SumLabels(const float* labels, const float* weights, std::int32_t n) {
  LabelSums sums;
  if (weights == nullptr) {
    for (std::int32_t i = 0; i < n; ++i) sums.weighted_labels += labels[i];
    sums.weights = n;
    return sums;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    const double w = weights[i];
    // The fused step rounds once per row instead of twice. The running sum depends on row order,
    // so reordering or splitting this loop can change the last bits.
    sums.weighted_labels = std::fma(w, static_cast<double>(labels[i]), sums.weighted_labels);
    sums.weights += w;
  }
  return sums;
}

std::int64_t OrderRank(double alpha, std::int64_t n) {
  if (n < 1) return 0;
  const double position = alpha * static_cast<double>(n - 1);
  // Written as a negated test so that a NaN position also yields rank 0. An alpha above 1 is
  // capped by the next test. For alpha 0.5 and n = 4, the position 1.5 gives rank 1, the lower
  // median.
  if (!(position > 0.0)) return 0;
  if (position >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::int64_t>(std::floor(position));
}

double SelectRank(std::vector<double>* values, std::int64_t rank) {
  // The rank must lie in [0, size), so values cannot be empty; callers rule that out first.
  auto nth = values->begin() + rank;
  std::nth_element(values->begin(), nth, values->end());
  return *nth;
}

double LabelOrderStatistic(const float* labels, std::int32_t n, double alpha) {
  if (n < 1) return 0.0;
  // Selection reorders its input, so it works on a copy and leaves the labels in row order.
  std::vector<double> values(labels, labels + n);
  return SelectRank(&values, OrderRank(alpha, n));
}

void FailLabel(const char* dataset, std::int32_t row, float label, const std::string& rule) {
  throw DataError(std::string(dataset) + " label " + ShortFloatText(label) + " at row " +
                  std::to_string(row) + ": " + rule);
}

}  // namespace tarnlight
