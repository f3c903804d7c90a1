// The root split of both growers against an exhaustive search written directly over the rows:
// every feature, every threshold, the missing-bin rule, the row and Hessian limits, the L1/L2
// penalties and the gain formula, for one and several outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "grow_test_util.h"
#include "tarnlight/config.h"
#include "tree/tree_learner.h"

namespace tarnlight {
namespace {

using testing_util::AllFeatures;
using testing_util::Problem;
using testing_util::RandomProblem;

// The starting gain lies far below any real one, so the first admissible candidate replaces it
// even when its gain is negative. A feature still at -1 means that every candidate was rejected.
struct Split {
  double gain = -1e18;
  std::int32_t feature = -1;
  int threshold = 0;
  bool default_left = false;
};

// One output's score on one side. The L1 penalty pulls the gradient sum towards zero by lambda_l1
// and stops there: with lambda_l1 = 3, a sum of 5 becomes 2 and a sum of -2 becomes 0. With h =
// 3.75 and lambda_v = 0.25 the former scores 4 / 4 = 1.
double Score(double g, double h, const Config& c) {
  double s = g;
  if (c.lambda_l1 > 0)
    s = g > c.lambda_l1 ? g - c.lambda_l1 : (g < -c.lambda_l1 ? g + c.lambda_l1 : 0);
  // Without an L2 penalty a side with no rows has a zero denominator; it scores 0 instead of
  // dividing 0 by 0.
  return h + c.lambda_v > 0 ? s * s / (h + c.lambda_v) : 0.0;
}

// Sums of one side of a candidate split, gathered straight from the rows.
struct Side {
  std::vector<double> g, h;
  std::int64_t rows = 0;
  explicit Side(int d) : g(d, 0.0), h(d, 0.0) {}
  // Statistics are stored row by row with the d outputs side by side. The row count rises once per
  // row, not once per output.
  void Add(const Problem& p, std::int32_t i) {
    for (int k = 0; k < p.d; ++k) {
      g[k] += p.gradients[static_cast<std::size_t>(i) * p.d + k];
      h[k] += p.hessians[static_cast<std::size_t>(i) * p.d + k];
    }
    ++rows;
  }
  void Add(const Side& o) {
    for (std::size_t k = 0; k < g.size(); ++k) {
      g[k] += o.g[k];
      h[k] += o.h[k];
    }
    rows += o.rows;
  }
  // The Hessian limits and the choice of side for the missing bin use this total over the outputs,
  // so one output alone may fall below the minimum.
  double HessianTotal() const {
    double t = 0;
    for (double v : h) t += v;
    return t;
  }
  // The penalties act on each output separately before the scores are added; gradients of opposite
  // sign in two outputs do not cancel.
  double ScoreSum(const Config& c) const {
    double s = 0;
    for (std::size_t k = 0; k < g.size(); ++k) s += Score(g[k], h[k], c);
    return s;
  }
};

// Every candidate re-adds its rows from scratch, with no histogram or running sum, so the result
// shares no shortcut with the growers. An empty mask means all rows.
Split ExhaustiveRootSplit(const Problem& p, const std::vector<std::int32_t>& features,
                          const Config& c, const std::vector<bool>& mask) {
  const double min_hess = std::max(c.min_sum_hessian_in_leaf, c.h_min);
  Side all(p.d);
  for (std::int32_t i = 0; i < p.n; ++i) {
    if (mask.empty() || mask[i]) all.Add(p, i);
  }
  const double parent = all.ScoreSum(c);
  Split best;
  for (std::int32_t f : features) {
    const int largest = *std::max_element(p.bins[f].begin(), p.bins[f].end());
    // The range comes from all rows, masked or not. A largest bin of 5 gives nb = 6 and thresholds
    // 1 to 4: bin 0 is the missing bin, and threshold 5 would leave nothing above it.
    const int nb = std::max(2, largest + 1);
    for (int t = 1; t <= nb - 2; ++t) {
      Side low(p.d), missing(p.d), high(p.d);
      for (std::int32_t i = 0; i < p.n; ++i) {
        if (!mask.empty() && !mask[i]) continue;
        const int b = p.bins[f][i];
        (b == 0 ? missing : b <= t ? low : high).Add(p, i);
      }
      // Tested before the missing rows are added: with a minimum of 45, a low side of 40 is
      // rejected even if 10 more from the missing bin would lift it to 50.
      if (low.HessianTotal() < min_hess) continue;
      // Missing rows join the side with the smaller Hessian total, and a tie sends them left. Only
      // this one placement is tried per threshold.
      const bool missing_left = low.HessianTotal() <= high.HessianTotal();
      Side left = low, right = high;
      (missing_left ? left : right).Add(missing);
      if (left.rows < c.min_data_in_leaf || right.rows < c.min_data_in_leaf) continue;
      if (left.HessianTotal() < min_hess || right.HessianTotal() < min_hess) continue;
      // The minimum gain is subtracted rather than used as a cutoff: side scores 10 and 6, parent
      // 8 and minimum 0.5 give 0.5 * 8 - 0.5 = 3.5.
      const double gain =
          0.5 * (left.ScoreSum(c) + right.ScoreSum(c) - parent) - c.min_gain_to_split;
      // The strict comparison keeps the first of equal gains: the feature listed earlier, then the
      // lower threshold. Thresholds separated only by empty bins have identical sums, so this
      // order decides between them.
      if (gain > best.gain) best = {gain, f, t, missing_left};
    }
  }
  return best;
}

struct ReferenceCase {
  const char* name;
  int min_data_in_leaf;
  double lambda_l1;
  double lambda_v;
  double min_gain_to_split;
  double min_sum_hessian_in_leaf;
  bool half_mask;
};

TEST(SplitReferenceTest, RootSplitMatchesExhaustiveSearch) {
  const ReferenceCase cases[] = {
      {"defaults", 20, 0.0, 1.0, 0.0, 1e-3, false},
      {"L1, small L2, minimum gain", 5, 3.0, 0.25, 0.5, 1e-3, false},
      {"binding Hessian minimum", 1, 0.0, 1.0, 0.0, 90.0, false},
      {"no L2", 10, 0.0, 0.0, 0.0, 1e-3, false},
      {"row mask", 10, 1.0, 2.0, 0.0, 1e-3, true},
  };
  for (int d : {1, 2, 3, 5, 8}) {
    for (const ReferenceCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", D = " << d);
      const Problem p = RandomProblem(400, 6, d, 100 + d);
      Config config;
      config.min_data_in_leaf = c.min_data_in_leaf;
      config.lambda_l1 = c.lambda_l1;
      config.lambda_v = c.lambda_v;
      config.min_gain_to_split = c.min_gain_to_split;
      config.min_sum_hessian_in_leaf = c.min_sum_hessian_in_leaf;
      std::vector<bool> mask;
      if (c.half_mask) {
        mask.resize(p.n);
        // Keeps 6 of every 11 consecutive rows, scattered rather than in one block.
        for (std::int32_t i = 0; i < p.n; ++i) mask[i] = (i * 7) % 11 < 6;
      }
      // Feature order differs from index order so slot and index cannot be confused.
      const std::vector<std::int32_t> features = {4, 0, 5, 2, 1, 3};
      const Split expected = ExhaustiveRootSplit(p, features, config, mask);
      ASSERT_GE(expected.feature, 0) << "the case should admit a split";

      TreeLearner learner(config, p.bins, p.n, p.f);
      std::vector<std::int32_t> offsets{0};
      // Running sum of bin counts in slot order: counts of 10 and 8 would give 0, 10, 18. The last
      // entry is the size of the whole histogram.
      for (std::int32_t f : features) offsets.push_back(offsets.back() + learner.NumBins(f));
      std::vector<std::int32_t> rows;
      for (std::int32_t i = 0; i < p.n; ++i) {
        if (mask.empty() || mask[i]) rows.push_back(i);
      }
      // Statistics of the listed rows in list order, and their sums.
      std::vector<double> list_g, list_h;
      std::vector<double> sum_g(d, 0.0), sum_h(d, 0.0);
      // Entry r * d + k belongs to row rows[r], not to row r; under a mask the two differ.
      for (std::int32_t i : rows) {
        for (int k = 0; k < d; ++k) {
          list_g.push_back(p.gradients[static_cast<std::size_t>(i) * d + k]);
          list_h.push_back(p.hessians[static_cast<std::size_t>(i) * d + k]);
          sum_g[k] += list_g.back();
          sum_h[k] += list_h.back();
        }
      }
      TreeLearner::SplitCandidate found;
      Tree tree;
      if (d == 1) {
        std::vector<HistEntry> hist(offsets.back());
        found = learner.BuildRootAndSearch(rows.data(), static_cast<std::int32_t>(rows.size()),
                                           sum_g[0], sum_h[0], features, offsets, list_g.data(),
                                           list_h.data(), hist.data());
        // A limit of two leaves allows a single split, so node 0 of the tree can be compared with
        // the direct search.
        tree = learner.Grow(p.gradients, p.hessians, features, 2, mask);
      } else {
        MultiOutputHistogram hist;
        hist.AssignZero(offsets.back(), d);
        found = learner.BuildRootAndSearchMO(rows.data(), static_cast<std::int32_t>(rows.size()),
                                             sum_g.data(), sum_h.data(), features, offsets, d,
                                             list_g.data(), list_h.data(), &hist);
        tree = learner.GrowMultiOutput(p.gradients, p.hessians, d, features, 2, mask);
      }
      EXPECT_EQ(found.leaf_id, 0);
      EXPECT_EQ(found.feature, expected.feature);
      EXPECT_EQ(found.threshold, expected.threshold);
      EXPECT_EQ(found.default_left != 0, expected.default_left);
      // The split itself must agree exactly, but sums added in another order can differ in their
      // last bits. The tolerance is relative above a gain of 1 and absolute below it.
      EXPECT_NEAR(found.gain, expected.gain, 1e-9 * std::max(1.0, std::fabs(expected.gain)));
      ASSERT_EQ(tree.num_leaves, 2);
      EXPECT_EQ(tree.split_feature[0], expected.feature);
      EXPECT_EQ(tree.threshold_bin[0], expected.threshold);
      EXPECT_EQ(tree.default_left[0] != 0, expected.default_left);
    }
  }
}

// Every split of a grown tree was chosen on its node's rows alone, so it must be the exhaustive
// best split of the rows that reach the node. This checks the child histograms (built or
// obtained by subtraction), the child sums and the child searches below the root.
TEST(SplitReferenceTest, EveryNodeSplitIsTheBestSplitOfItsRows) {
  for (int d : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << "D = " << d);
    const Problem p = RandomProblem(2000, 4, d, 300 + d, 0.2);
    Config config;
    config.min_data_in_leaf = 30;
    config.lambda_l1 = 0.5;
    TreeLearner learner(config, p.bins, p.n, p.f);
    const std::vector<std::int32_t> features = {2, 0, 3, 1};
    const Tree tree = d == 1
                          ? learner.Grow(p.gradients, p.hessians, features, 16, {})
                          : learner.GrowMultiOutput(p.gradients, p.hessians, d, features, 16, {});
    ASSERT_EQ(tree.num_leaves, 16);
    const std::size_t nodes = static_cast<std::size_t>(tree.num_leaves - 1);
    // A row reaches node k when its leaf lies in k's subtree (children have larger numbers
    // than their parent, so one backward pass collects each subtree's leaves).
    std::vector<std::vector<bool>> leaf_under(nodes, std::vector<bool>(tree.num_leaves, false));
    // The test decrements before the body runs, so the unsigned index visits nodes - 1 down to 0
    // and then stops.
    for (std::size_t k = nodes; k-- > 0;) {
      for (std::int32_t child : {tree.left_child[k], tree.right_child[k]}) {
        // A negative child is a leaf stored as its complement: -1 is leaf 0 and -4 is leaf 3.
        if (child < 0) {
          leaf_under[k][~child] = true;
        } else {
          for (int l = 0; l < tree.num_leaves; ++l) {
            if (leaf_under[child][l]) leaf_under[k][l] = true;
          }
        }
      }
    }
    std::vector<std::vector<bool>> reaches(nodes, std::vector<bool>(p.n, false));
    for (std::int32_t i = 0; i < p.n; ++i) {
      const int leaf = tree.LeafOfRow(p.bins, i);
      for (std::size_t k = 0; k < nodes; ++k) reaches[k][i] = leaf_under[k][leaf];
    }
    for (std::size_t k = 0; k < nodes; ++k) {
      // The node's rows serve as the mask, which turns the root search into a search at that node.
      const Split expected = ExhaustiveRootSplit(p, features, config, reaches[k]);
      EXPECT_EQ(tree.split_feature[k], expected.feature) << "node " << k;
      EXPECT_EQ(tree.threshold_bin[k], expected.threshold) << "node " << k;
      EXPECT_EQ(tree.default_left[k] != 0, expected.default_left) << "node " << k;
    }
  }
}

}  // namespace
}  // namespace tarnlight
