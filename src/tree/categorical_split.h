// The split search of a categorical feature: one category against the rest when a node holds
// few categories, otherwise a set of categories against the rest, found by ordering the
// categories by gradient over Hessian and sweeping that order from both ends.
#pragma once

#include <cstdint>

#include "tree/histogram.h"

namespace tarnlight {

// Limits of the categorical search, resolved from the configuration once per tree.
struct CategoricalRules {
  int max_one_vs_rest = 4;                 // at most this many categories present: one vs rest
  std::int64_t min_data_per_category = 5;  // rows a category needs to join an ordered sweep
  int max_left = 32;                       // most categories sent left by an ordered sweep
  double smooth = 10.0;                    // Hessian added to each category's sum in the order
  double extra_l2 = 1.0;                   // added to lambda_l2 in ordered-sweep gains
};

// Bins of a categorical feature that a split can send left: bin 0 (missing or unseen) never,
// and bins above 63 never, since a node's category mask has 64 bits.
constexpr int kMaxCategoricalLeftBin = 63;

// Best categorical split of one feature slice with D outputs per bin (the layout of
// SweepSliceMO; D = 1 serves the single-output grower). The left child receives the categories
// whose bits are set in the returned category_mask; everything else goes right: the missing
// bin (default_left is always false), categories above bin 63, and, in an ordered sweep, the
// categories with fewer than min_data_per_category rows in the node.
//
// With at most max_one_vs_rest non-empty category bins in the node, every single category
// (bins 1..63, ascending) is tried against the rest with the plain L2 penalty. Otherwise the
// categories with enough rows are ordered, for each output k in turn, by
// G_k / (H_k + smooth) ascending (ties by bin), and the first 1..max_left categories of that
// order, then of the reversed order, are tried as the left set; their gains use the L2 penalty
// lambda_l2 + extra_l2 for both children, against the parent's plain score. Both searches apply
// min_data_in_leaf and min_hess to each child and subtract min_gain_to_split; the first
// candidate in the order above wins ties.
SliceSplit SweepCategorical(const double* slice_g, const double* slice_h,
                            const std::int64_t* slice_count, int num_bins, int num_outputs,
                            const double* sum_g, const double* sum_h, std::int64_t count,
                            double parent_score, const SplitRules& rules,
                            const CategoricalRules& cat);

// As SweepCategorical for a single-output slice of HistEntry records.
SliceSplit SweepCategoricalSlice(const HistEntry* slice, int num_bins, double sum_g, double sum_h,
                                 std::int64_t count, double parent_score, const SplitRules& rules,
                                 const CategoricalRules& cat);

}  // namespace tarnlight
