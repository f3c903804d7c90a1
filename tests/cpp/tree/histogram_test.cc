// The multi-feature histogram passes (one and several outputs) against a plain per-feature loop
// written in the test: every bin must receive the same additions in the same order, whatever
// the number of features in the pass, so the sums are compared exactly. The multi-output sweep
// against its rule written out in scalar code, also exactly.
#include "tree/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/random.h"

namespace tarnlight {
namespace {

struct PassCase {
  const char* name;
  std::int32_t num_data;
  int num_bins;    // bins per feature; 1 puts every row in bin 0
  int row_stride;  // listed rows are 0, stride, 2 * stride, ...; 0: no row list (all rows)
  int features;    // slices updated by one call (more than kMaxSlicesPerPass: several passes)
};

class MultiFeaturePassTest : public testing::TestWithParam<PassCase> {};

TEST_P(MultiFeaturePassTest, MatchesPerFeatureLoopExactly) {
  const PassCase& c = GetParam();
  const int nf = c.features;
  Rng rng(7);
  std::vector<std::vector<std::uint8_t>> columns(nf, std::vector<std::uint8_t>(c.num_data));
  for (auto& column : columns) {
    for (auto& b : column) b = static_cast<std::uint8_t>(rng.NextUnit() * c.num_bins);
  }
  std::vector<std::int32_t> rows;
  if (c.row_stride > 0) {
    for (std::int32_t i = 0; i < c.num_data; i += c.row_stride) rows.push_back(i);
  }
  const std::int32_t num_rows =
      c.row_stride > 0 ? static_cast<std::int32_t>(rows.size()) : c.num_data;
  // Statistics of mixed magnitude, so a different addition order would change the sums.
  std::vector<double> g(num_rows), h(num_rows);
  for (std::int32_t r = 0; r < num_rows; ++r) {
    g[r] = (rng.NextUnit() - 0.5) * (r % 3 == 0 ? 1e8 : 1e-3);
    h[r] = rng.NextUnit() * (r % 5 == 0 ? 1e6 : 1.0);
  }

  // The slices back to back in one histogram, as the learner lays them out.
  const int nb = c.num_bins < 2 ? 2 : c.num_bins;
  std::vector<HistEntry> expected(nf * nb), actual(nf * nb);
  for (int k = 0; k < nf; ++k) {
    for (std::int32_t r = 0; r < num_rows; ++r) {
      const std::int32_t row = c.row_stride > 0 ? rows[r] : r;
      HistEntry& e = expected[k * nb + columns[k][row]];
      e.sum_gradients += g[r];
      e.sum_hessians += h[r];
      ++e.count;
    }
  }
  std::vector<const std::uint8_t*> bins(nf);
  std::vector<HistEntry*> slices(nf);
  for (int k = 0; k < nf; ++k) {
    bins[k] = columns[k].data();
    slices[k] = actual.data() + k * nb;
  }
  AccumulateSlices(bins.data(), nf, c.row_stride > 0 ? rows.data() : nullptr, num_rows, g.data(),
                   h.data(), slices.data());
  for (int i = 0; i < nf * nb; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].sum_gradients, expected[i].sum_gradients);
    EXPECT_EQ(actual[i].sum_hessians, expected[i].sum_hessians);
    EXPECT_EQ(actual[i].count, expected[i].count);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiFeaturePassTest,
                         testing::Values(PassCase{"AllRowsManyBins", 5000, 255, 0, 4},
                                         PassCase{"RowListManyBins", 5000, 255, 3, 4},
                                         PassCase{"RowListFewBins", 3000, 3, 2, 4},
                                         PassCase{"AllRowsOneBin", 200, 1, 0, 4},
                                         PassCase{"NoRows", 0, 16, 1, 4},
                                         PassCase{"OneFeature", 3000, 255, 2, 1},
                                         PassCase{"TwoFeatures", 3000, 17, 0, 2},
                                         PassCase{"ThreeFeatures", 5000, 255, 3, 3},
                                         PassCase{"SevenFeaturesTwoPasses", 4000, 64, 2, 7}),
                         [](const testing::TestParamInfo<PassCase>& info) {
                           return info.param.name;
                         });

// The multi-output pass over several features against the same plain loop, per output: one
// case per fixed output count path (1, 3, 5, 8 outputs with 1-4 features) and the generic count.
TEST(MultiOutputPassTest, MatchesPerFeatureLoopExactly) {
  struct Case {
    int outputs;
    int features;
  };
  const Case cases[] = {{1, 4}, {3, 3}, {5, 4}, {5, 2}, {8, 1}, {11, 4}};
  const std::int32_t num_data = 3000;
  const int nb = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.outputs << " outputs, " << c.features << " features");
    const int d = c.outputs;
    Rng rng(11);
    std::vector<std::vector<std::uint8_t>> columns(c.features,
                                                   std::vector<std::uint8_t>(num_data));
    for (auto& column : columns) {
      for (auto& b : column) b = static_cast<std::uint8_t>(rng.NextUnit() * nb);
    }
    std::vector<std::int32_t> rows;
    for (std::int32_t i = 0; i < num_data; i += 2) rows.push_back(i);
    const auto num_rows = static_cast<std::int32_t>(rows.size());
    std::vector<double> g(static_cast<std::size_t>(num_rows) * d);
    std::vector<double> h(g.size());
    for (std::size_t v = 0; v < g.size(); ++v) {
      g[v] = (rng.NextUnit() - 0.5) * (v % 3 == 0 ? 1e8 : 1e-3);
      h[v] = rng.NextUnit() * (v % 5 == 0 ? 1e6 : 1.0);
    }
    const std::size_t values = static_cast<std::size_t>(c.features) * nb * d;
    std::vector<double> expected_g(values), expected_h(values), actual_g(values), actual_h(values);
    std::vector<std::int64_t> expected_c(c.features * nb), actual_c(c.features * nb);
    std::vector<const std::uint8_t*> bins(c.features);
    std::vector<double*> slice_g(c.features), slice_h(c.features);
    std::vector<std::int64_t*> slice_c(c.features);
    for (int k = 0; k < c.features; ++k) {
      for (std::int32_t r = 0; r < num_rows; ++r) {
        const int b = columns[k][rows[r]];
        ++expected_c[k * nb + b];
        for (int o = 0; o < d; ++o) {
          expected_g[(k * nb + b) * d + o] += g[r * d + o];
          expected_h[(k * nb + b) * d + o] += h[r * d + o];
        }
      }
      bins[k] = columns[k].data();
      slice_g[k] = actual_g.data() + k * nb * d;
      slice_h[k] = actual_h.data() + k * nb * d;
      slice_c[k] = actual_c.data() + k * nb;
    }
    AccumulateSlicesMO(bins.data(), c.features, rows.data(), num_rows, d, g.data(), h.data(),
                       slice_g.data(), slice_h.data(), slice_c.data());
    EXPECT_EQ(actual_g, expected_g);
    EXPECT_EQ(actual_h, expected_h);
    EXPECT_EQ(actual_c, expected_c);
  }
}

}  // namespace
}  // namespace tarnlight

