// Multi-output growth: rows carry D gradients and Hessians, leaves keep D-vectors of sums and
// three-array histograms, and a split is judged by the sum of its per-output gains. The growth
// loop, limits and numbering are those of single-output growth.
#include <algorithm>
#include <string>
#include <utility>

#include "core/parallel.h"
#include "dist/collective.h"
#include "tarnlight/errors.h"
#include "tree/histogram_reduce.h"
#include "tree/leaf_wise_growth.h"
#include "tree/tree_learner.h"

namespace tarnlight {

namespace {

// Per-leaf sum vectors (leaf l, output k at l * D + k) and histograms of one GrowMultiOutput
// call. The statistics of the rows being built are gathered into list order once per node;
// histograms of leaves that can no longer split are recycled for later smaller children.
class MultiOutputStats {
 public:
  // The object borrows the features, the gradient and Hessian arrays and the two list buffers, so
  // all of them must outlive it. Only the slice offsets are taken over. Leaf storage starts empty
  // and grows through EnsureLeaf, while the smaller child's sum vectors get their D entries once
  // and are reused by each split.
  MultiOutputStats(const TreeLearner& learner, std::int32_t num_data,
                   const std::vector<std::int32_t>& features, std::vector<std::int32_t> offsets,
                   int num_outputs, const double* gradients, const double* hessians,
                   std::vector<double>& list_g, std::vector<double>& list_h)
      : learner_(learner),
        num_data_(num_data),
        features_(features),
        offsets_(std::move(offsets)),
        d_(num_outputs),
        gradients_(gradients),
        hessians_(hessians),
        list_g_(list_g),
        list_h_(list_h),
        small_g_(num_outputs),
        small_h_(num_outputs) {}

  // Sets up leaf 0 and returns its best split. It has to run before any SplitLeaf, which relies on
  // the leaf's sums and histogram already being stored under the id being split.
  SplitCandidate SearchRoot(const std::int32_t* rows, std::int32_t num_rows) {
    // All num_data rows means rows[r] == r: the caller's arrays are already in list order.
    // Otherwise the buffer holds the root's rows; either way it also fits every smaller child.
    const std::int32_t list_rows = num_rows != num_data_ ? num_rows : num_rows / 2;
    // Without a mask only smaller children are gathered, and on one process such a child has at
    // most half the rows: 1,001 rows and 3 outputs need 500 * 3 = 1,500 entries. With a mask that
    // keeps 600 rows the buffer takes all 600 * 3 = 1,800. The cast keeps the product out of
    // 32-bit arithmetic.
    list_g_.resize(static_cast<std::size_t>(list_rows) * d_);
    list_h_.resize(list_g_.size());
    const double* list_g = gradients_;
    const double* list_h = hessians_;
    if (num_rows != num_data_) {
      // The gathered root rows are needed only until the root histogram is built. Later splits
      // gather again from the by-row arrays, so they may overwrite this buffer.
      GatherRowStats(rows, num_rows, d_, gradients_, hessians_, list_g_.data(), list_h_.data());
      list_g = list_g_.data();
      list_h = list_h_.data();
    }
    // The per-leaf vectors are empty until this call, so it must come before the addresses of leaf
    // 0's sums are taken.
    EnsureLeaf(0);
    SumListed(list_g, list_h, num_rows, &sum_g_[0], &sum_h_[0]);
    hist_[0] = AcquireZeroed();
    if (Collective* collective = learner_.collective()) {
      // Every worker's rows: sums, count and histogram added up before the search.
      std::vector<double> totals(2 * d_ + 1);
      // One reduction carries everything: D gradient sums, then D Hessian sums, then the row
      // count. With D = 3 the gradients sit at 0..2, the Hessians at 3..5 and the count at 6. A
      // double holds the count exactly up to 2^53.
      std::copy(sum_g_.begin(), sum_g_.begin() + d_, totals.begin());
      std::copy(sum_h_.begin(), sum_h_.begin() + d_, totals.begin() + d_);
      totals[2 * d_] = static_cast<double>(num_rows);
      collective->AllReduceSum(totals.data(), totals.size());
      std::copy(totals.begin(), totals.begin() + d_, sum_g_.begin());
      std::copy(totals.begin() + d_, totals.begin() + 2 * d_, sum_h_.begin());
      MultiOutputHistogram& hist = hist_[0];
      // Building and searching are separate steps here, unlike in BuildRootAndSearchMO, because no
      // slice may be swept until the other workers' rows have been added to it.
      learner_.BuildHistogramMO(rows, num_rows, features_, offsets_, d_, list_g, list_h, &hist);
      AllReduceHistogram(*collective, hist.sum_gradients.data(), hist.sum_hessians.data(),
                         hist.counts.data(), hist.counts.size(), d_);
      // The count passed on is the reduced total, not this worker's num_rows, so that it matches
      // the reduced sums and histogram.
      return learner_.SearchHistogramMO(0, features_, offsets_, d_, &sum_g_[0], &sum_h_[0],
                                        static_cast<std::int64_t>(totals[2 * d_]), hist);
    }
    return learner_.BuildRootAndSearchMO(rows, num_rows, &sum_g_[0], &sum_h_[0], features_,
                                         offsets_, d_, list_g, list_h, &hist_[0]);
  }

