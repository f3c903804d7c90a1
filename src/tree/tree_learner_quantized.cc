// Single-output growth on quantized statistics: the per-leaf integer sums and histograms of one
// GrowQuantized call. Splits are searched on the float form of each slice (integer sums times
// the scales) by the same sweeps as Grow; integer histograms are exact, so with a collective
// they sum over the workers to the same values whatever the split of the rows.
#include <algorithm>
#include <string>
#include <utility>

#include "core/parallel.h"
#include "dist/collective.h"
#include "tarnlight/errors.h"
#include "tree/leaf_wise_growth.h"
#include "tree/tree_learner.h"

namespace tarnlight {

// Runs fn(first, last) for every slot group (slots first..last-1) on the team, or on the calling
// thread when work (rows times slots) is small.
template <typename Groups, typename Fn>
void ForEachSlotGroup(const Groups& groups, std::int64_t work, Fn&& fn) {
  // Passing groups.count as the third argument keeps the whole range on the calling thread, and 0
  // lets the team take it. Each group covers its own run of slots, so fn may write the slices of
  // those slots without locking.
  ParallelForDynamic(0, groups.count, work <= kSerialHistogramWork ? groups.count : 0,
                     [&](std::int64_t group) { fn(groups.First(group), groups.Last(group)); });
}

// Per-leaf integer sums and histograms of Bin (PackedBin or WideBin) for one GrowQuantized call,
// recycled as in Grow. The packed statistics of the rows being built are gathered into list
// order once per node.
template <typename Bin>
class QuantizedStats {
 public:
  // The learner, statistics, feature list and row list are held by reference, so they must outlive
  // this object. The offsets are moved into offsets_, and the histogram size is then read from the
  // member, not from the emptied parameter. The last offset is the number of bins in one whole
  // histogram.
  QuantizedStats(const TreeLearner& learner, const QuantizedGradients& q,
                 const std::vector<std::int32_t>& features, std::vector<std::int32_t> offsets,
                 std::vector<std::int64_t>& list)
      : learner_(learner),
        q_(q),
        features_(features),
        offsets_(std::move(offsets)),
        groups_(TreeLearner::MakeSlotGroups(static_cast<std::int64_t>(features.size()))),
        list_(list),
        hist_(static_cast<std::size_t>(offsets_.back())) {}

  // Finds the best split of the root: sums the listed rows, builds a histogram over all slots,
  // makes both global when there is a collective, then sweeps each slot. It also leaves the sums
  // and histogram under leaf 0, where the first SplitLeaf expects the parent's.
  SplitCandidate SearchRoot(const std::int32_t* rows, std::int32_t num_rows) {
    const bool all_rows = num_rows == learner_.num_data_;
    // With all rows in play the root reads q_.packed directly, so the list is sized just for a
    // later smaller child, about half the rows: 1001 rows give 500 entries. SplitLeaf enlarges it
    // if a child lists more rows than that.
    list_.resize(all_rows ? num_rows / 2 : num_rows);
    const std::int64_t* list = q_.packed.data();
    if (!all_rows) {
      Gather(rows, num_rows);
      list = list_.data();
    }
    // The row count travels in the third entry so that one reduction makes the gradient sum, the
    // Hessian sum and the count global together. The first two start at zero because SumPairs adds
    // to what is there.
    std::int64_t totals[3] = {0, 0, num_rows};
    SumPairs(list, num_rows, totals);
    // Leaf 0 needs its entries in hist_, sum_g_ and sum_h_ before the lines below index them.
    EnsureLeaf(0);
    hist_[0] = hist_.AcquireZeroed();
    Collective* collective = learner_.collective_;
    if (collective != nullptr) collective->AllReduceSum(totals, 3);
    sum_g_[0] = totals[0];
    sum_h_[0] = totals[1];
    // A null row list stands for rows 0 to num_rows - 1 in order, which matches reading the packed
    // array without gathering. With a real row list, entry r of list belongs to row rows[r].
    Build(all_rows ? nullptr : rows, num_rows, list, hist_[0].data());
    // The reduction has to come between the build and the sweeps: before it the bins cover this
    // worker's rows alone, while totals already cover the rows of all workers.
    if (collective != nullptr) Reduce(*collective, &hist_[0]);
    SlotBest best(0);
    const double g = Scaled(totals[0], q_.g_scale);
    const double h = Scaled(totals[1], q_.h_scale);
    const double score = learner_.ParentScore(g, h);
    const std::int64_t slots = static_cast<std::int64_t>(features_.size());
    // The sweeps just read the finished histogram and the totals, so slots can run in any order.
    // Each result is offered with its slot index j.
    ParallelForDynamic(0, slots, 0, [&](std::int64_t j) {
      best.Offer(j, Sweep(0, j, hist_[0].data() + offsets_[j], totals[0], totals[1], totals[2],
                          score));
    });
    return best.Best();
  }

