// The leaf-wise growth loop shared by the single- and multi-output growers: usable rows, the
// candidate queue and its order, the row partition, the depth and row-count limits, and node
// and leaf numbering. Sums, histograms and split searches come from a statistics policy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <queue>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "dist/collective.h"
#include "tarnlight/config.h"
#include "tree/row_partition.h"
#include "tree/tree.h"
#include "tree/tree_learner.h"

namespace tarnlight {

using SplitCandidate = TreeLearner::SplitCandidate;

// Slot loops run on the calling thread when rows x slots is at most this many histogram
// updates: below it, starting a parallel region costs more than the work.
constexpr std::int64_t kSerialHistogramWork = 32768;

// Collects the best candidate offered by the feature slots of one parallel loop. It keeps the
// highest gain and, among equal gains, the lowest slot: exactly what scanning the slots in order
// and replacing on a strictly greater gain keeps, whatever order the threads offer them in.
class SlotBest {
 public:
  explicit SlotBest(std::int32_t leaf_id) { best_.leaf_id = leaf_id; }

  void Offer(std::int64_t slot, const SplitCandidate& candidate) {
    if (candidate.feature < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (candidate.gain > best_.gain || (candidate.gain == best_.gain && slot < slot_)) {
      best_ = candidate;
      slot_ = slot;
    }
  }

  const SplitCandidate& Best() const { return best_; }

 private:
  std::mutex mutex_;
  SplitCandidate best_;
  std::int64_t slot_ = std::numeric_limits<std::int64_t>::max();
};

// Histograms of one tree's leaves, with those of leaves that can no longer split kept for later
// smaller children, so that a tree allocates at most one histogram per leaf and usually fewer.
// Entry is a histogram bin, or one int64 value of a flat histogram.
template <typename Entry>
class LeafHistograms {
 public:
  explicit LeafHistograms(std::size_t length) : length_(length) {}

  std::vector<Entry>& operator[](std::int32_t leaf) { return hist_[leaf]; }

  // Makes room for leaves 0..leaf.
  void Ensure(std::int32_t leaf) {
    if (static_cast<std::size_t>(leaf) >= hist_.size()) hist_.resize(leaf + 1);
  }

  // A zeroed histogram, recycled when one is free.
  std::vector<Entry> AcquireZeroed() {
    if (pool_.empty()) return std::vector<Entry>(length_);
    std::vector<Entry> hist = std::move(pool_.back());
    pool_.pop_back();
    std::fill(hist.begin(), hist.end(), Entry());
    return hist;
  }

  void Recycle(std::int32_t leaf) {
    std::vector<Entry>& hist = hist_[leaf];
    if (!hist.empty()) pool_.push_back(std::move(hist));
    hist.clear();
  }

  // After a split of left_leaf: the parent's histogram, now the larger child's, and the smaller
  // child's go to their leaves; those of children that cannot split are recycled.
  void Settle(std::int32_t left_leaf, std::int32_t right_leaf, std::vector<Entry> small_hist,
              bool small_is_left, bool left_can_split, bool right_can_split) {
    if (small_is_left) {
      hist_[right_leaf] = std::move(hist_[left_leaf]);
      hist_[left_leaf] = std::move(small_hist);
    } else {
      hist_[right_leaf] = std::move(small_hist);
    }
    if (!left_can_split) Recycle(left_leaf);
    if (!right_can_split) Recycle(right_leaf);
  }

