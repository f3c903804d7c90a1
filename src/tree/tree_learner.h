// The histogram-based, leaf-wise tree grower. One learner serves every tree of a training run:
// it holds only its view of the binned training data and the per-feature bin counts; all
// working state of a tree lives inside one Grow / GrowMultiOutput call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tarnlight/config.h"
#include "tree/categorical_split.h"
#include "tree/histogram.h"
#include "tree/quantized_histogram.h"
#include "tree/row_partition.h"
#include "tree/tree.h"

namespace tarnlight {

class Collective;

class TreeLearner {
 public:
  // The best split found for a leaf; gain kNoSplitGain and feature -1 when there is none.
  struct SplitCandidate {
    double gain = kNoSplitGain;
    std::int32_t leaf_id = 0;
    std::int32_t feature = -1;        // dataset feature index
    std::int32_t threshold = 0;       // bins 1..threshold go left
    std::int32_t default_left = 0;    // 1 when the missing bin goes left
    std::uint8_t is_categorical = 0;  // 1: category_mask picks the bins that go left
    std::uint64_t category_mask = 0;  // categorical: bit b set sends bin b left
  };

  // bins is feature-major (bins[f][i]) with at least num_features columns of num_data rows;
  // the learner keeps references to config and bins. categorical flags the features whose
  // bins are categories (searched by SweepCategorical); empty means all are numerical.
  // Throws DataError when bins are short or categorical has another length.
  TreeLearner(const Config& config, const std::vector<std::vector<std::uint8_t>>& bins,
              std::int32_t num_data, std::int32_t num_features,
              const std::vector<bool>& categorical = {});

  // Grows one tree leaf-wise on per-row gradients and Hessians (num_data entries each), testing
  // only `features` (their order breaks gain ties), with at most `budget` leaves, over the rows
  // whose row_mask entry is set (every row when the mask is empty). Throws DataError when an
  // argument does not fit the data. Grow and GrowMultiOutput reuse the learner's row buffers,
  // so calls on one learner must not overlap.
  Tree Grow(const std::vector<double>& gradients, const std::vector<double>& hessians,
            const std::vector<std::int32_t>& features, int budget,
            const std::vector<bool>& row_mask) const;

  // As Grow for rows carrying num_outputs gradients and Hessians each (row-major, row i output k
  // at i * num_outputs + k); a split is judged by the sum of its per-output gains.
  Tree GrowMultiOutput(const std::vector<double>& gradients, const std::vector<double>& hessians,
                       int num_outputs, const std::vector<std::int32_t>& features, int budget,
                       const std::vector<bool>& row_mask) const;

  // As Grow on quantized statistics (tree_learner_quantized.cc): histograms hold integer sums,
  // and splits are judged on those sums times the scales. q.packed has num_data entries; with a
  // collective, q is this worker's share of one quantization over every worker's rows.
  Tree GrowQuantized(const QuantizedGradients& q, const std::vector<std::int32_t>& features,
                     int budget, const std::vector<bool>& row_mask) const;

  // The multi-output form: q.packed holds num_outputs pairs per row (row i output k at
  // i * num_outputs + k), one quantization over all outputs.
  Tree GrowQuantizedMultiOutput(const QuantizedGradients& q, int num_outputs,
                                const std::vector<std::int32_t>& features, int budget,
                                const std::vector<bool>& row_mask) const;

  // Writes leaf[i] = the leaf id of row i in the tree the last Grow or GrowMultiOutput call
  // returned, for each row that call grew on (every row when its mask was empty); other rows
  // are left alone. Equal to walking those rows through the tree, without the walk.
  void WriteLeafIdsOfLastTree(std::int16_t* leaf) const;

  // 1 + the largest bin present in the feature's training rows, clamped to [2, 256].
  int NumBins(std::int32_t feature) const { return num_bins_[feature]; }

  // Data-parallel growth: every worker holds some rows, and the root sums, row counts and
  // histograms are summed over the workers before a split is searched, so every worker grows
  // the same tree. Agrees the per-feature bin counts with the other workers (a collective call
  // every worker must make). Null (the default) grows on this process's rows alone.
  void SetCollective(Collective* collective);
  Collective* collective() const { return collective_; }

