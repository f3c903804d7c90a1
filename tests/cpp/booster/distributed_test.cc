// Data-parallel training over the in-process collective: a dataset split over 3 workers trains
// the model of the whole dataset (within 1e-4 raw score), every worker ends with the same model
// bytes, a run is repeatable for a fixed split, and one worker gives the single-process bits.
#include "booster/distributed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/small_configs.h"
#include "dist/local_collective.h"
#include "tarnlight/booster.h"
#include "tarnlight/dataset.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

constexpr int kFeatures = 6;

struct Table {
  std::vector<float> x;  // row-major
  std::vector<float> y;
  std::vector<float> w;              // empty: no weights
  std::vector<std::int32_t> groups;  // query sizes; empty: none
  int rows() const { return static_cast<int>(y.size()); }
};

// Rows with a non-linear target; missing values in feature 0; ranking rows in groups of 10.
Table MakeTable(const std::string& objective, int n, bool weighted) {
  Table t;
  std::uint64_t s = 12345;
  auto unit = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  };
  for (int i = 0; i < n; ++i) {
    double v[kFeatures];
    for (int j = 0; j < kFeatures; ++j) v[j] = unit() * 4.0 - 2.0;
    const double f = std::sin(v[0]) + v[1] * v[2] + 0.5 * v[3] + 0.3 * unit();
    for (int j = 0; j < kFeatures; ++j) {
      t.x.push_back(j == 0 && i % 17 == 0 ? NAN : static_cast<float>(v[j]));
    }
    if (objective == "multiclass") {
      t.y.push_back(f < -0.5 ? 0.0f : (f < 0.8 ? 1.0f : 2.0f));
    } else if (objective == "binary") {
      t.y.push_back(f > 0.2 ? 1.0f : 0.0f);
    } else if (objective == "lambdarank") {
      t.y.push_back(static_cast<float>(std::min(4, std::max(0, static_cast<int>(f + 2.0)))));
    } else {
      t.y.push_back(static_cast<float>(f));
    }
    if (weighted) t.w.push_back(static_cast<float>(0.5 + unit()));
  }
  if (objective == "lambdarank") t.groups.assign(n / 10, 10);
  return t;
}

// Rows [begin, end) of t (for ranking, on group boundaries).
Table Slice(const Table& t, int begin, int end) {
  Table part;
  part.x.assign(t.x.begin() + begin * kFeatures, t.x.begin() + end * kFeatures);
  part.y.assign(t.y.begin() + begin, t.y.begin() + end);
  if (!t.w.empty()) part.w.assign(t.w.begin() + begin, t.w.begin() + end);
  if (!t.groups.empty()) part.groups.assign((end - begin) / 10, 10);
  return part;
}

std::shared_ptr<Dataset> BuildWhole(const Table& t, const Config& config) {
  return std::shared_ptr<Dataset>(Dataset::Build(
      t.x.data(), t.rows(), kFeatures, t.y.data(), t.w.empty() ? nullptr : t.w.data(),
      t.groups.empty() ? nullptr : t.groups.data(), static_cast<std::int32_t>(t.groups.size()),
      config));
}

std::shared_ptr<Dataset> BuildPart(const Dataset& reference, const Table& t) {
  return std::shared_ptr<Dataset>(Dataset::BuildLike(
      reference, t.x.data(), t.rows(), t.y.data(), t.w.empty() ? nullptr : t.w.data(),
      t.groups.empty() ? nullptr : t.groups.data(), static_cast<std::int32_t>(t.groups.size())));
}

struct SplitRun {
  std::vector<std::vector<std::uint8_t>> bytes;  // per rank
  std::vector<std::string> errors;               // per rank, "" when it trained
};

