// Histogram kernels of the tree growers: accumulating a leaf's rows into one feature's slice,
// turning a parent's slice into the larger child's by subtraction, and sweeping a slice for its
// best threshold. They know bins, rows and gradients only; which leaf to build is the learner's.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tarnlight {

// One histogram bin. A leaf histogram is a flat sequence holding each usable feature's bins
// back to back; entry 0 of every feature slice is the missing bin.
struct HistEntry {
  double sum_gradients = 0.0;
  double sum_hessians = 0.0;
  std::int64_t count = 0;
};

// The histogram of a leaf whose rows carry D outputs, as three flat arrays sharing the slice
// offsets of the single-output layout: bin b of the slice starting at offset o holds its
// output-k sums at [(o + b) * D + k] and its row count at [o + b].
struct MultiOutputHistogram {
  std::vector<double> sum_gradients;
  std::vector<double> sum_hessians;
  std::vector<std::int64_t> counts;

  // Sizes the arrays for `num_entries` bins of D outputs, all zero.
  void AssignZero(std::int64_t num_entries, int num_outputs);
  void Release();
};

// Gain of a sweep that found no admissible threshold.
constexpr double kNoSplitGain = -1e18;

// The limits a sweep applies, resolved from the configuration once per tree.
struct SplitRules {
  std::int64_t min_data_in_leaf = 0;
  double min_hess = 0.0;  // minimum Hessian sum (total over outputs) on either side
  double lambda_l1 = 0.0;
  double lambda_l2 = 0.0;
  double min_gain_to_split = 0.0;
};

// The best split of one feature slice: rows with bins 1..threshold go left, and the missing
// bin goes left when default_left is set; for a categorical split (category_mask non-zero) the
// non-missing bins whose bits are set go left instead. `found` is false (gain kNoSplitGain)
// when no split passed the limits.
struct SliceSplit {
  double gain = kNoSplitGain;
  std::int32_t threshold = 0;
  bool default_left = false;
  bool found = false;
  std::uint64_t category_mask = 0;
};

// g soft-thresholded by l1: shrunk towards 0 by l1, and 0 inside [-l1, l1].
inline double SoftThreshold(double g, double l1) {
  if (l1 <= 0.0) return g;
  if (g > l1) return g - l1;
  if (g < -l1) return g + l1;
  return 0.0;
}

// Score of one side with sums (g, h): S(g)^2 / (h + l2), or 0 when h + l2 is not positive.
inline double LeafScore(double g, double h, double l1, double l2) {
  const double denominator = h + l2;
  if (!(denominator > 0.0)) return 0.0;
  const double s = SoftThreshold(g, l1);
  return s * s / denominator;
}

// Gain of sending sums (lg, lh) left and (rg, rh) right from a leaf of score parent_score,
// less the minimum gain.
inline double SplitGain(double lg, double lh, double rg, double rh, double parent_score,
                        const SplitRules& rules) {
  return std::fma(0.5,
                  LeafScore(lg, lh, rules.lambda_l1, rules.lambda_l2) +
                      LeafScore(rg, rh, rules.lambda_l1, rules.lambda_l2) - parent_score,
                  -rules.min_gain_to_split);
}

// Keeps threshold t when its gain beats the best so far (so the lowest threshold wins ties).
inline void OfferThreshold(double gain, int t, bool missing_left, SliceSplit* best) {
  if (gain > best->gain) {
    best->gain = gain;
    best->threshold = t;
    best->default_left = missing_left;
    best->found = true;
  }
}

// Sum over D outputs of LeafScore(g[k], h[k]), added in output order.
double LeafScoreMO(const double* g, const double* h, int num_outputs, double l1, double l2);

// The most slices one pass over the rows updates (see AccumulateSlices).
constexpr int kMaxSlicesPerPass = 4;

// A pass over a node's row list requests the bins of the row this many places ahead: the rows
// of a deep node are sparse, so each bin read is a likely cache miss the hardware cannot foresee.
constexpr std::int32_t kBinPrefetchRows = 24;

// Adds rows[0..num_rows) (rows == nullptr: the rows 0..num_rows-1 in order) into the slices of
// `count` features in one pass over the rows: bins[k] is feature k's column and slices[k] its
// slice, and the entry of the row's bin gains the row's gradient, Hessian and one count. The
// statistics are in list order (gradients[r] belongs to rows[r]), so only the bins are gathered
// by row. Each slice receives its additions in list order, whatever `count` is and however the
// features are grouped into calls, so the sums do not depend on the grouping. Up to
// kMaxSlicesPerPass features share the row index and statistics loads and interleave their
// independent update chains; a larger count takes several passes. The slices must not overlap.
void AccumulateSlices(const std::uint8_t* const* bins, int count, const std::int32_t* rows,
                      std::int32_t num_rows, const double* gradients, const double* hessians,
                      HistEntry* const* slices);

// parent[b] -= child[b] for every bin: turns a parent's slice into its other child's.
void SubtractSlice(const HistEntry* child, int num_bins, HistEntry* parent);

// Best threshold of a slice of a leaf with totals (sum_g, sum_h, count) and score parent_score.
// Thresholds run 1..num_bins-2; the missing bin joins the side whose non-missing Hessian sum is
// smaller (the left on a tie); the lowest threshold wins ties.
SliceSplit SweepSlice(const HistEntry* slice, int num_bins, double sum_g, double sum_h,
                      std::int64_t count, double parent_score, const SplitRules& rules);

// Multi-output forms. gradients/hessians hold D values per listed row, in list order (output k
// of rows[r] at r * D + k); slice_g/slice_h point at the slice's first bin (D doubles per bin),
// slice_count likewise.
void AccumulateSliceMO(const std::uint8_t* bins, const std::int32_t* rows, std::int32_t num_rows,
                       int num_outputs, const double* gradients, const double* hessians,
                       double* slice_g, double* slice_h, std::int64_t* slice_count);

// AccumulateSliceMO for `count` features (at most kMaxSlicesPerPass) in one pass over the rows:
// bins[k] is feature k's column and slice_g[k], slice_h[k], slice_count[k] its slice. A row's
// statistics are loaded once for all the features; each slice gets the same additions in the
// same order as from its own AccumulateSliceMO call.
void AccumulateSlicesMO(const std::uint8_t* const* bins, int count, const std::int32_t* rows,
                        std::int32_t num_rows, int num_outputs, const double* gradients,
                        const double* hessians, double* const* slice_g, double* const* slice_h,
                        std::int64_t* const* slice_count);

void SubtractSliceMO(const double* child_g, const double* child_h, const std::int64_t* child_count,
                     int num_bins, int num_outputs, double* parent_g, double* parent_h,
                     std::int64_t* parent_count);

// As SweepSlice with per-output sums: the Hessian limits and the missing-bin direction use the
// Hessian totals over outputs, the gain sums the per-output scores. sum_g/sum_h hold D values.
SliceSplit SweepSliceMO(const double* slice_g, const double* slice_h,
                        const std::int64_t* slice_count, int num_bins, int num_outputs,
                        const double* sum_g, const double* sum_h, std::int64_t count,
                        double parent_score, const SplitRules& rules);

}  // namespace tarnlight
