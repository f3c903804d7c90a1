// LambdaRank: pair gradients against a naive reference computed here (full pair set and the
// seeded reservoir under a pair budget), groups without pairs, NDCG ordering and ties, the
// metric over groups, the cut-off decisions and thread-count independence.
#include "objective/lambdarank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/random.h"
#include "tarnlight/errors.h"
#include "thread_count.h"

namespace tarnlight {
namespace {

using Pair = std::pair<int, int>;  // group-local rows (i, j) with label(i) > label(j)

// The argument order differs from the constructor's, which takes sigma first. Mixing the two up
// would still compile through implicit numeric conversions. A pair_budget of 0 stands for the full
// pair set: the tests that pass it compare against AllPairs.
LambdaRankObjective MakeObjective(int k, int pair_budget, double h_min, double sigma = 1.0,
                                  std::uint64_t seed = 0) {
  return LambdaRankObjective(sigma, k, pair_budget, h_min, seed);
}

// Every eligible pair, i ascending and j ascending for each i.
std::vector<Pair> AllPairs(const std::vector<float>& labels) {
  // Equal labels form no pair because the comparison is strict. Labels {2, 1, 0} give (0,1),
  // (0,2), (1,2). The order is part of the contract: ReservoirPairs addresses pairs by position,
  // so another enumeration would keep different pairs for the same seed.
  std::vector<Pair> pairs;
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    for (int j = 0; j < static_cast<int>(labels.size()); ++j) {
      if (labels[i] > labels[j]) pairs.emplace_back(i, j);
    }
  }
  return pairs;
}

// The reservoir of at most `budget` pairs drawn by a group starting at row `start`.
std::vector<Pair> ReservoirPairs(const std::vector<Pair>& pairs, std::size_t budget,
                                 std::uint64_t seed, std::uint64_t start) {
  // Unsigned arithmetic wraps, so no seed or start overflows into undefined behaviour. Mixing in
  // the start row makes the stream depend on the group and not on which thread handles it. The
  // expression has to match the objective's, or the two sides sample different pairs.
  Rng rng(seed * 0x9e3779b97f4a7c15ULL + start + 0x9e3779b97f4a7c17ULL);
  std::vector<Pair> reservoir;
  // Here t is the one-based count of pairs seen. The first `budget` pairs fill the slots without
  // consuming a random number, so with budget 3 the first draw belongs to t = 4. Drawing during
  // the fill would shift every later choice.
  for (std::size_t t = 1; t <= pairs.size(); ++t) {
    if (reservoir.size() < budget) {
      reservoir.push_back(pairs[t - 1]);
      continue;
    }
    // The top 53 bits scaled by 2^-53 give an exact double in [0, 1), so p covers 0 to t - 1 and
    // pair t enters with probability budget / t. With budget 3 and t = 5, u = 0.5 gives p = 2 and
    // replaces slot 2, while u = 0.7 gives p = 3 and drops the pair.
    const double u = static_cast<double>(rng.Next() >> 11) * std::ldexp(1.0, -53);
    const auto p = static_cast<std::size_t>(std::floor(u * static_cast<double>(t)));
    if (p < budget) reservoir[p] = pairs[t - 1];
  }
  return reservoir;
}

struct GroupResult {
  std::vector<double> gradients;
  std::vector<double> hessians;
};

// Straight from the definitions: stable sorts for both orders, discounts 1 / log2(r + 2).
GroupResult ReferenceGroup(const std::vector<double>& scores, const std::vector<float>& labels,
                           const std::vector<float>& weights, int k, double sigma, double h_min,
                           const std::vector<Pair>& pairs) {
  const int m = static_cast<int>(labels.size());
  // Both vectors start at 0, and that is what the early return below hands back: such a group gets
  // Hessians of 0, not h_min.
  GroupResult out{std::vector<double>(m, 0.0), std::vector<double>(m, 0.0)};
  std::vector<float> sorted = labels;
  std::stable_sort(sorted.begin(), sorted.end(), std::greater<float>());
  double ideal = 0.0;
  // The bound min(k, m) lets the cut-off exceed the group size. Labels {2, 1, 0} with k = 10 give
  // 3 / 1 + 1 / log2(3) + 0, about 3.63.
  for (int r = 0; r < std::min(k, m); ++r) {
    ideal += (std::pow(2.0, sorted[r]) - 1.0) / std::log2(r + 2.0);
  }
  // This check also protects the division by `ideal` in delta. It comes before the flooring loop,
  // so groups that leave here are not floored.
  if (m <= 1 || ideal < 1e-15) return out;
  std::vector<int> order(m);
  std::iota(order.begin(), order.end(), 0);
  // Starting from the identity order, the stable sort puts the lower row index first among equal
  // scores. That tie rule decides the discounts and must agree with the objective's ranking.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  std::vector<double> discount(m, 0.0);
  // Discounts are stored by row, not by rank. Rows ranked k or later keep 0, so a pair with both
  // rows past the cut-off has delta 0 and adds nothing.
  for (int r = 0; r < std::min(k, m); ++r) discount[order[r]] = 1.0 / std::log2(r + 2.0);
  for (const Pair& p : pairs) {
    const int i = p.first, j = p.second;
    // Equal scores give rho 0.5. A pair already far in the right order overflows exp to infinity
    // and gives 0, and one far in the wrong order gives 1. Two infinite scores of the same sign
    // would produce NaN, so a case may hold only one.
    const double rho = 1.0 / (std::exp((scores[i] - scores[j]) * sigma) + 1.0);
    const double gain_diff = std::pow(2.0, labels[i]) - std::pow(2.0, labels[j]);
    const double delta = std::abs(gain_diff * (discount[i] - discount[j])) / ideal;
    // Each row is scaled by its own weight, not by a shared pair weight, so the two gradient
    // contributions of a pair cancel only when the weights are equal.
    const double w_i = weights.empty() ? 1.0 : weights[i];
    const double w_j = weights.empty() ? 1.0 : weights[j];
    out.gradients[i] -= sigma * delta * rho * w_i;
    out.gradients[j] += sigma * delta * rho * w_j;
    out.hessians[i] += sigma * sigma * delta * rho * (1.0 - rho) * w_i;
    out.hessians[j] += sigma * sigma * delta * rho * (1.0 - rho) * w_j;
  }
  // The floor reaches every row, including those that appear in no pair. A group with ideal gain
  // but no pairs therefore ends with h_min everywhere.
  for (double& h : out.hessians) h = std::max(h_min, h);
  return out;
}

// Runs ProcessGroup on a group placed at rows [start, start + m) of a larger array whose other
// rows hold a sentinel, checks the sentinels survive, and returns the group's rows.
GroupResult RunGroup(const LambdaRankObjective& objective, const std::vector<double>& scores,
                     const std::vector<float>& labels, const std::vector<float>& weights,
                     int start) {
  const int m = static_cast<int>(labels.size());
  // Two extra rows follow the group so that a write past its end is caught. Rows before it exist
  // only when start is above 0.
  const int n = start + m + 2;
  std::vector<double> all_scores(n, 0.0), gradients(n, -7.0), hessians(n, -7.0);
  // Rows outside the group carry label 3, so code that read beyond the group would be likely to
  // change the gains and fail the comparison.
  std::vector<float> all_labels(n, 3.0f), all_weights(n, 1.0f);
  std::copy(scores.begin(), scores.end(), all_scores.begin() + start);
  std::copy(labels.begin(), labels.end(), all_labels.begin() + start);
  std::copy(weights.begin(), weights.end(), all_weights.begin() + start);
  // The group's own rows start at 0 instead of the sentinel, so the returned values are what
  // ProcessGroup yields on zeroed outputs.
  std::fill(gradients.begin() + start, gradients.begin() + start + m, 0.0);
  std::fill(hessians.begin() + start, hessians.begin() + start + m, 0.0);
  // ProcessGroup takes the base pointers of the whole arrays with absolute row bounds, while
  // ReferenceGroup works on group-local rows. Cutting out [start, start + m) afterwards lines the
  // two up.
  objective.ProcessGroup(all_scores.data(), all_labels.data(),
                         weights.empty() ? nullptr : all_weights.data(), start, start + m,
                         gradients.data(), hessians.data());
  for (int i = 0; i < n; ++i) {
    if (i >= start && i < start + m) continue;
    EXPECT_EQ(gradients[i], -7.0) << "row " << i << " outside the group was written";
    EXPECT_EQ(hessians[i], -7.0) << "row " << i << " outside the group was written";
  }
  return {std::vector<double>(gradients.begin() + start, gradients.begin() + start + m),
          std::vector<double>(hessians.begin() + start, hessians.begin() + start + m)};
}

void ExpectNear(const GroupResult& actual, const GroupResult& expected, const std::string& what) {
  // ASSERT_EQ leaves only this helper, not the calling test, and keeps the loop from indexing past
  // a shorter result.
  ASSERT_EQ(actual.gradients.size(), expected.gradients.size()) << what;
  for (std::size_t i = 0; i < expected.gradients.size(); ++i) {
    // The tolerance is absolute and not bitwise, since the reference may round differently from
    // the objective. A NaN on one side fails the check.
    EXPECT_NEAR(actual.gradients[i], expected.gradients[i], 1e-12) << what << " row " << i;
    EXPECT_NEAR(actual.hessians[i], expected.hessians[i], 1e-12) << what << " row " << i;
  }
}

TEST(LambdaRankTest, TwoRowWorkedExample) {
  // Labels 1, 0 and equal scores: IDCG 1, ranks 0 and 1 by row index, rho 0.5.
  const double delta = 1.0 - 1.0 / std::log2(3.0);
  // Here delta is about 0.369, so the raw Hessian is 0.25 * 0.369 = 0.092. The floor 1e-6 leaves
  // it alone, while the floor 0.5 replaces it.
  const struct {
    double h_min;
    double hessian;
  } cases[] = {{1e-6, 0.25 * delta}, {0.5, 0.5}};
  for (const auto& c : cases) {
    const GroupResult result = RunGroup(MakeObjective(10, 0, c.h_min), {0, 0}, {1, 0}, {}, 0);
    EXPECT_DOUBLE_EQ(result.gradients[0], -0.5 * delta);
    EXPECT_DOUBLE_EQ(result.gradients[1], 0.5 * delta);
    EXPECT_DOUBLE_EQ(result.hessians[0], c.hessian) << c.h_min;
    EXPECT_DOUBLE_EQ(result.hessians[1], c.hessian) << c.h_min;
  }
}

TEST(LambdaRankTest, GroupsWithoutPairsOrIdealGain) {
  const struct {
    const char* what;
    int k;
    std::vector<float> labels;
    double hessian;  // of every row; gradients are all 0
  } cases[] = {
      {"equal positive labels: no pairs, floored", 10, {2, 2, 2}, 0.01},
      {"all labels 0: ideal DCG 0, not floored", 10, {0, 0, 0}, 0.0},
      {"cut-off 0: ideal DCG 0, not floored", 0, {2, 1, 0}, 0.0},
      {"single row", 10, {3}, 0.0},
  };
  for (const auto& c : cases) {
    const std::vector<double> scores(c.labels.size(), 0.5);
    // An h_min of 0.01 makes floored rows distinguishable from rows left at 0, and start 2 puts
    // sentinel rows on both sides of the group.
    const GroupResult result = RunGroup(MakeObjective(c.k, 0, 0.01), scores, c.labels, {}, 2);
    EXPECT_EQ(result.gradients, std::vector<double>(c.labels.size(), 0.0)) << c.what;
    EXPECT_EQ(result.hessians, std::vector<double>(c.labels.size(), c.hessian)) << c.what;
  }
}

TEST(LambdaRankTest, FullPairSetMatchesReference) {
  // Tied labels, tied scores (broken by row index), weights, a cut-off inside the group. The
  // score sets also spread the scores so far apart that a pair's sigmoid is 0 or 1 in double
  // precision, or hold an infinite score: the per-row exponentials must not underflow or
  // overflow into a wrong or NaN sigmoid there. Fractional grades and a group too large for a
  // full sort take the other paths of the ideal DCG and of the ranking.
  const std::vector<float> labels = {1, 3, 0, 2, 1, 0, 3, 2, 1, 0, 4, 1};
  const std::vector<float> weights = {1, 0.5f, 2, 1, 1, 3, 0.25f, 1, 1, 1, 1.5f, 1};
  const double inf = std::numeric_limits<double>::infinity();
  Rng rng(11);
  std::vector<float> large_labels(150), large_weights(150);
  std::vector<double> large_scores(150);
  for (int i = 0; i < 150; ++i) {
    // Grades run from 0 to 4 in steps of 0.5, all exact in float. Half grades have gains 2^label
    // that are not integers.
    large_labels[i] = static_cast<float>(rng.NextBelow(9)) * 0.5f;
    large_weights[i] = static_cast<float>(0.5 + rng.NextUnit());
    // The scores fall on at most 40 levels, 0 to 4.875, so 150 rows are bound to share some of
    // them.
    large_scores[i] = std::floor(rng.NextUnit() * 40.0) / 8.0;  // ties
  }
  const struct {
    const char* what;
    double sigma;
    int k;
    std::vector<double> scores;
    std::vector<float> labels;
    std::vector<float> weights;
  } cases[] = {
      {"moderate", 1.5, 5, {0.2, -1.0, 0.2, 1.5, 0.7, -0.3, 0.2, 2.0, -1.0, 0.9, 0.0, 0.4},
       labels, weights},
      {"spread past underflow", 1.5, 5,
       {0.2, -400.0, 0.2, 1.5, 300.0, -0.3, 0.2, 2.0, -1.0, 480.0, 0.0, -250.0}, labels, weights},
      {"small sigma", 0.01, 5, {0.2, -1.0, 0.2, 1.5, 0.7, -0.3, 0.2, 2.0, -1.0, 0.9, 0.0, 0.4},
       labels, weights},
      {"infinite score", 1.0, 5, {0.2, -1.0, 0.2, 1.5, 0.7, -0.3, 0.2, inf, -1.0, 0.9, 0.0, 0.4},
       labels, weights},
      {"huge scores", 1.0, 5,
       {0.2, -1.0, 1e300, 1.5, 0.7, -0.3, 0.2, 2.0, -1e300, 0.9, 0.0, 0.4}, labels, weights},
      {"150 rows, fractional grades", 1.0, 10, large_scores, large_labels, large_weights},
  };
  // In the "spread past underflow" case, row 1 (label 3, score -400) pairs with row 9 (label 0,
  // score 480). The exponent is 1.5 * -880 = -1320, exp gives 0 and rho is exactly 1.
  for (const auto& c : cases) {
    for (const bool weighted : {false, true}) {
      // An empty vector means unweighted on both sides: the reference uses 1.0 and RunGroup passes
      // a null pointer.
      const std::vector<float> w = weighted ? c.weights : std::vector<float>();
      const GroupResult expected =
          ReferenceGroup(c.scores, c.labels, w, c.k, c.sigma, 1e-6, AllPairs(c.labels));
      ExpectNear(RunGroup(MakeObjective(c.k, 0, 1e-6, c.sigma), c.scores, c.labels, w, 3),
                 expected, std::string(c.what) + (weighted ? " weighted" : " unweighted"));
    }
  }
}

TEST(LambdaRankTest, PairBudgetOneKeepsTheDrawnPair) {
  // Three eligible pairs (0,1), (0,2), (1,2); distinct ranks so every pair has its own pattern.
  const std::vector<float> labels = {2, 1, 0};
  // The ranking is row 0, row 2, row 1, with discounts 1, 0.63 and 0.5 in that order. The three
  // pairs therefore have different deltas, and keeping the wrong one shows up in the gradients.
  const std::vector<double> scores = {0.3, 0.1, 0.2};
  const std::vector<Pair> pairs = AllPairs(labels);
  ASSERT_EQ(pairs.size(), 3u);
  // The same start feeds the generator below and RunGroup. If they differed, the expected pair
  // would come from another stream.
  const int start = 2;
  std::vector<int> kept_count(3, 0);
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    // The first pair stays unless the draw for t = 2 or t = 3 lands on slot 0.
    Rng rng(seed * 0x9e3779b97f4a7c15ULL + start + 0x9e3779b97f4a7c17ULL);
    int kept = 0;
    // The loop begins at t = 2 because the first pair fills the only slot without a draw. A later
    // hit overrides an earlier one: u below 1/2 at t = 2 keeps pair 1, then u below 1/3 at t = 3
    // keeps pair 2 instead.
    for (int t = 2; t <= 3; ++t) {
      const double u = static_cast<double>(rng.Next() >> 11) * std::ldexp(1.0, -53);
      if (std::floor(u * t) == 0.0) kept = t - 1;
    }
    ++kept_count[kept];
    const GroupResult expected = ReferenceGroup(scores, labels, {}, 10, 1.0, 1e-6, {pairs[kept]});
    ExpectNear(RunGroup(MakeObjective(10, 1, 1e-6, 1.0, seed), scores, labels, {}, start), expected,
               "seed " + std::to_string(seed));
  }
  // The seeds exercise the kept first pair and both replacements.
  for (int p = 0; p < 3; ++p) EXPECT_GT(kept_count[p], 0) << "pair " << p << " never kept";
}