  // Splits a leaf whose sums and histogram are stored under left_leaf. Only the smaller child is
  // accumulated from rows; the larger one is the parent minus the smaller, exact because all sums
  // are integers. With a parent gradient sum of 10 and 3 in the smaller child, the larger gets 7
  // without its rows being read. The left child keeps the parent's leaf id.
  void SplitLeaf(std::int32_t left_leaf, std::int32_t right_leaf, const std::int32_t* small_rows,
                 std::int32_t num_small_rows, bool small_is_left, std::int64_t left_count,
                 std::int64_t right_count, bool left_can_split, bool right_can_split,
                 SplitCandidate* left_best, SplitCandidate* right_best) {
    // The list is enlarged here but not shrunk, so it may hold stale entries past num_small_rows.
    // Everything that reads it is given the row count as well.
    if (list_.size() < static_cast<std::size_t>(num_small_rows)) list_.resize(num_small_rows);
    Gather(small_rows, num_small_rows);
    std::int64_t small[3] = {0, 0, 0};
    SumPairs(list_.data(), num_small_rows, small);
    Collective* collective = learner_.collective_;
    // Two values are reduced, not three as at the root, because the child counts arrive as
    // arguments. They are compared with global sums, so they must be global counts too.
    if (collective != nullptr) collective->AllReduceSum(small, 2);
    // The entries of left_leaf still hold the parent's sums at this point. Both differences must
    // be taken before the assignments below overwrite them with the left child's.
    const std::int64_t large_g = sum_g_[left_leaf] - small[0];
    const std::int64_t large_h = sum_h_[left_leaf] - small[1];
    EnsureLeaf(right_leaf);
    sum_g_[left_leaf] = small_is_left ? small[0] : large_g;
    sum_h_[left_leaf] = small_is_left ? small[1] : large_h;
    sum_g_[right_leaf] = small_is_left ? large_g : small[0];
    sum_h_[right_leaf] = small_is_left ? large_h : small[1];

    *left_best = SplitCandidate();
    left_best->leaf_id = left_leaf;
    *right_best = SplitCandidate();
    right_best->leaf_id = right_leaf;
    // The children's sums are already stored, but no histogram is needed when neither child can
    // split, so the parent's buffer goes back for reuse and both candidates stay at their
    // defaults. This return skips the histogram reduction, so with a collective all workers must
    // arrive with the same two flags.
    if (!left_can_split && !right_can_split) {
      hist_.Recycle(left_leaf);
      return;
    }
    // The accumulation adds to the bins, so a recycled buffer must come back zeroed or counts from
    // an earlier leaf would leak into this child.
    std::vector<Bin> small_hist = hist_.AcquireZeroed();
    if (collective != nullptr) {
      // The parent's histogram is global, so the smaller child's is made global before the
      // subtraction, and the loop below only subtracts and sweeps.
      Build(small_rows, num_small_rows, list_.data(), small_hist.data());
      Reduce(*collective, &small_hist);
      // A row count of zero makes AccumulateGroup return at once in the loop below. Without it the
      // local rows would be added a second time, on top of the global histogram.
      num_small_rows = 0;
    }
    // The stored sums are final and global by now. The scaled values and the two parent scores are
    // worked out once here and shared by the sweeps of all slots.
    const double lg = Scaled(sum_g_[left_leaf], q_.g_scale);
    const double lh = Scaled(sum_h_[left_leaf], q_.h_scale);
    const double rg = Scaled(sum_g_[right_leaf], q_.g_scale);
    const double rh = Scaled(sum_h_[right_leaf], q_.h_scale);
    const double left_score = learner_.ParentScore(lg, lh);
    const double right_score = learner_.ParentScore(rg, rh);
    SlotBest left(left_leaf);
    SlotBest right(right_leaf);
    Bin* parent = hist_[left_leaf].data();
    Bin* child = small_hist.data();
    const std::int64_t slots = static_cast<std::int64_t>(features_.size());
    // Accumulating, subtracting and sweeping a group happen in one task, so a slot's slices are
    // used again right after they are written. Tasks touch disjoint slot ranges of child and
    // parent, which is why they need no locks.
    ForEachSlotGroup(
        groups_, num_small_rows * slots, [&](std::int64_t first, std::int64_t last) {
          AccumulateGroup(first, last, small_rows, num_small_rows, list_.data(), child);
          for (std::int64_t j = first; j < last; ++j) {
            const int nb = learner_.num_bins_[features_[j]];
            Bin* small_slice = child + offsets_[j];
            Bin* large_slice = parent + offsets_[j];
            // The subtraction runs in place and turns the parent's slice into the larger child's.
            // It needs the smaller child's slice to be complete, and it must run exactly once per
            // slot, even for a slot where just one child is swept.
            SubtractQuantizedSlice(small_slice, nb, large_slice);
            const Bin* left_slice = small_is_left ? small_slice : large_slice;
            const Bin* right_slice = small_is_left ? large_slice : small_slice;
            // A child that may not split is not swept, and its candidate is then whatever an
            // SlotBest without offers returns.
            if (left_can_split) {
              left.Offer(j, Sweep(left_leaf, j, left_slice, sum_g_[left_leaf], sum_h_[left_leaf],
                                  left_count, left_score));
            }
            if (right_can_split) {
              right.Offer(j, Sweep(right_leaf, j, right_slice, sum_g_[right_leaf],
                                   sum_h_[right_leaf], right_count, right_score));
            }
          }
        });
    *left_best = left.Best();
    *right_best = right.Best();
    // The buffer under left_leaf now holds the larger child, whichever side that is, and
    // small_hist holds the smaller. small_is_left tells Settle which leaf each belongs to, and the
    // two flags tell it which of them will still be needed.
    hist_.Settle(left_leaf, right_leaf, std::move(small_hist), small_is_left, left_can_split,
                 right_can_split);
  }

