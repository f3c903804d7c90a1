// Helpers shared by the objective families: the serial threshold of per-row gradient loops,
// label sums behind the mean-based initial scores, and the order statistic behind the
// rank-based ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnlight/dataset.h"

namespace tarnlight {

// Per-row gradient loops run on the calling thread up to this many rows; a parallel region
// costs more than it saves below that.
constexpr std::int64_t kGradientSerialRows = 16383;

// Σ w·y and Σ w in row order, each product fused into its running sum; without weights the
// plain label sum and n.
struct LabelSums {
  double weighted_labels = 0.0;
  double weights = 0.0;
};

LabelSums SumLabels(const float* labels, const float* weights, std::int32_t n);

// The rank floor(alpha * (n - 1)), 0 when that product is not positive (or n < 1) and at most
// n - 1.
std::int64_t OrderRank(double alpha, std::int64_t n);

// The element of the given 0-based rank among values in ascending order; reorders values.
double SelectRank(std::vector<double>* values, std::int64_t rank);

// The element of rank OrderRank(alpha, n) among the labels widened to double (0 for n = 0).
double LabelOrderStatistic(const float* labels, std::int32_t n, double alpha);

// Throws DataError "<dataset> label <value> at row <row>: <rule>", the value printed exactly
// (NaN, inf and -inf by name).
[[noreturn]] void FailLabel(const char* dataset, std::int32_t row, float label,
                            const std::string& rule);

// The dataset's weights, or null when every weight is 1.
inline const float* WeightsOrNull(const Dataset& data) {
  return data.Weights().empty() ? nullptr : data.Weights().data();
}

}  // namespace tarnlight