  // Turns the parent stored under left_leaf into two children: the left one keeps the parent's id
  // and the right one gets the slot right_leaf. Sums are settled first, then histograms and
  // candidates, and the rows of the larger child are not read at all.
  void SplitLeaf(std::int32_t left_leaf, std::int32_t right_leaf, const std::int32_t* small_rows,
                 std::int32_t num_small_rows, bool small_is_left, std::int64_t left_count,
                 std::int64_t right_count, bool left_can_split, bool right_can_split,
                 SplitCandidate* left_best, SplitCandidate* right_best) {
    // Growing the per-leaf vectors can move their contents, so this comes before any pointer into
    // the sums or histograms is taken below.
    EnsureLeaf(right_leaf);
    const std::size_t listed = static_cast<std::size_t>(num_small_rows) * d_;
    // With a collective the smaller child is chosen by global counts and may hold more than half
    // of this worker's rows. If 7 of 10 local rows fall into it, the root's reservation of 5 rows
    // is too short and the buffers grow here.
    if (list_g_.size() < listed) {
      list_g_.resize(listed);
      list_h_.resize(listed);
    }
    GatherRowStats(small_rows, num_small_rows, d_, gradients_, hessians_, list_g_.data(),
                   list_h_.data());
    // These sums cover only this worker's rows until the reduction below. A worker with no row in
    // the smaller child gets zeros and still has to take part in the reduction.
    SumListed(list_g_.data(), list_h_.data(), num_small_rows, small_g_.data(), small_h_.data());
    Collective* collective = learner_.collective();
    if (collective != nullptr) {
      // The smaller child is the same on every worker (the counts are global): its sums are.
      std::vector<double> totals(small_g_);
      // Both vectors travel in one reduction of 2 * D values. No row count is added, since the
      // caller already supplies global left and right counts.
      totals.insert(totals.end(), small_h_.begin(), small_h_.end());
      collective->AllReduceSum(totals.data(), totals.size());
      std::copy(totals.begin(), totals.begin() + d_, small_g_.begin());
      std::copy(totals.begin() + d_, totals.end(), small_h_.begin());
    }
    double* left_g = &sum_g_[static_cast<std::size_t>(left_leaf) * d_];
    double* left_h = &sum_h_[static_cast<std::size_t>(left_leaf) * d_];
    double* right_g = &sum_g_[static_cast<std::size_t>(right_leaf) * d_];
    double* right_h = &sum_h_[static_cast<std::size_t>(right_leaf) * d_];
    // The left leaf's slot still holds the parent's sums; the larger child's are the parent's
    // minus the smaller child's.
    for (int k = 0; k < d_; ++k) {
      // Both differences are taken before the left slot is overwritten, because that slot is also
      // the parent. With a parent sum of 10 and a smaller child of 3 on the right, the left slot
      // becomes 7 and the right slot 3.
      const double large_g = left_g[k] - small_g_[k];
      const double large_h = left_h[k] - small_h_[k];
      left_g[k] = small_is_left ? small_g_[k] : large_g;
      left_h[k] = small_is_left ? small_h_[k] : large_h;
      right_g[k] = small_is_left ? large_g : small_g_[k];
      right_h[k] = small_is_left ? large_h : small_h_[k];
    }

    *left_best = SplitCandidate();
    left_best->leaf_id = left_leaf;
    *right_best = SplitCandidate();
    right_best->leaf_id = right_leaf;
    // When neither child can split, no histogram is built and the parent's goes back to the pool.
    // The children's sums are already in place, and both candidates keep their leaf ids with
    // feature -1.
    if (!left_can_split && !right_can_split) {
      Recycle(&hist_[left_leaf]);
      return;
    }
    MultiOutputHistogram small_hist = AcquireZeroed();
    if (collective != nullptr) {
      // As in the single-output grower: a global smaller child, then subtraction and sweeps.
      learner_.BuildHistogramMO(small_rows, num_small_rows, features_, offsets_, d_, list_g_.data(),
                                list_h_.data(), &small_hist);
      // The parent's histogram covers every worker's rows, so the smaller child's must as well
      // before one is subtracted from the other.
      AllReduceHistogram(*collective, small_hist.sum_gradients.data(),
                         small_hist.sum_hessians.data(), small_hist.counts.data(),
                         small_hist.counts.size(), d_);
      // The histogram is already complete. With zero rows the accumulation in EvalSplitChildrenMO
      // adds nothing, so this worker's rows are not counted twice, and only the subtraction and
      // the sweeps remain.
      num_small_rows = 0;
    }
    learner_.EvalSplitChildrenMO(
        small_rows, num_small_rows, small_is_left, left_leaf, right_leaf, left_g, left_h, right_g,
        right_h, left_count, right_count, left_can_split, right_can_split, features_, offsets_, d_,
        list_g_.data(), list_h_.data(), &hist_[left_leaf], &small_hist, left_best, right_best);
    // After the evaluation the parent's storage holds the larger child. If the smaller child is on
    // the left, the larger one must move to the right slot first, or storing the smaller one would
    // overwrite it. If the smaller child is on the right, the larger one is already in its place.
    if (small_is_left) {
      hist_[right_leaf] = std::move(hist_[left_leaf]);
      hist_[left_leaf] = std::move(small_hist);
    } else {
      hist_[right_leaf] = std::move(small_hist);
    }
    // A leaf that cannot split will not serve as a parent in a later subtraction, so its arrays
    // can be reused at once.
    if (!left_can_split) Recycle(&hist_[left_leaf]);
    if (!right_can_split) Recycle(&hist_[right_leaf]);
  }

