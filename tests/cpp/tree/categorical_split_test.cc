// Categorical splits: the ordered sweep against an exhaustive search over category subsets, the
// guards (one vs rest, rare categories, the left cap, bins above 63, missing rows), growth that
// sends rows by category sets exactly as the tree walk does, and thread-count independence.
#include "tree/categorical_split.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <bitset>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/random.h"
#include "grow_test_util.h"
#include "tarnlight/config.h"
#include "tarnlight/errors.h"
#include "tree/tree_learner.h"

namespace tarnlight {
namespace {

using testing_util::AllFeatures;
using testing_util::ExpectSameTree;
using testing_util::Problem;
using testing_util::RandomProblem;

// One categorical feature: `rows_per_category` rows of each category bin 1..num_categories with
// gradient effect[bin] plus noise and Hessian in [0.5, 1.5); `missing` rows of bin 0.
Problem CategoryProblem(int num_categories, int rows_per_category, int missing,
                        const std::function<double(int)>& effect, std::uint64_t seed, int d = 1) {
  Rng rng(seed);
  Problem p;
  p.f = 1;
  p.d = d;
  p.bins.assign(1, {});
  for (int b = 0; b <= num_categories; ++b) {
    const int rows = b == 0 ? missing : rows_per_category;
    for (int r = 0; r < rows; ++r) {
      p.bins[0].push_back(static_cast<std::uint8_t>(b));
      for (int k = 0; k < d; ++k) {
        p.gradients.push_back(effect(b) * (k + 1) + 0.4 * (rng.NextUnit() - 0.5));
        p.hessians.push_back(0.5 + rng.NextUnit());
      }
    }
  }
  p.n = static_cast<std::int32_t>(p.bins[0].size());
  return p;
}

SplitRules PlainRules(std::int64_t min_data) {
  SplitRules rules;
  rules.min_data_in_leaf = min_data;
  rules.min_hess = 1e-3;
  return rules;
}

// Per-bin sums of the problem's single feature (D values per bin).
struct BinSums {
  std::vector<double> g, h, sum_g, sum_h;
  std::vector<std::int64_t> count;
  int num_bins;
};

BinSums Sums(const Problem& p) {
  BinSums s;
  s.num_bins = 1;
  for (std::uint8_t b : p.bins[0]) s.num_bins = std::max(s.num_bins, b + 1);
  s.g.assign(static_cast<std::size_t>(s.num_bins) * p.d, 0.0);
  s.h = s.g;
  s.sum_g.assign(p.d, 0.0);
  s.sum_h = s.sum_g;
  s.count.assign(s.num_bins, 0);
  for (std::int32_t i = 0; i < p.n; ++i) {
    const int b = p.bins[0][i];
    ++s.count[b];
    for (int k = 0; k < p.d; ++k) {
      s.g[b * p.d + k] += p.gradients[i * p.d + k];
      s.h[b * p.d + k] += p.hessians[i * p.d + k];
      s.sum_g[k] += p.gradients[i * p.d + k];
      s.sum_h[k] += p.hessians[i * p.d + k];
    }
  }
  return s;
}

// Gain of sending the categories of `mask` left, children scored with child_l2 and the parent
// with no penalty.
double Gain(const BinSums& s, int d, std::uint64_t mask, double child_l2) {
  double score = 0.0, parent = 0.0;
  for (int k = 0; k < d; ++k) {
    double lg = 0.0, lh = 0.0;
    for (int b = 1; b < s.num_bins; ++b) {
      if (b <= 63 && ((mask >> b) & 1u)) {
        lg += s.g[b * d + k];
        lh += s.h[b * d + k];
      }
    }
    const double rg = s.sum_g[k] - lg, rh = s.sum_h[k] - lh;
    score += lg * lg / (lh + child_l2) + rg * rg / (rh + child_l2);
    parent += s.sum_g[k] * s.sum_g[k] / s.sum_h[k];
  }
  return 0.5 * (score - parent);
}

// With one output, no penalties and no smoothing, the best set of categories against the rest
// is a prefix of the gradient/Hessian order, so the ordered sweep must find the gain of the
// exhaustive search over all 2^m subsets.
TEST(CategoricalSplitTest, OrderedSweepMatchesExhaustiveSearchForOneOutput) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Rng rng(seed * 101);
    std::vector<double> effect(12);
    for (double& e : effect) e = 2.0 * rng.NextUnit() - 1.0;
    const Problem p = CategoryProblem(
        11, 15, 0, [&](int b) { return effect[b]; }, seed);
    const BinSums s = Sums(p);
    CategoricalRules cat;
    cat.max_one_vs_rest = 0;
    cat.min_data_per_category = 1;
    cat.max_left = 63;
    cat.smooth = 0.0;
    cat.extra_l2 = 0.0;
    const SplitRules rules = PlainRules(1);
    const SliceSplit found =
        SweepCategorical(s.g.data(), s.h.data(), s.count.data(), s.num_bins, 1, s.sum_g.data(),
                         s.sum_h.data(), p.n, s.sum_g[0] * s.sum_g[0] / s.sum_h[0], rules, cat);
    double best = -1e18;
    for (std::uint64_t subset = 1; subset < (1u << 11) - 1; ++subset) {
      best = std::max(best, Gain(s, 1, subset << 1, 0.0));
    }
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.category_mask & 1u, 0u);
    EXPECT_FALSE(found.default_left);
    EXPECT_NEAR(found.gain, best, 1e-9 * std::abs(best));
    EXPECT_NEAR(found.gain, Gain(s, 1, found.category_mask, 0.0), 1e-9 * std::abs(best));
  }
}