 private:
  // Scaling happens once on the finished integer sum, so rounding does not build up row by row or
  // depend on the order of the rows.
  static double Scaled(std::int64_t sum, double scale) {
    return static_cast<double>(sum) * scale;
  }

  // Copies the statistics of the listed rows into list order, so the passes over several slots
  // read them one after another. list_ must already have room for num_rows entries; each iteration
  // writes its own entry.
  void Gather(const std::int32_t* rows, std::int32_t num_rows) {
    const std::int64_t* packed = q_.packed.data();
    std::int64_t* list = list_.data();
    ParallelFor(0, num_rows, kSerialHistogramWork,
                [&](std::int64_t r) { list[r] = packed[rows[r]]; });
  }

  // totals[0] += sum of g, totals[1] += sum of h over list[0..n): integer sums, any order.
  static void SumPairs(const std::int64_t* list, std::int32_t n, std::int64_t* totals) {
    std::int64_t g = 0;
    std::int64_t h = 0;
    for (std::int32_t r = 0; r < n; ++r) {
      g += UnpackG(list[r]);
      h += UnpackH(list[r]);
    }
    totals[0] += g;
    totals[1] += h;
  }

  // Adds the listed rows into the slices of slots first to last - 1, several slots per pass over
  // the rows. With four slices per pass, six slots take two passes, of four and of two. Slices
  // outside the range are left alone, which lets groups run side by side.
  void AccumulateGroup(std::int64_t first, std::int64_t last, const std::int32_t* rows,
                       std::int32_t num_rows, const std::int64_t* list, Bin* hist) const {
    if (num_rows == 0) return;
    for (; first < last; first += kMaxSlicesPerPass) {
      const int count = static_cast<int>(std::min<std::int64_t>(kMaxSlicesPerPass, last - first));
      const std::uint8_t* columns[kMaxSlicesPerPass];
      Bin* slices[kMaxSlicesPerPass];
      for (int k = 0; k < count; ++k) {
        columns[k] = learner_.bins_[features_[first + k]].data();
        // Slot numbers index features_ and offsets_, while the learner's arrays are indexed by
        // feature id. A slice begins at its slot's offset inside the whole histogram.
        slices[k] = hist + offsets_[first + k];
      }
      AccumulateQuantizedSlices(columns, count, rows, num_rows, list, slices);
    }
  }

  // Fills a whole histogram, one slot group per task, without subtracting or sweeping. It serves
  // the root and the collective case, where the complete histogram must exist before it can be
  // reduced.
  void Build(const std::int32_t* rows, std::int32_t num_rows, const std::int64_t* list,
             Bin* hist) const {
    const std::int64_t slots = static_cast<std::int64_t>(features_.size());
    ForEachSlotGroup(groups_, num_rows * slots, [&](std::int64_t first, std::int64_t last) {
      AccumulateGroup(first, last, rows, num_rows, list, hist);
    });
  }

  // Every field is an int64 sum, so the histogram reduces as one int64 array, exactly.
  static void Reduce(Collective& collective, std::vector<Bin>* hist) {
    // The cast below is valid only if a bin divides into int64 fields with nothing left over. For
    // example, 100 bins of 16 bytes would be reduced as 200 values.
    static_assert(sizeof(Bin) % sizeof(std::int64_t) == 0, "bins are whole int64 fields");
    collective.AllReduceSum(reinterpret_cast<std::int64_t*>(hist->data()),
                            hist->size() * (sizeof(Bin) / sizeof(std::int64_t)));
  }