 private:
  // Output-k sums over listed statistics (D per row) in list order, which is ascending row order.
  void SumListed(const double* list_g, const double* list_h, std::int32_t num_rows, double* sum_g,
                 double* sum_h) const {
    // Clearing first means an empty row list yields zero sums. The loop runs on one thread in a
    // fixed order, so the rounding of the sums does not depend on the number of threads.
    for (int k = 0; k < d_; ++k) sum_g[k] = sum_h[k] = 0.0;
    for (std::int32_t r = 0; r < num_rows; ++r) {
      const double* g = list_g + static_cast<std::int64_t>(r) * d_;
      const double* h = list_h + static_cast<std::int64_t>(r) * d_;
      for (int k = 0; k < d_; ++k) {
        sum_g[k] += g[k];
        sum_h[k] += h[k];
      }
    }
  }

  // The three vectors grow together, so the size of hist_ stands for all of them. New leaves start
  // with zero sums and an empty histogram. Growth may reallocate, which invalidates pointers into
  // the sums and histograms.
  void EnsureLeaf(std::int32_t leaf) {
    if (static_cast<std::size_t>(leaf) >= hist_.size()) {
      hist_.resize(leaf + 1);
      sum_g_.resize(static_cast<std::size_t>(leaf + 1) * d_);
      sum_h_.resize(static_cast<std::size_t>(leaf + 1) * d_);
    }
  }

  MultiOutputHistogram AcquireZeroed() {
    MultiOutputHistogram hist;
    if (!pool_.empty()) {
      hist = std::move(pool_.back());
      pool_.pop_back();
    }
    // The last offset is the total number of bins over all slices. It is the same for every leaf
    // of the call, so a pooled histogram already has the right size and only its old contents must
    // be cleared.
    hist.AssignZero(offsets_.back(), d_);
    return hist;
  }

