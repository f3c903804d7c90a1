// Ascending sort of the non-NaN values of a float column, the one sort of dataset construction:
// the values are turned into order-preserving 32-bit keys and radix-sorted.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

// Stores the non-NaN values of values[0..n) in *sorted, ascending. Equal values are identical
// except for zeros, where -0.0 comes before +0.0. *scratch is working memory, reused by the
// caller across columns.
void SortNonMissing(const float* values, std::int64_t n, std::vector<float>* sorted,
                    std::vector<std::uint32_t>* scratch);

}  // namespace tarnlight
