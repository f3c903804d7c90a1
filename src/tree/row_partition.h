// The row lists of a growing tree's leaves: one buffer holds every leaf's rows as a contiguous
// range in ascending row order, and splitting a leaf partitions its range stably, so growing a
// tree allocates nothing per node. Reset reuses the buffers for the next tree.
#pragma once

#include <cstdint>
#include <vector>

#include "core/parallel.h"

namespace tarnlight {

// Stable partition of rows[0..n) by goes_left(row): the left rows are compacted to the front of
// rows (never overtaking the read position) and the right rows written to spill, both in their
// order; returns the number of left rows. The side is random from row to row, so a branch on it
// would be mispredicted about as often as not: every row is written to both places and only its
// side's count moves on.
template <typename GoesLeftRow>
std::int32_t PartitionRowsStable(std::int32_t* rows, std::int32_t n, std::int32_t* spill,
                                 GoesLeftRow goes_left) {
  std::int32_t n_left = 0;
  std::int32_t n_right = 0;
  for (std::int32_t r = 0; r < n; ++r) {
    const std::int32_t row = rows[r];
    const std::int32_t left = goes_left(row) ? 1 : 0;
    rows[n_left] = row;
    spill[n_right] = row;
    n_left += left;
    n_right += 1 - left;
  }
  return n_left;
}

class RowPartition {
 public:
  RowPartition() = default;
  RowPartition(std::int32_t num_rows, const std::vector<bool>& row_mask) {
    Reset(num_rows, row_mask);
  }

  // Starts a new tree: leaf 0 receives every row i in 0..num_rows-1 with an empty mask or
  // row_mask[i] set; the buffers keep their capacity.
  void Reset(std::int32_t num_rows, const std::vector<bool>& row_mask);

  const std::int32_t* Rows(int leaf) const { return order_.data() + begin_[leaf]; }
  std::int32_t Count(int leaf) const { return count_[leaf]; }
  // Leaves made so far: 1 after Reset, one more per accepted split.
  int NumLeaves() const { return static_cast<int>(begin_.size()); }

  // Splits `leaf` on one feature's bins: a row goes left when its bin is 0 and default_left is
  // set, or when its bin is non-zero and <= threshold. The left rows stay with `leaf`, the right
  // ones form `new_leaf` (which must be the next unused id); both keep ascending order. When
  // either side would hold fewer than min_rows rows the leaf is left unchanged and false is
  // returned. Large leaves are split by the default team over 64 fixed chunks of the range.
  bool Split(int leaf, int new_leaf, const std::uint8_t* bins, int threshold, bool default_left,
             std::int64_t min_rows);

  // As Split for a categorical rule: a non-zero bin b goes left when b <= 63 and bit b of
  // category_mask is set; bin 0 follows default_left.
  bool SplitCategorical(int leaf, int new_leaf, const std::uint8_t* bins,
                        std::uint64_t category_mask, bool default_left, std::int64_t min_rows);

 private:
  // goes_left(bin) decides a row's side.
  template <typename GoesLeft>
  bool SplitSerial(int leaf, int new_leaf, const std::uint8_t* bins, GoesLeft goes_left,
                   std::int64_t min_rows);
  template <typename GoesLeft>
  bool SplitChunked(int leaf, int new_leaf, const std::uint8_t* bins, GoesLeft goes_left,
                    std::int64_t min_rows);
  void Commit(int leaf, int new_leaf, std::int32_t n_left, std::int32_t n_right);

  std::vector<std::int32_t> order_;  // rows of every leaf, each leaf's range ascending
  // Rows being sorted during a split: a serial split keeps its right-hand rows here; a chunked
  // one writes each chunk's left-hand rows forward from the chunk's start and its right-hand
  // rows backward from the chunk's end, so one row-sized buffer serves both sides.
  std::vector<std::int32_t> scratch_;
  std::vector<std::int32_t> begin_;  // per leaf: start of its range in order_
  std::vector<std::int32_t> count_;  // per leaf: length of its range
};

}  // namespace tarnlight
