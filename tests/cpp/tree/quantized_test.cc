// Quantized gradients and integer histograms: the rounding (levels, scales, unbiasedness, a
// draw fixed by the row's global index), the packed and wide kernels against a plain loop, and
// growth on either bin giving the same tree.
#include "tree/quantized_histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/random.h"
#include "tarnlight/config.h"
#include "tree/grow_test_util.h"
#include "tree/tree_learner.h"

namespace tarnlight {
namespace {

using testing_util::AllFeatures;
using testing_util::ExpectSameTree;
using testing_util::RandomProblem;

TEST(QuantizeGradientsTest, LevelsAreUnbiasedNeighboursOfTheValue) {
  const std::int32_t n = 20000;
  Rng rng(5);
  std::vector<double> g(n);
  std::vector<double> h(n);
  for (std::int32_t i = 0; i < n; ++i) {
    g[i] = 6.0 * rng.NextUnit() - 3.0;
    h[i] = 0.2 + 1.6 * rng.NextUnit();
  }
  for (int bits : {2, 4, 8}) {
    QuantizedGradients q;
    QuantizeGradients(g.data(), h.data(), n, bits, 77, 0, nullptr, &q);
    ASSERT_EQ(q.packed.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(q.max_g, (1 << (bits - 1)) - 1);
    EXPECT_EQ(q.max_h, (1 << bits) - 1);
    double sum_g = 0.0, sum_qg = 0.0, sum_h = 0.0, sum_qh = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      const std::int64_t qg = UnpackG(q.packed[i]);
      const std::int64_t qh = UnpackH(q.packed[i]);
      ASSERT_LE(std::abs(qg), q.max_g);
      ASSERT_GE(qh, 0);
      ASSERT_LE(qh, q.max_h);
      // One of the two levels around the value.
      ASSERT_LT(std::fabs(static_cast<double>(qg) * q.g_scale - g[i]), q.g_scale) << i;
      ASSERT_LT(std::fabs(static_cast<double>(qh) * q.h_scale - h[i]), q.h_scale) << i;
      sum_g += g[i];
      sum_qg += static_cast<double>(qg) * q.g_scale;
      sum_h += h[i];
      sum_qh += static_cast<double>(qh) * q.h_scale;
    }
    // Rounding errors of at most one level with mean zero: their sum stays within a few
    // standard deviations (at most scale / 2 per row) of zero.
    const double bound = 4.0 * 0.5 * std::sqrt(static_cast<double>(n));
    EXPECT_LT(std::fabs(sum_qg - sum_g), bound * q.g_scale) << bits << " bits";
    EXPECT_LT(std::fabs(sum_qh - sum_h), bound * q.h_scale) << bits << " bits";
  }
}

TEST(QuantizeGradientsTest, ConstantHessiansAndZeroGradientsAreExact) {
  const std::vector<double> g = {0.0, -2.0, 0.0, 1.0, 2.0};
  const std::vector<double> h(g.size(), 0.7);
  QuantizedGradients q;
  QuantizeGradients(g.data(), h.data(), 5, 4, 3, 0, nullptr, &q);
  // |g| = 2 is the top level; 1.0 sits at 3.5 levels and rounds to 3 or 4.
  const std::int64_t expected_g[] = {0, -7, 0, 0, 7};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(UnpackH(q.packed[i]), 15) << i;
    if (i == 3) {
      const std::int64_t level = UnpackG(q.packed[i]);
      EXPECT_TRUE(level == 3 || level == 4) << level;
    } else {
      EXPECT_EQ(UnpackG(q.packed[i]), expected_g[i]) << i;
    }
  }
}

TEST(QuantizeGradientsTest, DrawDependsOnTheGlobalRowOnly) {
  // A share of the rows quantized on its own, told where it starts, rounds exactly as in the
  // whole (the share holds the largest values, so the scales agree); another key does not.
  const std::int32_t n = 5000;
  const std::int32_t first = 1700;
  Rng rng(9);
  std::vector<double> g(n), h(n);
  for (std::int32_t i = 0; i < n; ++i) {
    g[i] = 2.0 * rng.NextUnit() - 1.0;
    h[i] = rng.NextUnit();
  }
  g[n - 1] = -1.5;
  h[n - 1] = 1.5;
  QuantizedGradients whole, share, other;
  QuantizeGradients(g.data(), h.data(), n, 4, 1234, 0, nullptr, &whole);
  QuantizeGradients(g.data() + first, h.data() + first, n - first, 4, 1234, first, nullptr,
                    &share);
  QuantizeGradients(g.data(), h.data(), n, 4, 1235, 0, nullptr, &other);
  EXPECT_EQ(share.g_scale, whole.g_scale);
  EXPECT_EQ(share.h_scale, whole.h_scale);
  EXPECT_EQ(share.packed,
            std::vector<std::int64_t>(whole.packed.begin() + first, whole.packed.end()));
  EXPECT_NE(other.packed, whole.packed);
}

// A plain loop over the rows: the reference of both kernels.
template <typename Bin>
void ExpectKernelMatchesLoop() {
  const std::int32_t n = 3000;
  const testing_util::Problem p = RandomProblem(n, 7, 1, 21);
  std::vector<std::int64_t> packed(n);
  Rng rng(4);
  for (std::int32_t i = 0; i < n; ++i) {
    packed[i] = PackGH(static_cast<std::int64_t>(rng.NextBelow(15)) - 7,
                       static_cast<std::int64_t>(rng.NextBelow(16)));
  }
  std::vector<std::int32_t> rows;
  for (std::int32_t i = 0; i < n; i += 3) rows.push_back(i);
  std::vector<std::int64_t> listed(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) listed[r] = packed[rows[r]];
  for (int count : {1, 2, 3, 4, 7}) {
    for (bool all : {true, false}) {
      const std::int32_t num_rows = all ? n : static_cast<std::int32_t>(rows.size());
      const std::int64_t* stats = all ? packed.data() : listed.data();
      std::vector<std::vector<Bin>> hist(count, std::vector<Bin>(256));
      std::vector<const std::uint8_t*> columns(count);
      std::vector<Bin*> slices(count);
      for (int k = 0; k < count; ++k) {
        columns[k] = p.bins[k].data();
        slices[k] = hist[k].data();
      }
      AccumulateQuantizedSlices(columns.data(), count, all ? nullptr : rows.data(), num_rows,
                                stats, slices.data());
      for (int k = 0; k < count; ++k) {
        std::vector<std::int64_t> g(256, 0), h(256, 0), c(256, 0);
        for (std::int32_t r = 0; r < num_rows; ++r) {
          const int b = p.bins[k][all ? r : rows[r]];
          g[b] += UnpackG(stats[r]);
          h[b] += UnpackH(stats[r]);
          ++c[b];
        }
        for (int b = 0; b < 256; ++b) {
          ASSERT_EQ(hist[k][b].G(), g[b]) << count << " slices, slice " << k << " bin " << b;
          ASSERT_EQ(hist[k][b].H(), h[b]) << count << " slices, slice " << k << " bin " << b;
          ASSERT_EQ(hist[k][b].count, c[b]) << count << " slices, slice " << k << " bin " << b;
        }
      }
      // The parent minus a child is the other child; the float form is the sums times the scales.
      if (count == 1 && !all) {
        std::vector<std::vector<Bin>> full(1, std::vector<Bin>(256));
        Bin* full_slice = full[0].data();
        AccumulateQuantizedSlices(columns.data(), 1, nullptr, n, packed.data(), &full_slice);
        SubtractQuantizedSlice(hist[0].data(), 256, full_slice);
        std::vector<HistEntry> scaled(256);
        ScaleQuantizedSlice(full_slice, 256, 0.5, 0.25, scaled.data());
        std::vector<std::int64_t> g(256, 0), h(256, 0), c(256, 0);
        for (std::int32_t i = 0; i < n; ++i) {
          if (i % 3 == 0) continue;
          const int b = p.bins[0][i];
          g[b] += UnpackG(packed[i]);
          h[b] += UnpackH(packed[i]);
          ++c[b];
        }
        for (int b = 0; b < 256; ++b) {
          ASSERT_EQ(scaled[b].sum_gradients, 0.5 * static_cast<double>(g[b])) << b;
          ASSERT_EQ(scaled[b].sum_hessians, 0.25 * static_cast<double>(h[b])) << b;
          ASSERT_EQ(scaled[b].count, c[b]) << b;
        }
      }
    }
  }
}

TEST(QuantizedHistogramTest, PackedKernelsMatchALoop) { ExpectKernelMatchesLoop<PackedBin>(); }
TEST(QuantizedHistogramTest, WideKernelsMatchALoop) { ExpectKernelMatchesLoop<WideBin>(); }

// With power-of-two scales every scaled sum is exact, so the integer sweep must pick the float
// sweep's threshold, side of the missing bin and gain on the slice's float form, under each
// limit that can reject a threshold.
template <typename Bin>
void ExpectSweepMatchesFloatSweep() {
  const int nb = 40;
  Rng rng(11);
  std::vector<Bin> slice(nb);
  std::int64_t sum_g = 0, sum_h = 0, count = 0;
  int missing_left = 0, missing_right = 0;
  for (int trial = 0; trial < 30; ++trial) {
    for (int b = 0; b < nb; ++b) {
      // Some trials put many rows in the missing bin, some leave bins empty.
      const std::int64_t rows = b == 0 ? rng.NextBelow(trial % 3 == 0 ? 400 : 20)
                                       : rng.NextBelow(trial % 4 == 0 ? 3 : 60);
      std::int64_t g = 0, h = 0;
      for (std::int64_t r = 0; r < rows; ++r) {
        // Gradients leaning one way below bin 17 and the other way above it.
        g += static_cast<std::int64_t>(rng.NextBelow(15)) - (b < 17 ? 9 : 5);
        h += static_cast<std::int64_t>(rng.NextBelow(16));
      }
      const PackedBin packed{PackGH(g, h), rows};
      if constexpr (std::is_same<Bin, PackedBin>::value) {
        slice[b] = packed;
      } else {
        slice[b] = WideBin{g, h, rows};
      }
      sum_g += g;
      sum_h += h;
      count += rows;
    }
    const double g_scale = 0.125;
    const double h_scale = 0.0625;
    std::vector<HistEntry> scaled(nb);
    ScaleQuantizedSlice(slice.data(), nb, g_scale, h_scale, scaled.data());
    SplitRules rules;
    rules.min_data_in_leaf = trial % 2 == 0 ? 1 : 150;
    rules.min_hess = trial % 5 == 0 ? 40.0 : 1e-3;
    rules.lambda_l1 = trial % 3 == 1 ? 2.0 : 0.0;
    rules.lambda_l2 = 1.0;
    const double parent = LeafScore(static_cast<double>(sum_g) * g_scale,
                                    static_cast<double>(sum_h) * h_scale, rules.lambda_l1,
                                    rules.lambda_l2);
    const SliceSplit expected =
        SweepSlice(scaled.data(), nb, static_cast<double>(sum_g) * g_scale,
                   static_cast<double>(sum_h) * h_scale, count, parent, rules);
    const SliceSplit got = SweepQuantizedSlice(slice.data(), nb, sum_g, sum_h, count, g_scale,
                                               h_scale, parent, rules);
    ASSERT_EQ(got.found, expected.found) << trial;
    EXPECT_EQ(got.threshold, expected.threshold) << trial;
    EXPECT_EQ(got.default_left, expected.default_left) << trial;
    EXPECT_EQ(got.gain, expected.gain) << trial;
    if (got.found) ++(got.default_left ? missing_left : missing_right);
    sum_g = sum_h = count = 0;
  }
  // Both sides of the missing bin were taken by some split.
  EXPECT_GT(missing_left, 0);
  EXPECT_GT(missing_right, 0);
}

TEST(QuantizedHistogramTest, IntegerSweepMatchesTheFloatSweep) {
  ExpectSweepMatchesFloatSweep<PackedBin>();
  ExpectSweepMatchesFloatSweep<WideBin>();
}

TEST(QuantizedGrowTest, PackedAndWideBinsGrowTheSameTree) {
  // The same integer sums in either bin: a statistics record claiming more rows than the packed
  // ranges allow takes the wide bins and must find the same splits, with and without a mask,
  // for one output and for three.
  for (int d : {1, 3}) {
    const testing_util::Problem p = RandomProblem(40000, 9, d, 33);
    Config config;
    config.min_data_in_leaf = 20;
    TreeLearner learner(config, p.bins, p.n, p.f);
    QuantizedGradients q;
    QuantizeGradients(p.gradients.data(), p.hessians.data(), p.n * d, 6, 42, 0, nullptr, &q);
    ASSERT_TRUE(q.FitsPackedBins());
    QuantizedGradients wide = q;
    wide.total_rows = std::int64_t{1} << 30;
    ASSERT_FALSE(wide.FitsPackedBins());
    std::vector<bool> mask(p.n);
    for (std::int32_t i = 0; i < p.n; ++i) mask[i] = i % 4 != 1;
    for (const std::vector<bool>& rows : {std::vector<bool>(), mask}) {
      const auto grow = [&](const QuantizedGradients& stats) {
        return d == 1 ? learner.GrowQuantized(stats, AllFeatures(p.f), 31, rows)
                      : learner.GrowQuantizedMultiOutput(stats, d, AllFeatures(p.f), 31, rows);
      };
      const Tree packed_tree = grow(q);
      EXPECT_EQ(packed_tree.num_leaves, 31) << d << " outputs";
      ExpectSameTree(packed_tree, grow(wide));
    }
  }
}

TEST(QuantizedGrowTest, FineLevelsFindTheFloatRootSplit) {
  // With 16-bit levels the rounding is far below the gain gaps of this problem's first split,
  // so the root split is the float grower's, for one output and for three; a wrong scale, bin
  // or unpacking would move it.
  for (int d : {1, 3}) {
    const testing_util::Problem p = RandomProblem(20000, 6, d, 8);
    Config config;
    config.min_data_in_leaf = 20;
    TreeLearner learner(config, p.bins, p.n, p.f);
    QuantizedGradients q;
    QuantizeGradients(p.gradients.data(), p.hessians.data(), p.n * d, 16, 5, 0, nullptr, &q);
    const Tree exact = d == 1 ? learner.Grow(p.gradients, p.hessians, AllFeatures(p.f), 2, {})
                              : learner.GrowMultiOutput(p.gradients, p.hessians, d,
                                                        AllFeatures(p.f), 2, {});
    const Tree quantized = d == 1
                               ? learner.GrowQuantized(q, AllFeatures(p.f), 2, {})
                               : learner.GrowQuantizedMultiOutput(q, d, AllFeatures(p.f), 2, {});
    ASSERT_EQ(exact.num_leaves, 2);
    ExpectSameTree(exact, quantized);
  }
}

}  // namespace
}  // namespace tarnlight
