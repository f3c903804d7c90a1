// The stratified row sample of a large block's attention refit: the quotas per gate leaf and
// the draw itself; and the uniform row sample its trees are grown on.
#include "block/attention_sample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace tarnlight {
namespace {

struct QuotaCase {
  std::vector<std::int64_t> counts;
  std::int64_t size;
  std::vector<std::int64_t> expected;
};

TEST(AttentionSampleTest, QuotasKeepTheMinimumShareAndFillTheSampleExactly) {
  const std::vector<QuotaCase> cases = {
      // Large samples: 256 rows of each leaf, the remaining 3232 by spare rows (19744, 9744,
      // 1744 of 31232): 2043.1, 1008.3, 180.5, rounded up by the largest remainders.
      {{20000, 10000, 2000}, 4000, {256 + 2043, 256 + 1008, 256 + 181}},
      // The minimum share is at most size / (2 * leaves) = 166 here; a leaf smaller than it
      // gives all its rows, the others share the remaining 568 by spare rows (5834, 2834):
      // 382.3 and 185.7.
      {{100, 6000, 3000}, 1000, {100, 166 + 382, 166 + 186}},
      // Many leaves: the minimum shrinks to size / (2 * leaves) = 10.
      {std::vector<std::int64_t>(50, 400), 1000, std::vector<std::int64_t>(50, 20)},
      // Remainders: 3 x 1/3 of 100 -> 34, 33, 33 (ties go to the lower leaf).
      {{1000, 1000, 1000}, 100, {34, 33, 33}},
      // An empty leaf takes nothing.
      {{0, 5000, 5000}, 1000, {0, 500, 500}},
      // A worker's share of a sample may be every one of its rows, or none.
      {{300, 40, 0, 7}, 347, {300, 40, 0, 7}},
      {{300, 40, 7}, 0, {0, 0, 0}},
  };
  for (const QuotaCase& c : cases) {
    const std::vector<std::int64_t> quota = SampleQuotas(c.counts, c.size);
    EXPECT_EQ(quota, c.expected) << "first count " << c.counts[0] << ", size " << c.size;
    EXPECT_EQ(std::accumulate(quota.begin(), quota.end(), std::int64_t{0}), c.size);
  }
}

TEST(AttentionSampleTest, DrawTakesEachLeafsQuotaInRowOrderWithItsWeight) {
  // Leaf of row i: 0 for one row in ten, 2 for rows 3000-3049, 1 otherwise.
  const std::int32_t rows = 20000;
  std::vector<std::int16_t> gate(rows, 1);
  for (std::int32_t i = 0; i < rows; i += 10) gate[i] = 0;
  for (std::int32_t i = 3000; i < 3050; ++i) gate[i] = 2;
  std::vector<std::int64_t> counts(3, 0);
  for (std::int16_t g : gate) ++counts[g];
  const std::int32_t size = 2000;
  const std::vector<std::int64_t> quota = SampleQuotas(counts, size);

  Rng rng(5);
  const AttentionSample sample = DrawAttentionSample(gate.data(), rows, 3, size, rng);
  ASSERT_EQ(sample.rows.size(), static_cast<std::size_t>(size));
  ASSERT_EQ(sample.weight.size(), sample.rows.size());
  std::vector<std::int64_t> taken(3, 0);
  std::vector<double> weight_sum(3, 0.0);
  for (std::size_t j = 0; j < sample.rows.size(); ++j) {
    if (j > 0) {
      EXPECT_LT(sample.rows[j - 1], sample.rows[j]);
    }
    const int g = gate[sample.rows[j]];
    ++taken[g];
    weight_sum[g] += sample.weight[j];
  }
  EXPECT_EQ(taken, quota);
  EXPECT_EQ(taken[2], 50);  // the small leaf gives every row
  // Each leaf's sampled rows stand for all its rows.
  for (int g = 0; g < 3; ++g) EXPECT_NEAR(weight_sum[g], counts[g], 1e-9 * counts[g]);
  // Drawn uniformly within a leaf: leaf 1's sampled rows spread over its whole range.
  std::int64_t late = 0;
  for (std::int32_t r : sample.rows) late += gate[r] == 1 && r >= rows / 2;
  EXPECT_NEAR(static_cast<double>(late), 0.5 * quota[1], 0.1 * quota[1]);

  // The same stream draws the same sample; another stream another one.
  Rng again(5);
  EXPECT_EQ(DrawAttentionSample(gate.data(), rows, 3, size, again).rows, sample.rows);
  Rng other(6);
  EXPECT_NE(DrawAttentionSample(gate.data(), rows, 3, size, other).rows, sample.rows);
}

TEST(AttentionSampleTest, TreeRowsAreExactlySizeBaggedRowsSpreadOverTheRange) {
  const std::int32_t rows = 10000;
  const std::int32_t size = 3000;
  // Every row, then a bag of the even rows.
  std::vector<bool> even(rows, false);
  for (std::int32_t i = 0; i < rows; i += 2) even[i] = true;
  for (const std::vector<bool>& bag : {std::vector<bool>(), even}) {
    Rng rng(3);
    const std::vector<bool> drawn = DrawTreeRows(rows, bag, size, rng);
    ASSERT_EQ(drawn.size(), static_cast<std::size_t>(rows));
    std::int64_t taken = 0, late = 0, outside_bag = 0;
    for (std::int32_t i = 0; i < rows; ++i) {
      if (!drawn[i]) continue;
      ++taken;
      late += i >= rows / 2;
      outside_bag += !bag.empty() && !bag[i];
    }
    EXPECT_EQ(taken, size);
    EXPECT_EQ(outside_bag, 0);
    EXPECT_NEAR(static_cast<double>(late), 0.5 * size, 0.1 * size);
    Rng again(3);
    EXPECT_EQ(DrawTreeRows(rows, bag, size, again), drawn);
    // The draw is plain selection sampling, row by row: the same rows, and the stream left at
    // the same place, as the textbook loop with integer counts.
    Rng reference(3);
    std::vector<bool> expected(rows, false);
    std::int64_t unseen = bag.empty() ? rows : rows / 2;
    std::int64_t need = size;
    for (std::int32_t i = 0; i < rows && need > 0; ++i) {
      if (!bag.empty() && !bag[i]) continue;
      if (reference.NextUnit() * static_cast<double>(unseen) < static_cast<double>(need)) {
        expected[i] = true;
        --need;
      }
      --unseen;
    }
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(again.state0(), reference.state0());
  }
  // A bag no larger than the sample is returned as it is, with no draw.
  Rng rng(3);
  EXPECT_EQ(DrawTreeRows(rows, even, rows / 2, rng), even);
  EXPECT_TRUE(DrawTreeRows(rows, {}, rows, rng).empty());
  EXPECT_EQ(rng.state0(), Rng(3).state0());
}

}  // namespace
}  // namespace tarnlight