struct GuardCase {
  const char* name;
  int num_categories;
  int missing;
  std::function<void(CategoricalRules*)> tune;
  std::function<void(Problem*)> edit;
  std::function<void(const SliceSplit&)> check;
};

// Categories 1, 3, 5, ... pull one way and 2, 4, 6, ... the other.
double Alternating(int b) { return b == 0 ? 3.0 : (b % 2 ? -1.0 : 1.0); }

TEST(CategoricalSplitTest, Guards) {
  const GuardCase cases[] = {
      {"few categories split one against the rest", 4, 0,
       [](CategoricalRules* c) { c->max_one_vs_rest = 4; }, nullptr,
       [](const SliceSplit& s) { EXPECT_EQ(std::bitset<64>(s.category_mask).count(), 1u); }},
      {"many categories split sets: the odd ones", 10, 0, nullptr, nullptr,
       [](const SliceSplit& s) {
         const std::uint64_t odd = 0b10101010101ull & ~1ull;
         const std::uint64_t even = 0b01010101010ull;
         EXPECT_TRUE(s.category_mask == odd || s.category_mask == even) << s.category_mask;
       }},
      {"the cap limits the left set", 10, 0, [](CategoricalRules* c) { c->max_left = 2; }, nullptr,
       [](const SliceSplit& s) { EXPECT_LE(std::bitset<64>(s.category_mask).count(), 2u); }},
      {"rare categories stay right", 10, 0,
       [](CategoricalRules* c) { c->min_data_per_category = 30; },
       [](Problem* p) {  // category 3 keeps 20 of its 30 rows
         std::vector<std::uint8_t>& bins = p->bins[0];
         int kept = 0;
         for (std::uint8_t& b : bins) {
           if (b == 3 && ++kept > 20) b = 1;
         }
       },
       [](const SliceSplit& s) { EXPECT_EQ((s.category_mask >> 3) & 1u, 0u); }},
      {"missing rows go right", 10, 40, nullptr, nullptr,
       [](const SliceSplit& s) {
         EXPECT_FALSE(s.default_left);
         EXPECT_EQ(s.category_mask & 1u, 0u);
       }},
      {"bins above 63 never go left", 70, 0, nullptr, nullptr, nullptr},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = CategoryProblem(c.num_categories, 30, c.missing, Alternating, 3);
    if (c.edit) c.edit(&p);
    const BinSums s = Sums(p);
    CategoricalRules cat;
    cat.min_data_per_category = 5;
    if (c.tune) c.tune(&cat);
    const double parent = s.sum_g[0] * s.sum_g[0] / s.sum_h[0];
    const SliceSplit found =
        SweepCategorical(s.g.data(), s.h.data(), s.count.data(), s.num_bins, 1, s.sum_g.data(),
                         s.sum_h.data(), p.n, parent, PlainRules(20), cat);
    ASSERT_TRUE(found.found);
    // The reported gain is that of the reported set (right: everything else, bins above 63
    // included), scored with the extra L2 unless the split is one against the rest.
    const bool one_vs_rest = c.num_categories <= cat.max_one_vs_rest;
    const double expected = Gain(s, 1, found.category_mask, one_vs_rest ? 0.0 : cat.extra_l2);
    EXPECT_NEAR(found.gain, expected, 1e-9 * std::abs(expected));
    if (c.check) c.check(found);
  }
}