  void Recycle(MultiOutputHistogram* hist) {
    // Empty histograms are kept out of the pool, as they have no arrays to offer. The release
    // afterwards leaves the slot plainly empty whether or not its contents were moved away.
    if (!hist->counts.empty()) pool_.push_back(std::move(*hist));
    hist->Release();
  }

  const TreeLearner& learner_;
  const std::int32_t num_data_;
  const std::vector<std::int32_t>& features_;
  const std::vector<std::int32_t> offsets_;
  const int d_;
  const double* gradients_;  // by row, D per row
  const double* hessians_;
  std::vector<double>& list_g_;  // statistics of the rows being built, in list order
  std::vector<double>& list_h_;
  // An entry is empty when its leaf cannot split. While a leaf is being split, the entry under its
  // id changes from the parent's histogram to the larger child's.
  std::vector<MultiOutputHistogram> hist_;  // per leaf
  std::vector<double> sum_g_;               // per leaf, D values each
  std::vector<double> sum_h_;               // per leaf, D values each
  std::vector<double> small_g_;             // smaller child's sums during a split
  std::vector<double> small_h_;
  std::vector<MultiOutputHistogram> pool_;  // histograms no leaf needs any more
};

}  // namespace

Tree TreeLearner::GrowMultiOutput(const std::vector<double>& gradients,
                                  const std::vector<double>& hessians, int num_outputs,
                                  const std::vector<std::int32_t>& features, int budget,
                                  const std::vector<bool>& row_mask) const {
  // This is checked before the size calculation, where a negative count would convert to a huge
  // unsigned value.
  if (num_outputs < 1) {
    throw DataError("TreeLearner: the number of outputs must be >= 1, got " +
                    std::to_string(num_outputs));
  }
  // For 1,000 rows and 3 outputs both arrays must have exactly 3,000 entries. Rows left out by the
  // mask count too, since the statistics are addressed by row number.
  const std::size_t expected = static_cast<std::size_t>(num_data_) * num_outputs;
  if (gradients.size() != expected || hessians.size() != expected) {
    throw DataError("TreeLearner: gradients and hessians must have " + std::to_string(expected) +
                    " entries (rows x outputs)");
  }
  CheckRowMask(row_mask);
  // The feature check has to precede SliceOffsets, which looks up a bin count for each listed
  // feature.
  CheckFeatures(features);
  MultiOutputStats stats(*this, num_data_, features, SliceOffsets(features), num_outputs,
                         gradients.data(), hessians.data(), buffers_.list_g, buffers_.list_h);
  return GrowLeafWise(bins_, num_data_, row_mask, budget, config_, &stats, buffers_.partition,
                      collective_);
}

void TreeLearner::BuildHistogramMO(const std::int32_t* rows, std::int32_t num_rows,
                                   const std::vector<std::int32_t>& features,
                                   const std::vector<std::int32_t>& offsets, int num_outputs,
                                   const double* list_g, const double* list_h,
                                   MultiOutputHistogram* hist) const {
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  const std::int64_t work = static_cast<std::int64_t>(num_rows) * slots * num_outputs;
  const SlotGroups groups = MakeSlotGroups(slots);
  // Each slot has its own range of the histogram, so the groups can run in parallel without locks.
  // The work estimate is rows times slots times outputs, for example 1,000 * 28 * 3 = 84,000, and
  // decides which scheduling argument is passed.
  ParallelForDynamic(0, groups.count, work <= kSerialHistogramWork ? groups.count : 0,
                     [&](std::int64_t group) {
                       AccumulateSlotGroupMO(features, offsets, groups.First(group),
                                             groups.Last(group), rows, num_rows, num_outputs,
                                             list_g, list_h, hist);
                     });
}

void TreeLearner::AccumulateSlotGroupMO(const std::vector<std::int32_t>& features,
                                        const std::vector<std::int32_t>& offsets,
                                        std::int64_t first, std::int64_t last,
                                        const std::int32_t* rows, std::int32_t num_rows,
                                        int num_outputs, const double* list_g,
                                        const double* list_h, MultiOutputHistogram* hist) const {
  for (; first < last; first += kMaxSlicesPerPass) {
    const int count = static_cast<int>(std::min<std::int64_t>(kMaxSlicesPerPass, last - first));
    const std::uint8_t* columns[kMaxSlicesPerPass];
    double* slice_g[kMaxSlicesPerPass];
    double* slice_h[kMaxSlicesPerPass];
    std::int64_t* slice_count[kMaxSlicesPerPass];
    for (int k = 0; k < count; ++k) {
      // Gradients and Hessians have D values per bin, but the row count is shared by all outputs.
      // With D = 3, a slice at offset 10 starts at 30 in the two sum arrays and at 10 in the
      // counts.
      const std::int64_t o = offsets[first + k];
      columns[k] = bins_[features[first + k]].data();
      slice_g[k] = hist->sum_gradients.data() + o * num_outputs;
      slice_h[k] = hist->sum_hessians.data() + o * num_outputs;
      slice_count[k] = hist->counts.data() + o;
    }
    AccumulateSlicesMO(columns, count, rows, num_rows, num_outputs, list_g, list_h, slice_g,
                       slice_h, slice_count);
  }
}

TreeLearner::SplitCandidate TreeLearner::SearchHistogramMO(
    std::int32_t leaf_id, const std::vector<std::int32_t>& features,
    const std::vector<std::int32_t>& offsets, int num_outputs, const double* sum_g,
    const double* sum_h, std::int64_t count, const MultiOutputHistogram& hist) const {
  // The leaf's own score is the same for every feature, so it is computed once and handed to each
  // sweep.
  const double parent_score =
      LeafScoreMO(sum_g, sum_h, num_outputs, config_.lambda_l1, config_.lambda_v);
  const double min_hess = MinHess();
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  SlotBest best(leaf_id);
  ParallelForDynamic(0, slots, 0, [&](std::int64_t j) {
    const std::int32_t f = features[j];
    const std::int64_t o = offsets[j];
    // The slot number goes along with each candidate so that equal gains are settled by the order
    // of the features, not by which thread finishes first.
    best.Offer(
        j, SweepFeatureMO(leaf_id, f, hist.sum_gradients.data() + o * num_outputs,
                          hist.sum_hessians.data() + o * num_outputs, hist.counts.data() + o,
                          num_bins_[f], num_outputs, sum_g, sum_h, count, parent_score, min_hess));
  });
  return best.Best();
}

TreeLearner::SplitCandidate TreeLearner::BuildRootAndSearchMO(
    const std::int32_t* rows, std::int32_t num_rows, const double* sum_g, const double* sum_h,
    const std::vector<std::int32_t>& features, const std::vector<std::int32_t>& offsets,
    int num_outputs, const double* list_g, const double* list_h, MultiOutputHistogram* hist) const {
  const double parent_score =
      LeafScoreMO(sum_g, sum_h, num_outputs, config_.lambda_l1, config_.lambda_v);
  const double min_hess = MinHess();
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  const std::int64_t work = static_cast<std::int64_t>(num_rows) * slots * num_outputs;
  SlotBest best(0);
  const SlotGroups groups = MakeSlotGroups(slots);
  ParallelForDynamic(
      0, groups.count, work <= kSerialHistogramWork ? groups.count : 0, [&](std::int64_t group) {
        const std::int64_t first = groups.First(group);
        const std::int64_t last = groups.Last(group);
        AccumulateSlotGroupMO(features, offsets, first, last, rows, num_rows, num_outputs, list_g,
                              list_h, hist);
        // A group's pass has read all the rows, so its slices are complete and can be swept in the
        // same task without waiting for other groups. This holds only when the given rows are the
        // whole leaf.
        for (std::int64_t j = first; j < last; ++j) {
          const std::int32_t f = features[j];
          const std::int64_t o = offsets[j];
          best.Offer(j, SweepFeatureMO(0, f, hist->sum_gradients.data() + o * num_outputs,
                                       hist->sum_hessians.data() + o * num_outputs,
                                       hist->counts.data() + o, num_bins_[f], num_outputs, sum_g,
                                       sum_h, num_rows, parent_score, min_hess));
        }
      });
  return best.Best();
}

void TreeLearner::EvalSplitChildrenMO(
    const std::int32_t* small_rows, std::int32_t num_small_rows, bool small_is_left,
    std::int32_t left_leaf, std::int32_t right_leaf, const double* left_g, const double* left_h,
    const double* right_g, const double* right_h, std::int64_t left_count, std::int64_t right_count,
    bool left_can_split, bool right_can_split, const std::vector<std::int32_t>& features,
    const std::vector<std::int32_t>& offsets, int num_outputs, const double* small_list_g,
    const double* small_list_h, MultiOutputHistogram* parent_hist, MultiOutputHistogram* small_hist,
    SplitCandidate* left_best, SplitCandidate* right_best) const {
  const double l1 = config_.lambda_l1;
  const double l2 = config_.lambda_v;
  const double left_score = LeafScoreMO(left_g, left_h, num_outputs, l1, l2);
  const double right_score = LeafScoreMO(right_g, right_h, num_outputs, l1, l2);
  const double min_hess = MinHess();
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  const std::int64_t work = static_cast<std::int64_t>(num_small_rows) * slots * num_outputs;
  SlotBest left(left_leaf);
  SlotBest right(right_leaf);
  // Subtracts slot j's smaller-child slice from the parent's and sweeps both children.
  const auto subtract_and_sweep = [&](std::int64_t j) {
    const std::int32_t f = features[j];
    const int nb = num_bins_[f];
    const std::int64_t o = offsets[j];
    double* small_g = small_hist->sum_gradients.data() + o * num_outputs;
    double* small_h = small_hist->sum_hessians.data() + o * num_outputs;
    std::int64_t* small_c = small_hist->counts.data() + o;
    double* large_g = parent_hist->sum_gradients.data() + o * num_outputs;
    double* large_h = parent_hist->sum_hessians.data() + o * num_outputs;
    std::int64_t* large_c = parent_hist->counts.data() + o;
    // The subtraction runs even if just one child can split, because the parent's arrays must
    // become the larger child's. A bin with 12 parent rows and 5 smaller-child rows is left with
    // 7. Running it twice for a slot would subtract the smaller child twice.
    SubtractSliceMO(small_g, small_h, small_c, nb, num_outputs, large_g, large_h, large_c);
    if (left_can_split) {
      left.Offer(
          j, SweepFeatureMO(left_leaf, f, small_is_left ? small_g : large_g,
                            small_is_left ? small_h : large_h, small_is_left ? small_c : large_c,
                            nb, num_outputs, left_g, left_h, left_count, left_score, min_hess));
    }
    if (right_can_split) {
      right.Offer(
          j, SweepFeatureMO(right_leaf, f, small_is_left ? large_g : small_g,
                            small_is_left ? large_h : small_h, small_is_left ? large_c : small_c,
                            nb, num_outputs, right_g, right_h, right_count, right_score, min_hess));
    }
  };
  const SlotGroups groups = MakeSlotGroups(slots);
  ParallelForDynamic(0, groups.count, work <= kSerialHistogramWork ? groups.count : 0,
                     [&](std::int64_t group) {
                       const std::int64_t first = groups.First(group);
                       const std::int64_t last = groups.Last(group);
                       AccumulateSlotGroupMO(features, offsets, first, last, small_rows,
                                             num_small_rows, num_outputs, small_list_g,
                                             small_list_h, small_hist);
                       // The subtraction needs finished smaller-child slices, so it follows the
                       // group's accumulation. Each task touches only its own slots in both
                       // histograms.
                       for (std::int64_t j = first; j < last; ++j) subtract_and_sweep(j);
                     });
  *left_best = left.Best();
  *right_best = right.Best();
}

TreeLearner::SplitCandidate TreeLearner::SweepFeatureMO(
    std::int32_t leaf_id, std::int32_t feature, const double* slice_g, const double* slice_h,
    const std::int64_t* slice_count, int num_bins, int num_outputs, const double* sum_g,
    const double* sum_h, std::int64_t count, double parent_score, double min_hess) const {
  const SplitRules rules = Rules(min_hess);
  // The categorical flag is looked up by dataset feature index, not by slot. Both sweeps get the
  // same sums, totals and split rules, and the categorical one also gets its own rules.
  return ToCandidate(
      leaf_id, feature,
      categorical_[feature]
          ? SweepCategorical(slice_g, slice_h, slice_count, num_bins, num_outputs, sum_g, sum_h,
                             count, parent_score, rules, categorical_rules_)
          : SweepSliceMO(slice_g, slice_h, slice_count, num_bins, num_outputs, sum_g, sum_h, count,
                         parent_score, rules));
}

}  // namespace tarnlight