  // Adds `rows` (nullptr: rows 0..num_rows-1) into the zeroed histogram of `features`, with
  // the statistics in list order; no search.
  void BuildHistogram(const std::int32_t* rows, std::int32_t num_rows,
                      const std::vector<std::int32_t>& features,
                      const std::vector<std::int32_t>& offsets, const double* list_g,
                      const double* list_h, HistEntry* hist) const;
  // The best split of a leaf whose histogram is complete.
  SplitCandidate SearchHistogram(std::int32_t leaf_id, const std::vector<std::int32_t>& features,
                                 const std::vector<std::int32_t>& offsets, double sum_g,
                                 double sum_h, std::int64_t count, const HistEntry* hist) const;
  // The same two for rows of num_outputs statistics (see GrowMultiOutput).
  void BuildHistogramMO(const std::int32_t* rows, std::int32_t num_rows,
                        const std::vector<std::int32_t>& features,
                        const std::vector<std::int32_t>& offsets, int num_outputs,
                        const double* list_g, const double* list_h,
                        MultiOutputHistogram* hist) const;
  SplitCandidate SearchHistogramMO(std::int32_t leaf_id, const std::vector<std::int32_t>& features,
                                   const std::vector<std::int32_t>& offsets, int num_outputs,
                                   const double* sum_g, const double* sum_h, std::int64_t count,
                                   const MultiOutputHistogram& hist) const;

  // ---- Building blocks of Grow (single output). A histogram holds one slice per entry of
  // `features`; slice j starts at offsets[j]. Row lists are ascending, and the statistics passed
  // with a row list are in list order (list_g[r] belongs to rows[r]): gathered once per node,
  // they are then streamed by every feature's pass instead of gathered again per feature.

  // Fills the zeroed root histogram from `rows` and returns the root's best split.
  SplitCandidate BuildRootAndSearch(const std::int32_t* rows, std::int32_t num_rows, double sum_g,
                                    double sum_h, const std::vector<std::int32_t>& features,
                                    const std::vector<std::int32_t>& offsets, const double* list_g,
                                    const double* list_h, HistEntry* hist) const;

  // Builds the smaller child's histogram from its rows into the zeroed small_hist, turns
  // parent_hist into the larger child's by subtraction, and searches both children.
  void EvalSplitChildren(const std::int32_t* small_rows, std::int32_t num_small_rows,
                         bool small_is_left, std::int32_t left_leaf, std::int32_t right_leaf,
                         double left_g, double left_h, double right_g, double right_h,
                         std::int64_t left_count, std::int64_t right_count, bool left_can_split,
                         bool right_can_split, const std::vector<std::int32_t>& features,
                         const std::vector<std::int32_t>& offsets, const double* small_list_g,
                         const double* small_list_h, HistEntry* parent_hist, HistEntry* small_hist,
                         SplitCandidate* left_best, SplitCandidate* right_best) const;

  // The best split of one feature's slice for a leaf with the given totals and score: a
  // threshold, or for a categorical feature a set of categories (SweepCategorical).
  SplitCandidate SweepFeature(std::int32_t leaf_id, std::int32_t feature, const HistEntry* slice,
                              int num_bins, double sum_g, double sum_h, std::int64_t count,
                              double parent_score, double min_hess) const;

  // ---- Building blocks of GrowMultiOutput: as above with D-vectors of sums, D statistics per
  // listed row (output k of rows[r] at r * D + k) and the histogram in three arrays.

  SplitCandidate BuildRootAndSearchMO(const std::int32_t* rows, std::int32_t num_rows,
                                      const double* sum_g, const double* sum_h,
                                      const std::vector<std::int32_t>& features,
                                      const std::vector<std::int32_t>& offsets, int num_outputs,
                                      const double* list_g, const double* list_h,
                                      MultiOutputHistogram* hist) const;

  void EvalSplitChildrenMO(const std::int32_t* small_rows, std::int32_t num_small_rows,
                           bool small_is_left, std::int32_t left_leaf, std::int32_t right_leaf,
                           const double* left_g, const double* left_h, const double* right_g,
                           const double* right_h, std::int64_t left_count, std::int64_t right_count,
                           bool left_can_split, bool right_can_split,
                           const std::vector<std::int32_t>& features,
                           const std::vector<std::int32_t>& offsets, int num_outputs,
                           const double* small_list_g, const double* small_list_h,
                           MultiOutputHistogram* parent_hist, MultiOutputHistogram* small_hist,
                           SplitCandidate* left_best, SplitCandidate* right_best) const;

