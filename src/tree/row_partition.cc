// Stable in-place partition of leaf row ranges.
#include "tree/row_partition.h"

namespace tarnlight {

RowPartition::RowPartition(std::int32_t num_rows, const std::vector<bool>& row_mask) {
  order_.reserve(static_cast<std::size_t>(num_rows));
  for (std::int32_t i = 0; i < num_rows; ++i) {
    if (row_mask.empty() || row_mask[i]) order_.push_back(i);
  }
  scratch_.resize(order_.size());
  begin_.push_back(0);
  count_.push_back(static_cast<std::int32_t>(order_.size()));
}

bool RowPartition::Split(int leaf, int new_leaf, const std::uint8_t* bins, int threshold,
                         bool default_left, std::int64_t min_rows) {
  std::int32_t* rows = order_.data() + begin_[leaf];
  const std::int32_t n = count_[leaf];
  // Left rows are compacted to the front of the range (never overtaking the read position);
  // right rows wait in scratch_ and are appended after them, both keeping ascending order.
  std::int32_t n_left = 0;
  std::int32_t n_right = 0;
  for (std::int32_t r = 0; r < n; ++r) {
    const std::int32_t row = rows[r];
    const int b = bins[row];
    const bool left = b == 0 ? default_left : b <= threshold;
    if (left) {
      rows[n_left++] = row;
    } else {
      scratch_[n_right++] = row;
    }
  }
  if (n_left < min_rows || n_right < min_rows) {
    // Merge the two ascending runs back from the end of the range.
    std::int32_t i = n_left - 1;
    std::int32_t j = n_right - 1;
    std::int32_t w = n - 1;
    while (j >= 0) rows[w--] = (i >= 0 && rows[i] > scratch_[j]) ? rows[i--] : scratch_[j--];
    return false;
  }
  for (std::int32_t j = 0; j < n_right; ++j) rows[n_left + j] = scratch_[j];
  if (static_cast<std::size_t>(new_leaf) >= begin_.size()) {
    begin_.resize(new_leaf + 1);
    count_.resize(new_leaf + 1);
  }
  count_[leaf] = n_left;
  begin_[new_leaf] = begin_[leaf] + n_left;
  count_[new_leaf] = n_right;
  return true;
}

}  // namespace tarnlight
