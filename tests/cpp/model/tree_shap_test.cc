// TreeSHAP against a brute-force Shapley computation on small trees: the value of a coalition S
// is the tree's output when the features outside S follow both children of their splits in
// proportion to the node covers, and each feature's Shapley value is the weighted sum of its
// marginal contributions over all coalitions.
#include "model/tree_shap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace tarnlight {
namespace {

// Internal nodes given as (feature, threshold, missing left, left, right).
struct NodeSpec {
  std::int32_t feature;
  std::uint8_t threshold;
  bool missing_left;
  std::int32_t left;
  std::int32_t right;
};

Tree MakeTree(const std::vector<NodeSpec>& nodes) {
  Tree tree;
  tree.num_leaves = static_cast<std::int32_t>(nodes.size()) + 1;
  for (const NodeSpec& n : nodes) {
    tree.split_feature.push_back(n.feature);
    tree.threshold_bin.push_back(n.threshold);
    tree.default_left.push_back(n.missing_left ? 1 : 0);
    tree.left_child.push_back(n.left);
    tree.right_child.push_back(n.right);
    tree.is_categorical.push_back(0);
    tree.category_mask.push_back(0);
  }
  return tree;
}

// E[f(x) | x_S] under the cover weights, computed by a plain walk.
double CoalitionValue(const Tree& tree, const TreeCovers& covers, const std::uint8_t* bins,
                      unsigned subset, std::int32_t node, const std::vector<float>& values) {
  if (node < 0) return values[~node];
  const std::int32_t f = tree.split_feature[node];
  if ((subset >> f) & 1u) {
    const bool left = tree.GoesLeft(node, bins[f]);
    return CoalitionValue(tree, covers, bins, subset,
                          left ? tree.left_child[node] : tree.right_child[node], values);
  }
  double l = 0.0, r = 0.0;
  ChildFractions(tree, covers, node, &l, &r);
  return l * CoalitionValue(tree, covers, bins, subset, tree.left_child[node], values) +
         r * CoalitionValue(tree, covers, bins, subset, tree.right_child[node], values);
}

std::vector<double> BruteForceShapley(const Tree& tree, const TreeCovers& covers,
                                      const std::uint8_t* bins, int num_features,
                                      const std::vector<float>& values) {
  std::vector<double> phi(num_features, 0.0);
  const unsigned all = 1u << num_features;
  for (int f = 0; f < num_features; ++f) {
    for (unsigned s = 0; s < all; ++s) {
      if ((s >> f) & 1u) continue;
      const int size = __builtin_popcount(s);
      // |S|! (M - |S| - 1)! / M!
      const double weight =
          std::tgamma(size + 1) * std::tgamma(num_features - size) / std::tgamma(num_features + 1);
      phi[f] += weight * (CoalitionValue(tree, covers, bins, s | (1u << f), 0, values) -
                          CoalitionValue(tree, covers, bins, s, 0, values));
    }
  }
  return phi;
}

struct ShapCase {
  const char* name;
  std::vector<NodeSpec> nodes;
  std::vector<double> node_covers;
  std::vector<double> leaf_covers;
};

class TreeShapTest : public testing::TestWithParam<ShapCase> {};

TEST_P(TreeShapTest, MatchesBruteForceShapleyAndAddsUp) {
  const ShapCase& c = GetParam();
  const Tree tree = MakeTree(c.nodes);
  TreeCovers covers{c.node_covers, c.leaf_covers};
  std::vector<float> values;
  for (int l = 0; l < tree.num_leaves; ++l) values.push_back(0.5f * l - 1.25f + (l % 2) * 0.75f);
  constexpr int kFeatures = 4;
  double expected = 0.0;
  TreeExpectedValue(tree, covers, values.data(), 1, &expected);
  // Every combination of bins 0 (missing) to 3 over the four features.
  for (int code = 0; code < 256; ++code) {
    const std::uint8_t bins[kFeatures] = {
        static_cast<std::uint8_t>(code & 3), static_cast<std::uint8_t>((code >> 2) & 3),
        static_cast<std::uint8_t>((code >> 4) & 3), static_cast<std::uint8_t>((code >> 6) & 3)};
    std::vector<double> phi(kFeatures, 0.0);
    TreeShap(tree, covers, bins, values.data(), 1, 2.0, phi.data(), kFeatures);
    const std::vector<double> reference = BruteForceShapley(tree, covers, bins, kFeatures, values);
    double sum = expected;
    for (int f = 0; f < kFeatures; ++f) {
      EXPECT_NEAR(phi[f], 2.0 * reference[f], 1e-12) << c.name << " bins " << code;
      sum += phi[f] / 2.0;
    }
    const int leaf = tree.LeafOf([&](std::int32_t f) { return static_cast<int>(bins[f]); });
    EXPECT_NEAR(sum, values[leaf], 1e-12) << c.name << " bins " << code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeShapTest,
    testing::Values(
        ShapCase{"stump", {{2, 1, true, -1, -2}}, {10}, {3, 7}},
        // A balanced tree on three features.
        ShapCase{"balanced",
                 {{0, 1, false, 1, 2}, {1, 2, true, -1, -2}, {3, 1, false, -3, -4}},
                 {20, 8, 12},
                 {5, 3, 4, 8}},
        // Feature 0 split twice on one path, and a node no reference row reached.
        ShapCase{
            "repeated feature and an empty node",
            {{0, 2, false, 1, -1}, {1, 1, true, 2, -2}, {0, 1, true, -3, 3}, {2, 2, false, -4, -5}},
            {30, 18, 11, 0},
            {12, 7, 11, 0, 0}},
        // A hot branch no reference row took.
        ShapCase{
            "zero cover child", {{3, 2, false, 1, -1}, {1, 1, false, -2, -3}}, {9, 9}, {0, 4, 5}}),
    [](const testing::TestParamInfo<ShapCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace tarnlight