TEST(LambdaRankTest, LargerPairBudgetMatchesReservoirReference) {
  const std::vector<float> labels = {0, 4, 2, 1, 3, 2, 0, 1};
  const std::vector<double> scores = {0.1, -0.4, 0.8, 0.3, 0.3, -1.2, 0.6, 0.0};
  const std::vector<float> weights = {1, 2, 1, 0.5f, 1, 1, 3, 1};
  const std::vector<Pair> pairs = AllPairs(labels);
  // The labels form 25 eligible pairs. Budgets 3 and 7 force replacements, while 100 is never
  // filled, so no number is drawn and the sample is the full set.
  for (const int budget : {3, 7, 100}) {
    for (const std::uint64_t seed : {1ULL, 99ULL}) {
      const int start = 5;
      const std::vector<Pair> sample = ReservoirPairs(pairs, budget, seed, start);
      const GroupResult expected = ReferenceGroup(scores, labels, weights, 4, 0.8, 1e-6, sample);
      ExpectNear(
          RunGroup(MakeObjective(4, budget, 1e-6, 0.8, seed), scores, labels, weights, start),
          expected, "budget " + std::to_string(budget) + " seed " + std::to_string(seed));
    }
  }
}

TEST(LambdaRankTest, ComputeNdcgOrdersTiesByRowIndex) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The discount of rank 1, about 0.631. In the "cut-off 2" case the ranking is rows 0, 1, 2, so
  // DCG is 0 + 1 * d1, while the ideal order has gains 7 and 1, giving 7 + d1.
  const double d1 = 1.0 / std::log2(3.0);
  const struct {
    const char* what;
    int k;
    std::vector<double> scores;
    std::vector<float> labels;
    double ndcg;
  } cases[] = {
      {"tie, relevant row second", 10, {0, 0}, {0, 1}, d1},
      {"tie, relevant row first", 10, {0, 0}, {1, 0}, 1.0},
      {"cut-off 1 on the wrong row", 1, {3, 2, 1}, {0, 1, 2}, 0.0},
      {"cut-off 2", 2, {3, 2, 1}, {0, 1, 3}, d1 / (7.0 + d1)},
      {"cut-off 0", 0, {3, 2, 1}, {0, 1, 3}, 0.0},
      {"no relevant row", 10, {1, 2}, {0, 0}, 0.0},
      {"NaN score ranks last", 10, {nan, 1}, {0, 1}, 1.0},
      {"empty group", 10, {}, {}, 0.0},
  };
  for (const auto& c : cases) {
    const int m = static_cast<int>(c.labels.size());
    // For the empty group the range is [0, 0) and the vectors' data pointers may be null, so
    // neither pointer may be read.
    EXPECT_NEAR(MakeObjective(c.k, 0, 1e-6).ComputeNDCG(c.scores.data(), c.labels.data(), 0, m),
                c.ndcg, 1e-15)
        << c.what;
  }
}

