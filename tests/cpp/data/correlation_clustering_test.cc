// Correlation distances against a plain double-precision reference, their degenerate cases and
// thread-count independence, and the agglomerative merge order and distance update.
#include "data/correlation_clustering.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnlight {
namespace {

using Bins = std::vector<std::vector<std::uint8_t>>;

// n pseudo-random bins in low..high, different for every stream number.
std::vector<std::uint8_t> RandomColumn(int n, std::uint32_t stream, int low = 1, int high = 255) {
  std::vector<std::uint8_t> column(static_cast<std::size_t>(n));
  std::uint32_t state = 2654435761u * (stream + 1);
  for (auto& b : column) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(low + (state >> 16) % (high - low + 1));
  }
  return column;
}

// The distance computed directly: double sums with fused multiply-adds over the first s rows.
double ReferenceDistance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                         std::int64_t n) {
  const std::int64_t s = std::min<std::int64_t>(n, 100000);
  double sx = 0, sxx = 0, sy = 0, syy = 0, sxy = 0;
  for (std::int64_t i = 0; i < s; ++i) {
    const double x = a[i];
    const double y = b[i];
    sx += x;
    sy += y;
    sxx = std::fma(x, x, sxx);
    syy = std::fma(y, y, syy);
    sxy = std::fma(x, y, sxy);
  }
  const double vx = sxx - sx * sx / s;
  const double vy = syy - sy * sy / s;
  if (n <= 1 || vx < 1e-12 || vy < 1e-12) return 1.0;
  const double r = (sxy - sx * sy / s) / std::sqrt(vx * vy);
  return (r > -1.0 && r < 1.0) ? 1.0 - std::fabs(r) : 0.0;
}

TEST(CorrelationDistancesTest, MatchesReferenceAndUsesOnlyLeadingRows) {
  // 120000 rows: the sample stops at 100000, and with bins of 200 and more the sums of
  // squares and products pass 2^32 within it.
  const int n = 120000;
  Bins bins = {RandomColumn(n, 1, 200), RandomColumn(n, 2, 200), {}, {}, {},
               RandomColumn(n, 3, 1, 4)};
  bins[2] = bins[0];
  for (int i = 0; i < n; ++i) {
    bins[2][i] = static_cast<std::uint8_t>((bins[0][i] + bins[1][i]) / 2);  // partly correlated
  }
  bins[3] = bins[0];
  for (int i = 100000; i < n; ++i) bins[3][i] = static_cast<std::uint8_t>(255 - bins[0][i]);
  bins[4].assign(n, 17);  // constant within the sample, varying after it
  bins[4][n - 1] = 18;
  const std::vector<std::int32_t> features = {0, 1, 2, 3, 4, 5};
  const std::vector<double> d = CorrelationDistances(bins, features, n);
  ASSERT_EQ(d.size(), 36u);
  for (int a = 0; a < 6; ++a) {
    EXPECT_EQ(d[a * 6 + a], 0.0);
    for (int b = 0; b < 6; ++b) {
      if (a == b) continue;
      EXPECT_EQ(d[a * 6 + b], ReferenceDistance(bins[a], bins[b], n)) << a << "," << b;
      EXPECT_EQ(d[a * 6 + b], d[b * 6 + a]);
    }
  }
  EXPECT_EQ(d[0 * 6 + 3], 0.0);  // identical over the sampled rows
  EXPECT_EQ(d[0 * 6 + 4], 1.0);  // constant over the sampled rows
  EXPECT_GT(d[0 * 6 + 2], 0.1);
  EXPECT_LT(d[0 * 6 + 2], 0.5);
}

TEST(CorrelationDistancesTest, PerfectCorrelationAndDegenerateRows) {
  Bins bins = {RandomColumn(500, 1), RandomColumn(500, 1), RandomColumn(500, 1)};
  for (auto& b : bins[2]) b = static_cast<std::uint8_t>(256 - b);
  const std::vector<std::int32_t> features = {0, 1, 2};
  const std::vector<double> d = CorrelationDistances(bins, features, 500);
  EXPECT_EQ(d[1], 0.0);           // r = 1
  EXPECT_NEAR(d[2], 0.0, 1e-12);  // r = -1

  // A single row: every distance is 1.
  const std::vector<double> one = CorrelationDistances(bins, features, 1);
  EXPECT_EQ(one, (std::vector<double>{0, 1, 1, 1, 0, 1, 1, 1, 0}));
}

TEST(CorrelationDistancesTest, IdenticalForAnyThreadCount) {
  Bins bins;
  for (int j = 0; j < 40; ++j) bins.push_back(RandomColumn(3000, j % 7 + 1, 1, 20 + j));
  std::vector<std::int32_t> features;
  for (int j = 39; j >= 0; j -= 2) features.push_back(j);  // a subset, out of order
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const std::vector<double> reference = CorrelationDistances(bins, features, 3000);
  for (int threads : {2, 3}) {
    omp_set_num_threads(threads);
    const std::vector<double> d = CorrelationDistances(bins, features, 3000);
    ASSERT_EQ(d.size(), reference.size());
    EXPECT_EQ(std::memcmp(d.data(), reference.data(), d.size() * sizeof(double)), 0);
  }
  omp_set_num_threads(saved);
}

TEST(MergeClustersTest, FirstPairWinsTiesAndMergedDistancesAreSizeWeighted) {
  // d01 = d23: the pair found first, (0, 1), is merged first.
  const std::vector<double> tie = {0,  .1, .5, .5,  //
                                   .1, 0,  .5, .5,  //
                                   .5, .5, 0,  .1,  //
                                   .5, .5, .1, 0};
  EXPECT_EQ(MergeClusters(tie, 4, 3), (std::vector<std::int32_t>{0, 0, 1, 2}));
  EXPECT_EQ(MergeClusters(tie, 4, 2), (std::vector<std::int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(MergeClusters(tie, 4, 1), (std::vector<std::int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(MergeClusters(tie, 4, 4), (std::vector<std::int32_t>{0, 1, 2, 3}));

  // {0,1} merges, then 2 joins it. Against the three-member cluster, 3 and 4 are both at the
  // size-weighted distance 0.5 ((2 * 0.3 + 0.9) / 3 and (2 * 0.6 + 0.3) / 3), so 3 and 4 (at
  // 0.48) merge next; an unweighted average would put 4 at 0.45 and join it to the cluster.
  const std::vector<double> weighted = {0,  0,  .1, .3,  .6,   //
                                        0,  0,  .1, .3,  .6,   //
                                        .1, .1, 0,  .9,  .3,   //
                                        .3, .3, .9, 0,   .48,  //
                                        .6, .6, .3, .48, 0};
  EXPECT_EQ(MergeClusters(weighted, 5, 2), (std::vector<std::int32_t>{0, 0, 0, 1, 1}));
}

}  // namespace
}  // namespace tarnlight
