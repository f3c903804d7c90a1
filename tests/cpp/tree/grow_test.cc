// Single-output growth on small hand-built problems: stopping rules, bin counts, tie-breaks,
// the missing-bin direction and its agreement with the row partition, node and leaf numbering,
// depth limits, and argument checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "grow_test_util.h"
#include "tarnlight/config.h"
#include "tarnlight/errors.h"
#include "tree/tree_learner.h"

namespace tarnlight {
namespace {

using testing_util::AllFeatures;
using testing_util::ExpectWellFormed;
using testing_util::LeafCounts;
using testing_util::MaxDepth;
using testing_util::Problem;
using testing_util::RandomProblem;

// One feature: n_left rows with bin left_bin and gradient -1, then n_right rows with bin
// right_bin and gradient +1; every Hessian 1.
Problem TwoGroups(int n_left, int n_right, std::uint8_t left_bin = 1, std::uint8_t right_bin = 2) {
  Problem p;
  p.n = n_left + n_right;
  p.f = 1;
  p.bins.assign(1, std::vector<std::uint8_t>(p.n));
  for (int i = 0; i < p.n; ++i) {
    const bool left = i < n_left;
    p.bins[0][i] = left ? left_bin : right_bin;
    p.gradients.push_back(left ? -1.0 : 1.0);
    p.hessians.push_back(1.0);
  }
  return p;
}

Tree GrowOn(const Problem& p, const Config& config, int budget,
            const std::vector<bool>& mask = {}) {
  TreeLearner learner(config, p.bins, p.n, p.f);
  return learner.Grow(p.gradients, p.hessians, AllFeatures(p.f), budget, mask);
}

struct StopCase {
  const char* name;
  std::function<Problem()> make;
  int budget;
  bool mask_out_row_0;
  int expected_leaves;
};

TEST(GrowTest, StoppingRules) {
  const StopCase cases[] = {
      {"budget 1", [] { return TwoGroups(20, 20); }, 1, false, 1},
      {"39 rows cannot hold two leaves of 20", [] { return TwoGroups(19, 20); }, 31, false, 1},
      {"40 rows split 20 + 20", [] { return TwoGroups(20, 20); }, 31, false, 2},
      {"masked row leaves 39 usable rows", [] { return TwoGroups(20, 20); }, 31, true, 1},
      {"two-bin feature offers no threshold", [] { return TwoGroups(20, 20, 0, 1); }, 31, false, 1},
      {"all-zero gradients",
       [] {
         Problem p = TwoGroups(30, 30);
         p.gradients.assign(p.n, 0.0);
         return p;
       },
       31, false, 1},
  };
  Config config;
  config.min_data_in_leaf = 20;
  for (const StopCase& c : cases) {
    const Problem p = c.make();
    std::vector<bool> mask;
    if (c.mask_out_row_0) {
      mask.assign(p.n, true);
      mask[0] = false;
    }
    const Tree tree = GrowOn(p, config, c.budget, mask);
    EXPECT_EQ(tree.num_leaves, c.expected_leaves) << c.name;
    ExpectWellFormed(tree);
  }
}

TEST(GrowTest, ThreeBinFeatureSplitsAtThresholdOne) {
  Config config;
  config.min_data_in_leaf = 20;
  const Problem p = TwoGroups(20, 20);
  const Tree tree = GrowOn(p, config, 31);
  ASSERT_EQ(tree.num_leaves, 2);
  EXPECT_EQ(tree.split_feature[0], 0);
  EXPECT_EQ(tree.threshold_bin[0], 1);
  EXPECT_EQ(LeafCounts(tree, p.bins, p.n), (std::vector<std::int64_t>{20, 20}));
}

TEST(GrowTest, BinCountIsLargestBinPlusOneAtLeastTwo) {
  const std::int32_t n = 5;
  const std::vector<std::vector<std::uint8_t>> bins = {
      {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {0, 7, 3, 0, 1}, {255, 0, 2, 9, 9}};
  const Config config;
  const TreeLearner learner(config, bins, n, 4);
  EXPECT_EQ(learner.NumBins(0), 2);
  EXPECT_EQ(learner.NumBins(1), 2);
  EXPECT_EQ(learner.NumBins(2), 8);
  EXPECT_EQ(learner.NumBins(3), 256);
}

TEST(GrowTest, EqualGainsGoToEarliestListedFeatureThenLowestThreshold) {
  Config config;
  config.min_data_in_leaf = 10;
  // Features 0 and 2 are the same column; feature 1 uses bins 1 and 3 only, so thresholds 1
  // and 2 of feature 1 cut the rows identically.
  Problem p = TwoGroups(20, 20);
  p.f = 3;
  p.bins.push_back(p.bins[0]);
  p.bins.push_back(p.bins[0]);
  for (auto& b : p.bins[1]) b = b == 1 ? 1 : 3;
  struct TieCase {
    std::vector<std::int32_t> features;
    std::int32_t expected_feature;
    int expected_threshold;
  };
  const TieCase cases[] = {
      {{2, 0}, 2, 1},
      {{0, 2}, 0, 1},
      {{1}, 1, 1},
  };
  TreeLearner learner(config, p.bins, p.n, p.f);
  for (const TieCase& c : cases) {
    const Tree tree = learner.Grow(p.gradients, p.hessians, c.features, 31, {});
    ASSERT_EQ(tree.num_leaves, 2);
    EXPECT_EQ(tree.split_feature[0], c.expected_feature) << "first listed " << c.features[0];
    EXPECT_EQ(tree.threshold_bin[0], c.expected_threshold) << "first listed " << c.features[0];
  }
}

TEST(GrowTest, EqualGainsAcrossLeavesGoToTheLowerFeatureIndex) {
  // Feature 0 halves the rows (gradients -1/-3 on the left, +1/+3 on the right). Inside the left
  // half only feature 2 separates -1 from -3; inside the right half only feature 1 separates
  // +1 from +3; both second splits have exactly the same gain. With budget 3 only one of them
  // is made: the one on feature 1 (leaf 1), whatever the order of the feature list.
  Problem p;
  p.n = 160;
  p.f = 3;
  p.bins.assign(3, std::vector<std::uint8_t>(p.n, 1));
  for (int i = 0; i < p.n; ++i) {
    const int group = i / 40;  // 0: -1, 1: -3, 2: +1, 3: +3
    p.bins[0][i] = group < 2 ? 1 : 2;
    p.bins[1][i] = group == 3 ? 2 : 1;
    p.bins[2][i] = group == 1 ? 2 : 1;
    p.gradients.push_back((group % 2 ? 3.0 : 1.0) * (group < 2 ? -1.0 : 1.0));
    p.hessians.push_back(1.0);
  }
  Config config;
  config.min_data_in_leaf = 20;
  TreeLearner learner(config, p.bins, p.n, p.f);
  for (const std::vector<std::int32_t>& features :
       {std::vector<std::int32_t>{0, 2, 1}, std::vector<std::int32_t>{0, 1, 2}}) {
    const Tree tree = learner.Grow(p.gradients, p.hessians, features, 3, {});
    ASSERT_EQ(tree.num_leaves, 3);
    EXPECT_EQ(tree.split_feature, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(tree.right_child[0], 1);
    EXPECT_EQ(tree.left_child[1], ~1);
    EXPECT_EQ(tree.right_child[1], ~2);
  }
}

TEST(GrowTest, ThreeConsecutiveSplitsNumberNodesAndLeavesInCreationOrder) {
  // Four groups of 20 rows on bins 1..4 with gradients -4, -1, 2, 3: the root splits at bin 2,
  // then leaf 0 ({1, 2}, the larger gain), then leaf 1 ({3, 4}).
  Problem p;
  p.n = 80;
  p.f = 1;
  p.bins.assign(1, std::vector<std::uint8_t>(p.n));
  const double group_gradient[] = {-4.0, -1.0, 2.0, 3.0};
  for (int i = 0; i < p.n; ++i) {
    p.bins[0][i] = static_cast<std::uint8_t>(1 + i / 20);
    p.gradients.push_back(group_gradient[i / 20]);
    p.hessians.push_back(1.0);
  }
  Config config;
  config.min_data_in_leaf = 20;
  const Tree tree = GrowOn(p, config, 31);
  ASSERT_EQ(tree.num_leaves, 4);
  EXPECT_EQ(tree.threshold_bin, (std::vector<std::uint8_t>{2, 1, 3}));
  EXPECT_EQ(tree.left_child, (std::vector<std::int32_t>{1, ~0, ~1}));
  EXPECT_EQ(tree.right_child, (std::vector<std::int32_t>{2, ~2, ~3}));
  // Walking agrees: bins 1, 2, 3, 4 land in leaves 0, 2, 1, 3.
  const int expected_leaf_of_bin[] = {-1, 0, 2, 1, 3};
  for (int i = 0; i < p.n; i += 20) {
    EXPECT_EQ(tree.LeafOfRow(p.bins, i), expected_leaf_of_bin[p.bins[0][i]]);
  }
}

// Rows of one feature added in runs: `rows` rows with bin `bin`, gradient g and Hessian h.
struct RowRun {
  std::uint8_t bin;
  int rows;
  double g;
  double h;
};

struct MissingCase {
  const char* name;
  int min_data;
  std::vector<RowRun> runs;
  int expected_threshold;
  bool expected_default_left;
  std::int64_t expected_left_rows;
};

// Both growers: the single-output one, and the two-output one with each row's gradient split as
// (g, g / 2) and its Hessian as (h / 4, 3h / 4), so the Hessian totals equal the single-output
// Hessians exactly while the per-output values differ.
TEST(GrowTest, MissingBinJoinsTheSideWithTheSmallerHessianSumAndThePartitionAgrees) {
  const MissingCase cases[] = {
      // Left 10 + missing 10 = 20 rows exactly: a partition that sent the missing rows anywhere
      // else would leave 10 rows and the split would be dropped.
      {"smaller left Hessian, exact minimum",
       20,
       {{1, 5, -1, 1}, {0, 10, -0.5, 1}, {2, 20, 1, 1}, {1, 5, -1, 1}},
       1,
       true,
       20},
      {"larger left Hessian",
       10,
       {{1, 15, -1, 1}, {0, 10, -0.5, 1}, {2, 10, 1, 1}, {1, 15, -1, 1}},
       1,
       false,
       30},
      {"fewer left rows but larger left Hessian",
       10,
       {{1, 5, -1, 5}, {0, 10, -0.5, 1}, {2, 30, 1, 1}, {1, 5, -1, 5}},
       1,
       false,
       10},
      {"equal Hessians go left",
       10,
       {{1, 10, -1, 1}, {0, 10, -0.5, 1}, {2, 20, 1, 1}, {1, 10, -1, 1}},
       1,
       true,
       30},
      // Threshold 1 would be the best split, but with the missing bin on the right its left side
      // holds 10 < 15 rows; threshold 2 is the best admissible one.
      {"row minimum on the side without the missing bin",
       15,
       {{1, 10, -3, 5}, {0, 10, -0.5, 1}, {2, 20, 1, 1}, {3, 20, 1, 1}},
       2,
       false,
       30},
  };
  for (const MissingCase& c : cases) {
    Problem p;
    p.f = 1;
    p.bins.assign(1, {});
    std::vector<double> mo_gradients;
    std::vector<double> mo_hessians;
    for (const RowRun& run : c.runs) {
      for (int r = 0; r < run.rows; ++r) {
        p.bins[0].push_back(run.bin);
        p.gradients.push_back(run.g);
        p.hessians.push_back(run.h);
        mo_gradients.insert(mo_gradients.end(), {run.g, run.g / 2});
        mo_hessians.insert(mo_hessians.end(), {run.h / 4, 3 * run.h / 4});
      }
    }
    p.n = static_cast<std::int32_t>(p.gradients.size());
    Config config;
    config.min_data_in_leaf = c.min_data;
    TreeLearner learner(config, p.bins, p.n, p.f);
    const Tree trees[] = {learner.Grow(p.gradients, p.hessians, {0}, 2, {}),
                          learner.GrowMultiOutput(mo_gradients, mo_hessians, 2, {0}, 2, {})};
    for (const Tree& tree : trees) {
      SCOPED_TRACE(::testing::Message() << c.name << (&tree == &trees[0] ? "" : ", two outputs"));
      ASSERT_EQ(tree.num_leaves, 2);
      EXPECT_EQ(tree.threshold_bin[0], c.expected_threshold);
      EXPECT_EQ(tree.default_left[0] != 0, c.expected_default_left);
      const std::vector<std::int64_t> counts = LeafCounts(tree, p.bins, p.n);
      EXPECT_EQ(counts[0], c.expected_left_rows);
      EXPECT_EQ(counts[1], p.n - c.expected_left_rows);
    }
  }
}

TEST(GrowTest, MaxDepthLimitsEveryPath) {
  const Problem p = RandomProblem(3000, 4, 1, 11);
  Config config;
  config.min_data_in_leaf = 20;
  for (int max_depth : {1, 2, 3, -1}) {
    config.max_depth = max_depth;
    const Tree tree = GrowOn(p, config, 31);
    ExpectWellFormed(tree);
    if (max_depth > 0) {
      EXPECT_LE(MaxDepth(tree), max_depth);
      EXPECT_LE(tree.num_leaves, 1 << max_depth);
    }
    if (max_depth == 1) {
      EXPECT_EQ(tree.num_leaves, 2);
    }
    if (max_depth == -1) {
      EXPECT_EQ(tree.num_leaves, 31);
    }
    for (std::int64_t rows : LeafCounts(tree, p.bins, p.n)) EXPECT_GE(rows, 20);
  }
}

TEST(GrowTest, ArgumentsThatDoNotFitTheDataThrow) {
  const Problem p = TwoGroups(20, 20);
  const Config config;
  TreeLearner learner(config, p.bins, p.n, p.f);
  const std::vector<double> short_stats(p.n - 1, 1.0);
  EXPECT_THROW(learner.Grow(short_stats, p.hessians, {0}, 4, {}), DataError);
  EXPECT_THROW(learner.Grow(p.gradients, short_stats, {0}, 4, {}), DataError);
  EXPECT_THROW(learner.Grow(p.gradients, p.hessians, {1}, 4, {}), DataError);
  EXPECT_THROW(learner.Grow(p.gradients, p.hessians, {-1}, 4, {}), DataError);
  EXPECT_THROW(learner.Grow(p.gradients, p.hessians, {0}, 4, std::vector<bool>(3, true)),
               DataError);
  EXPECT_THROW(learner.GrowMultiOutput(p.gradients, p.hessians, 2, {0}, 4, {}), DataError);
  EXPECT_THROW(learner.GrowMultiOutput(p.gradients, p.hessians, 0, {0}, 4, {}), DataError);
  EXPECT_THROW({ TreeLearner bad(config, p.bins, p.n, 2); }, DataError);
  EXPECT_THROW({ TreeLearner bad(config, p.bins, p.n + 1, 1); }, DataError);
}

}  // namespace
}  // namespace tarnlight
