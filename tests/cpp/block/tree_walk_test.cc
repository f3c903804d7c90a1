// The node-by-node walk of every row through a tree against the row-by-row walk: random trees
// with numeric and categorical splits, missing bins on either side, row counts that leave a
// partial block, and a tree of one leaf.
#include "block/tree_walk.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "core/random.h"
#include "tree/tree.h"

namespace tarnlight {
namespace {

// Appends an internal node (or a leaf, at depth 0 or by chance) below the current tree and
// returns its child reference: a node id, or ~leaf id.
std::int32_t AddRandomSubtree(Tree& tree, int num_features, int depth, bool force_split,
                              Rng& rng) {
  // Leaves are numbered as they are made, counted in num_leaves.
  if (!force_split && (depth == 0 || rng.NextUnit() < 0.3)) return ~(tree.num_leaves++);
  const std::int32_t node = static_cast<std::int32_t>(tree.split_feature.size());
  const bool categorical = rng.NextUnit() < 0.3;
  tree.split_feature.push_back(static_cast<std::int32_t>(rng.NextUnit() * num_features));
  tree.threshold_bin.push_back(static_cast<std::uint8_t>(rng.NextUnit() * 256));
  tree.default_left.push_back(rng.NextUnit() < 0.5 ? 1 : 0);
  tree.is_categorical.push_back(categorical ? 1 : 0);
  tree.category_mask.push_back(categorical ? rng.Next() : 0);
  tree.left_child.push_back(0);
  tree.right_child.push_back(0);
  const std::int32_t left = AddRandomSubtree(tree, num_features, depth - 1, false, rng);
  const std::int32_t right = AddRandomSubtree(tree, num_features, depth - 1, false, rng);
  tree.left_child[node] = left;
  tree.right_child[node] = right;
  return node;
}

Tree RandomTree(int num_features, int depth, Rng& rng) {
  Tree tree;
  tree.num_leaves = 0;
  AddRandomSubtree(tree, num_features, depth, true, rng);
  return tree;
}

// Feature-major bins: about a tenth missing (bin 0), the rest over all 255 bins, and a low
// range (bins 0-40) for every third feature so that categorical masks split them.
std::vector<std::vector<std::uint8_t>> RandomBins(int num_features, std::int32_t rows, Rng& rng) {
  std::vector<std::vector<std::uint8_t>> bins(num_features, std::vector<std::uint8_t>(rows));
  for (int f = 0; f < num_features; ++f) {
    const int top = f % 3 == 0 ? 41 : 256;
    for (std::int32_t i = 0; i < rows; ++i) {
      bins[f][i] = rng.NextUnit() < 0.1 ? 0 : static_cast<std::uint8_t>(rng.NextUnit() * top);
    }
  }
  return bins;
}

TEST(TreeWalkTest, SameLeavesAsTheRowByRowWalk) {
  struct Case {
    std::int32_t rows;
    int depth;
  };
  // 1, 4096 + 1 and 3 * 4096 - 5 rows: a single row, a partial second block, partial blocks
  // spread over chunks; depths up to 12 give unbalanced trees of up to a few hundred leaves.
  const Case cases[] = {{1, 3}, {4097, 5}, {12283, 8}, {70001, 12}};
  Rng rng(11);
  const int features = 9;
  for (const Case& c : cases) {
    const auto bins = RandomBins(features, c.rows, rng);
    int reached = 0;  // leaves holding rows, over the trials
    for (int trial = 0; trial < 4; ++trial) {
      const Tree tree = RandomTree(features, c.depth, rng);
      ASSERT_EQ(tree.left_child.size() + 1, static_cast<std::size_t>(tree.num_leaves));
      std::vector<std::int16_t> leaf(c.rows, -7);
      WalkTreeRows(tree, bins, c.rows, leaf.data());
      std::vector<int> seen(tree.num_leaves, 0);
      for (std::int32_t i = 0; i < c.rows; ++i) {
        ASSERT_EQ(leaf[i], tree.LeafOfRow(bins, i)) << "rows " << c.rows << " row " << i;
        ++seen[leaf[i]];
      }
      for (int s : seen) reached += s > 0;
    }
    // The fixture sends the rows of the larger cases down many paths, not one or two.
    if (c.rows > 10000) {
      EXPECT_GT(reached, 12);
    }
  }
}

TEST(TreeWalkTest, OneLeafTreeAndAnyThreadCount) {
  Rng rng(5);
  const std::int32_t rows = 50000;
  const auto bins = RandomBins(4, rows, rng);
  std::vector<std::int16_t> leaf(rows, 3);
  WalkTreeRows(Tree{}, bins, rows, leaf.data());
  for (std::int16_t l : leaf) ASSERT_EQ(l, 0);

  const Tree tree = RandomTree(4, 9, rng);
  const int threads = omp_get_max_threads();
  std::vector<std::int16_t> one(rows), many(rows);
  omp_set_num_threads(1);
  WalkTreeRows(tree, bins, rows, one.data());
  omp_set_num_threads(4);
  WalkTreeRows(tree, bins, rows, many.data());
  omp_set_num_threads(threads);
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace tarnlight