 private:
  std::size_t length_;
  std::vector<std::vector<Entry>> hist_;  // per leaf
  std::vector<std::vector<Entry>> pool_;  // histograms no leaf needs any more
};

// Queue order: higher gain first, then the lower feature, then the lower threshold; equal
// candidates of different leaves go by leaf id so the order is total.
struct CandidateOrder {
  bool operator()(const SplitCandidate& a, const SplitCandidate& b) const {
    if (a.gain != b.gain) return a.gain < b.gain;
    if (a.feature != b.feature) return a.feature > b.feature;
    if (a.threshold != b.threshold) return a.threshold > b.threshold;
    return a.leaf_id > b.leaf_id;
  }
};

inline bool ShouldQueue(const SplitCandidate& c) { return c.gain > 0.0 && c.feature >= 0; }

// Copies the statistics of rows[0..num_rows) (D values per row, row-major in the sources) into
// list order: list_g[r * D + k] = gradients[rows[r] * D + k], likewise for the Hessians.
inline void GatherRowStats(const std::int32_t* rows, std::int32_t num_rows, int num_outputs,
                           const double* gradients, const double* hessians, double* list_g,
                           double* list_h) {
  const std::int64_t d = num_outputs;
  if (d == 1) {
    // The rows of a deep node are sparse, so each read is a likely cache miss that the hardware
    // cannot foresee: the statistics of the row kGatherAhead places on are requested early.
    constexpr std::int64_t kGatherAhead = 16;
    ForEachChunk(
        num_rows, 1,
        [&](int, std::int64_t begin, std::int64_t end) {
          const std::int64_t ahead_end = std::max(begin, end - kGatherAhead);
          std::int64_t r = begin;
          for (; r < ahead_end; ++r) {
            const std::int64_t next = rows[r + kGatherAhead];
            __builtin_prefetch(gradients + next);
            __builtin_prefetch(hessians + next);
            list_g[r] = gradients[rows[r]];
            list_h[r] = hessians[rows[r]];
          }
          for (; r < end; ++r) {
            list_g[r] = gradients[rows[r]];
            list_h[r] = hessians[rows[r]];
          }
        },
        kSerialHistogramWork);
    return;
  }
  // A row's D values are one short copy; a class count up to 8 gets a copy of fixed length.
  const auto gather = [&](auto fixed) {
    constexpr std::int64_t kFixed = decltype(fixed)::value;
    const std::int64_t width = kFixed > 0 ? kFixed : d;
    ForEachChunk(
        num_rows, width,
        [&](int, std::int64_t begin, std::int64_t end) {
          for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t row = rows[r];
            std::copy_n(gradients + row * width, width, list_g + r * width);
            std::copy_n(hessians + row * width, width, list_h + r * width);
          }
        },
        kSerialHistogramWork);
  };
  switch (d) {
    case 2: return gather(std::integral_constant<std::int64_t, 2>());
    case 3: return gather(std::integral_constant<std::int64_t, 3>());
    case 4: return gather(std::integral_constant<std::int64_t, 4>());
    case 5: return gather(std::integral_constant<std::int64_t, 5>());
    case 6: return gather(std::integral_constant<std::int64_t, 6>());
    case 7: return gather(std::integral_constant<std::int64_t, 7>());
    case 8: return gather(std::integral_constant<std::int64_t, 8>());
    default: return gather(std::integral_constant<std::int64_t, 0>());
  }
}

// Grows one tree. Stats provides
//   SplitCandidate SearchRoot(const int32_t* rows, int32_t num_rows);
//   void SplitLeaf(int32_t left_leaf, int32_t right_leaf, const int32_t* small_rows,
//                  int32_t num_small_rows, bool small_is_left, int64_t left_count,
//                  int64_t right_count, bool left_can_split, bool right_can_split,
//                  SplitCandidate* left_best, SplitCandidate* right_best);
// SplitLeaf is called after the rows are partitioned: leaf left_leaf holds the left child's
// rows, right_leaf (a new id) the right child's. `partition` is reset and reused.
// With a collective the rows are one worker's share: the row counts that decide what may split
// and which child is built are summed over the workers, and a partition never refuses a split
// for its local counts (the histogram search already held both sides to min_data_in_leaf).
template <typename Stats>
Tree GrowLeafWise(const std::vector<std::vector<std::uint8_t>>& bins, std::int32_t num_data,
                  const std::vector<bool>& row_mask, int budget, const Config& config, Stats* stats,
                  RowPartition& partition, Collective* collective = nullptr) {
  Tree tree;
  partition.Reset(num_data, row_mask);
  if (budget < 2) return tree;
  const std::int64_t min_data = config.min_data_in_leaf;
  const std::int64_t min_split_rows = collective != nullptr ? 0 : min_data;
  // Rows per leaf over every worker.
  std::vector<std::int64_t> leaf_count{partition.Count(0)};
  if (collective != nullptr) collective->AllReduceSum(leaf_count.data(), 1);
  if (leaf_count[0] < 2 * min_data) return tree;

  // Per leaf: the internal node it hangs from (-1 for the root), which side, and its depth.
  const std::size_t expected_leaves = static_cast<std::size_t>(std::min(budget, 1024));
  std::vector<std::int32_t> parent_node{-1};
  std::vector<std::uint8_t> is_left_child{0};
  std::vector<std::int32_t> depth{0};
  parent_node.reserve(expected_leaves);
  is_left_child.reserve(expected_leaves);
  depth.reserve(expected_leaves);
  tree.split_feature.reserve(expected_leaves);
  tree.threshold_bin.reserve(expected_leaves);
  tree.default_left.reserve(expected_leaves);
  tree.left_child.reserve(expected_leaves);
  tree.right_child.reserve(expected_leaves);
  tree.is_categorical.reserve(expected_leaves);
  tree.category_mask.reserve(expected_leaves);

  std::vector<SplitCandidate> queue_storage;
  queue_storage.reserve(2 * expected_leaves);
  std::priority_queue<SplitCandidate, std::vector<SplitCandidate>, CandidateOrder> queue(
      CandidateOrder(), std::move(queue_storage));

  const SplitCandidate root = stats->SearchRoot(partition.Rows(0), partition.Count(0));
  if (ShouldQueue(root)) queue.push(root);

  while (!queue.empty()) {
    if (tree.num_leaves >= budget) break;
    const SplitCandidate best = queue.top();
    queue.pop();
    if (best.gain <= 0.0 || best.feature < 0) break;
    const std::int32_t leaf = best.leaf_id;
    if (leaf_count[leaf] < 2 * min_data) continue;
    const std::int32_t new_leaf = tree.num_leaves;
    const std::uint8_t* split_bins = bins[best.feature].data();
    const bool split_done =
        best.is_categorical
            ? partition.SplitCategorical(leaf, new_leaf, split_bins, best.category_mask,
                                         best.default_left != 0, min_split_rows)
            : partition.Split(leaf, new_leaf, split_bins, best.threshold, best.default_left != 0,
                              min_split_rows);
    if (!split_done) continue;

    const std::int32_t node = tree.num_leaves - 1;
    tree.split_feature.push_back(best.feature);
    tree.threshold_bin.push_back(static_cast<std::uint8_t>(best.threshold));
    tree.default_left.push_back(best.default_left ? 1 : 0);
    tree.is_categorical.push_back(best.is_categorical ? 1 : 0);
    tree.category_mask.push_back(best.is_categorical ? best.category_mask : 0);
    tree.left_child.push_back(~leaf);
    tree.right_child.push_back(~new_leaf);
    ++tree.num_leaves;
    if (parent_node[leaf] >= 0) {
      if (is_left_child[leaf]) {
        tree.left_child[parent_node[leaf]] = node;
      } else {
        tree.right_child[parent_node[leaf]] = node;
      }
    }
    const std::int32_t child_depth = depth[leaf] + 1;
    parent_node[leaf] = node;
    is_left_child[leaf] = 1;
    depth[leaf] = child_depth;
    parent_node.push_back(node);
    is_left_child.push_back(0);
    depth.push_back(child_depth);

    std::int64_t counts[2] = {partition.Count(leaf), partition.Count(new_leaf)};
    if (collective != nullptr) collective->AllReduceSum(counts, 2);
    const std::int64_t left_count = counts[0];
    const std::int64_t right_count = counts[1];
    leaf_count[leaf] = left_count;
    leaf_count.push_back(right_count);
    const bool depth_ok = config.max_depth < 0 || child_depth < config.max_depth;
    const bool left_can_split = depth_ok && left_count >= 2 * min_data;
    const bool right_can_split = depth_ok && right_count >= 2 * min_data;
    const bool small_is_left = left_count <= right_count;
    const std::int32_t small_leaf = small_is_left ? leaf : new_leaf;

    SplitCandidate left_best;
    SplitCandidate right_best;
    stats->SplitLeaf(leaf, new_leaf, partition.Rows(small_leaf), partition.Count(small_leaf),
                     small_is_left, left_count, right_count, left_can_split, right_can_split,
                     &left_best, &right_best);
    if (ShouldQueue(left_best)) queue.push(left_best);
    if (ShouldQueue(right_best)) queue.push(right_best);
  }
  return tree;
}

}  // namespace tarnlight
