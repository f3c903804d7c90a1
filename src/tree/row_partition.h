// The row lists of a growing tree's leaves: one buffer holds every leaf's rows as a contiguous
// range in ascending row order, and splitting a leaf partitions its range stably in place, so
// growing a tree allocates nothing per node.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

class RowPartition {
 public:
  // Leaf 0 receives every row i in 0..num_rows-1 with an empty mask or row_mask[i] set.
  RowPartition(std::int32_t num_rows, const std::vector<bool>& row_mask);

  const std::int32_t* Rows(int leaf) const { return order_.data() + begin_[leaf]; }
  std::int32_t Count(int leaf) const { return count_[leaf]; }

  // Splits `leaf` on one feature's bins: a row goes left when its bin is 0 and default_left is
  // set, or when its bin is non-zero and <= threshold. The left rows stay with `leaf`, the right
  // ones form `new_leaf` (which must be the next unused id). When either side would hold fewer
  // than min_rows rows the leaf is restored unchanged and false is returned.
  bool Split(int leaf, int new_leaf, const std::uint8_t* bins, int threshold, bool default_left,
             std::int64_t min_rows);

 private:
  std::vector<std::int32_t> order_;    // rows of every leaf, each leaf's range ascending
  std::vector<std::int32_t> scratch_;  // right-hand rows during a split
  std::vector<std::int32_t> begin_;    // per leaf: start of its range in order_
  std::vector<std::int32_t> count_;    // per leaf: length of its range
};

}  // namespace tarnlight