  // A numerical slice is swept on its integer sums; a categorical one on its float form.
  SplitCandidate Sweep(std::int32_t leaf_id, std::int64_t slot, const Bin* slice,
                       std::int64_t sum_g, std::int64_t sum_h, std::int64_t count,
                       double parent_score) const {
    // The candidate must carry the feature id, not the slot, since the slot has meaning only
    // within this call's feature list.
    const std::int32_t f = features_[slot];
    const int nb = learner_.num_bins_[f];
    if (!learner_.categorical_[f]) {
      return TreeLearner::ToCandidate(
          leaf_id, f,
          SweepQuantizedSlice(slice, nb, sum_g, sum_h, count, q_.g_scale, q_.h_scale,
                              parent_score, learner_.Rules(learner_.MinHess())));
    }
    // The float form of one slice at a time; a thread's buffer is reused by its later sweeps.
    thread_local std::vector<HistEntry> scaled;
    // The buffer grows to the largest feature seen by the thread and can be longer than nb.
    // Entries past nb are left over from other sweeps, so nb is passed along with the pointer.
    if (scaled.size() < static_cast<std::size_t>(nb)) scaled.resize(nb);
    ScaleQuantizedSlice(slice, nb, q_.g_scale, q_.h_scale, scaled.data());
    return learner_.SweepFeature(leaf_id, f, scaled.data(), nb, Scaled(sum_g, q_.g_scale),
                                 Scaled(sum_h, q_.h_scale), count, parent_score,
                                 learner_.MinHess());
  }

  // Makes room for a leaf id in the histograms and both sum arrays, keeping the existing entries.
  // It must run before the new leaf is indexed, and the two sum arrays must keep the same length,
  // since the test looks at sum_g_ alone.
  void EnsureLeaf(std::int32_t leaf) {
    hist_.Ensure(leaf);
    if (static_cast<std::size_t>(leaf) >= sum_g_.size()) {
      sum_g_.resize(leaf + 1);
      sum_h_.resize(leaf + 1);
    }
  }

  const TreeLearner& learner_;
  const QuantizedGradients& q_;
  const std::vector<std::int32_t>& features_;
  // Must stay declared before hist_: members are initialised in declaration order, and the
  // histogram size is taken from the last offset.
  const std::vector<std::int32_t> offsets_;
  const TreeLearner::SlotGroups groups_;
  std::vector<std::int64_t>& list_;  // packed statistics of the rows being built
  LeafHistograms<Bin> hist_;
  std::vector<std::int64_t> sum_g_;  // per leaf, integer
  std::vector<std::int64_t> sum_h_;  // per leaf, integer
};

// The multi-output form: rows carry D packed pairs (output k of listed row r at r * D + k) and
// a histogram is one int64 array of W = 1 + D (packed) or 1 + 2D (wide) values per bin: the row
// count, then per output the packed pair or the gradient and Hessian sums apart.
template <bool kWide>
class QuantizedStatsMO {
 public:
  // Offsets count bins, so each use multiplies them by w_ to reach an int64 position. With three
  // outputs w_ is 4 in the packed form and 7 in the wide form. d_, w_ and offsets_ must be
  // declared before the members computed from them.
  QuantizedStatsMO(const TreeLearner& learner, const QuantizedGradients& q, int num_outputs,
                   const std::vector<std::int32_t>& features, std::vector<std::int32_t> offsets,
                   std::vector<std::int64_t>& list)
      : learner_(learner),
        q_(q),
        d_(num_outputs),
        w_(1 + (kWide ? 2 : 1) * num_outputs),
        features_(features),
        offsets_(std::move(offsets)),
        groups_(TreeLearner::MakeSlotGroups(static_cast<std::int64_t>(features.size()))),
        list_(list),
        hist_(static_cast<std::size_t>(offsets_.back()) * w_) {}

  // Follows the same steps as the single-output root search, with vectors of sums. totals holds D
  // gradient sums, D Hessian sums and then the row count: for three outputs, entries 0 to 2, 3 to
  // 5 and 6.
  SplitCandidate SearchRoot(const std::int32_t* rows, std::int32_t num_rows) {
    const bool all_rows = num_rows == learner_.num_data_;
    list_.resize(static_cast<std::size_t>(all_rows ? num_rows / 2 : num_rows) * d_);
    const std::int64_t* list = q_.packed.data();
    if (!all_rows) {
      Gather(rows, num_rows);
      list = list_.data();
    }
    std::vector<std::int64_t> totals(2 * d_ + 1, 0);
    SumPairs(list, num_rows, totals.data());
    totals[2 * d_] = num_rows;
    Collective* collective = learner_.collective_;
    if (collective != nullptr) collective->AllReduceSum(totals.data(), totals.size());
    EnsureLeaf(0);
    // The count in the last entry is not stored per leaf; SplitLeaf receives the child counts from
    // its caller.
    std::copy(totals.begin(), totals.begin() + 2 * d_, sums_.begin());
    hist_[0] = hist_.AcquireZeroed();
    Build(all_rows ? nullptr : rows, num_rows, list, hist_[0].data());
    // In the packed form each pair is reduced as one integer, so the sums over all workers, not
    // just the local ones, have to fit the packed layout.
    if (collective != nullptr) collective->AllReduceSum(hist_[0].data(), hist_[0].size());
    std::vector<double> g, h;
    // The scaled sums are computed once and then only read, so all sweeps can share the same two
    // vectors.
    Scaled(0, &g, &h);
    const double score =
        LeafScoreMO(g.data(), h.data(), d_, learner_.config_.lambda_l1, learner_.config_.lambda_v);
    SlotBest best(0);
    ParallelForDynamic(0, static_cast<std::int64_t>(features_.size()), 0, [&](std::int64_t j) {
      best.Offer(j, Sweep(0, j, hist_[0].data() + offsets_[j] * w_, g.data(), h.data(),
                          totals[2 * d_], score));
    });
    return best.Best();
  }