// Trains one booster per part on its own thread with configs[rank], joined by an in-process
// collective.
SplitRun TrainSplitEach(const std::vector<Config>& configs, const Dataset& reference,
                        const std::vector<Table>& parts) {
  const int size = static_cast<int>(parts.size());
  auto group = std::make_shared<LocalGroup>(size, 30.0);
  SplitRun run;
  run.bytes.resize(size);
  run.errors.resize(size);
  std::vector<std::thread> threads;
  for (int r = 0; r < size; ++r) {
    threads.emplace_back([&, r] {
      try {
        LocalCollective collective(group, r);
        Booster booster(configs[r], BuildPart(reference, parts[r]));
        TrainDistributed(booster, collective);
        run.bytes[r] = booster.SaveToBuffer();
      } catch (const std::exception& e) {
        run.errors[r] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return run;
}

SplitRun TrainSplit(const Config& config, const Dataset& reference,
                    const std::vector<Table>& parts) {
  return TrainSplitEach(std::vector<Config>(parts.size(), config), reference, parts);
}

struct Case {
  const char* name;
  const char* objective;
  bool weighted;
  int iterations;
  int tier;
};

class DistributedTrainingTest : public ::testing::TestWithParam<Case> {};

TEST_P(DistributedTrainingTest, ThreeWorkersTrainTheWholeDataModel) {
  const Case& c = GetParam();
  Config config = testing_common::SmallBoostedConfig(c.objective, c.tier, c.iterations);
  config.token_num_leaves = 15;
  config.min_data_in_leaf = 5;
  const Table table = MakeTable(c.objective, 1500, c.weighted);
  std::shared_ptr<Dataset> whole = BuildWhole(table, config);

  Booster single(config, whole);
  single.Train();
  const std::vector<double> expected = single.Predict(table.x.data(), table.rows(), kFeatures);

  // Uneven shares, cut on ranking group boundaries.
  const std::vector<Table> parts = {Slice(table, 0, 300), Slice(table, 300, 1100),
                                    Slice(table, 1100, 1500)};
  const SplitRun run = TrainSplit(config, *whole, parts);
  for (int r = 0; r < 3; ++r) ASSERT_EQ(run.errors[r], "") << "rank " << r;
  EXPECT_EQ(run.bytes[1], run.bytes[0]);
  EXPECT_EQ(run.bytes[2], run.bytes[0]);

  Booster split(config, nullptr);
  split.LoadModelFromBuffer(run.bytes[0].data(), run.bytes[0].size());
  const std::vector<double> got = split.Predict(table.x.data(), table.rows(), kFeatures);
  ASSERT_EQ(got.size(), expected.size());
  if (c.tier < 3) {
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::fabs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-4);
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g", worst);
    RecordProperty("worst_raw_score_difference", text);
  } else {
    // Each worker draws its share of the tier-3 context rows from its own rows, so the context
    // is not the single process's: the models differ but fit the rows alike.
    auto rmse = [&](const std::vector<double>& scores) {
      double sum = 0.0;
      for (int i = 0; i < table.rows(); ++i)
        sum += (scores[i] - table.y[i]) * (scores[i] - table.y[i]);
      return std::sqrt(sum / table.rows());
    };
    const double ratio = rmse(got) / rmse(expected);
    EXPECT_NEAR(ratio, 1.0, 0.05);
    RecordProperty("rmse_ratio", std::to_string(ratio));
  }
  // The model did learn: not every row scores the same.
  EXPECT_GT(std::fabs(got[0] - got[1]) + std::fabs(got[1] - got[2]), 1e-3);

  // A fixed split trains the same bytes again; one worker trains the single-process bytes.
  EXPECT_EQ(TrainSplit(config, *whole, parts).bytes[0], run.bytes[0]);
  const SplitRun alone = TrainSplit(config, *whole, {table});
  ASSERT_EQ(alone.errors[0], "");
  EXPECT_EQ(alone.bytes[0], single.SaveToBuffer());
}

INSTANTIATE_TEST_SUITE_P(Objectives, DistributedTrainingTest,
                         ::testing::Values(Case{"regression", "regression", false, 8, 0},
                                           Case{"weighted_binary", "binary", true, 8, 0},
                                           Case{"lambdarank", "lambdarank", false, 5, 0},
                                           Case{"weighted_multiclass", "multiclass", true, 5, 0},
                                           Case{"tier1_binary", "binary", false, 6, 1},
                                           Case{"tier2_regression", "regression", false, 6, 2},
                                           Case{"tier2_weighted_binary", "binary", true, 6, 2},
                                           Case{"tier3_regression", "regression", true, 6, 3},
                                           Case{"tier2_multiclass", "multiclass", false, 4, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// On quantized gradients every sum of a tier-0 iteration (histograms, leaf sums, the scales'
// maxima) is an integer sum or a maximum, so the model does not depend on how the rows are
// split: one process, one worker and every split over 2 or 3 workers train the same bytes.
TEST(DistributedTrainingTest, QuantizedTierZeroTrainsTheSameBytesForAnySplit) {
  for (const char* objective : {"binary", "regression", "multiclass"}) {
    Config config = testing_common::SmallBoostedConfig(objective, 0, 8);
    config.token_num_leaves = 15;
    config.min_data_in_leaf = 5;
    config.quantized_gradients = true;
    const Table table = MakeTable(objective, 1500, false);
    std::shared_ptr<Dataset> whole = BuildWhole(table, config);
    Booster single(config, whole);
    single.Train();
    const std::vector<std::uint8_t> expected = single.SaveToBuffer();
    const std::vector<std::vector<Table>> splits = {
        {table},
        {Slice(table, 0, 700), Slice(table, 700, 1500)},
        {Slice(table, 0, 300), Slice(table, 300, 1100), Slice(table, 1100, 1500)}};
    for (const std::vector<Table>& parts : splits) {
      const SplitRun run = TrainSplit(config, *whole, parts);
      for (std::size_t r = 0; r < parts.size(); ++r) {
        ASSERT_EQ(run.errors[r], "") << objective << ", rank " << r;
        EXPECT_EQ(run.bytes[r], expected) << objective << ", " << parts.size() << " workers, rank "
                                          << r;
      }
    }
  }
}

TEST(DistributedTrainingTest, RejectsWhatCannotBeSplitOnEveryWorker) {
  const Table table = MakeTable("regression", 200, false);
  struct Reject {
    const char* objective;
    int tier;
    const char* message;
  };
  for (const Reject& r : {Reject{"quantile", 0, "does not support objective=quantile"},
                          Reject{"regression", 5, "tier 5"}}) {
    Config config = testing_common::SmallBoostedConfig(r.objective, r.tier, 2);
    std::shared_ptr<Dataset> whole = BuildWhole(table, config);
    const SplitRun run = TrainSplit(config, *whole, {Slice(table, 0, 100), Slice(table, 100, 200)});
    for (const std::string& error : run.errors) {
      EXPECT_NE(error.find(r.message), std::string::npos) << error;
    }
  }
}

TEST(DistributedTrainingTest, WorkersThatEndWithDifferentModelsAllFail) {
  // Rank 1 takes other steps: every exchange still matches, but the models drift apart, and
  // only rank 0's would be handed back. Every rank must raise instead.
  Config config = testing_common::SmallBoostedConfig("regression", 0, 3);
  const Table table = MakeTable("regression", 400, false);
  std::shared_ptr<Dataset> whole = BuildWhole(table, config);
  Config other = config;
  other.learning_rate = 2.0 * config.learning_rate;
  const SplitRun run = TrainSplitEach({config, other}, *whole,
                                      {Slice(table, 0, 200), Slice(table, 200, 400)});
  for (const std::string& error : run.errors) {
    EXPECT_NE(error.find("the workers ended with different models"), std::string::npos)
        << error;
  }
}

}  // namespace
}  // namespace tarnlight
