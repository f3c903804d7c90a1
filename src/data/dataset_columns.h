// Per-column helpers shared by the dense and the sparse dataset builders: the check of a
// categorical column's values and the loop that runs one task per feature.
#pragma once

#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "data/bin_mapper.h"

namespace tarnlight {

// Below this many matrix cells the features are binned on the calling thread.
constexpr std::int64_t kParallelCells = 1 << 16;

// Throws DataError for the first of the n values (values[i * stride]) of categorical feature
// `feature` that is not a category number: negative, fractional, or too large for a 32-bit
// category. The mapper would otherwise truncate 2.7 to category 2 and send -1 to the missing
// bin without a word. NaN is a missing value and passes.
void CheckCategoryColumn(const float* values, std::int64_t stride, std::int32_t n,
                         std::int32_t feature);

// The type of each of f features: categorical for the listed indices, numerical otherwise.
// Throws DataError for an index outside 0..f-1.
std::vector<FeatureType> FeatureTypes(std::int32_t f, const std::vector<std::int32_t>& categorical);

// Runs fn(f) for every feature. Each feature's work reads only its own column and writes only
// its own outputs, so the result is the same on any number of threads.
template <typename Fn>
void ForEachFeature(std::int32_t n, std::int32_t num_features, Fn&& fn) {
  const bool serial = static_cast<std::int64_t>(n) * num_features < kParallelCells;
  ParallelForDynamic(0, num_features, serial ? num_features : 0,
                     [&](std::int64_t f) { fn(static_cast<std::int32_t>(f)); });
}

}  // namespace tarnlight