  // Splits a leaf by accumulating the smaller child and subtracting it from the parent, as in the
  // single-output form, with 2D sums per leaf and W values per bin.
  void SplitLeaf(std::int32_t left_leaf, std::int32_t right_leaf, const std::int32_t* small_rows,
                 std::int32_t num_small_rows, bool small_is_left, std::int64_t left_count,
                 std::int64_t right_count, bool left_can_split, bool right_can_split,
                 SplitCandidate* left_best, SplitCandidate* right_best) {
    // The product is formed in size_t because rows times outputs can exceed the range of a 32-bit
    // integer.
    const std::size_t listed = static_cast<std::size_t>(num_small_rows) * d_;
    if (list_.size() < listed) list_.resize(listed);
    Gather(small_rows, num_small_rows);
    std::vector<std::int64_t> small(2 * d_, 0);
    SumPairs(list_.data(), num_small_rows, small.data());
    Collective* collective = learner_.collective_;
    if (collective != nullptr) collective->AllReduceSum(small.data(), small.size());
    EnsureLeaf(right_leaf);
    // Leaf l's sums at [l * 2D, (l + 1) * 2D): D gradient sums, then D Hessian sums. The left
    // leaf's slot still holds the parent's.
    std::int64_t* left = &sums_[static_cast<std::size_t>(left_leaf) * 2 * d_];
    // Both pointers are taken after EnsureLeaf, which may resize sums_ and move its storage. No
    // resize may happen while they are in use.
    std::int64_t* right = &sums_[static_cast<std::size_t>(right_leaf) * 2 * d_];
    // The difference is computed before left[v] is overwritten, as that entry is the parent's.
    // With a parent value of 12 and a small value of 5 on the right side, left becomes 7 and right
    // becomes 5.
    for (int v = 0; v < 2 * d_; ++v) {
      const std::int64_t large = left[v] - small[v];
      left[v] = small_is_left ? small[v] : large;
      right[v] = small_is_left ? large : small[v];
    }

    *left_best = SplitCandidate();
    left_best->leaf_id = left_leaf;
    *right_best = SplitCandidate();
    right_best->leaf_id = right_leaf;
    if (!left_can_split && !right_can_split) {
      hist_.Recycle(left_leaf);
      return;
    }
    std::vector<std::int64_t> small_hist = hist_.AcquireZeroed();
    if (collective != nullptr) {
      Build(small_rows, num_small_rows, list_.data(), small_hist.data());
      collective->AllReduceSum(small_hist.data(), small_hist.size());
      // The local rows are already part of the reduced histogram, so the group loop must find no
      // rows left to add.
      num_small_rows = 0;
    }
    std::vector<double> lg, lh, rg, rh;
    Scaled(left_leaf, &lg, &lh);
    Scaled(right_leaf, &rg, &rh);
    const double l1 = learner_.config_.lambda_l1;
    const double l2 = learner_.config_.lambda_v;
    const double left_score = LeafScoreMO(lg.data(), lh.data(), d_, l1, l2);
    const double right_score = LeafScoreMO(rg.data(), rh.data(), d_, l1, l2);
    SlotBest left_slot(left_leaf);
    SlotBest right_slot(right_leaf);
    std::int64_t* parent = hist_[left_leaf].data();
    std::int64_t* child = small_hist.data();
    const std::int64_t slots = static_cast<std::int64_t>(features_.size());
    ForEachSlotGroup(
        groups_, num_small_rows * slots, [&](std::int64_t first, std::int64_t last) {
          AccumulateGroup(first, last, small_rows, num_small_rows, list_.data(), child);
          for (std::int64_t j = first; j < last; ++j) {
            const int nb = learner_.num_bins_[features_[j]];
            std::int64_t* small_slice = child + offsets_[j] * w_;
            std::int64_t* large_slice = parent + offsets_[j] * w_;
            // One loop handles the count and all statistics of the slice. A packed pair can be
            // subtracted whole because the parent's entry was built by adding pairs that include
            // the smaller child's.
            for (std::int64_t v = 0; v < static_cast<std::int64_t>(nb) * w_; ++v) {
              large_slice[v] -= small_slice[v];
            }
            const std::int64_t* l_slice = small_is_left ? small_slice : large_slice;
            const std::int64_t* r_slice = small_is_left ? large_slice : small_slice;
            if (left_can_split) {
              left_slot.Offer(j, Sweep(left_leaf, j, l_slice, lg.data(), lh.data(), left_count,
                                       left_score));
            }
            if (right_can_split) {
              right_slot.Offer(j, Sweep(right_leaf, j, r_slice, rg.data(), rh.data(),
                                        right_count, right_score));
            }
          }
        });
    *left_best = left_slot.Best();
    *right_best = right_slot.Best();
    // Ownership of the smaller child's buffer passes to hist_ here, after the last use of the raw
    // child and parent pointers.
    hist_.Settle(left_leaf, right_leaf, std::move(small_hist), small_is_left, left_can_split,
                 right_can_split);
  }

