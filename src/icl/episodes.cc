// Context sizes, class ordering and class-balanced dealing of the tier-5 engine.
#include "icl/episodes.h"

#include <algorithm>

#include "icl/network_params.h"

namespace tarnlight {
namespace icl {

std::int32_t DrawContextCount(std::int32_t max_context, Rng* rng) {
  if (max_context == 1) return 1;
  // With a maximum of 7 the span is 4, so draws of 0 to 3 give 7 down to 4 context rows.
  const std::uint64_t span = static_cast<std::uint64_t>(max_context / 2) + 1;
  return max_context - static_cast<std::int32_t>(rng->NextBelow(span));
}

// Training takes the front of the reordered slice as context and the rows after it as queries.
// Rows 4, 7, 2, 9 of classes 1, 1, 0, 1 become 4, 2, 7, 9.
void OrderClassesFirst(std::vector<std::int32_t>* rows, const std::vector<float>& labels,
                       int num_classes) {
  const int k = std::max(1, num_classes);
  std::vector<char> seen(k, 0);
  // Marks positions in the slice, not row indices, so the second pass can skip the rows already
  // moved.
  std::vector<char> leading(rows->size(), 0);
  std::vector<std::int32_t> ordered;
  ordered.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const int c = LabelClass(labels[(*rows)[i]], k);
    if (seen[c]) continue;
    seen[c] = 1;
    leading[i] = 1;
    ordered.push_back((*rows)[i]);
  }
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (!leading[i]) ordered.push_back((*rows)[i]);
  }
  rows->swap(ordered);
}

std::vector<std::int32_t> DealByClass(const std::vector<std::int32_t>& order,
                                      const std::vector<float>& labels, int num_classes,
                                      std::int32_t count) {
  const int k = std::max(1, num_classes);
  std::vector<std::vector<std::int32_t>> buckets(k);
  for (const std::int32_t row : order) buckets[LabelClass(labels[row], k)].push_back(row);
  std::vector<std::int32_t> taken;
  // A negative count is raised to 0 first, since the unsigned cast would turn it into a huge
  // reservation.
  const std::size_t wanted = static_cast<std::size_t>(std::max(0, count));
  taken.reserve(wanted);
  for (std::size_t round = 0; taken.size() < wanted; ++round) {
    bool added = false;
    for (const auto& bucket : buckets) {
      if (round < bucket.size() && taken.size() < wanted) {
        taken.push_back(bucket[round]);
        added = true;
      }
    }
    // Every bucket is exhausted; without this exit a count above the number of rows would loop
    // forever.
    if (!added) break;
  }
  return taken;
}

}  // namespace icl
}  // namespace tarnlight
