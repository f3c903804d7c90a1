// TreeLearner construction, argument checks and single-output growth: the per-leaf sums and
// histograms of one Grow call, and the per-feature parallel loops that build, subtract and
// sweep histogram slices.
#include "tree/tree_learner.h"

#include <omp.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/parallel.h"
#include "dist/collective.h"
#include "tarnlight/errors.h"
#include "tree/histogram_reduce.h"
#include "tree/leaf_wise_growth.h"

namespace tarnlight {

// Validates the shape of the input before anything indexes it, then derives the per-feature data
// that growth relies on: categorical flags, the categorical sweep's rules and the number of bins
// per feature. A DataError leaves no learner behind. Columns or rows beyond num_features and
// num_data are accepted and not read here.
TreeLearner::TreeLearner(const Config& config, const std::vector<std::vector<std::uint8_t>>& bins,
                         std::int32_t num_data, std::int32_t num_features,
                         const std::vector<bool>& categorical)
    : config_(config), bins_(bins), num_data_(num_data), num_features_(num_features) {
  if (num_data < 0 || num_features < 0 || bins.size() < static_cast<std::size_t>(num_features)) {
    throw DataError("TreeLearner: bins must hold " + std::to_string(num_features) +
                    " feature columns of " + std::to_string(num_data) + " rows");
  }
  for (std::int32_t f = 0; f < num_features; ++f) {
    if (bins[f].size() < static_cast<std::size_t>(num_data)) {
      throw DataError("TreeLearner: feature " + std::to_string(f) + " has " +
                      std::to_string(bins[f].size()) + " bins, expected " +
                      std::to_string(num_data));
    }
  }
  // An empty vector means that no feature is categorical: the assign below sets every flag to 0
  // and the copy loop then has nothing to visit.
  if (!categorical.empty() && categorical.size() != static_cast<std::size_t>(num_features)) {
    throw DataError("TreeLearner: categorical flags must cover " + std::to_string(num_features) +
                    " features, got " + std::to_string(categorical.size()));
  }
  categorical_.assign(num_features, 0);
  for (std::size_t f = 0; f < categorical.size(); ++f) categorical_[f] = categorical[f] ? 1 : 0;
  categorical_rules_.max_one_vs_rest = config.max_cat_one_vs_rest;
  categorical_rules_.min_data_per_category = config.min_data_per_category;
  categorical_rules_.max_left = config.max_cat_left;
  categorical_rules_.smooth = config.cat_smooth;
  categorical_rules_.extra_l2 = config.cat_l2;
  num_bins_.assign(num_features, 2);
  // Multiplied in 64 bits, since rows times features can pass the 32-bit range: 10,000,000 rows by
  // 1,000 features is 10^10.
  const std::int64_t work = static_cast<std::int64_t>(num_data) * num_features;
  ParallelFor(0, num_features, work <= kSerialHistogramWork ? num_features : 0,
              [&](std::int64_t f) {
                const std::uint8_t* column = bins[f].data();
                int largest = 0;
                for (std::int32_t i = 0; i < num_data; ++i)
                  largest = std::max<int>(largest, column[i]);
                // The highest bin seen sets the slice length, so a column reaching bin 17 gets 18
                // entries. The minimum of 2 keeps bin 0 (missing) and one non-missing bin even for
                // a column that is all zeros or has no rows. Each iteration writes only its own
                // entry, so the loop needs no lock.
                num_bins_[f] = std::max(2, largest + 1);
              });
}

// The stricter of the two configured limits applies. Every search path takes its Hessian limit
// from here, so the root and later leaves are held to the same one.
double TreeLearner::MinHess() const {
  return std::max(config_.min_sum_hessian_in_leaf, config_.h_min);
}

// lambda_v is the L2 term here and in the LeafScore calls that produce parent_score. The two must
// stay the same value, or a split's gain would compare children and parent under different
// regularization.
SplitRules TreeLearner::Rules(double min_hess) const {
  SplitRules rules;
  rules.min_data_in_leaf = config_.min_data_in_leaf;
  rules.min_hess = min_hess;
  rules.lambda_l1 = config_.lambda_l1;
  rules.lambda_l2 = config_.lambda_v;
  rules.min_gain_to_split = config_.min_gain_to_split;
  return rules;
}

// Without a found split only leaf_id is set and the other fields keep their defaults, so the
// caller still learns which leaf the empty result belongs to.
TreeLearner::SplitCandidate TreeLearner::ToCandidate(std::int32_t leaf_id, std::int32_t feature,
                                                     const SliceSplit& split) {
  SplitCandidate candidate;
  candidate.leaf_id = leaf_id;
  if (split.found) {
    candidate.gain = split.gain;
    candidate.feature = feature;
    candidate.threshold = split.threshold;
    candidate.default_left = split.default_left ? 1 : 0;
    // The mask itself tells the two kinds of split apart: any set bit marks the candidate as
    // categorical, and a zero mask makes it a threshold split.
    candidate.is_categorical = split.category_mask != 0 ? 1 : 0;
    candidate.category_mask = split.category_mask;
  }
  return candidate;
}

// Running sums of the bin counts, indexed by position in `features` and not by feature id.
// Features with 3, 2 and 5 bins give 0, 3, 5, 10: slot 1 occupies entries 3 and 4, and the last
// value is the size of the whole histogram. Offsets computed before SetCollective changes
// num_bins_ no longer match the slices.
std::vector<std::int32_t> TreeLearner::SliceOffsets(
    const std::vector<std::int32_t>& features) const {
  std::vector<std::int32_t> offsets(features.size() + 1, 0);
  for (std::size_t j = 0; j < features.size(); ++j) {
    offsets[j + 1] = offsets[j] + num_bins_[features[j]];
  }
  return offsets;
}

// Only the range is checked. A feature listed twice passes and gets two separate slices, because
// slices are addressed by position in the list.
void TreeLearner::CheckFeatures(const std::vector<std::int32_t>& features) const {
  for (std::int32_t f : features) {
    if (f < 0 || f >= num_features_) {
      throw DataError("TreeLearner: feature index " + std::to_string(f) + " is outside [0, " +
                      std::to_string(num_features_) + ")");
    }
  }
}

// An empty mask stands for all rows, so only a non-empty mask of the wrong length is refused.
void TreeLearner::CheckRowMask(const std::vector<bool>& row_mask) const {
  if (!row_mask.empty() && row_mask.size() != static_cast<std::size_t>(num_data_)) {
    throw DataError("TreeLearner: row mask has " + std::to_string(row_mask.size()) +
                    " entries, expected 0 or " + std::to_string(num_data_));
  }
}

namespace {

// Per-leaf sums and histograms of one single-output Grow call. The statistics of the rows
// being built are gathered into list order once per node (list_g_, list_h_, sized once per
// call). Histograms of leaves that can no longer be split are recycled (LeafHistograms).
class SingleOutputStats {
 public:
  // `features` and the two list buffers are held by reference and the gradients and Hessians by
  // pointer, so all of them must outlive this object. The list buffers belong to the caller, which
  // lets their capacity carry over from one tree to the next.
  SingleOutputStats(const TreeLearner& learner, std::int32_t num_data,
                    const std::vector<std::int32_t>& features, std::vector<std::int32_t> offsets,
                    const double* gradients, const double* hessians, std::vector<double>& list_g,
                    std::vector<double>& list_h)
      : learner_(learner),
        num_data_(num_data),
        features_(features),
        offsets_(std::move(offsets)),
        gradients_(gradients),
        hessians_(hessians),
        list_g_(list_g),
        list_h_(list_h),
        hist_(static_cast<std::size_t>(offsets_.back())) {}