 private:
  // Leaf l's D gradient and D Hessian sums times the scales.
  void Scaled(std::int32_t leaf, std::vector<double>* g, std::vector<double>* h) const {
    const std::int64_t* s = &sums_[static_cast<std::size_t>(leaf) * 2 * d_];
    g->resize(d_);
    h->resize(d_);
    for (int k = 0; k < d_; ++k) {
      (*g)[k] = static_cast<double>(s[k]) * q_.g_scale;
      (*h)[k] = static_cast<double>(s[d_ + k]) * q_.h_scale;
    }
  }

  // Keeps the D values of a row together, so listed row r fills entries r * D to r * D + D - 1.
  // With three outputs, the row listed at position 2 lands in entries 6 to 8.
  void Gather(const std::int32_t* rows, std::int32_t num_rows) {
    const std::int64_t* packed = q_.packed.data();
    std::int64_t* list = list_.data();
    const std::int64_t d = d_;
    // The serial threshold is counted in rows here, and each row copies D values, so it is divided
    // by D to stand for a similar amount of work.
    ParallelFor(0, num_rows, kSerialHistogramWork / d, [&](std::int64_t r) {
      for (std::int64_t k = 0; k < d; ++k) list[r * d + k] = packed[rows[r] * d + k];
    });
  }

  // totals[k] += output-k gradient sum, totals[D + k] += its Hessian sum.
  void SumPairs(const std::int64_t* list, std::int32_t n, std::int64_t* totals) const {
    // The 64-bit row index keeps r * d_ from overflowing an int when there are many rows and
    // outputs.
    for (std::int64_t r = 0; r < n; ++r) {
      for (int k = 0; k < d_; ++k) {
        totals[k] += UnpackG(list[r * d_ + k]);
        totals[d_ + k] += UnpackH(list[r * d_ + k]);
      }
    }
  }

  // Adds the listed rows into slot j's slice. The output count is a compile-time constant for
  // 2 to 8 outputs (kD > 0), so the per-output loop unrolls; kD = 0 reads it from d_.
  void Accumulate(std::int64_t j, const std::int32_t* rows, std::int32_t num_rows,
                  const std::int64_t* list, std::int64_t* slice) const {
    // One output, or more than eight, takes the default case, where the count is read at run time.
    // All cases produce the same sums.
    switch (d_) {
      case 2: return AccumulateFor<2>(j, rows, num_rows, list, slice);
      case 3: return AccumulateFor<3>(j, rows, num_rows, list, slice);
      case 4: return AccumulateFor<4>(j, rows, num_rows, list, slice);
      case 5: return AccumulateFor<5>(j, rows, num_rows, list, slice);
      case 6: return AccumulateFor<6>(j, rows, num_rows, list, slice);
      case 7: return AccumulateFor<7>(j, rows, num_rows, list, slice);
      case 8: return AccumulateFor<8>(j, rows, num_rows, list, slice);
      default: return AccumulateFor<0>(j, rows, num_rows, list, slice);
    }
  }

  // Adds rows to a single slot. The bin is looked up by row id, while the statistics are looked up
  // by position in the list; the two indexes agree just when rows is null.
  template <int kD>
  void AccumulateFor(std::int64_t j, const std::int32_t* rows, std::int32_t num_rows,
                     const std::int64_t* list, std::int64_t* slice) const {
    const std::uint8_t* column = learner_.bins_[features_[j]].data();
    const std::int64_t d = kD > 0 ? kD : d_;
    // The width is derived from d again rather than read from w_, so it is a compile-time constant
    // when kD is set. Both formulas must stay the same, or entries would land in the wrong bins.
    const std::int64_t w = 1 + (kWide ? 2 : 1) * d;
    for (std::int64_t r = 0; r < num_rows; ++r) {
      std::int64_t* entry = slice + column[rows == nullptr ? r : rows[r]] * w;
      const std::int64_t* v = list + r * d;
      ++entry[0];
      for (std::int64_t k = 0; k < d; ++k) {
        if (kWide) {
          entry[1 + 2 * k] += UnpackG(v[k]);
          entry[2 + 2 * k] += UnpackH(v[k]);
        } else {
          // Adding packed values whole adds both halves at once: pairs (2, 3) and (-1, 4) give (1,
          // 7). This holds as long as neither sum outgrows its part of the integer, which is why
          // GrowQuantizedMultiOutput asks FitsPackedBins first.
          entry[1 + k] += v[k];
        }
      }
    }
  }

  void Build(const std::int32_t* rows, std::int32_t num_rows, const std::int64_t* list,
             std::int64_t* hist) const {
    const std::int64_t slots = static_cast<std::int64_t>(features_.size());
    ForEachSlotGroup(groups_, num_rows * slots, [&](std::int64_t first, std::int64_t last) {
      AccumulateGroup(first, last, rows, num_rows, list, hist);
    });
  }