TEST(LambdaRankTest, MetricOverGroups) {
  // Groups [0, 3) perfectly ordered, [3, 5) tied with the relevant row second.
  const std::vector<double> scores = {3, 2, 1, 0, 0};
  const std::vector<float> labels = {2, 1, 0, 0, 1};
  const std::vector<std::int32_t> bounds = {0, 3, 5};
  LambdaRankObjective objective = MakeObjective(10, 0, 1e-6);
  EXPECT_EQ(objective.MetricName(), "ndcg_loss");

  // Groups count equally whatever their size: NDCG 1 for the three rows and about 0.631 for the
  // two rows average to 0.815, a loss of about 0.185.
  const double expected = 1.0 - (1.0 + 1.0 / std::log2(3.0)) / 2.0;
  EXPECT_DOUBLE_EQ(objective.EvalMetric(scores.data(), 5, labels.data(), &bounds), expected);
  // This has to run before SetQueryBoundaries. With no boundaries passed and none stored, all n
  // rows form one group.
  EXPECT_EQ(objective.EvalMetric(scores.data(), 3, labels.data(), nullptr), 0.0);  // one group
  const std::vector<std::int32_t> perfect_bounds = {0, 3};
  EXPECT_EQ(objective.EvalMetric(scores.data(), 3, labels.data(), &perfect_bounds), 0.0);

  // Absent or empty boundaries fall back to the stored ones.
  objective.SetQueryBoundaries(bounds);
  const std::vector<std::int32_t> empty;
  EXPECT_DOUBLE_EQ(objective.EvalMetric(scores.data(), 5, labels.data(), nullptr), expected);
  EXPECT_DOUBLE_EQ(objective.EvalMetric(scores.data(), 5, labels.data(), &empty), expected);

  // The stored boundaries end at 5, so the two sizes miss by one on either side. For n = 6 the
  // arrays hold only five rows, so the mismatch must be detected before any row is read.
  for (const std::int32_t n : {4, 6}) {
    try {
      objective.EvalMetric(scores.data(), n, labels.data(), nullptr);
      ADD_FAILURE() << "accepted n = " << n;
    } catch (const DataError& e) {
      EXPECT_EQ(std::string(e.what()),
                "EvalMetric: group boundaries do not match the evaluated dataset size");
    }
  }
}

