// The structure of one decision tree over bin numbers. Leaves are dense ids and hold no values:
// every tree maps a row to a leaf id, and leaf outputs live in the block parameters. A child
// reference r >= 0 names internal node r; r < 0 names leaf ~r (-1 is leaf 0, -2 is leaf 1).
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

struct Tree {
  std::int32_t num_leaves = 1;
  // Per internal node (num_leaves - 1 entries each); node 0 is the root.
  std::vector<std::int32_t> split_feature;
  std::vector<std::uint8_t> threshold_bin;  // non-missing bin b goes left when b <= threshold
  std::vector<std::uint8_t> default_left;   // 1 when bin 0 (missing) goes left
  std::vector<std::int32_t> left_child;
  std::vector<std::int32_t> right_child;
  std::vector<std::uint8_t> is_categorical;
  std::vector<std::uint64_t> category_mask;  // categorical: bit b set sends bin b left

  // True when bin b of internal node i's split feature goes to its left child.
  bool GoesLeft(std::int32_t i, int b) const {
    if (b == 0) return default_left[i] != 0;
    if (is_categorical[i]) return b <= 63 && ((category_mask[i] >> b) & 1u);
    return b <= threshold_bin[i];
  }

  // Leaf id of a row; bin_of(feature) returns the row's bin in that feature.
  template <typename BinOf>
  int LeafOf(BinOf&& bin_of) const {
    if (num_leaves == 1) return 0;
    std::int32_t node = 0;
    while (node >= 0) {
      const bool left = GoesLeft(node, bin_of(split_feature[node]));
      node = left ? left_child[node] : right_child[node];
    }
    return ~node;
  }

  // Leaf id of row i of feature-major bins (bins[f][i]).
  int LeafOfRow(const std::vector<std::vector<std::uint8_t>>& bins, std::int64_t i) const {
    return LeafOf([&](std::int32_t f) { return static_cast<int>(bins[f][i]); });
  }
};

}  // namespace tarnlight