  // Sets up leaf 0 and returns its best split. It has to run before any SplitLeaf, which derives
  // both children from the sums and the histogram stored here. On one worker the build and the
  // search happen together; with a collective the histogram must be complete over all workers
  // before it is searched.
  SplitCandidate SearchRoot(const std::int32_t* rows, std::int32_t num_rows) {
    // Rows are ascending and distinct, so all num_data rows means rows[r] == r and the caller's
    // arrays are already in list order. The buffer is sized once: for the root's rows when they
    // are gathered, otherwise for the largest smaller child (half the rows).
    list_g_.resize(num_rows != num_data_ ? num_rows : num_rows / 2);
    list_h_.resize(list_g_.size());
    const double* list_g = gradients_;
    const double* list_h = hessians_;
    if (num_rows != num_data_) {
      GatherRowStats(rows, num_rows, 1, gradients_, hessians_, list_g_.data(), list_h_.data());
      list_g = list_g_.data();
      list_h = list_h_.data();
    }
    double sum_g = 0.0;
    double sum_h = 0.0;
    // Added on one thread in list order: floating-point sums depend on the order of addition, so
    // this keeps the totals the same for any thread count.
    for (std::int32_t r = 0; r < num_rows; ++r) {
      sum_g += list_g[r];
      sum_h += list_h[r];
    }
    EnsureLeaf(0);
    hist_[0] = hist_.AcquireZeroed();
    if (Collective* collective = learner_.collective()) {
      // Every worker's rows: sums, count and histogram added up before the search.
      double totals[3] = {sum_g, sum_h, static_cast<double>(num_rows)};
      // The row count travels as a double next to the sums, which saves a second reduction and is
      // exact up to 2^53 rows.
      collective->AllReduceSum(totals, 3);
      sum_g_[0] = totals[0];
      sum_h_[0] = totals[1];
      // Each worker builds from its own rows, and whether its list can be replaced by nullptr is
      // also a local matter. Only the reduced totals and the reduced histogram go into the search.
      learner_.BuildHistogram(num_rows == num_data_ ? nullptr : rows, num_rows, features_, offsets_,
                              list_g, list_h, hist_[0].data());
      AllReduceHistogram(*collective, hist_[0].data(), hist_[0].size());
      return learner_.SearchHistogram(0, features_, offsets_, totals[0], totals[1],
                                      static_cast<std::int64_t>(totals[2]), hist_[0].data());
    }
    sum_g_[0] = sum_g;
    sum_h_[0] = sum_h;
    return learner_.BuildRootAndSearch(rows, num_rows, sum_g, sum_h, features_, offsets_, list_g,
                                       list_h, hist_[0].data());
  }

