// RowPartition against a stable-partition reference, on leaves large enough for the chunked
// parallel split and small enough for the serial one.
#include "tree/row_partition.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/random.h"

namespace tarnlight {
namespace {

std::vector<std::int32_t> RowsOf(const RowPartition& p, int leaf) {
  return std::vector<std::int32_t>(p.Rows(leaf), p.Rows(leaf) + p.Count(leaf));
}

// Rows of `rows` going left (bin 0 by default_left, others by bin <= threshold), in order, then
// the right rows in order.
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> Reference(
    const std::vector<std::int32_t>& rows, const std::vector<std::uint8_t>& bins, int threshold,
    bool default_left) {
  std::vector<std::int32_t> left, right;
  for (std::int32_t row : rows) {
    const int b = bins[row];
    ((b == 0 ? default_left : b <= threshold) ? left : right).push_back(row);
  }
  return {left, right};
}

TEST(RowPartitionTest, SplitsMatchAStablePartitionOnLargeAndSmallLeaves) {
  const std::int32_t n = 200000;  // leaf 0 takes the chunked path, later small leaves the serial
  Rng rng(7);
  std::vector<std::uint8_t> bins_a(n), bins_b(n);
  std::vector<bool> mask(n);
  for (std::int32_t i = 0; i < n; ++i) {
    bins_a[i] = static_cast<std::uint8_t>(rng.NextBelow(16));
    bins_b[i] = static_cast<std::uint8_t>(rng.NextBelow(4));
    mask[i] = rng.NextUnit() < 0.9;
  }
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    RowPartition p(n, mask);
    std::vector<std::int32_t> all;
    for (std::int32_t i = 0; i < n; ++i) {
      if (mask[i]) all.push_back(i);
    }
    ASSERT_EQ(RowsOf(p, 0), all);

    // Large leaf, missing bin to the right.
    auto [left, right] = Reference(all, bins_a, 9, false);
    ASSERT_TRUE(p.Split(0, 1, bins_a.data(), 9, false, 1));
    EXPECT_EQ(RowsOf(p, 0), left);
    EXPECT_EQ(RowsOf(p, 1), right);

    // The right leaf (about 55,000 rows: the serial path), missing bin to the left.
    auto [right_left, right_right] = Reference(right, bins_b, 1, true);
    ASSERT_TRUE(p.Split(1, 2, bins_b.data(), 1, true, 1));
    EXPECT_EQ(RowsOf(p, 0), left);
    EXPECT_EQ(RowsOf(p, 1), right_left);
    EXPECT_EQ(RowsOf(p, 2), right_right);
  }
  omp_set_num_threads(1);
}

TEST(RowPartitionTest, RefusedSplitLeavesTheLeafUnchanged) {
  // min_rows above the smaller side: the split is refused on both paths and the rows stay put.
  for (std::int32_t n : {1000, 150000}) {
    Rng rng(11);
    std::vector<std::uint8_t> bins(n);
    for (std::int32_t i = 0; i < n; ++i) bins[i] = rng.NextUnit() < 0.01 ? 1 : 2;
    RowPartition p(n, {});
    const std::vector<std::int32_t> before = RowsOf(p, 0);
    EXPECT_FALSE(p.Split(0, 1, bins.data(), 1, false, n / 10));
    EXPECT_EQ(RowsOf(p, 0), before);
    EXPECT_EQ(p.Count(0), n);
    // A later split of the same leaf still works.
    EXPECT_TRUE(p.Split(0, 1, bins.data(), 1, false, 1));
    EXPECT_EQ(p.Count(0) + p.Count(1), n);
  }
}

TEST(RowPartitionTest, SplitSendingEveryRowOneWayKeepsThemAll) {
  // A split writes each row to both sides' runs and keeps it by count alone: with every row on
  // one side, that side's run fills the whole span while the other's writes land in it too.
  for (std::int32_t n : {1000, 150000}) {
    for (bool all_left : {true, false}) {
      std::vector<std::uint8_t> bins(n, all_left ? 1 : 2);
      for (std::int32_t i = 0; i < n; i += 7) bins[i] = 0;  // missing, sent the same way
      RowPartition p(n, {});
      const std::vector<std::int32_t> all = RowsOf(p, 0);
      ASSERT_TRUE(p.Split(0, 1, bins.data(), 1, all_left, 0));
      EXPECT_EQ(RowsOf(p, all_left ? 0 : 1), all) << n;
      EXPECT_EQ(p.Count(all_left ? 1 : 0), 0) << n;
    }
  }
}

TEST(RowPartitionTest, ResetStartsANewTreeWithTheNewMask) {
  RowPartition p(100, {});
  std::vector<std::uint8_t> bins(100, 1);
  bins[3] = 2;
  ASSERT_TRUE(p.Split(0, 1, bins.data(), 1, false, 1));
  std::vector<bool> mask(50, false);
  mask[4] = mask[40] = true;
  p.Reset(50, mask);
  EXPECT_EQ(RowsOf(p, 0), (std::vector<std::int32_t>{4, 40}));
}

}  // namespace
}  // namespace tarnlight
