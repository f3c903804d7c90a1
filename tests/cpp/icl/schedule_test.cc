// Episode arithmetic and the learning-rate schedule of tier-5 training, the context-size draw,
// the class-first ordering of an episode and early-stopping bookkeeping.
#include "icl/schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "icl/episodes.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {
namespace {

struct PlanCase {
  std::int32_t rows;
  std::int32_t episode, query, context, steps_per_epoch, epochs;
  std::int64_t total, warmup;
  std::int32_t features = 0;  // 0: no cap on the cells of an episode
};

class PlanEpisodesTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanEpisodesTest, DefaultConfiguration) {
  const PlanCase& c = GetParam();
  const EpisodePlan plan = PlanEpisodes(c.rows, Config(), c.features);
  EXPECT_EQ(plan.episode_rows, c.episode);
  EXPECT_EQ(plan.query_rows, c.query);
  EXPECT_EQ(plan.context_rows, c.context);
  EXPECT_EQ(plan.steps_per_epoch, c.steps_per_epoch);
  EXPECT_EQ(plan.epochs, c.epochs);
  EXPECT_EQ(plan.total_steps, c.total);
  EXPECT_EQ(plan.warmup_steps, c.warmup);
}

// 30 epochs (no step budget) and a 5% warm-up: W = round(T * 0.05), 1.5 and 10.5 rounding up
// (away from zero). N = 100: Q = round(12.5) = 13.
INSTANTIATE_TEST_SUITE_P(Sizes, PlanEpisodesTest,
                         ::testing::Values(PlanCase{8, 8, 2, 6, 1, 30, 30, 2},
                                           PlanCase{33, 16, 4, 12, 2, 30, 60, 3},
                                           PlanCase{100, 50, 13, 37, 2, 30, 60, 3},
                                           PlanCase{5000, 1024, 256, 768, 4, 30, 120, 6},
                                           PlanCase{2000, 1000, 250, 750, 2, 30, 60, 3},
                                           // 8,192 cells: 128 rows of 64 features, 409 of 20;
                                           // 4,000 features still get 64-row episodes, and a
                                           // narrow table keeps the row limits.
                                           PlanCase{1078, 128, 32, 96, 8, 30, 240, 12, 64},
                                           PlanCase{5000, 409, 102, 307, 12, 30, 360, 18, 20},
                                           PlanCase{500, 64, 16, 48, 7, 30, 210, 11, 4000},
                                           PlanCase{5000, 1024, 256, 768, 4, 30, 120, 6, 8}));

TEST(PlanEpisodesTest, StepBudgetCountsWholeEpochs) {
  struct Case {
    int epochs, max_steps, expected;
  };
  // 1,078 rows of 64 features: eight steps an epoch.
  for (const Case& c : std::vector<Case>{
           {30, 0, 30},    // no budget (the default)
           {30, 100, 13},  // 13 epochs reach 104 >= 100 steps
           {30, 96, 12},   // exactly 12 epochs
           {30, 1, 1},     // one step still runs a whole epoch
           {5, 120, 5},    // the epochs bind first
       }) {
    Config config;
    config.icl_epochs = c.epochs;
    config.icl_max_steps = c.max_steps;
    const EpisodePlan plan = PlanEpisodes(1078, config, 64);
    EXPECT_EQ(plan.epochs, c.expected) << c.epochs << " " << c.max_steps;
    EXPECT_EQ(plan.total_steps, 8LL * c.expected) << c.epochs << " " << c.max_steps;
  }
}

TEST(PlanEpisodesTest, EpisodeWithoutContextRowsFails) {
  Config config;
  config.icl_query_fraction = 1.0;  // outside the validated range, as an engine may be given
  try {
    PlanEpisodes(100, config);
    ADD_FAILURE() << "no DataError";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "tier=5: episode too small (raise icl_episode_rows)");
  }
}

TEST(PlanEpisodesTest, ValidationContextFollowsTheEpisodes) {
  struct Case {
    std::int32_t episode_context, context_size, pool, expected;
  };
  for (const Case& c : std::vector<Case>{
           {192, 1078, 1078, 256},   // small episodes: the floor
           {614, 2048, 5000, 614},   // the episodes' context
           {767, 512, 5000, 512},    // context_size caps it
           {24, 2048, 200, 200},     // as do the rows to draw from
           {48, 32, 64, 32},         // a context_size below the floor
       }) {
    EpisodePlan plan;
    plan.context_rows = c.episode_context;
    EXPECT_EQ(ValidContextRows(plan, c.context_size, c.pool), c.expected)
        << c.episode_context << " " << c.context_size << " " << c.pool;
  }
}