TEST(LambdaRankTest, CutOffBounds) {
  Config config;
  config.ndcg_truncation = -1;
  try {
    MakeLambdaRank(config);
    ADD_FAILURE() << "accepted a negative cut-off";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "ndcg_truncation must be >= 0");
  }

  // A cut-off beyond every group behaves like one just past the largest group.
  const std::vector<float> labels = {1, 3, 0, 2, 1};
  const std::vector<double> scores = {0.2, -1.0, 0.5, 1.5, 0.7};
  // INT_MAX leaves no room for adding even 1 to the cut-off without overflow.
  for (const int k : {INT_MAX, 70000}) {
    const LambdaRankObjective huge = MakeObjective(k, 0, 1e-6);
    const LambdaRankObjective small = MakeObjective(6, 0, 1e-6);
    const GroupResult a = RunGroup(huge, scores, labels, {}, 0);
    const GroupResult b = RunGroup(small, scores, labels, {}, 0);
    // Bytes are compared, not nearby values: the larger cut-off must lead to the same arithmetic
    // in the same order.
    EXPECT_TRUE(SameBytes(a.gradients, b.gradients)) << k;
    EXPECT_TRUE(SameBytes(a.hessians, b.hessians)) << k;
    EXPECT_TRUE(SameBytes(huge.ComputeNDCG(scores.data(), labels.data(), 0, 5),
                          small.ComputeNDCG(scores.data(), labels.data(), 0, 5)))
        << k;
  }
}

