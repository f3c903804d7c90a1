// Growth does not depend on the thread count: the same trees, and bit-identical root gains,
// for 1, 2 and 3 threads on a 100,000-row problem.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "grow_test_util.h"
#include "tarnlight/config.h"
#include "tree/tree_learner.h"

namespace tarnlight {
namespace {

using testing_util::AllFeatures;
using testing_util::ExpectSameTree;
using testing_util::ExpectWellFormed;
using testing_util::LeafCounts;
using testing_util::Problem;
using testing_util::RandomProblem;

// Results of growing under one thread setting, kept together so that two settings can be compared
// field by field.
struct Grown {
  Tree single;
  Tree single_masked;
  Tree multi;
  double root_gain;
};

// Runs the same work under whatever OpenMP thread count the caller has set beforehand; the learner
// and both problems stay fixed, so the thread count is the only thing that varies between calls.
Grown GrowAll(const TreeLearner& learner, const Problem& p, const Problem& mo) {
  const std::vector<std::int32_t> features = AllFeatures(p.f);
  Grown out;
  out.single = learner.Grow(p.gradients, p.hessians, features, 31, {});
  std::vector<bool> mask(p.n);
  // Leaves out rows 3, 13, 23 and so on: with 100,000 rows, 10,000 are dropped and 90,000 take
  // part.
  for (std::int32_t i = 0; i < p.n; ++i) mask[i] = i % 10 != 3;
  out.single_masked = learner.Grow(p.gradients, p.hessians, features, 31, mask);
  out.multi = learner.GrowMultiOutput(mo.gradients, mo.hessians, mo.d, features, 31, {});
  std::vector<std::int32_t> offsets{0};
  // Running sum of bin counts: features with 4 and 6 bins would give offsets 0, 4, 10. The last
  // entry is the total, which sizes the histogram below.
  for (std::int32_t f : features) offsets.push_back(offsets.back() + learner.NumBins(f));
  // Every row, so rows[r] == r and the statistics arrays are already in list order.
  std::vector<std::int32_t> rows(p.n);
  double sum_g = 0.0, sum_h = 0.0;
  // A serial loop, so the totals are added in the same order for every thread count and cannot
  // themselves cause a difference in the root gain.
  for (std::int32_t i = 0; i < p.n; ++i) {
    rows[i] = i;
    sum_g += p.gradients[i];
    sum_h += p.hessians[i];
  }
  std::vector<HistEntry> hist(offsets.back());
  out.root_gain = learner
                      .BuildRootAndSearch(rows.data(), p.n, sum_g, sum_h, features, offsets,
                                          p.gradients.data(), p.hessians.data(), hist.data())
                      .gain;
  return out;
}

TEST(ThreadCountTest, SameTreesForOneTwoAndThreeThreads) {
  const Problem p = RandomProblem(100000, 8, 1, 7);
  Problem mo = RandomProblem(100000, 8, 3, 8);
  // The learner is built on p.bins, so the multi-output gradients have to be paired with those
  // same binned rows.
  mo.bins = p.bins;
  Config config;
  config.min_data_in_leaf = 20;
  TreeLearner learner(config, p.bins, p.n, p.f);

  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const Grown reference = GrowAll(learner, p, mo);
  // Reaching the full 31 leaves shows that the later comparisons cover trees grown to the limit,
  // not trivial ones.
  ASSERT_EQ(reference.single.num_leaves, 31);
  ASSERT_EQ(reference.single_masked.num_leaves, 31);
  ASSERT_EQ(reference.multi.num_leaves, 31);
  ExpectWellFormed(reference.single);
  for (std::int64_t rows : LeafCounts(reference.single, p.bins, p.n)) EXPECT_GE(rows, 20);
  for (int threads : {2, 3}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    omp_set_num_threads(threads);
    const Grown other = GrowAll(learner, p, mo);
    ExpectSameTree(reference.single, other.single);
    ExpectSameTree(reference.single_masked, other.single_masked);
    ExpectSameTree(reference.multi, other.multi);
    // Compares bits, since == would accept 0.0 against -0.0.
    EXPECT_EQ(std::memcmp(&reference.root_gain, &other.root_gain, sizeof(double)), 0);
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace tarnlight

namespace tarnlight {
namespace {

// The leaf ids the learner reports for its last tree are the ones walking the tree gives, for
// every row the tree grew on (large enough for the chunked partition), and untouched elsewhere.
TEST(LeafIdsTest, LastTreeLeafIdsEqualTheWalk) {
  const testing_util::Problem p = testing_util::RandomProblem(100000, 8, 1, 21);
  testing_util::Problem mo = testing_util::RandomProblem(100000, 8, 3, 22);
  mo.bins = p.bins;
  Config config;
  config.min_data_in_leaf = 20;
  const TreeLearner learner(config, p.bins, p.n, p.f);
  const std::vector<std::int32_t> features = testing_util::AllFeatures(p.f);
  std::vector<bool> mask(p.n);
  for (std::int32_t i = 0; i < p.n; ++i) mask[i] = i % 7 != 2;
  // Case 0 grows on all rows, case 1 on the masked rows, case 2 with several outputs.
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const std::vector<bool> row_mask = c == 1 ? mask : std::vector<bool>();
    const Tree tree =
        c == 2 ? learner.GrowMultiOutput(mo.gradients, mo.hessians, mo.d, features, 31, row_mask)
               : learner.Grow(p.gradients, p.hessians, features, 31, row_mask);
    ASSERT_GT(tree.num_leaves, 10);
    // Leaf ids start at 0, so a remaining -7 marks a row that was not written.
    std::vector<std::int16_t> leaf(p.n, -7);
    learner.WriteLeafIdsOfLastTree(leaf.data());
    for (std::int32_t i = 0; i < p.n; ++i) {
      // In case 1, row 2 is masked out (2 % 7 == 2) and must keep -7, while row 3 must match the
      // walk.
      const int expected = row_mask.empty() || row_mask[i] ? tree.LeafOfRow(p.bins, i) : -7;
      ASSERT_EQ(leaf[i], expected) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace tarnlight
