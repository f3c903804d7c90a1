// Flattened trees on raw thresholds against the walk over mapped bins: for values on, between,
// below and above the bounds, NaN and the infinities, every row must reach the same leaf. Trees
// flattened on bin numbers against Tree::LeafOf on the same bins.
#include "model/flat_forest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/random.h"

namespace tarnlight {
namespace {

BinMapper NumericalMapper(std::vector<float> bounds) {
  BinMapper m;
  m.feature_type = FeatureType::kNumerical;
  m.upper_bounds = std::move(bounds);
  return m;
}

// A random tree of `leaves` leaves over `features` features, grown the way the learner numbers
// nodes and leaves; thresholds run over 0..bins+1 so the extremes are covered.
Tree RandomTree(Rng& rng, int leaves, int features, const std::vector<int>& bins) {
  Tree tree;
  std::vector<std::int32_t> parent{-1};
  std::vector<bool> is_left{false};
  while (tree.num_leaves < leaves) {
    const int leaf = static_cast<int>(rng.Next() % static_cast<std::uint64_t>(tree.num_leaves));
    const int node = static_cast<int>(tree.split_feature.size());
    const int f = static_cast<int>(rng.Next() % static_cast<std::uint64_t>(features));
    tree.split_feature.push_back(f);
    tree.threshold_bin.push_back(
        static_cast<std::uint8_t>(rng.Next() % static_cast<std::uint64_t>(bins[f] + 2)));
    tree.default_left.push_back(static_cast<std::uint8_t>(rng.Next() % 2));
    tree.is_categorical.push_back(0);
    tree.category_mask.push_back(0);
    const int right = tree.num_leaves;
    tree.left_child.push_back(~leaf);
    tree.right_child.push_back(~right);
    if (parent[leaf] >= 0) {
      (is_left[leaf] ? tree.left_child : tree.right_child)[parent[leaf]] = node;
    }
    parent[leaf] = node;
    is_left[leaf] = true;
    parent.push_back(node);
    is_left.push_back(false);
    ++tree.num_leaves;
  }
  return tree;
}

TEST(FlatForestTest, RawThresholdsRouteLikeMappedBins) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<BinMapper> mappers = {
      NumericalMapper({-1.0f, 0.0f, 2.5f, 7.0f}), NumericalMapper({3.0f}),
      NumericalMapper({-2.0f, -0.5f, 0.25f, 1.0f, 1.5f, 4.0f, 9.0f}),
      NumericalMapper({0.0f, 1.0f})};
  std::vector<int> bins;
  for (const BinMapper& m : mappers) bins.push_back(static_cast<int>(m.upper_bounds.size()));
  const int f = static_cast<int>(mappers.size());
  // Per feature: its bounds, values just beside them, far outside, NaN and both infinities.
  std::vector<std::vector<float>> values(f);
  for (int j = 0; j < f; ++j) {
    for (float b : mappers[j].upper_bounds) {
      values[j].insert(values[j].end(), {b, std::nextafter(b, -inf), std::nextafter(b, inf)});
    }
    values[j].insert(values[j].end(), {-100.0f, 100.0f, nan, inf, -inf, -0.0f});
  }

  Rng rng(5);
  for (int t = 0; t < 40; ++t) {
    const int leaves = 1 + static_cast<int>(rng.Next() % 12);
    const Tree tree = RandomTree(rng, leaves, f, bins);
    FlatForest forest;
    forest.num_outputs = 1;
    std::vector<double> outputs(leaves);
    for (int l = 0; l < leaves; ++l) outputs[l] = l;
    ASSERT_TRUE(forest.Append(tree, mappers, outputs.data()));
    for (int r = 0; r < 300; ++r) {
      std::vector<float> row(f);
      for (int j = 0; j < f; ++j) {
        row[j] = values[j][rng.Next() % values[j].size()];
      }
      const int expected = tree.LeafOf([&](std::int32_t j) { return mappers[j].MapValue(row[j]); });
      ASSERT_EQ(forest.LeafOf(0, row.data()), expected) << "tree " << t << " row " << r;
    }
  }
}

TEST(FlatForestTest, AccumulateAddsTreesInOrderPerRow) {
  const std::vector<BinMapper> mappers = {NumericalMapper({0.0f, 1.0f, 2.0f})};
  Rng rng(9);
  std::vector<Tree> trees;
  FlatForest forest;
  forest.num_outputs = 2;
  std::vector<std::vector<double>> outputs;
  for (int t = 0; t < 5; ++t) {
    const int leaves = 1 + t % 4;
    trees.push_back(RandomTree(rng, leaves, 1, {3}));
    std::vector<double> out(2 * leaves);
    for (double& v : out) v = (rng.NextUnit() - 0.5) * (t % 2 ? 1e8 : 1e-3);
    outputs.push_back(out);
    ASSERT_TRUE(forest.Append(trees.back(), mappers, outputs.back().data()));
  }
  // Enough rows for several row blocks and a ragged last one.
  const std::int64_t n = 301;
  std::vector<float> x(n);
  for (float& v : x) v = static_cast<float>(rng.NextUnit() * 4.0 - 0.5);
  x[7] = std::numeric_limits<float>::quiet_NaN();
  const double scale = 0.3;
  for (const std::size_t used : {std::size_t{5}, std::size_t{3}}) {
    std::vector<double> got(2 * n, 0.5), expected(2 * n, 0.5);
    forest.Accumulate(x.data(), n, 1, used, scale, got.data());
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::size_t t = 0; t < used; ++t) {
        const int leaf = trees[t].LeafOf([&](std::int32_t) { return mappers[0].MapValue(x[i]); });
        for (int k = 0; k < 2; ++k) {
          expected[2 * i + k] = std::fma(outputs[t][2 * leaf + k], scale, expected[2 * i + k]);
        }
      }
    }
    EXPECT_EQ(got, expected) << used << " trees";
  }
}