TEST(LambdaRankTest, ResultsDoNotDependOnThreadCount) {
  // 700 groups of 1 to 12 rows: enough tasks for the group loop and groups for the metric's
  // chunked sum (700 * 64 > 32767) to run in parallel.
  Rng rng(5);
  // Each step adds 1 to 12 rows, so no group is empty, and 701 boundaries delimit 700 groups.
  std::vector<std::int32_t> bounds = {0};
  while (bounds.size() <= 700) bounds.push_back(bounds.back() + 1 + rng.NextBelow(12));
  const std::int32_t n = bounds.back();
  std::vector<double> scores(n);
  std::vector<float> labels(n), weights(n);
  for (std::int32_t i = 0; i < n; ++i) {
    scores[i] = std::floor(rng.NextUnit() * 8.0) / 4.0;  // many ties
    labels[i] = static_cast<float>(rng.NextBelow(5));
    weights[i] = static_cast<float>(0.5 + rng.NextUnit());
  }
  // Budget 0 covers the full pair set and 4 the sampled one, where the draws must depend on the
  // seed and the group's start row, not on the order in which threads reach the groups.
  for (const int budget : {0, 4}) {
    LambdaRankObjective objective = MakeObjective(6, budget, 1e-6, 1.0, 1234);
    objective.SetQueryBoundaries(bounds);
    std::vector<double> gradients[2], hessians[2];
    double metric[2];
    const int thread_counts[2] = {1, 4};
    for (int t = 0; t < 2; ++t) {
      ScopedThreadCount threads(thread_counts[t]);
      // The stale value 9 shows that GetGradients replaces the old contents. Had it added to them,
      // the comparison with separately processed groups below would fail.
      gradients[t].assign(n, 9.0);
      hessians[t].assign(n, 9.0);
      objective.GetGradients(scores.data(), n, labels.data(), weights.data(), gradients[t].data(),
                             hessians[t].data());
      // Null boundaries select the ones stored by SetQueryBoundaries above.
      metric[t] = objective.EvalMetric(scores.data(), n, labels.data(), nullptr);
    }
    EXPECT_TRUE(SameBytes(gradients[0], gradients[1])) << "budget " << budget;
    EXPECT_TRUE(SameBytes(hessians[0], hessians[1])) << "budget " << budget;
    EXPECT_TRUE(SameBytes(metric[0], metric[1])) << "budget " << budget;

    // Each group's rows equal that group processed alone on zeroed outputs.
    for (std::size_t g = 0; g + 1 < bounds.size(); g += 97) {
      const int start = bounds[g], end = bounds[g + 1];
      std::vector<double> group_gradients(n, 0.0), group_hessians(n, 0.0);
      objective.ProcessGroup(scores.data(), labels.data(), weights.data(), start, end,
                             group_gradients.data(), group_hessians.data());
      for (int i = start; i < end; ++i) {
        EXPECT_EQ(gradients[0][i], group_gradients[i]) << "row " << i;
        EXPECT_EQ(hessians[0][i], group_hessians[i]) << "row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarnlight
