// Grouping of numerical features by the correlation of their bins: a distance matrix 1 - |r|
// over a sample of leading rows, then average-linkage agglomeration down to a requested number
// of clusters. Used by the token planner.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

// Rows of each feature that enter the correlation estimate: the first min(n, kCorrelationRows).
constexpr std::int32_t kCorrelationRows = 100000;

// Symmetric m x m matrix (row-major, m = features.size()) of distances between the bin columns
// bins[features[a]] and bins[features[b]] over the first min(n, 100000) rows: 1 - |r| for the
// Pearson correlation r, 0 when |r| >= 1, and 1 when n <= 1 or either column is (nearly)
// constant. The diagonal is 0.
std::vector<double> CorrelationDistances(const std::vector<std::vector<std::uint8_t>>& bins,
                                         const std::vector<std::int32_t>& features, std::int32_t n);

// Merges m singleton clusters (distances: m x m, consumed) until num_groups remain, always
// joining the closest pair (first pair in (j, k) scan order on ties, k into j) and updating
// distances by size-weighted averages. Returns the group number of every item: surviving
// clusters numbered 0, 1, ... in increasing cluster index.
std::vector<std::int32_t> MergeClusters(std::vector<double> distances, std::int32_t m,
                                        std::int32_t num_groups);

}  // namespace tarnlight