namespace tarnlight {
namespace {

// The multi-output sweep against the rule written out per threshold in scalar code: per-output
// running sums, the missing bin on the side with the smaller Hessian total (left on a tie), the
// row and Hessian limits, LeafScore per output added in output order, and the gain. The sweep
// must give the same threshold, side and gain bits for every output count (fixed, vector-lane
// and generic forms), with and without L1, and with missing bins of any weight.
SliceSplit ReferenceSweepMO(const std::vector<double>& g, const std::vector<double>& h,
                            const std::vector<std::int64_t>& c, int nb, int d,
                            const std::vector<double>& sum_g, const std::vector<double>& sum_h,
                            std::int64_t count, double parent, const SplitRules& rules) {
  SliceSplit best;
  std::vector<double> gl(d, 0.0), hl(d, 0.0);
  std::int64_t cl = 0;
  const double l1 = rules.lambda_l1, l2 = rules.lambda_l2;
  for (int t = 1; t <= nb - 2; ++t) {
    for (int k = 0; k < d; ++k) {
      gl[k] += g[t * d + k];
      hl[k] += h[t * d + k];
    }
    cl += c[t];
    double hl_total = 0.0, hr_total = 0.0;
    for (int k = 0; k < d; ++k) {
      hl_total += hl[k];
      hr_total += sum_h[k] - hl[k] - h[k];
    }
    if (hl_total < rules.min_hess) continue;
    const bool left = hl_total <= hr_total;
    const std::int64_t n_left = left ? cl + c[0] : cl;
    if (n_left < rules.min_data_in_leaf || count - n_left < rules.min_data_in_leaf) continue;
    double lh_total = 0.0, rh_total = 0.0, score_l = 0.0, score_r = 0.0;
    for (int k = 0; k < d; ++k) {
      const double right_g = sum_g[k] - gl[k] - g[k];
      const double right_h = sum_h[k] - hl[k] - h[k];
      const double lg = left ? gl[k] + g[k] : gl[k];
      const double lh = left ? hl[k] + h[k] : hl[k];
      const double rg = left ? right_g : right_g + g[k];
      const double rh = left ? right_h : right_h + h[k];
      lh_total += lh;
      rh_total += rh;
      score_l += LeafScore(lg, lh, l1, l2);
      score_r += LeafScore(rg, rh, l1, l2);
    }
    if (left ? (lh_total < rules.min_hess || hr_total < rules.min_hess)
             : rh_total < rules.min_hess) {
      continue;
    }
    const double gain = std::fma(0.5, score_l + score_r - parent, -rules.min_gain_to_split);
    if (gain > best.gain) {
      best.gain = gain;
      best.threshold = t;
      best.default_left = left;
      best.found = true;
    }
  }
  return best;
}

TEST(MultiOutputSweepTest, MatchesTheScalarRuleExactly) {
  const int nb = 30;
  Rng rng(3);
  int missing_left = 0, missing_right = 0;
  for (int d : {1, 3, 4, 5, 8, 11}) {
    for (int trial = 0; trial < 12; ++trial) {
      std::vector<double> g(nb * d), h(nb * d), sum_g(d, 0.0), sum_h(d, 0.0);
      std::vector<std::int64_t> c(nb);
      std::int64_t count = 0;
      for (int b = 0; b < nb; ++b) {
        // A heavy missing bin in some trials; gradients that turn sign partway along the bins.
        c[b] = static_cast<std::int64_t>(rng.NextBelow(b == 0 && trial % 3 == 0 ? 300 : 40));
        for (int k = 0; k < d; ++k) {
          const double rows = static_cast<double>(c[b]);
          g[b * d + k] = rows * ((b < 11 + k ? -0.6 : 0.5) + 0.4 * rng.NextUnit());
          h[b * d + k] = rows * (0.05 + 0.2 * rng.NextUnit());
          sum_g[k] += g[b * d + k];
          sum_h[k] += h[b * d + k];
        }
        count += c[b];
      }
      SplitRules rules;
      rules.min_data_in_leaf = trial % 2 == 0 ? 1 : 120;
      rules.min_hess = trial % 5 == 0 ? 25.0 : 1e-3;
      rules.lambda_l1 = trial % 3 == 1 ? 3.0 : 0.0;
      rules.lambda_l2 = trial % 4 == 3 ? 0.0 : 1.0;
      const double parent =
          LeafScoreMO(sum_g.data(), sum_h.data(), d, rules.lambda_l1, rules.lambda_l2);
      const SliceSplit expected =
          ReferenceSweepMO(g, h, c, nb, d, sum_g, sum_h, count, parent, rules);
      const SliceSplit got = SweepSliceMO(g.data(), h.data(), c.data(), nb, d, sum_g.data(),
                                          sum_h.data(), count, parent, rules);
      SCOPED_TRACE(::testing::Message() << "D = " << d << ", trial " << trial);
      ASSERT_EQ(got.found, expected.found);
      EXPECT_EQ(got.threshold, expected.threshold);
      EXPECT_EQ(got.default_left, expected.default_left);
      EXPECT_EQ(got.gain, expected.gain);
      if (got.found) ++(got.default_left ? missing_left : missing_right);
    }
  }
  EXPECT_GT(missing_left, 0);
  EXPECT_GT(missing_right, 0);
}

}  // namespace
}  // namespace tarnlight