  // On entry left_leaf still carries the parent's sums and histogram, because the left child keeps
  // the parent's id. Only the smaller child is summed and built from rows; the larger one is the
  // parent minus the smaller, for the sums here and for the histogram in EvalSplitChildren.
  void SplitLeaf(std::int32_t left_leaf, std::int32_t right_leaf, const std::int32_t* small_rows,
                 std::int32_t num_small_rows, bool small_is_left, std::int64_t left_count,
                 std::int64_t right_count, bool left_can_split, bool right_can_split,
                 SplitCandidate* left_best, SplitCandidate* right_best) {
    // A smaller child holds at most half of its parent's rows, so this never grows in practice.
    if (list_g_.size() < static_cast<std::size_t>(num_small_rows)) {
      list_g_.resize(num_small_rows);
      list_h_.resize(num_small_rows);
    }
    GatherRowStats(small_rows, num_small_rows, 1, gradients_, hessians_, list_g_.data(),
                   list_h_.data());
    double small_g = 0.0;
    double small_h = 0.0;
    for (std::int32_t r = 0; r < num_small_rows; ++r) {
      small_g += list_g_[r];
      small_h += list_h_[r];
    }
    Collective* collective = learner_.collective();
    if (collective != nullptr) {
      // The smaller child is the same on every worker (the counts are global): its sums are.
      double totals[2] = {small_g, small_h};
      collective->AllReduceSum(totals, 2);
      small_g = totals[0];
      small_h = totals[1];
    }
    // The parent's sums must be read before the assignments below overwrite them. With a parent
    // gradient sum of 10 and a smaller child of 3.5, the larger child gets 6.5; if the smaller
    // child is the right one, left_leaf ends with 6.5 and right_leaf with 3.5. Parent and smaller
    // child are both global under a collective, so the difference needs no reduction.
    const double large_g = sum_g_[left_leaf] - small_g;
    const double large_h = sum_h_[left_leaf] - small_h;
    EnsureLeaf(right_leaf);
    sum_g_[left_leaf] = small_is_left ? small_g : large_g;
    sum_h_[left_leaf] = small_is_left ? small_h : large_h;
    sum_g_[right_leaf] = small_is_left ? large_g : small_g;
    sum_h_[right_leaf] = small_is_left ? large_h : small_h;

    *left_best = SplitCandidate();
    // Both results are valid before the early return below: they name their leaf and carry no
    // split.
    left_best->leaf_id = left_leaf;
    *right_best = SplitCandidate();
    right_best->leaf_id = right_leaf;
    // With a collective, all workers must reach the same decision here, since the histogram
    // reduction further down is a collective call and would wait for a worker that had returned.
    if (!left_can_split && !right_can_split) {
      // Neither child is ever searched again, so neither needs a histogram.
      hist_.Recycle(left_leaf);
      return;
    }
    std::vector<HistEntry> small_hist = hist_.AcquireZeroed();
    if (collective != nullptr) {
      // The parent's histogram is global, so the smaller child's is made global before the
      // subtraction; EvalSplitChildren then builds from no rows and only subtracts and sweeps.
      learner_.BuildHistogram(small_rows, num_small_rows, features_, offsets_, list_g_.data(),
                              list_h_.data(), small_hist.data());
      AllReduceHistogram(*collective, small_hist.data(), small_hist.size());
      num_small_rows = 0;
    }
    // The parent's buffer is changed in place. After this call hist_[left_leaf] holds the larger
    // child's histogram and small_hist the smaller child's, whichever side each of them is on.
    learner_.EvalSplitChildren(small_rows, num_small_rows, small_is_left, left_leaf, right_leaf,
                               sum_g_[left_leaf], sum_h_[left_leaf], sum_g_[right_leaf],
                               sum_h_[right_leaf], left_count, right_count, left_can_split,
                               right_can_split, features_, offsets_, list_g_.data(), list_h_.data(),
                               hist_[left_leaf].data(), small_hist.data(), left_best, right_best);
    // Because the larger child's histogram always sits in left_leaf's buffer at this point,
    // small_is_left is needed to match the two buffers to their leaves.
    hist_.Settle(left_leaf, right_leaf, std::move(small_hist), small_is_left, left_can_split,
                 right_can_split);
  }

