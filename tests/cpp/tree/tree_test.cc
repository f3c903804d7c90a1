// Walking a tree: the single leaf, numerical nodes with the missing-bin rule, and categorical
// nodes (bins above 63 never go left).
#include "tree/tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarnlight {
namespace {

// One internal node testing `feature`, with leaf 0 on the left and leaf 1 on the right.
Tree OneSplit(std::int32_t feature, std::uint8_t threshold, bool default_left,
              bool categorical = false, std::uint64_t mask = 0) {
  Tree tree;
  tree.num_leaves = 2;
  tree.split_feature = {feature};
  tree.threshold_bin = {threshold};
  tree.default_left = {static_cast<std::uint8_t>(default_left ? 1 : 0)};
  tree.left_child = {~0};
  tree.right_child = {~1};
  tree.is_categorical = {static_cast<std::uint8_t>(categorical ? 1 : 0)};
  tree.category_mask = {mask};
  return tree;
}

int LeafOfBin(const Tree& tree, int bin) {
  return tree.LeafOf([&](std::int32_t) { return bin; });
}

TEST(TreeWalkTest, SingleLeafTreeSendsEveryRowToLeafZero) {
  const Tree tree;
  EXPECT_EQ(tree.num_leaves, 1);
  EXPECT_TRUE(tree.split_feature.empty());
  for (int bin : {0, 1, 200, 255}) EXPECT_EQ(LeafOfBin(tree, bin), 0);
}

struct WalkCase {
  const char* name;
  bool categorical;
  bool default_left;
  std::uint64_t mask;
  int bin;
  int expected_leaf;
};

TEST(TreeWalkTest, NodeRulesFollowBinThresholdMaskAndMissingDirection) {
  const std::uint64_t bits_2_and_63 = (1ull << 2) | (1ull << 63);
  const WalkCase cases[] = {
      {"numerical missing left", false, true, 0, 0, 0},
      {"numerical missing right", false, false, 0, 0, 1},
      {"numerical lowest bin", false, false, 0, 1, 0},
      {"numerical at threshold", false, false, 0, 5, 0},
      {"numerical above threshold", false, true, 0, 6, 1},
      {"categorical bit set", true, false, bits_2_and_63, 2, 0},
      {"categorical bit clear", true, true, bits_2_and_63, 3, 1},
      {"categorical bin 63", true, false, bits_2_and_63, 63, 0},
      {"categorical bin 64", true, true, ~0ull, 64, 1},
      {"categorical bin 255", true, true, ~0ull, 255, 1},
      {"categorical missing left", true, true, 0, 0, 0},
      {"categorical missing right", true, false, ~0ull, 0, 1},
  };
  for (const WalkCase& c : cases) {
    // Threshold 5 matters only for numerical nodes; a categorical node must ignore it.
    const Tree tree = OneSplit(3, 5, c.default_left, c.categorical, c.mask);
    EXPECT_EQ(LeafOfBin(tree, c.bin), c.expected_leaf) << c.name;
  }
}

TEST(TreeWalkTest, LeafOfRowReadsTheSplitFeatureOfEachNode) {
  // Node 0 tests feature 1 (<= 2 left); its right child is node 1 testing feature 0 (<= 4
  // left): leaves 0 | (1 | 2).
  Tree tree;
  tree.num_leaves = 3;
  tree.split_feature = {1, 0};
  tree.threshold_bin = {2, 4};
  tree.default_left = {0, 1};
  tree.left_child = {~0, ~1};
  tree.right_child = {1, ~2};
  tree.is_categorical = {0, 0};
  tree.category_mask = {0, 0};
  const std::vector<std::vector<std::uint8_t>> bins = {
      {9, 9, 3, 0, 7},  // feature 0
      {1, 3, 3, 5, 0},  // feature 1
  };
  const int expected[] = {0, 2, 1, 1, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tree.LeafOfRow(bins, i), expected[i]) << "row " << i;
}

}  // namespace
}  // namespace tarnlight