TEST(LearningRateTest, WarmupPeakAndCosineToZero) {
  EpisodePlan plan;
  plan.total_steps = 63;
  plan.warmup_steps = 3;
  const double base = 3e-4;
  EXPECT_DOUBLE_EQ(LearningRate(1, plan, base), base / 3);
  EXPECT_DOUBLE_EQ(LearningRate(2, plan, base), 2 * base / 3);
  EXPECT_EQ(LearningRate(3, plan, base), base);  // the largest rate, at step W
  double previous = base;
  for (std::int64_t t = 4; t <= 63; ++t) {
    const double lr = LearningRate(t, plan, base);
    EXPECT_LT(lr, previous) << t;
    previous = lr;
  }
  EXPECT_EQ(LearningRate(63, plan, base), 0.0);  // the last step leaves the weights unchanged
  EXPECT_NEAR(LearningRate(33, plan, base), base / 2, 1e-12);  // halfway through the decay
  EXPECT_EQ(LearningRate(64, plan, base), 0.0);                // beyond the schedule

  // T = W = 1 (a single step): that step is all warm-up and uses the full rate.
  plan.total_steps = 1;
  plan.warmup_steps = 1;
  EXPECT_EQ(LearningRate(1, plan, base), base);
}

TEST(EpisodeDrawTest, ContextCountRange) {
  Rng rng = StreamFor(7, kTrainingSalt);
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 400; ++i) {
    const std::int32_t c = DrawContextCount(6, &rng);
    ASSERT_GE(c, 3);
    ASSERT_LE(c, 6);
    ++seen[c];
  }
  for (int c = 3; c <= 6; ++c) EXPECT_GT(seen[c], 0) << c;

  // A single context row is taken without a draw.
  Rng a = StreamFor(7, kTrainingSalt);
  EXPECT_EQ(DrawContextCount(1, &a), 1);
  EXPECT_EQ(a.state0(), StreamFor(7, kTrainingSalt).state0());
}

TEST(EpisodeDrawTest, ClassesFirstKeepsTheRestInOrder) {
  const std::vector<float> labels = {1, 1, 0, 2, 0, 2, 1.6f, -3};  // 1.6 -> class 2, -3 -> 0
  struct Case {
    std::vector<std::int32_t> slice, expected;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 1, 2, 3, 4, 5}, {0, 2, 3, 1, 4, 5}},
           {{4, 6, 7, 0, 1}, {4, 6, 0, 7, 1}},
           {{2, 4, 7}, {2, 4, 7}},  // a single class: unchanged
       }) {
    std::vector<std::int32_t> slice = c.slice;
    OrderClassesFirst(&slice, labels, 3);
    EXPECT_EQ(slice, c.expected);
  }
}

TEST(EpisodeDrawTest, DealingAlternatesClassesUntilOneRunsOut) {
  const std::vector<float> labels = {0, 0, 0, 0, 1, 1, 0, 1};
  const std::vector<std::int32_t> order = {7, 0, 1, 4, 2, 3, 6, 5};
  EXPECT_EQ(DealByClass(order, labels, 2, 5), (std::vector<std::int32_t>{0, 7, 1, 4, 2}));
  EXPECT_EQ(DealByClass(order, labels, 2, 100),
            (std::vector<std::int32_t>{0, 7, 1, 4, 2, 5, 3, 6}));
  EXPECT_TRUE(DealByClass(order, labels, 2, 0).empty());
}

TEST(ValidationTrackerTest, StopsAfterRoundsWithoutImprovement) {
  struct Case {
    int rounds;
    std::vector<double> metrics;
    int stop_epoch;  // 0: never stops
    int best_epoch;
  };
  const std::vector<Case> cases = {
      {2, {0.5, 0.6, 0.7, 0.8}, 3, 1},
      {2, {1.0, 1.0 - 5e-11, 1.0 - 9e-11, 0.5}, 3, 1},  // improvements below 1e-10 do not count
      {2, {1.0, 0.9, 0.95, 0.8, 0.85, 0.9}, 6, 4},      // an improvement resets the count
      {0, {0.5, 0.6, 0.7, 0.8}, 0, 1},                  // 0 rounds: never stops
      {1, {0.5, 0.5 - 2e-10, 0.6}, 3, 2},
  };
  for (const Case& c : cases) {
    ValidationTracker tracker(c.rounds);
    int stopped = 0;
    for (std::size_t e = 0; e < c.metrics.size() && stopped == 0; ++e) {
      if (tracker.Record(static_cast<int>(e) + 1, c.metrics[e]) ==
          ValidationTracker::Verdict::kStop) {
        stopped = static_cast<int>(e) + 1;
      }
    }
    EXPECT_EQ(stopped, c.stop_epoch) << c.rounds << " " << c.metrics[1];
    EXPECT_EQ(tracker.best_epoch(), c.best_epoch) << c.rounds << " " << c.metrics[1];
  }
}

}  // namespace
}  // namespace icl
}  // namespace tarnlight