 private:
  // Must precede any write to a new leaf's entries. Existing sums survive the resize, and an id
  // that already exists changes nothing in the sum vectors.
  void EnsureLeaf(std::int32_t leaf) {
    hist_.Ensure(leaf);
    if (static_cast<std::size_t>(leaf) >= sum_g_.size()) {
      sum_g_.resize(leaf + 1);
      sum_h_.resize(leaf + 1);
    }
  }

  const TreeLearner& learner_;
  const std::int32_t num_data_;
  const std::vector<std::int32_t>& features_;
  const std::vector<std::int32_t> offsets_;
  const double* gradients_;      // by row
  const double* hessians_;       // by row
  std::vector<double>& list_g_;  // statistics of the rows being built, in list order
  std::vector<double>& list_h_;
  // Declared after offsets_ on purpose: members are initialized in declaration order, and this one
  // is sized from offsets_.back().
  LeafHistograms<HistEntry> hist_;
  // Under a collective these two hold sums over every worker's rows, otherwise over the local
  // rows.
  std::vector<double> sum_g_;  // per leaf
  std::vector<double> sum_h_;  // per leaf
};

}  // namespace

// Although const, a call writes to buffers_: the gathered statistics and the row partition. Two
// calls on the same learner must therefore not overlap. The partition stays filled afterwards,
// which is what WriteLeafIdsOfLastTree reads.
Tree TreeLearner::Grow(const std::vector<double>& gradients, const std::vector<double>& hessians,
                       const std::vector<std::int32_t>& features, int budget,
                       const std::vector<bool>& row_mask) const {
  if (gradients.size() != static_cast<std::size_t>(num_data_) ||
      hessians.size() != static_cast<std::size_t>(num_data_)) {
    throw DataError("TreeLearner: gradients and hessians must have " + std::to_string(num_data_) +
                    " entries");
  }
  CheckRowMask(row_mask);
  // Has to come before SliceOffsets, which indexes num_bins_ with these ids unchecked.
  CheckFeatures(features);
  SingleOutputStats stats(*this, num_data_, features, SliceOffsets(features), gradients.data(),
                          hessians.data(), buffers_.list_g, buffers_.list_h);
  return GrowLeafWise(bins_, num_data_, row_mask, budget, config_, &stats, buffers_.partition,
                      collective_);
}

// Every worker has to make this call with the same number of features, and before growing, because
// it changes slice lengths. Passing nullptr detaches the collective but leaves bin counts that
// were raised earlier as they are.
void TreeLearner::SetCollective(Collective* collective) {
  collective_ = collective;
  if (collective == nullptr) return;
  // Slices must line up across workers: each feature takes the largest bin count of any.
  std::vector<std::int64_t> bins(num_bins_.begin(), num_bins_.end());
  collective->AllReduceMax(bins.data(), bins.size());
  // A feature with 12 bins here and 15 on another worker gets 15 on both; the three extra bins
  // simply receive no local rows.
  for (std::size_t f = 0; f < bins.size(); ++f) num_bins_[f] = static_cast<std::int32_t>(bins[f]);
}

// Fills the histogram without searching it, for the collective paths that must reduce it first.
// Rows are added to what `hist` already holds, so it has to arrive zeroed. Groups cover separate
// slots and thus separate slices, so threads never write to the same entry.
void TreeLearner::BuildHistogram(const std::int32_t* rows, std::int32_t num_rows,
                                 const std::vector<std::int32_t>& features,
                                 const std::vector<std::int32_t>& offsets, const double* list_g,
                                 const double* list_h, HistEntry* hist) const {
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  const SlotGroups groups = MakeSlotGroups(slots);
  ParallelForDynamic(
      0, groups.count, num_rows * slots <= kSerialHistogramWork ? groups.count : 0,
      [&](std::int64_t group) {
        AccumulateSlotGroup(features, offsets, groups.First(group), groups.Last(group), rows,
                            num_rows, list_g, list_h, hist);
      });
}

// Searches a finished histogram: sum_g, sum_h and count must describe the same rows as `hist`,
// which means all workers' rows after a reduction.
TreeLearner::SplitCandidate TreeLearner::SearchHistogram(std::int32_t leaf_id,
                                                         const std::vector<std::int32_t>& features,
                                                         const std::vector<std::int32_t>& offsets,
                                                         double sum_g, double sum_h,
                                                         std::int64_t count,
                                                         const HistEntry* hist) const {
  const double parent_score = LeafScore(sum_g, sum_h, config_.lambda_l1, config_.lambda_v);
  const double min_hess = MinHess();
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  SlotBest best(leaf_id);
  ParallelForDynamic(0, slots, 0, [&](std::int64_t j) {
    const std::int32_t f = features[j];
    // The slice is found by slot j, while its length and its categorical flag are looked up by
    // feature id f.
    best.Offer(j, SweepFeature(leaf_id, f, hist + offsets[j], num_bins_[f], sum_g, sum_h, count,
                               parent_score, min_hess));
  });
  return best.Best();
}

// Needs an earlier Grow. Rows that the mask kept out of that tree are in no leaf's range, so their
// entries in `leaf` stay untouched. Ids are stored as int16, which holds values up to 32767.
void TreeLearner::WriteLeafIdsOfLastTree(std::int16_t* leaf) const {
  const RowPartition& partition = buffers_.partition;
  const int leaves = partition.NumLeaves();
  // Leaves hold disjoint rows, so each writes its own.
  ParallelForDynamic(0, leaves, num_data_ <= kSerialHistogramWork ? leaves : 0,
                     [&](std::int64_t l) {
                       const std::int32_t* rows = partition.Rows(static_cast<int>(l));
                       const std::int32_t count = partition.Count(static_cast<int>(l));
                       for (std::int32_t r = 0; r < count; ++r) {
                         leaf[rows[r]] = static_cast<std::int16_t>(l);
                       }
                     });
}

TreeLearner::SlotGroups TreeLearner::MakeSlotGroups(std::int64_t slots) {
  SlotGroups groups;
  // Zero slots would give a count of zero and a division by it below.
  if (slots <= 0) return groups;
  const std::int64_t team = std::max(1, omp_get_max_threads());
  std::int64_t count = (slots + kMaxSlicesPerPass - 1) / kMaxSlicesPerPass;
  // Rounding up to a multiple of the team size lets the groups spread evenly over the threads, and
  // the cap at `slots` prevents empty groups. If a pass took 4 slices, 10 slots on 4 threads would
  // need 3 groups, rounded up to 4: size 2 with 2 slots left over for the longer ones.
  count = std::min(slots, (count + team - 1) / team * team);
  groups.count = count;
  groups.size = slots / count;
  groups.longer = slots % count;
  return groups;
}

void TreeLearner::AccumulateSlotGroup(const std::vector<std::int32_t>& features,
                                      const std::vector<std::int32_t>& offsets, std::int64_t first,
                                      std::int64_t last, const std::int32_t* rows,
                                      std::int32_t num_rows, const double* list_g,
                                      const double* list_h, HistEntry* hist) const {
  // Each step takes at most kMaxSlicesPerPass slots, the capacity of the two local arrays, and the
  // last step takes what remains.
  for (; first < last; first += kMaxSlicesPerPass) {
    const int count = static_cast<int>(std::min<std::int64_t>(kMaxSlicesPerPass, last - first));
    const std::uint8_t* columns[kMaxSlicesPerPass];
    HistEntry* slices[kMaxSlicesPerPass];
    for (int k = 0; k < count; ++k) {
      columns[k] = bins_[features[first + k]].data();
      slices[k] = hist + offsets[first + k];
    }
    AccumulateSlices(columns, count, rows, num_rows, list_g, list_h, slices);
  }
}

// Each task fills its group's slices and sweeps them straight away, while they are likely still in
// cache. That is valid only when the local rows are the leaf's complete rows; with a collective,
// SearchRoot builds, reduces and searches in separate steps.
TreeLearner::SplitCandidate TreeLearner::BuildRootAndSearch(
    const std::int32_t* rows, std::int32_t num_rows, double sum_g, double sum_h,
    const std::vector<std::int32_t>& features, const std::vector<std::int32_t>& offsets,
    const double* list_g, const double* list_h, HistEntry* hist) const {
  const double parent_score = LeafScore(sum_g, sum_h, config_.lambda_l1, config_.lambda_v);
  const double min_hess = MinHess();
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  SlotBest best(0);
  // Ascending distinct rows numbering num_data are 0..num_data-1.
  const bool all_rows = num_rows == num_data_;
  const SlotGroups groups = MakeSlotGroups(slots);
  ParallelForDynamic(
      0, groups.count, num_rows * slots <= kSerialHistogramWork ? groups.count : 0,
      [&](std::int64_t group) {
        const std::int64_t first = groups.First(group);
        const std::int64_t last = groups.Last(group);
        AccumulateSlotGroup(features, offsets, first, last, all_rows ? nullptr : rows, num_rows,
                            list_g, list_h, hist);
        // A slice may be swept only after its whole group is accumulated. No waiting on other
        // groups is needed, since they never touch these slots.
        for (std::int64_t j = first; j < last; ++j) {
          const std::int32_t f = features[j];
          best.Offer(j, SweepFeature(0, f, hist + offsets[j], num_bins_[f], sum_g, sum_h, num_rows,
                                     parent_score, min_hess));
        }
      });
  return best.Best();
}

// For each slot it builds the smaller child, subtracts it from the parent and sweeps whichever
// children may still split, all within one task. When small_hist arrives already reduced over the
// workers, num_small_rows is 0 and the build step adds nothing.
void TreeLearner::EvalSplitChildren(const std::int32_t* small_rows, std::int32_t num_small_rows,
                                    bool small_is_left, std::int32_t left_leaf,
                                    std::int32_t right_leaf, double left_g, double left_h,
                                    double right_g, double right_h, std::int64_t left_count,
                                    std::int64_t right_count, bool left_can_split,
                                    bool right_can_split, const std::vector<std::int32_t>& features,
                                    const std::vector<std::int32_t>& offsets,
                                    const double* small_list_g, const double* small_list_h,
                                    HistEntry* parent_hist, HistEntry* small_hist,
                                    SplitCandidate* left_best, SplitCandidate* right_best) const {
  const double l1 = config_.lambda_l1;
  const double l2 = config_.lambda_v;
  const double left_score = LeafScore(left_g, left_h, l1, l2);
  const double right_score = LeafScore(right_g, right_h, l1, l2);
  const double min_hess = MinHess();
  const std::int64_t slots = static_cast<std::int64_t>(features.size());
  SlotBest left(left_leaf);
  SlotBest right(right_leaf);
  const SlotGroups groups = MakeSlotGroups(slots);
  ParallelForDynamic(0, groups.count,
                     num_small_rows * slots <= kSerialHistogramWork ? groups.count : 0,
                     [&](std::int64_t group) {
                       const std::int64_t first = groups.First(group);
                       const std::int64_t last = groups.Last(group);
                       AccumulateSlotGroup(features, offsets, first, last, small_rows,
                                           num_small_rows, small_list_g, small_list_h, small_hist);
                       for (std::int64_t j = first; j < last; ++j) {
                         const std::int32_t f = features[j];
                         const int nb = num_bins_[f];
                         HistEntry* small = small_hist + offsets[j];
                         HistEntry* large = parent_hist + offsets[j];
                         // Turns the parent's slice into the larger child's, so it must run
                         // exactly once per slot and before either sweep. A bin with 9 rows in the
                         // parent and 4 in the smaller child is left with 5. It is done even when
                         // only one child can split, as either slice may be the one needed.
                         SubtractSlice(small, nb, large);
                         const HistEntry* left_slice = small_is_left ? small : large;
                         const HistEntry* right_slice = small_is_left ? large : small;
                         if (left_can_split) {
                           left.Offer(j, SweepFeature(left_leaf, f, left_slice, nb, left_g, left_h,
                                                      left_count, left_score, min_hess));
                         }
                         if (right_can_split) {
                           right.Offer(
                               j, SweepFeature(right_leaf, f, right_slice, nb, right_g, right_h,
                                               right_count, right_score, min_hess));
                         }
                       }
                     });
  *left_best = left.Best();
  *right_best = right.Best();
}

// The single place that chooses between the categorical and the threshold sweep. The root,
// reduced-histogram and child searches all pass through it, so a feature is treated the same way
// at every leaf.
TreeLearner::SplitCandidate TreeLearner::SweepFeature(std::int32_t leaf_id, std::int32_t feature,
                                                      const HistEntry* slice, int num_bins,
                                                      double sum_g, double sum_h,
                                                      std::int64_t count, double parent_score,
                                                      double min_hess) const {
  const SplitRules rules = Rules(min_hess);
  return ToCandidate(leaf_id, feature,
                     categorical_[feature]
                         ? SweepCategoricalSlice(slice, num_bins, sum_g, sum_h, count, parent_score,
                                                 rules, categorical_rules_)
                         : SweepSlice(slice, num_bins, sum_g, sum_h, count, parent_score, rules));
}

}  // namespace tarnlight
