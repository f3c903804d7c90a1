// Stable partition of leaf row ranges, serial for small leaves and chunk-parallel for large ones.
#include "tree/row_partition.h"

#include <algorithm>
#include <numeric>

namespace tarnlight {

namespace {

// Leaves with at most this many rows are split on the calling thread: below it, starting a
// parallel region costs more than the pass.
constexpr std::int64_t kSerialSplitRows = 65535;

// Side rules of a split, as the tree walk applies them.
struct ThresholdRule {
  int threshold;
  bool default_left;
  bool operator()(int bin) const { return bin == 0 ? default_left : bin <= threshold; }
};

struct CategoryRule {
  std::uint64_t mask;
  bool default_left;
  bool operator()(int bin) const {
    return bin == 0 ? default_left : (bin <= 63 && ((mask >> bin) & 1u) != 0);
  }
};

}  // namespace

void RowPartition::Reset(std::int32_t num_rows, const std::vector<bool>& row_mask) {
  if (row_mask.empty()) {
    // Resized without clearing first, so a buffer of the same size is not zeroed again.
    order_.resize(static_cast<std::size_t>(num_rows));
    std::iota(order_.begin(), order_.end(), 0);
  } else {
    order_.clear();
    order_.reserve(static_cast<std::size_t>(num_rows));
    for (std::int32_t i = 0; i < num_rows; ++i) {
      if (row_mask[i]) order_.push_back(i);
    }
  }
  scratch_.resize(order_.size());
  begin_.assign(1, 0);
  count_.assign(1, static_cast<std::int32_t>(order_.size()));
}

bool RowPartition::Split(int leaf, int new_leaf, const std::uint8_t* bins, int threshold,
                         bool default_left, std::int64_t min_rows) {
  const ThresholdRule rule{threshold, default_left};
  return count_[leaf] <= kSerialSplitRows ? SplitSerial(leaf, new_leaf, bins, rule, min_rows)
                                          : SplitChunked(leaf, new_leaf, bins, rule, min_rows);
}

bool RowPartition::SplitCategorical(int leaf, int new_leaf, const std::uint8_t* bins,
                                    std::uint64_t category_mask, bool default_left,
                                    std::int64_t min_rows) {
  const CategoryRule rule{category_mask, default_left};
  return count_[leaf] <= kSerialSplitRows ? SplitSerial(leaf, new_leaf, bins, rule, min_rows)
                                          : SplitChunked(leaf, new_leaf, bins, rule, min_rows);
}

template <typename GoesLeft>
bool RowPartition::SplitSerial(int leaf, int new_leaf, const std::uint8_t* bins, GoesLeft goes_left,
                               std::int64_t min_rows) {
  std::int32_t* rows = order_.data() + begin_[leaf];
  const std::int32_t n = count_[leaf];
  // Left rows are compacted to the front of the range; right rows wait in scratch_ and are
  // appended after them, both keeping ascending order.
  const std::int32_t n_left = PartitionRowsStable(
      rows, n, scratch_.data(), [&](std::int32_t row) { return goes_left(bins[row]); });
  const std::int32_t n_right = n - n_left;
  if (n_left < min_rows || n_right < min_rows) {
    // Merge the two ascending runs back from the end of the range.
    std::int32_t i = n_left - 1;
    std::int32_t j = n_right - 1;
    std::int32_t w = n - 1;
    while (j >= 0) rows[w--] = (i >= 0 && rows[i] > scratch_[j]) ? rows[i--] : scratch_[j--];
    return false;
  }
  std::copy(scratch_.begin(), scratch_.begin() + n_right, rows + n_left);
  Commit(leaf, new_leaf, n_left, n_right);
  return true;
}

template <typename GoesLeft>
bool RowPartition::SplitChunked(int leaf, int new_leaf, const std::uint8_t* bins,
                                GoesLeft goes_left, std::int64_t min_rows) {
  std::int32_t* rows = order_.data() + begin_[leaf];
  const std::int64_t n = count_[leaf];
  // Pass 1: every chunk of the range sorts its rows into its own span of scratch_, the left
  // ones ascending from the span's start and the right ones from its end towards the start
  // (so they lie there in descending order), and counts them. The range itself is not
  // touched, so a refused split needs no repair.
  std::int32_t chunk_left[kNumChunks];
  std::int32_t chunk_right[kNumChunks];
  ForEachChunk(
      n, 1,
      [&](int c, std::int64_t begin, std::int64_t end) {
        std::int32_t* left = scratch_.data() + begin;
        std::int32_t* right_end = scratch_.data() + end;
        // Branch-free as in SplitSerial: the left run grows up from `left` and the right run
        // down from `right_end`, and a row written to both is kept by its side's count alone
        // (the two runs never meet, so the other write lands in free space).
        std::int32_t n_left = 0;
        std::int32_t n_right = 0;
        for (std::int64_t r = begin; r < end; ++r) {
          const std::int32_t row = rows[r];
          const std::int32_t goes = goes_left(bins[row]) ? 1 : 0;
          left[n_left] = row;
          *(right_end - 1 - n_right) = row;
          n_left += goes;
          n_right += 1 - goes;
        }
        chunk_left[c] = n_left;
        chunk_right[c] = n_right;
      },
      kSerialSplitRows);
  std::int32_t left_at[kNumChunks];
  std::int32_t right_at[kNumChunks];
  std::int32_t n_left = 0;
  std::int32_t n_right = 0;
  for (int c = 0; c < kNumChunks; ++c) {
    left_at[c] = n_left;
    right_at[c] = n_right;
    n_left += chunk_left[c];
    n_right += chunk_right[c];
  }
  if (n_left < min_rows || n_right < min_rows) return false;
  // Pass 2: the chunks' runs, concatenated in chunk order, are the left rows followed by the
  // right rows, each ascending: exactly what the serial pass writes.
  ForEachChunk(
      n, 1,
      [&](int c, std::int64_t begin, std::int64_t end) {
        const std::int32_t* span = scratch_.data();
        std::copy(span + begin, span + begin + chunk_left[c], rows + left_at[c]);
        std::reverse_copy(span + end - chunk_right[c], span + end, rows + n_left + right_at[c]);
      },
      kSerialSplitRows);
  Commit(leaf, new_leaf, n_left, n_right);
  return true;
}

void RowPartition::Commit(int leaf, int new_leaf, std::int32_t n_left, std::int32_t n_right) {
  if (static_cast<std::size_t>(new_leaf) >= begin_.size()) {
    begin_.resize(new_leaf + 1);
    count_.resize(new_leaf + 1);
  }
  count_[leaf] = n_left;
  begin_[new_leaf] = begin_[leaf] + n_left;
  count_[new_leaf] = n_right;
}

}  // namespace tarnlight