  // Adds the listed rows into the slices of slots first..last-1, up to kMaxSlicesPerPass per
  // pass over the rows. Integer sums: the grouping cannot change them.
  void AccumulateGroup(std::int64_t first, std::int64_t last, const std::int32_t* rows,
                       std::int32_t num_rows, const std::int64_t* list,
                       std::int64_t* hist) const {
    if (num_rows == 0) return;
    for (; first < last; first += kMaxSlicesPerPass) {
      const int count = static_cast<int>(std::min<std::int64_t>(kMaxSlicesPerPass, last - first));
      // The four-slot routine needs a full set of slots and a compile-time output count. Six slots
      // with three outputs run as one pass over four slots and then two single-slot passes; with
      // nine outputs all six run singly.
      if (count < kMaxSlicesPerPass || d_ < 2 || d_ > 8) {
        for (int k = 0; k < count; ++k) {
          Accumulate(first + k, rows, num_rows, list, hist + offsets_[first + k] * w_);
        }
        continue;
      }
      // Output counts outside 2 to 8 were handled above, so these cases cover every value that
      // gets here. Widening the range means changing that test and this switch together.
      switch (d_) {
        case 2: AccumulateFour<2>(first, rows, num_rows, list, hist); break;
        case 3: AccumulateFour<3>(first, rows, num_rows, list, hist); break;
        case 4: AccumulateFour<4>(first, rows, num_rows, list, hist); break;
        case 5: AccumulateFour<5>(first, rows, num_rows, list, hist); break;
        case 6: AccumulateFour<6>(first, rows, num_rows, list, hist); break;
        case 7: AccumulateFour<7>(first, rows, num_rows, list, hist); break;
        case 8: AccumulateFour<8>(first, rows, num_rows, list, hist); break;
      }
    }
  }

  // Four slots' slices in one pass: a row's bins are read first, then its D values go into
  // each slice.
  template <int kD>
  void AccumulateFour(std::int64_t first, const std::int32_t* rows, std::int32_t num_rows,
                      const std::int64_t* list, std::int64_t* hist) const {
    // The loops use the full K without a check, so the caller must guarantee that slots first to
    // first + K - 1 all exist in its range.
    constexpr int K = kMaxSlicesPerPass;
    constexpr std::int64_t w = 1 + (kWide ? 2 : 1) * kD;
    const std::uint8_t* columns[K];
    std::int64_t* slices[K];
    for (int k = 0; k < K; ++k) {
      columns[k] = learner_.bins_[features_[first + k]].data();
      slices[k] = hist + offsets_[first + k] * w_;
    }
    for (std::int64_t r = 0; r < num_rows; ++r) {
      const std::int64_t row = rows == nullptr ? r : rows[r];
      std::int64_t* entries[K];
      for (int k = 0; k < K; ++k) entries[k] = slices[k] + columns[k][row] * w;
      const std::int64_t* v = list + r * kD;
      for (int k = 0; k < K; ++k) {
        std::int64_t* entry = entries[k];
        ++entry[0];
        for (int o = 0; o < kD; ++o) {
          if (kWide) {
            entry[1 + 2 * o] += UnpackG(v[o]);
            entry[2 + 2 * o] += UnpackH(v[o]);
          } else {
            entry[1 + o] += v[o];
          }
        }
      }
    }
  }

  // Unpacks one slice into separate gradient, Hessian and count arrays and hands them to the
  // learner's multi-output sweep. The values of bin b for output k land at b * D + k.
  SplitCandidate Sweep(std::int32_t leaf_id, std::int64_t slot, const std::int64_t* slice,
                       const double* sum_g, const double* sum_h, std::int64_t count,
                       double parent_score) const {
    const std::int32_t f = features_[slot];
    const int nb = learner_.num_bins_[f];
    // The float form of one slice at a time, in per-thread buffers reused by later sweeps.
    thread_local std::vector<double> g, h;
    // Counts stay integers, since they need no scale, and they get a length test of their own
    // below. A sweep of 10 bins with 8 outputs leaves room for 80 gradients but 10 counts; 40 bins
    // with 2 outputs then fit the gradients, yet need 40 counts.
    thread_local std::vector<std::int64_t> c;
    const std::size_t values = static_cast<std::size_t>(nb) * d_;
    if (g.size() < values) {
      g.resize(values);
      h.resize(values);
    }
    if (c.size() < static_cast<std::size_t>(nb)) c.resize(nb);
    for (int b = 0; b < nb; ++b) {
      const std::int64_t* entry = slice + static_cast<std::int64_t>(b) * w_;
      c[b] = entry[0];
      for (int k = 0; k < d_; ++k) {
        // Both forms yield the same integer sums; only the place differs. For output 1 the wide
        // form reads entries 3 and 4, and the packed form splits entry 2.
        const std::int64_t sg = kWide ? entry[1 + 2 * k] : UnpackG(entry[1 + k]);
        const std::int64_t sh = kWide ? entry[2 + 2 * k] : UnpackH(entry[1 + k]);
        g[static_cast<std::size_t>(b) * d_ + k] = static_cast<double>(sg) * q_.g_scale;
        h[static_cast<std::size_t>(b) * d_ + k] = static_cast<double>(sh) * q_.h_scale;
      }
    }
    return learner_.SweepFeatureMO(leaf_id, f, g.data(), h.data(), c.data(), nb, d_, sum_g, sum_h,
                                   count, parent_score, learner_.MinHess());
  }

