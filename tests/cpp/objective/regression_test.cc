// The regression objectives: initial scores, order-statistic ranks, Huber threshold and
// clipping, quantile gradients, metrics, and results independent of the thread count.
#include "objective/regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/parallel.h"
#include "core/random.h"
#include "objective/objective_util.h"
#include "thread_count.h"

namespace tarnlight {
namespace {

struct MeanCase {
  std::vector<float> labels;
  std::vector<float> weights;  // empty: unweighted
  double expected;
};

TEST(RegressionTest, L2InitialScoreIsTheWeightedMean) {
  const MeanCase cases[] = {
      {{1, 2, 3, 6}, {}, 3.0}, {{1, 2, 3, 6}, {1, 0, 0, 3}, 4.75},
      {{1, 2}, {0, 0}, 0.0},   // weight sum 0
      {{1, 2}, {1, -1}, 0.0},  // weight sum 0 from mixed signs
      {{5}, {2}, 5.0},         {{}, {}, 0.0},
  };
  for (const MeanCase& c : cases) {
    // A null pointer, not an empty array, tells L2InitialScore that the rows are unweighted.
    const float* weights = c.weights.empty() ? nullptr : c.weights.data();
    // Exact equality works because the expected values are representable. With weights {1, 0, 0,
    // 3} the mean is (1 + 18) / 4 = 4.75. A zero weight sum and an empty label set both have to
    // return 0 instead of dividing by zero.
    EXPECT_EQ(L2InitialScore(c.labels.data(), weights, static_cast<std::int32_t>(c.labels.size())),
              c.expected);
  }
}

struct RankCase {
  std::vector<float> labels;
  double alpha;
  double expected;
};

TEST(RegressionTest, OrderStatisticTakesRankFloorAlphaTimesNMinusOne) {
  const RankCase cases[] = {
      {{4, 1, 3, 2}, 0.5, 2},  // rank floor(1.5) = 1: the lower median
      {{4, 1, 3, 2}, 0.9, 3},  // rank floor(2.7) = 2
      {{4, 1, 3, 2}, 1.0, 4},  // capped at n - 1
      {{4, 1, 3, 2}, 0.0, 1},  // product not positive
      {{4, 1, 3, 2}, 1.7, 4},
      {{7}, 0.9, 7},
      {{5, 0, 9, 3, 10, 1, 8, 2, 6, 4, 7}, 0.9, 9},  // 0.9 * 10 is rank 9
  };
  for (const RankCase& c : cases) {
    // Labels go in unsorted. For alpha 1.7 the product 1.7 * 3 = 5.1 lies past the end, so the
    // rank is capped at 3 and the largest label, 4, comes back.
    EXPECT_EQ(
        LabelOrderStatistic(c.labels.data(), static_cast<std::int32_t>(c.labels.size()), c.alpha),
        c.expected)
        << "alpha " << c.alpha;
  }
}

// Eleven rows whose residuals score - label are the values below; sorted by absolute value
// they are 0.25 0.5 0.75 1 1.5 2 2.5 3 4 5 6.
const std::vector<double> kResiduals = {0.5, -3, 1, 2.5, -0.25, 4, -6, 0.75, 5, -2, 1.5};

TEST(RegressionTest, HuberDeltaIsTheResidualOfRankAlpha) {
  const std::vector<float> labels = {3, -1, 0, 2, 8, 1, 0.5f, -4, 6, 2, 1};
  std::vector<double> scores(labels.size());
  // Labels are multiples of 0.5 and residuals multiples of 0.25, so the sums are exact and score -
  // label gives back each residual without rounding. The exact comparisons below rely on this.
  for (std::size_t i = 0; i < labels.size(); ++i) scores[i] = labels[i] + kResiduals[i];
  // With eleven rows the rank is floor(alpha * 10) in the sorted absolute residuals: 0.9 takes
  // rank 9, which is 5; 0.5 takes rank 5, which is 2; and 0.05 takes rank 0, which is 0.25.
  const struct {
    double alpha;
    double delta;
  } cases[] = {{0.9, 5}, {0.5, 2}, {1.0, 6}, {0.05, 0.25}};
  for (const auto& c : cases) {
    EXPECT_EQ(HuberDelta(scores.data(), labels.data(), 11, c.alpha), c.delta) << c.alpha;
  }

  // With alpha 0.9 only the residual -6 is clipped; weights scale gradients and Hessians.
  const std::vector<float> weights = {1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 0.5f};
  std::vector<double> gradients(11), hessians(11);
  RegressionHuber(0.9).GetGradients(scores.data(), 11, labels.data(), weights.data(),
                                    gradients.data(), hessians.data());
  for (int i = 0; i < 11; ++i) {
    // Row 6 is clipped to -5 and then scaled by its weight 2, giving -10. Row 8 has a residual of
    // exactly 5, the threshold itself, and stays as it is. Clipping does not change the Hessian,
    // which is the plain weight.
    const double clipped = i == 6 ? -5.0 : kResiduals[i];
    EXPECT_EQ(gradients[i], clipped * weights[i]) << i;
    EXPECT_EQ(hessians[i], weights[i]) << i;
  }
}

TEST(RegressionTest, HuberWithZeroResidualsHasZeroGradients) {
  const std::vector<float> labels = {1, 2, 3};
  const std::vector<double> scores = {1, 2, 3};
  // The threshold never drops below 1e-10, even when every residual is 0.
  EXPECT_EQ(HuberDelta(scores.data(), labels.data(), 3, 0.9), 1e-10);
  // With n = 0 the null pointers must not be read, and the same lower bound is returned.
  EXPECT_EQ(HuberDelta(nullptr, nullptr, 0, 0.9), 1e-10);
  // The 7.0 fill proves that zero gradients are written and not merely left over.
  std::vector<double> gradients(3, 7.0), hessians(3);
  RegressionHuber(0.9).GetGradients(scores.data(), 3, labels.data(), nullptr, gradients.data(),
                                    hessians.data());
  EXPECT_EQ(gradients, std::vector<double>(3, 0.0));
  EXPECT_EQ(hessians, std::vector<double>(3, 1.0));
}

TEST(RegressionTest, L2AndQuantileGradients) {
  // Rows: score above, equal to and below the label.
  const std::vector<double> scores = {3, 2, 0.5};
  const std::vector<float> labels = {1, 2, 2};
  const std::vector<float> weights = {2, 3, 0.5f};
  std::vector<double> gradients(3), hessians(3);

  // The L2 gradient is score - label, here 2, 0 and -1.5, with Hessian 1. Weights multiply both.
  RegressionL2().GetGradients(scores.data(), 3, labels.data(), nullptr, gradients.data(),
                              hessians.data());
  EXPECT_EQ(gradients, (std::vector<double>{2, 0, -1.5}));
  EXPECT_EQ(hessians, (std::vector<double>{1, 1, 1}));
  RegressionL2().GetGradients(scores.data(), 3, labels.data(), weights.data(), gradients.data(),
                              hessians.data());
  EXPECT_EQ(gradients, (std::vector<double>{4, 0, -0.75}));
  EXPECT_EQ(hessians, (std::vector<double>{2, 3, 0.5}));

  // A score equal to its label counts as above: gradient 1 - alpha.
  RegressionQuantile(0.25).GetGradients(scores.data(), 3, labels.data(), nullptr, gradients.data(),
                                        hessians.data());
  EXPECT_EQ(gradients, (std::vector<double>{0.75, 0.75, -0.25}));
  EXPECT_EQ(hessians, (std::vector<double>{1, 1, 1}));
  // Scaling 0.75, 0.75 and -0.25 by weights 2, 3 and 0.5 gives 1.5, 2.25 and -0.125, all exact in
  // binary, so the vectors can be compared with ==.
  RegressionQuantile(0.25).GetGradients(scores.data(), 3, labels.data(), weights.data(),
                                        gradients.data(), hessians.data());
  EXPECT_EQ(gradients, (std::vector<double>{1.5, 2.25, -0.125}));
  EXPECT_EQ(hessians, (std::vector<double>{2, 3, 0.5}));
}

TEST(RegressionTest, Metrics) {
  const RegressionL2 l2;
  const RegressionHuber huber(0.9);
  const RegressionQuantile quantile(0.9);
  // Residuals label - score of 3 and -4.
  const std::vector<double> scores = {1, 5};
  const std::vector<float> labels = {4, 1};
  // L2 reports the root of (9 + 16) / 2. Huber reports the mean absolute error (3 + 4) / 2, with
  // no clipping. The quantile loss charges 0.9 per unit when the score is too low and 0.1 when it
  // is too high, giving (2.7 + 0.4) / 2 = 1.55.
  const struct {
    const Objective* objective;
    double expected;
  } cases[] = {
      {&l2, std::sqrt(12.5)},
      {&huber, 3.5},
      {&quantile, (0.9 * 3 + 0.1 * 4) / 2},
  };
  const std::vector<double> perfect = {4, 1};
  for (const auto& c : cases) {
    const std::string name = c.objective->MetricName();
    EXPECT_DOUBLE_EQ(c.objective->EvalMetric(scores.data(), 2, labels.data(), nullptr), c.expected)
        << name;
    EXPECT_EQ(c.objective->EvalMetric(perfect.data(), 2, labels.data(), nullptr), 0.0) << name;
    // An empty dataset has no mean, so the metric is NaN, unlike L2InitialScore, which returns 0
    // for no rows.
    EXPECT_TRUE(std::isnan(c.objective->EvalMetric(nullptr, 0, nullptr, nullptr))) << name;
  }
}

TEST(RegressionTest, ChunkedSumOfFewTermsIsThePlainSum) {
  // With 10 terms, chunks 0..5 are empty and the others hold one term each.
  const std::vector<double> terms = {0.1, 1e17, 0.3, -1e17, 0.5, 7, 1e-3, 2.5, -0.7, 3};
  double plain = 0.0;
  for (double t : terms) plain += t;
  const double chunked = ChunkedSum(10, 1, [&](std::int32_t i) { return terms[i]; });
  EXPECT_TRUE(SameBytes(chunked, plain));
}

TEST(RegressionTest, ResultsDoNotDependOnThreadCount) {
  // Enough rows for the gradient loops (> 16383) and the metric sums (> 32767) to go parallel.
  const std::int32_t n = 40000;
  Rng rng(7);
  std::vector<double> scores(n);
  std::vector<float> labels(n), weights(n);
  for (std::int32_t i = 0; i < n; ++i) {
    labels[i] = static_cast<float>(rng.NextUnit() * 100.0 - 50.0);
    // The noise scale runs from 1e-4 to 1e4, so the residuals differ widely in size and a changed
    // summation order is likely to show in the last bits.
    scores[i] = labels[i] + (rng.NextUnit() - 0.5) * std::pow(10.0, rng.NextUnit() * 8 - 4);
    weights[i] = static_cast<float>(rng.NextUnit() * 2.0);
  }
  // The squared-error sum over the 64 fixed chunks, each fused into its running sum.
  double squares = 0.0;
  // Chunk limits depend only on n and c, not on the thread count. Adding the partial sums in chunk
  // order is what makes the total reproducible.
  for (int c = 0; c < kNumChunks; ++c) {
    double partial = 0.0;
    for (std::int64_t i = ChunkBegin(n, c); i < ChunkEnd(n, c); ++i) {
      const double d = scores[i] - labels[i];
      // The fused step rounds once, whereas d * d + partial may round twice and could break the
      // byte comparison below.
      partial = std::fma(d, d, partial);
    }
    squares += partial;
  }
  EXPECT_TRUE(SameBytes(RegressionL2().EvalMetric(scores.data(), n, labels.data(), nullptr),
                        std::sqrt(squares / n)));

  const RegressionL2 l2;
  const RegressionHuber huber(0.9);
  const RegressionQuantile quantile(0.3);
  // The casts give the list a single element type. Three different pointer types would not deduce
  // a common one for the loop.
  for (const Objective* objective :
       {static_cast<const Objective*>(&l2), static_cast<const Objective*>(&huber),
        static_cast<const Objective*>(&quantile)}) {
    std::vector<double> gradients[2], hessians[2];
    double metric[2];
    const int thread_counts[2] = {1, 3};
    // Both calls run under the same thread setting, and each pass writes to its own arrays, so the
    // two results can be compared byte by byte afterwards.
    for (int t = 0; t < 2; ++t) {
      ScopedThreadCount threads(thread_counts[t]);
      gradients[t].resize(n);
      hessians[t].resize(n);
      objective->GetGradients(scores.data(), n, labels.data(), weights.data(), gradients[t].data(),
                              hessians[t].data());
      metric[t] = objective->EvalMetric(scores.data(), n, labels.data(), nullptr);
    }
    const std::string name = objective->MetricName();
    EXPECT_TRUE(SameBytes(gradients[0], gradients[1])) << name;
    EXPECT_TRUE(SameBytes(hessians[0], hessians[1])) << name;
    EXPECT_TRUE(SameBytes(metric[0], metric[1])) << name;
  }
}

}  // namespace
}  // namespace tarnlight
