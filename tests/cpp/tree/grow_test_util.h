// Helpers shared by the grower tests: hand-built and random binned problems, tree comparison,
// and per-leaf row counts and depths found by walking a grown tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/random.h"
#include "tree/tree.h"

namespace tarnlight {
namespace testing_util {

// Feature-major bins with per-row statistics (D values per row, row-major).
struct Problem {
  std::int32_t n = 0;
  std::int32_t f = 0;
  int d = 1;
  std::vector<std::vector<std::uint8_t>> bins;
  std::vector<double> gradients;
  std::vector<double> hessians;
};

// A random problem whose gradients depend on the bins of the first features (so trees have
// structure to find) plus noise; about missing_rate of every feature's bins are 0, feature j
// uses bins 1..max_bin_of(j), and Hessians lie in [0.2, 1.8).
inline Problem RandomProblem(std::int32_t n, std::int32_t f, int d, std::uint64_t seed,
                             double missing_rate = 0.1) {
  Rng rng(seed);
  Problem p;
  p.n = n;
  p.f = f;
  p.d = d;
  p.bins.assign(f, std::vector<std::uint8_t>(n));
  for (std::int32_t j = 0; j < f; ++j) {
    const int top = 3 + static_cast<int>((j * 37 + 40) % 60);  // largest bin of feature j
    for (std::int32_t i = 0; i < n; ++i) {
      p.bins[j][i] = rng.NextUnit() < missing_rate
                         ? 0
                         : static_cast<std::uint8_t>(1 + rng.NextBelow(static_cast<unsigned>(top)));
    }
  }
  p.gradients.resize(static_cast<std::size_t>(n) * d);
  p.hessians.resize(static_cast<std::size_t>(n) * d);
  for (std::int32_t i = 0; i < n; ++i) {
    for (int k = 0; k < d; ++k) {
      const int b0 = p.bins[0][i];
      const int b1 = f > 1 ? p.bins[(k + 1) % f][i] : 0;
      const double signal = (b0 > 20 ? 1.0 : -0.5) + (b1 % 3 == 0 ? 0.7 : 0.0) - 0.3 * k;
      p.gradients[static_cast<std::size_t>(i) * d + k] = signal + (rng.NextUnit() - 0.5);
      p.hessians[static_cast<std::size_t>(i) * d + k] = 0.2 + 1.6 * rng.NextUnit();
    }
  }
  return p;
}

inline std::vector<std::int32_t> AllFeatures(std::int32_t f) {
  std::vector<std::int32_t> features(f);
  for (std::int32_t j = 0; j < f; ++j) features[j] = j;
  return features;
}

inline void ExpectSameTree(const Tree& a, const Tree& b) {
  EXPECT_EQ(a.num_leaves, b.num_leaves);
  EXPECT_EQ(a.split_feature, b.split_feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.right_child, b.right_child);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.category_mask, b.category_mask);
}

// Rows of every leaf when all n rows are walked through the tree.
inline std::vector<std::int64_t> LeafCounts(const Tree& tree,
                                            const std::vector<std::vector<std::uint8_t>>& bins,
                                            std::int32_t n) {
  std::vector<std::int64_t> counts(tree.num_leaves, 0);
  for (std::int32_t i = 0; i < n; ++i) ++counts[tree.LeafOfRow(bins, i)];
  return counts;
}

// Depth of the deepest leaf (0 for a single leaf).
inline int MaxDepth(const Tree& tree) {
  if (tree.num_leaves == 1) return 0;
  int deepest = 0;
  std::vector<std::pair<std::int32_t, int>> stack{{0, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    for (std::int32_t child : {tree.left_child[node], tree.right_child[node]}) {
      if (child >= 0) {
        stack.push_back({child, depth + 1});
      } else {
        deepest = std::max(deepest, depth);
      }
    }
  }
  return deepest;
}

// Every per-node sequence has num_leaves - 1 entries, every leaf id 0..num_leaves-1 is
// referenced exactly once and every node but the root once, and the growers' categorical fields
// are zero.
inline void ExpectWellFormed(const Tree& tree) {
  ASSERT_GE(tree.num_leaves, 1);
  const std::size_t nodes = static_cast<std::size_t>(tree.num_leaves - 1);
  ASSERT_EQ(tree.split_feature.size(), nodes);
  ASSERT_EQ(tree.threshold_bin.size(), nodes);
  ASSERT_EQ(tree.default_left.size(), nodes);
  ASSERT_EQ(tree.left_child.size(), nodes);
  ASSERT_EQ(tree.right_child.size(), nodes);
  ASSERT_EQ(tree.is_categorical.size(), nodes);
  ASSERT_EQ(tree.category_mask.size(), nodes);
  if (nodes == 0) return;
  std::vector<int> leaf_refs(tree.num_leaves, 0);
  std::vector<int> node_refs(nodes, 0);
  for (std::size_t k = 0; k < nodes; ++k) {
    for (std::int32_t child : {tree.left_child[k], tree.right_child[k]}) {
      if (child >= 0) {
        ASSERT_LT(static_cast<std::size_t>(child), nodes);
        ++node_refs[child];
      } else {
        ASSERT_LT(~child, tree.num_leaves);
        ++leaf_refs[~child];
      }
    }
    EXPECT_EQ(tree.is_categorical[k], 0);
    EXPECT_EQ(tree.category_mask[k], 0u);
  }
  for (int refs : leaf_refs) EXPECT_EQ(refs, 1);
  for (std::size_t k = 1; k < nodes; ++k) EXPECT_EQ(node_refs[k], 1);
  EXPECT_EQ(node_refs[0], 0);
}

}  // namespace testing_util
}  // namespace tarnlight