  SplitCandidate SweepFeatureMO(std::int32_t leaf_id, std::int32_t feature, const double* slice_g,
                                const double* slice_h, const std::int64_t* slice_count,
                                int num_bins, int num_outputs, const double* sum_g,
                                const double* sum_h, std::int64_t count, double parent_score,
                                double min_hess) const;

 private:
  // Slot loops hand features to the histogram kernel in groups of up to kMaxSlicesPerPass, one
  // pass over the rows per group; a group is also the unit of the dynamic schedule. The groups
  // are as many as the fewest passes need, rounded up to a multiple of the team size so that
  // every thread gets the same share (28 features on 2 threads: 8 groups of 4, 4, 4, 4, 3, 3,
  // 3, 3 rather than 7 of 4, of which one thread would take 4). Larger groups come first, so
  // the dynamic schedule hands out the long passes before the short ones. The grouping never
  // changes a sum: every slice gets its rows' additions in list order whatever the group.
  struct SlotGroups {
    std::int64_t count = 0;  // number of groups
    std::int64_t size = 0;   // slots per group, one more for the first `longer` groups
    std::int64_t longer = 0;
    std::int64_t First(std::int64_t g) const { return g * size + std::min(g, longer); }
    std::int64_t Last(std::int64_t g) const { return First(g + 1); }
  };
  static SlotGroups MakeSlotGroups(std::int64_t slots);
  // Accumulates `rows` (nullptr: the rows 0..num_rows-1) into the slices of slots
  // first..last-1 of `hist`.
  void AccumulateSlotGroup(const std::vector<std::int32_t>& features,
                           const std::vector<std::int32_t>& offsets, std::int64_t first,
                           std::int64_t last, const std::int32_t* rows, std::int32_t num_rows,
                           const double* list_g, const double* list_h, HistEntry* hist) const;

  // The same for rows of num_outputs statistics.
  void AccumulateSlotGroupMO(const std::vector<std::int32_t>& features,
                             const std::vector<std::int32_t>& offsets, std::int64_t first,
                             std::int64_t last, const std::int32_t* rows, std::int32_t num_rows,
                             int num_outputs, const double* list_g, const double* list_h,
                             MultiOutputHistogram* hist) const;

  SplitRules Rules(double min_hess) const;
  // LeafScore of a leaf with sums (sum_g, sum_h) under the configured penalties.
  double ParentScore(double sum_g, double sum_h) const;
  // Copies a slice search's result into a candidate for `feature`.
  static SplitCandidate ToCandidate(std::int32_t leaf_id, std::int32_t feature,
                                    const SliceSplit& split);
  double MinHess() const;
  // Slice offsets of `features`: offsets[0] = 0, offsets[j + 1] = offsets[j] + bins of j.
  std::vector<std::int32_t> SliceOffsets(const std::vector<std::int32_t>& features) const;
  void CheckFeatures(const std::vector<std::int32_t>& features) const;
  void CheckRowMask(const std::vector<bool>& row_mask) const;

  // Row-sized buffers of one Grow call, kept for the next so that growing a tree allocates no
  // row-sized memory: the leaves' row lists and the gathered statistics of the rows being built.
  struct GrowBuffers {
    RowPartition partition;
    std::vector<double> list_g;
    std::vector<double> list_h;
    std::vector<std::int64_t> list_q;  // GrowQuantized's packed statistics in list order
  };
  template <typename Bin>
  friend class QuantizedStats;
  template <bool kWide>
  friend class QuantizedStatsMO;

  const Config& config_;
  const std::vector<std::vector<std::uint8_t>>& bins_;
  std::int32_t num_data_;
  std::int32_t num_features_;
  std::vector<std::int32_t> num_bins_;
  std::vector<std::uint8_t> categorical_;  // per feature: 1 when its bins are categories
  CategoricalRules categorical_rules_;
  mutable GrowBuffers buffers_;
  Collective* collective_ = nullptr;
};

}  // namespace tarnlight