// A tree grown on a categorical feature whose effect follows category membership separates the
// two sets with one node, and every row lands where the tree walk sends it, for one and for
// three outputs.
TEST(CategoricalSplitTest, GrowthSendsRowsByCategorySet) {
  for (int d : {1, 3}) {
    SCOPED_TRACE(d);
    const Problem p = CategoryProblem(12, 40, 25, Alternating, 5, d);
    Config config;
    config.min_data_in_leaf = 10;
    const TreeLearner learner(config, p.bins, p.n, p.f, {true});
    const Tree tree = d == 1 ? learner.Grow(p.gradients, p.hessians, {0}, 2, {})
                             : learner.GrowMultiOutput(p.gradients, p.hessians, d, {0}, 2, {});
    ASSERT_EQ(tree.num_leaves, 2);
    ASSERT_EQ(tree.is_categorical[0], 1);
    std::vector<std::int16_t> leaf(p.n);
    learner.WriteLeafIdsOfLastTree(leaf.data());
    for (std::int32_t i = 0; i < p.n; ++i) {
      const int b = p.bins[0][i];
      ASSERT_EQ(leaf[i], tree.LeafOfRow(p.bins, i)) << "row " << i;
      // Rows 25.. hold bin 1 and rows 65.. bin 2: every odd bin shares bin 1's leaf, every
      // even bin bin 2's.
      if (b != 0) {
        ASSERT_EQ(leaf[i], leaf[b % 2 ? 25 : 65]) << "bin " << b;
      }
    }
  }
}

TEST(CategoricalSplitTest, SameTreesForOneAndTwoThreads) {
  const Problem p = RandomProblem(100000, 6, 1, 31);
  Problem mo = RandomProblem(100000, 6, 3, 32);
  mo.bins = p.bins;
  Config config;
  const std::vector<bool> categorical{true, false, true, false, true, true};
  const TreeLearner learner(config, p.bins, p.n, p.f, categorical);
  const int saved = omp_get_max_threads();
  std::vector<Tree> trees;
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    trees.push_back(learner.Grow(p.gradients, p.hessians, AllFeatures(p.f), 31, {}));
    trees.push_back(
        learner.GrowMultiOutput(mo.gradients, mo.hessians, mo.d, AllFeatures(p.f), 31, {}));
    std::vector<std::int16_t> leaf(p.n);
    learner.WriteLeafIdsOfLastTree(leaf.data());
    for (std::int32_t i = 0; i < p.n; ++i) ASSERT_EQ(leaf[i], trees.back().LeafOfRow(p.bins, i));
  }
  omp_set_num_threads(saved);
  int categorical_nodes = 0;
  for (std::uint8_t c : trees[0].is_categorical) categorical_nodes += c;
  EXPECT_GT(categorical_nodes, 0);
  ExpectSameTree(trees[0], trees[2]);
  ExpectSameTree(trees[1], trees[3]);
}

TEST(CategoricalSplitTest, FlagsMustCoverEveryFeature) {
  const Problem p = RandomProblem(100, 3, 1, 1);
  Config config;
  EXPECT_THROW(TreeLearner(config, p.bins, p.n, p.f, {true, false}), DataError);
}

}  // namespace
}  // namespace tarnlight