// One split on feature 0: bins up to 1 left, or categorical with bin 1 left.
Tree OneSplit(bool categorical) {
  Tree split;
  split.num_leaves = 2;
  split.split_feature = {0};
  split.threshold_bin = {1};
  split.default_left = {0};
  split.left_child = {~0};
  split.right_child = {~1};
  split.is_categorical = {static_cast<std::uint8_t>(categorical ? 1 : 0)};
  split.category_mask = {categorical ? 2u : 0u};
  return split;
}

TEST(FlatForestTest, RefusesWhatRawValuesCannotRoute) {
  const Tree split = OneSplit(false);
  const double outputs[2] = {1.0, 2.0};

  BinMapper categorical;
  categorical.feature_type = FeatureType::kCategorical;
  categorical.category_to_bin = {1, 2};
  std::vector<float> many(256);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
  const Tree categorical_node = OneSplit(true);

  struct Case {
    const char* name;
    Tree tree;
    std::vector<BinMapper> mappers;
  };
  for (const Case& c : {Case{"categorical mapper", split, {categorical}},
                        Case{"256 bounds", split, {NumericalMapper(many)}},
                        Case{"categorical node", categorical_node, {NumericalMapper({1.0f})}},
                        Case{"feature without mapper", split, {}}}) {
    FlatForest forest;
    forest.num_outputs = 1;
    EXPECT_FALSE(forest.Append(c.tree, c.mappers, outputs)) << c.name;
    EXPECT_EQ(forest.NumTrees(), 0u) << c.name;
    EXPECT_TRUE(forest.nodes.empty()) << c.name;
  }
}

TEST(BinForestTest, RoutesEveryTreeLikeTheTree) {
  // Feature 1 has the full 255 bins, so thresholds reach the top bin; bin 0 is the missing bin.
  const std::vector<int> bins = {3, 255, 17};
  const int f = static_cast<int>(bins.size());
  Rng rng(11);
  std::vector<Tree> trees;
  BinForest forest;
  for (int t = 0; t < 9; ++t) {
    // A single-leaf tree (a gate tree that never split), 32 leaves (the most the branch-free
    // form takes) and 40 (walked) among them.
    const int leaves = t == 4   ? 1
                       : t == 5 ? 32
                       : t == 6 ? 40
                                : 2 + static_cast<int>(rng.Next() % 30);
    trees.push_back(RandomTree(rng, leaves, f, bins));
    ASSERT_TRUE(forest.Append(trees.back()));
  }
  // A ragged last group of eight rows.
  for (const std::int32_t rows : {1, 8, 61, 200}) {
    std::vector<std::uint8_t> row_bins(static_cast<std::size_t>(rows) * f);
    for (std::int32_t r = 0; r < rows; ++r) {
      for (int j = 0; j < f; ++j) {
        // Missing in about one value of eight.
        const bool missing = rng.Next() % 8 == 0;
        row_bins[r * f + j] = static_cast<std::uint8_t>(
            missing ? 0 : 1 + rng.Next() % static_cast<std::uint64_t>(bins[j]));
      }
    }
    // Route reads the bins minus one, feature-major, in columns padded to eight rows.
    const std::int32_t stride = (rows + 7) / 8 * 8;
    std::vector<std::uint8_t> shifted(static_cast<std::size_t>(stride) * f, 0);
    for (std::int32_t r = 0; r < rows; ++r) {
      for (int j = 0; j < f; ++j) {
        shifted[j * stride + r] = static_cast<std::uint8_t>(row_bins[r * f + j] - 1);
      }
    }
    std::vector<std::int16_t> leaves(trees.size() * rows, -1);
    forest.Route(shifted.data(), stride, rows, leaves.data());
    for (std::size_t t = 0; t < trees.size(); ++t) {
      for (std::int32_t r = 0; r < rows; ++r) {
        const int expected =
            trees[t].LeafOf([&](std::int32_t j) { return static_cast<int>(row_bins[r * f + j]); });
        ASSERT_EQ(leaves[t * rows + r], expected) << "tree " << t << " row " << r << " of " << rows;
      }
    }
  }
}

TEST(BinForestTest, RefusesCategoricalSplits) {
  BinForest forest;
  EXPECT_FALSE(forest.Append(OneSplit(true)));
  EXPECT_EQ(forest.NumTrees(), 0u);
  EXPECT_TRUE(forest.nodes.empty());
  EXPECT_TRUE(forest.mask_nodes.empty());
}

}  // namespace
}  // namespace tarnlight