  // Each leaf takes 2D entries, so leaf 3 with two outputs needs 16. Growing may move the storage,
  // so pointers into sums_ do not survive this call.
  void EnsureLeaf(std::int32_t leaf) {
    hist_.Ensure(leaf);
    const std::size_t needed = static_cast<std::size_t>(leaf + 1) * 2 * d_;
    if (sums_.size() < needed) sums_.resize(needed);
  }

  const TreeLearner& learner_;
  const QuantizedGradients& q_;
  const int d_;
  const std::int64_t w_;  // int64 values per bin
  const std::vector<std::int32_t>& features_;
  const std::vector<std::int32_t> offsets_;
  const TreeLearner::SlotGroups groups_;
  std::vector<std::int64_t>& list_;  // packed statistics of the rows being built
  // Its buffers are plain int64 arrays of bins times w_ values, so they can be reduced without a
  // cast.
  LeafHistograms<std::int64_t> hist_;
  std::vector<std::int64_t> sums_;  // per leaf, 2D integer sums
};

// Gives the score of a leaf left unsplit, under the same two penalties from the configuration. The
// stats classes hand it to the single-output sweeps as the parent score.
double TreeLearner::ParentScore(double sum_g, double sum_h) const {
  return LeafScore(sum_g, sum_h, config_.lambda_l1, config_.lambda_v);
}

// Checks the inputs, picks the bin type and lets GrowLeafWise drive the stats object through
// SearchRoot and SplitLeaf. Although the method is const, it writes to buffers_, so two calls on
// the same learner must not overlap.
Tree TreeLearner::GrowQuantized(const QuantizedGradients& q,
                                const std::vector<std::int32_t>& features, int budget,
                                const std::vector<bool>& row_mask) const {
  if (q.packed.size() != static_cast<std::size_t>(num_data_)) {
    throw DataError("TreeLearner: quantized statistics must have " + std::to_string(num_data_) +
                    " entries");
  }
  CheckRowMask(row_mask);
  CheckFeatures(features);
  // The bin type is chosen once for the whole tree, because children are derived by subtracting
  // from the parent's histogram and must share its layout. The wide form is the fallback when the
  // packed sums might not fit.
  if (q.FitsPackedBins()) {
    QuantizedStats<PackedBin> stats(*this, q, features, SliceOffsets(features), buffers_.list_q);
    return GrowLeafWise(bins_, num_data_, row_mask, budget, config_, &stats, buffers_.partition,
                        collective_);
  }
  QuantizedStats<WideBin> stats(*this, q, features, SliceOffsets(features), buffers_.list_q);
  return GrowLeafWise(bins_, num_data_, row_mask, budget, config_, &stats, buffers_.partition,
                      collective_);
}

Tree TreeLearner::GrowQuantizedMultiOutput(const QuantizedGradients& q, int num_outputs,
                                           const std::vector<std::int32_t>& features, int budget,
                                           const std::vector<bool>& row_mask) const {
  // The clamp keeps a negative output count from turning into a huge unsigned size. Zero or less
  // is then rejected by the next test, and 100 rows with 3 outputs must come with exactly 300
  // packed values.
  const std::size_t expected = static_cast<std::size_t>(num_data_) * std::max(num_outputs, 0);
  if (num_outputs < 1 || q.packed.size() != expected) {
    throw DataError("TreeLearner: quantized statistics must have " + std::to_string(num_data_) +
                    " rows of " + std::to_string(num_outputs) + " outputs");
  }
  CheckRowMask(row_mask);
  CheckFeatures(features);
  if (q.FitsPackedBins()) {
    // false selects the packed layout with 1 + D values per bin, and true below selects the wide
    // one with 1 + 2D. Both borrow the same list buffer, which keeps its capacity for the next
    // call.
    QuantizedStatsMO<false> stats(*this, q, num_outputs, features, SliceOffsets(features),
                                  buffers_.list_q);
    return GrowLeafWise(bins_, num_data_, row_mask, budget, config_, &stats, buffers_.partition,
                        collective_);
  }
  QuantizedStatsMO<true> stats(*this, q, num_outputs, features, SliceOffsets(features),
                               buffers_.list_q);
  return GrowLeafWise(bins_, num_data_, row_mask, budget, config_, &stats, buffers_.partition,
                      collective_);
}

}  // namespace tarnlight
