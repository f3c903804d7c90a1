// The tier-5 engine: its normalised view of binned and raw rows, context sampling, training
// (logging, early stopping and restore, regression mode, failures), predictions and context
// neighbours, independence of the thread count, and that it learns a simple problem.
#include "icl/engine.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "icl/episodes.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {
namespace {

using testing::MakeTable;
using testing::MakeTableLike;
using testing::SmallConfig;
using testing::Table;
using testing::Task;

// Compares object bytes, so the check is stricter than operator==: 0.0f and -0.0f differ, while
// two NaNs with the same bits match. The size test runs first, so memcmp never reads past the
// shorter vector. It suits element types without padding, such as the float and double used here.
template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Runs fn and returns the text of the Error it throws. If nothing is thrown, the fallback sentence
// comes back and shows up in the failed comparison. An exception of another type is not caught
// here and goes on to the test framework.
template <typename Error>
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "no exception of the expected type";
}

// Cuts the text at each newline and leaves the newline out. Empty lines are kept, but text after
// the last newline is dropped: "a\nb\n" gives two lines, "a\nb" only the first. Tests that count
// log lines therefore count finished ones.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  return lines;
}

// compare() limits the range to the length of s, so a string shorter than the prefix compares
// unequal instead of throwing.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(IclEngineTest, NormalizedViewAndRawRowsAgree) {
  const Config config = SmallConfig("binary");
  const Table t = MakeTable(60, 3, Task::kBinary, 1, config);
  const IclEngine engine(config, t.data.get());
  const std::vector<float>& x = engine.x_norm();
  const std::vector<std::uint8_t>& missing = engine.missing();
  // The view is row-major, with feature f of row i at i * 3 + f. The loops below index it that
  // way, so a wrong size has to end the test here.
  ASSERT_EQ(x.size(), 60u * 3);

  // Raw rows mapped with the training mappers give the training view bit for bit.
  std::vector<float> values(3);
  std::vector<std::uint8_t> flags(3);
  for (int i = 0; i < t.rows; ++i) {
    IclEngine::FillRowFromRaw(t.x.data() + i * 3, 3, t.data->GetBinMappers(), values.data(),
                              flags.data());
    for (int f = 0; f < 3; ++f) {
      const std::size_t at = i * 3 + f;
      ASSERT_EQ(std::memcmp(&values[f], &x[at], sizeof(float)), 0) << i << " " << f;
      ASSERT_EQ(flags[f], missing[at]) << i << " " << f;
      // A missing value is stored as 0 with its flag set. Zero also lies inside the normal range,
      // so only the flag tells the two apart.
      if (std::isnan(t.x[at])) {
        EXPECT_EQ(flags[f], 1);
        EXPECT_EQ(values[f], 0.0f);
      }
    }
  }
  // Bin b of a feature with D = bins - 1 becomes 2b / D - 1: the largest value gives 1, the
  // smallest non-missing one 2 / D - 1.
  for (int f = 0; f < 3; ++f) {
    // For example, 5 bins give D = 4: bin 1 maps to -0.5 and bin 4 to 1. Bin 0 would map to -1,
    // which no non-missing value is expected to reach.
    const float d = static_cast<float>(t.data->NumBins(f) - 1);
    // Both start outside [-1, 1], so the first non-missing value replaces each of them.
    float lo = 2.0f, hi = -2.0f;
    for (int i = 0; i < t.rows; ++i) {
      // The 0 stored for a missing value is a placeholder, not a bin position, and must not take
      // part in the range.
      if (missing[i * 3 + f]) continue;
      lo = std::min(lo, x[i * 3 + f]);
      hi = std::max(hi, x[i * 3 + f]);
    }
    EXPECT_EQ(hi, 1.0f) << f;
    EXPECT_EQ(lo, 2.0f / d - 1.0f) << f;
  }

  // A snapshot copies the rows of the view, the labels and the row indices.
  const ContextSnapshot s = engine.MakeSnapshot({5, 0, 59});
  EXPECT_EQ(s.num_rows, 3);
  EXPECT_EQ(s.num_features, 3);
  EXPECT_EQ(s.rows, (std::vector<std::int32_t>{5, 0, 59}));
  EXPECT_EQ(s.y, (std::vector<float>{t.y[5], t.y[0], t.y[59]}));
  // Row 5 of the view starts at 5 * 3 = 15 and is the first row of the snapshot, because the
  // requested order is kept.
  EXPECT_TRUE(std::equal(s.x.begin(), s.x.begin() + 3, x.begin() + 15));
  // Row 59 was asked for third, so its flags start at 2 * 3 = 6 in the snapshot and run to its
  // end.
  EXPECT_TRUE(std::equal(s.missing.begin() + 6, s.missing.end(), missing.begin() + 59 * 3));
  // Valid rows are 0 to 59, so 60 is the first index that must be refused.
  EXPECT_EQ(ErrorOf<DataError>([&] { engine.MakeSnapshot({60}); }),
            "tier=5: context row 60 outside the 60 training rows");
}

TEST(IclEngineTest, ContextRowsAreDealtEvenlyOverClasses) {
  // Two classes of 900 and 100 rows, interleaved.
  std::vector<float> x(1000), y(1000);
  for (int i = 0; i < 1000; ++i) {
    x[i] = static_cast<float>(i % 37);
    // Rows 3, 13, ..., 993 get label 1, which makes exactly 100 of the 1000.
    y[i] = i % 10 == 3 ? 1.0f : 0.0f;
  }
  Config config = SmallConfig("binary");
  auto data = Dataset::Build(x.data(), 1000, 1, y.data(), nullptr, nullptr, 0, config);
  const IclEngine engine(config, data.get());

  struct Case {
    std::int32_t size, majority, minority;
  };
  // A request for 400 would be 200 a class, but the minority has only 100 rows, so the majority
  // fills the other 300. A request for 150 splits into 75 and 75. A request for 5000 is cut to the
  // 1000 rows there are.
  for (const Case& c : {Case{400, 300, 100}, Case{150, 75, 75}, Case{5000, 900, 100}}) {
    const std::vector<std::int32_t> rows = engine.SampleContextRows(c.size, kFinalContextSalt);
    ASSERT_EQ(static_cast<int>(rows.size()), c.majority + c.minority) << c.size;
    // A set as large as the list means that no row was drawn twice, even when one class runs out.
    EXPECT_EQ(std::set<std::int32_t>(rows.begin(), rows.end()).size(), rows.size());
    int minority = 0;
    for (const std::int32_t r : rows) minority += y[r] == 1.0f;
    EXPECT_EQ(minority, c.minority) << c.size;
    // Round-robin: class 0, class 1, class 0, ... while both last.
    EXPECT_EQ(y[rows[0]], 0.0f);
    EXPECT_EQ(y[rows[1]], 1.0f);
  }
  // Another salt draws another sample.
  EXPECT_NE(engine.SampleContextRows(150, kFinalContextSalt),
            engine.SampleContextRows(150, kValidContextSalt));

  // Regression takes the first rows of the shuffle, whatever their labels.
  config.objective = "regression";
  // The dataset is the same as before; only the objective differs, so the 0/1 labels are now plain
  // numbers and there are no classes to balance.
  const IclEngine regression(config, data.get());
  const std::vector<std::int32_t> rows = regression.SampleContextRows(150, kFinalContextSalt);
  ASSERT_EQ(rows.size(), 150u);
  int minority = 0;
  for (const std::int32_t r : rows) minority += y[r] == 1.0f;
  // One row in ten is a minority row, so a plain shuffle gives about 15 in 150, while dealing by
  // class would give 75. The limit of 40 lies well between the two.
  EXPECT_LT(minority, 40);
}

// Each failure is checked by exception type and exact message. The order matters: the calls on an
// untrained engine come before Train(), and the shape checks come after it, since without a model
// the missing model would be reported instead.
TEST(IclEngineTest, Errors) {
  const Config config = SmallConfig("binary");
  // Seven rows is one below the minimum, so this checks the boundary itself. A null dataset is
  // reported with the same message.
  const Table seven = MakeTable(7, 2, Task::kBinary, 2, config);
  EXPECT_EQ(ErrorOf<DataError>([&] { IclEngine engine(config, seven.data.get()); }),
            "tier=5 requires at least 8 training rows");
  EXPECT_EQ(ErrorOf<DataError>([&] { IclEngine engine(config, nullptr); }),
            "tier=5 requires at least 8 training rows");

  const Table t = MakeTable(40, 2, Task::kBinary, 3, config);
  IclEngine engine(config, t.data.get());
  const std::vector<BinMapper>& mappers = t.data->GetBinMappers();
  // Six slots serve both neighbour calls below: 3 rows with 2 neighbours each, then 2 rows with 3
  // each.
  std::vector<std::int32_t> idx(6);
  std::vector<float> w(6);
  const std::string untrained = "tier=5: model not trained/loaded";
  // Rows, features and mappers all fit the training data here, so the missing model is the only
  // reason left to fail.
  EXPECT_EQ(ErrorOf<TrainError>([&] { engine.Predict(t.x.data(), 3, 2, mappers); }), untrained);
  EXPECT_EQ(ErrorOf<TrainError>([&] {
              engine.PredictNeighbors(t.x.data(), 3, 2, mappers, 2, idx.data(), w.data());
            }),
            untrained);
  EXPECT_EQ(ErrorOf<TrainError>([&] { engine.EnsureCache(); }), untrained);

  engine.Train();
  // The arguments are the raw values, the row count and the feature count, so this asks for 2 rows
  // of 3 features from a model trained on 2.
  EXPECT_EQ(ErrorOf<DataError>([&] { engine.Predict(t.x.data(), 2, 3, mappers); }),
            "Predict: num_features=3 does not match the 2 features the model was trained on");
  EXPECT_EQ(ErrorOf<DataError>([&] {
              engine.PredictNeighbors(t.x.data(), 2, 3, mappers, 3, idx.data(), w.data());
            }),
            "PredictNeighbors: feature count mismatch");
  // The feature count matches the model this time, but one mapper cannot bin two features, so the
  // mapper list needs a check of its own.
  const std::vector<BinMapper> one(mappers.begin(), mappers.begin() + 1);
  EXPECT_EQ(ErrorOf<DataError>([&] { engine.Predict(t.x.data(), 3, 2, one); }),
            "tier=5: 1 bin mappers for a model of 2 features");

  // A prediction-only engine cannot train.
  IclEngine loaded(engine.saved());
  EXPECT_EQ(ErrorOf<TrainError>([&] { loaded.Train(); }),
            "tier=5: no training data (a loaded model can only predict)");

  // An episode without context rows (a query share no validated configuration allows).
  Config all_queries = config;
  all_queries.icl_query_fraction = 1.0;
  IclEngine no_context(all_queries, t.data.get());
  EXPECT_EQ(ErrorOf<DataError>([&] { no_context.Train(); }),
            "tier=5: episode too small (raise icl_episode_rows)");
  // The exception leaves saved() null, so a caller can tell from it that no model came out of the
  // run.
  EXPECT_EQ(no_context.saved(), nullptr);
}

TEST(IclEngineTest, FailedTrainingKeepsNoModel) {
  // A NaN label makes the regression label scale, and so the first loss, non-finite.
  const Config config = SmallConfig("regression");
  Table t = MakeTable(40, 2, Task::kRegression, 4, config);
  t.y[7] = NAN;
  // The table was already binned with clean labels, so the dataset is built again to make sure
  // that the engine trains on the NaN.
  t.data = Dataset::Build(t.x.data(), t.rows, 2, t.y.data(), nullptr, nullptr, 0, config);
  IclEngine engine(config, t.data.get());
  EXPECT_EQ(ErrorOf<TrainError>([&] { engine.Train(); }), "tier=5: non-finite loss at step 1");
  EXPECT_EQ(engine.saved(), nullptr);
  // A failed run must look the same as one that never started: the later call reports a missing
  // model, not the loss error.
  EXPECT_EQ(ErrorOf<TrainError>([&] { engine.EnsureCache(); }), "tier=5: model not trained/loaded");
}

TEST(IclEngineTest, TrainingWithoutValidationLogsEveryEpoch) {
  Config config = SmallConfig("binary");
  config.icl_epochs = 3;
  config.icl_holdout_fraction = 0.0;  // nothing scores the epochs
  const Table t = MakeTable(50, 2, Task::kBinary, 5, config);
  IclEngine engine(config, t.data.get());
  ::testing::internal::CaptureStderr();
  engine.Train();
  const std::vector<std::string> lines = Lines(::testing::internal::GetCapturedStderr());

  // Three epoch lines and one closing line. The count must hold before lines[3] is read below.
  ASSERT_EQ(lines.size(), 4u);
  for (int e = 0; e < 3; ++e) {
    EXPECT_TRUE(StartsWith(lines[e],
                           "[TARNLIGHT INFO]  [epoch   " + std::to_string(e + 1) + "] train loss="))
        << lines[e];
    EXPECT_EQ(lines[e].find("valid"), std::string::npos);
  }
  const IclSaved& saved = *engine.saved();
  EXPECT_EQ(lines[3], "[TARNLIGHT INFO]  tier=5: training complete (" +
                          std::to_string(saved.model.weights.size()) + " params, context=32 rows)");
  // With no metric to rank the epochs, the last one counts as the best.
  EXPECT_EQ(engine.best_epoch(), 3);
  EXPECT_EQ(saved.objective, "binary");
  EXPECT_EQ(saved.num_class, 1);
  EXPECT_EQ(saved.context.num_rows, 32);  // min(context_size, N)
  EXPECT_EQ(saved.context.rows.size(), 32u);
  // The number of weights follows from the dimensions alone, so the saved vector must have exactly
  // that length.
  EXPECT_EQ(saved.model.weights.size(), IclModel::CountWeights(engine.dims()));
}

TEST(IclEngineTest, StepBudgetEndsTrainingWithTheEpochThatReachesIt) {
  // 50 rows in 25-row episodes: two steps an epoch.
  struct Case {
    int max_steps, epochs;
  };
  // At two steps an epoch, a budget of 3 is reached during epoch 2 and a budget of 5 during epoch
  // 3, so the runs last 2 and 3 epochs. A budget of 0 means no limit, and 100 is more than the 10
  // steps that five epochs take, so both run all five.
  for (const Case& c : std::vector<Case>{{3, 2}, {4, 2}, {5, 3}, {1, 1}, {0, 5}, {100, 5}}) {
    Config config = SmallConfig("binary");
    config.icl_epochs = 5;
    config.icl_max_steps = c.max_steps;
    // Without held-out rows no metric can stop the run early, so the step budget and the epoch
    // count alone decide its length.
    config.icl_holdout_fraction = 0.0;
    const Table t = MakeTable(50, 2, Task::kBinary, 5, config);
    IclEngine engine(config, t.data.get());
    engine.Train();
    EXPECT_EQ(engine.history().size(), static_cast<std::size_t>(c.epochs)) << c.max_steps;
    EXPECT_EQ(engine.best_epoch(), c.epochs) << c.max_steps;
  }
}

// Replaces the validation metric with a scripted sequence and records the weights it saw.
class ScriptedEngine : public IclEngine {
 public:
  // The script needs one value for each evaluation that may happen, so tests pass at least as many
  // as the epochs they expect to be scored. Values for later epochs show whether training went on
  // too long.
  ScriptedEngine(const Config& config, const Dataset* train, std::vector<double> metrics)
      : IclEngine(config, train), metrics_(std::move(metrics)) {}

  double EvaluateValid(const IclNetwork& network, const IclModel& model,
                       const std::vector<std::int32_t>& context_rows,
                       const ScoredRows& rows) const override {
    // The real metric runs too, so that its use of the workspace between steps is exercised.
    real_metrics_.push_back(IclEngine::EvaluateValid(network, model, context_rows, rows));
    // Keeps a copy of the weights for each evaluation, so entry e - 1 belongs to epoch e. Tests
    // compare these copies with the saved model to see which epoch was restored.
    seen_weights_.push_back(model.weights);
    seen_context_ = context_rows;
    seen_labels_ = rows.labels;
    // The weights were pushed just above, so the size minus one is the index of the current
    // evaluation: the first call returns metrics_[0].
    return metrics_[seen_weights_.size() - 1];
  }

  std::vector<double> metrics_;
  // The records are mutable because EvaluateValid is const. The context and labels hold the latest
  // call only, while the two vectors below grow by one entry a call.
  mutable std::vector<std::int32_t> seen_context_;
  mutable std::vector<float> seen_labels_;
  mutable std::vector<double> real_metrics_;
  mutable std::vector<std::vector<float>> seen_weights_;
};

TEST(IclEngineTest, EarlyStoppingRestoresTheBestEpoch) {
  Config config = SmallConfig("binary");
  config.icl_epochs = 6;
  // A patience of 2 ends the run at the second epoch in a row without improvement.
  config.early_stopping_rounds = 2;
  const Table t = MakeTable(64, 2, Task::kBinary, 6, config);
  const Table v = MakeTableLike(t, 30, Task::kBinary, 7);

  // Never better than epoch 1, and an improvement below 1e-10 does not count.
  for (const std::vector<double>& script :
       {std::vector<double>{0.5, 0.7, 0.6, 0.1, 0.1, 0.1},
        std::vector<double>{0.5, 0.5 - 5e-11, 0.5 - 9e-11, 0.1, 0.1, 0.1}}) {
    // In both scripts epoch 1 sets the best value and epochs 2 and 3 fail to beat it, so training
    // stops after three evaluations. The 0.1 values that follow would win if a fourth epoch were
    // scored.
    ScriptedEngine engine(config, t.data.get(), script);
    engine.SetValidData(v.data.get());
    ::testing::internal::CaptureStderr();
    engine.Train();
    const std::vector<std::string> lines = Lines(::testing::internal::GetCapturedStderr());

    ASSERT_EQ(engine.seen_weights_.size(), 3u);
    EXPECT_EQ(engine.best_epoch(), 1);
    EXPECT_TRUE(SameBytes(engine.saved()->model.weights, engine.seen_weights_[0]));
    // The weights did move between epochs 1 and 3. Without this, the equality above would also
    // hold for an engine that restores nothing.
    EXPECT_FALSE(SameBytes(engine.seen_weights_[2], engine.seen_weights_[0]));
    for (const double m : engine.real_metrics_) {
      EXPECT_TRUE(std::isfinite(m));
      EXPECT_GT(m, 0.0);
    }
    // The epoch that triggers the stop gets no line of its own: epochs 1 and 2, the stopping
    // message and the closing message make four.
    ASSERT_EQ(lines.size(), 4u);
    char expected[96];
    std::snprintf(expected, sizeof expected, "  valid binary_logloss=%.6g", script[0]);
    EXPECT_TRUE(StartsWith(lines[0], "[TARNLIGHT INFO]  [epoch   1] train loss=")) << lines[0];
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_TRUE(StartsWith(lines[1], "[TARNLIGHT INFO]  [epoch   2] train loss=")) << lines[1];
    EXPECT_EQ(lines[2], "[TARNLIGHT INFO]  tier=5: early stopping at epoch 3 (best=1)");
    EXPECT_TRUE(StartsWith(lines[3], "[TARNLIGHT INFO]  tier=5: training complete")) << lines[3];
  }

  // Without early_stopping_rounds icl_patience stops the validation set's run too (epochs 3 to
  // 5 do not beat epoch 2; an equal metric is no improvement); with icl_patience 0 every epoch
  // runs. The best epoch is restored either way.
  config.early_stopping_rounds = 0;
  for (const auto& c : {std::pair<int, std::size_t>{3, 5}, {0, 6}}) {
    config.icl_patience = c.first;
    ScriptedEngine engine(config, t.data.get(), {0.9, 0.3, 0.4, 0.35, 0.3, 0.8});
    engine.SetValidData(v.data.get());
    engine.Train();
    ASSERT_EQ(engine.seen_weights_.size(), c.second) << c.first;
    EXPECT_EQ(engine.best_epoch(), 2);
    // Index 1 holds the weights of epoch 2. In the run of six epochs the tie at epoch 5 must not
    // replace them.
    EXPECT_TRUE(SameBytes(engine.saved()->model.weights, engine.seen_weights_[1]));
  }
}

TEST(IclEngineTest, HoldoutRowsAreASeededSortedShare) {
  Config config = SmallConfig("binary");
  const Table t = MakeTable(64, 2, Task::kBinary, 6, config);
  // {fraction, rows held}: 6.4 rounds to 6; a share that rounds to no row, or that would leave
  // fewer than 8 rows for the episodes, holds none.
  for (const auto& c : {std::pair<double, std::size_t>{0.1, 6}, {0.5, 32}, {0.0, 0}, {0.007, 0}}) {
    config.icl_holdout_fraction = c.first;
    IclEngine engine(config, t.data.get());
    const std::vector<std::int32_t> held = engine.HoldoutRows();
    ASSERT_EQ(held.size(), c.second) << c.first;
    EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
    // The list is sorted, so a repeated row would sit next to its twin, and finding no equal
    // neighbours proves that the rows are distinct.
    EXPECT_EQ(std::adjacent_find(held.begin(), held.end()), held.end());
    for (const std::int32_t row : held) EXPECT_TRUE(row >= 0 && row < 64);
    // A second engine with the same configuration and data must hold out the same rows, so the
    // choice depends on the seed and not on state left by earlier calls.
    IclEngine again(config, t.data.get());
    EXPECT_EQ(again.HoldoutRows(), held);
  }
  config.icl_holdout_fraction = 0.5;
  const Table small = MakeTable(15, 2, Task::kBinary, 6, config);
  EXPECT_TRUE(IclEngine(config, small.data.get()).HoldoutRows().empty());  // 8 held, 7 left
  config.seed = 4;
  EXPECT_NE(IclEngine(config, t.data.get()).HoldoutRows(),
            IclEngine(SmallConfig("binary"), t.data.get()).HoldoutRows());
}

TEST(IclEngineTest, HeldOutRowsStopTrainingWithoutAValidationSet) {
  Config config = SmallConfig("binary");
  config.icl_epochs = 8;
  // A quarter of 64 rows holds out 16 and leaves 48 for the episodes and the context.
  config.icl_holdout_fraction = 0.25;
  config.icl_patience = 2;
  const Table t = MakeTable(64, 2, Task::kBinary, 6, config);
  ScriptedEngine engine(config, t.data.get(), {0.6, 0.4, 0.5, 0.45, 0.1, 0.1, 0.1, 0.1});
  ::testing::internal::CaptureStderr();
  engine.Train();
  const std::vector<std::string> lines = Lines(::testing::internal::GetCapturedStderr());

  // Epoch 2 is best; epochs 3 and 4 use up the patience; epoch 2's weights are kept.
  ASSERT_EQ(engine.seen_weights_.size(), 4u);
  EXPECT_EQ(engine.best_epoch(), 2);
  EXPECT_TRUE(SameBytes(engine.saved()->model.weights, engine.seen_weights_[1]));
  // Epochs 1 to 3 each log a line, since the patience is not yet used up at epoch 3. The stopping
  // message takes the place of epoch 4's line, and the closing message is the fifth.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("  held-out binary_logloss=0.6"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[3], "[TARNLIGHT INFO]  tier=5: early stopping at epoch 4 (best=2)");

  // The held-out rows are scored with their own labels and never serve as context.
  const std::vector<std::int32_t> held = engine.HoldoutRows();
  ASSERT_EQ(held.size(), 16u);
  std::vector<float> held_labels;
  // Walks the held-out rows in their sorted order, which is also the order in which the engine
  // must hand over their labels.
  for (const std::int32_t row : held) held_labels.push_back(t.data->Labels()[row]);
  EXPECT_EQ(engine.seen_labels_, held_labels);
  EXPECT_FALSE(engine.seen_context_.empty());
  for (const std::int32_t row : engine.seen_context_) {
    // binary_search needs the sorted order that HoldoutRows() returns.
    EXPECT_FALSE(std::binary_search(held.begin(), held.end(), row)) << row;
  }
  for (const double m : engine.real_metrics_) EXPECT_TRUE(std::isfinite(m));
  // The history keeps the held-out metric apart from a validation set's.
  ASSERT_EQ(engine.history().size(), 4u);
  // Entry 1 is epoch 2, whose scripted metric is 0.4. The validation field stays NaN because no
  // validation set was given.
  EXPECT_EQ(engine.history()[1].holdout_metric, 0.4);
  EXPECT_TRUE(std::isnan(engine.history()[1].valid_metric));

  // early_stopping_rounds, when set, is the patience for held-out rows too.
  config.early_stopping_rounds = 1;
  ScriptedEngine strict(config, t.data.get(), {0.6, 0.4, 0.5, 0.45, 0.1, 0.1, 0.1, 0.1});
  strict.Train();
  // With a patience of 1, epoch 3 (0.5 against the best 0.4) already ends the run, although
  // icl_patience is still 2.
  EXPECT_EQ(strict.seen_weights_.size(), 3u);
}

TEST(IclEngineTest, ValidationContextIsSizedByTheEpisodes) {
  Config config = SmallConfig("binary");
  // One epoch means one evaluation, which is why a script with a single value is enough.
  config.icl_epochs = 1;
  config.context_size = 320;
  const Table t = MakeTable(400, 2, Task::kBinary, 6, config);
  const Table v = MakeTableLike(t, 20, Task::kBinary, 7);
  ScriptedEngine engine(config, t.data.get(), {0.5});
  engine.SetValidData(v.data.get());
  engine.Train();
  // 32-row episodes hold 24 context rows, so validation takes the floor of 256 distinct
  // training rows; the saved model keeps the full 320-row context for prediction.
  EXPECT_EQ(engine.seen_context_.size(), 256u);
  EXPECT_EQ(std::set<std::int32_t>(engine.seen_context_.begin(), engine.seen_context_.end()).size(),
            256u);
  EXPECT_EQ(engine.saved()->context.num_rows, 320);
}

// The parameter is the objective name. Each name in the list below runs as a test of its own.
class RegressionModeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RegressionModeTest, RegressionNamesTrainOnTheLabelScale) {
  Config config = SmallConfig(GetParam());
  config.icl_epochs = 1;
  const Table t = MakeTable(40, 2, Task::kRegression, 8, config);
  IclEngine engine(config, t.data.get());
  // The mode is fixed at construction, so it can be checked before any training.
  EXPECT_FALSE(engine.dims().classification);
  engine.Train();

  double mean = 0.0;
  for (const float y : t.y) mean += y;
  mean /= t.rows;
  double squares = 0.0;
  // This is the population deviation: the sum of squares is divided by the number of rows, not by
  // one less. The equality checks below are exact, so the sums run in double precision and in row
  // order.
  for (const float y : t.y) squares += (y - mean) * (y - mean);
  const IclModel& model = engine.saved()->model;
  EXPECT_EQ(model.label_mean, mean);
  EXPECT_EQ(model.label_std, std::sqrt(squares / t.rows));
  // Predictions come back on the label scale: near the labels' range, not standardised.
  const std::vector<double> p = engine.Predict(t.x.data(), t.rows, 2, t.data->GetBinMappers());
  double predicted_mean = 0.0;
  for (const double v : p) predicted_mean += v / t.rows;
  EXPECT_NEAR(predicted_mean, mean, 2.0 * model.label_std);
}

INSTANTIATE_TEST_SUITE_P(Names, RegressionModeTest,
                         ::testing::Values("regression", "regression_l2", "mse", "regression_l1",
                                           "mae", "huber", "quantile"));

TEST(IclEngineTest, ConstantRegressionLabelsGetTheFlooredScale) {
  Config config = SmallConfig("regression");
  config.icl_epochs = 1;
  Table t = MakeTable(20, 2, Task::kRegression, 9, config);
  std::fill(t.y.begin(), t.y.end(), 4.0f);
  // The labels were overwritten after the table was built, so the dataset is built again from the
  // constant ones.
  t.data = Dataset::Build(t.x.data(), t.rows, 2, t.y.data(), nullptr, nullptr, 0, config);
  IclEngine engine(config, t.data.get());
  engine.Train();
  EXPECT_EQ(engine.saved()->model.label_mean, 4.0);
  // Equal labels have a deviation of 0, which could not serve as a divisor, so the scale is held
  // at 1e-12. The mean is exact because 4 and its sums are exact in floating point.
  EXPECT_EQ(engine.saved()->model.label_std, 1e-12);
}

TEST(IclEngineTest, PredictShapesAndLoadedEngine) {
  struct Case {
    const char* objective;
    int num_class;
    Task task;
    int outputs;
  };
  for (const Case& c :
       {Case{"binary", 1, Task::kBinary, 1}, Case{"multiclass", 4, Task::kMulticlass4, 4}}) {
    Config config = SmallConfig(c.objective, c.num_class);
    config.icl_epochs = 1;
    const Table t = MakeTable(48, 3, c.task, 10, config);
    IclEngine engine(config, t.data.get());
    engine.Train();
    const std::vector<BinMapper>& mappers = t.data->GetBinMappers();
    const std::vector<double> p = engine.Predict(t.x.data(), 3, 3, mappers);
    // The output is row-major with one group of values a row: 3 values for binary and 3 * 4 = 12
    // for four classes.
    ASSERT_EQ(p.size(), 3u * c.outputs) << c.objective;
    for (const double v : p) EXPECT_TRUE(std::isfinite(v));
    // Zero rows is a valid request and gives an empty result, not an error.
    EXPECT_TRUE(engine.Predict(t.x.data(), 0, 3, mappers).empty());

    // One row alone predicts what it predicts among others; a prediction-only engine built
    // from the saved model predicts the same bytes.
    const std::vector<double> second = engine.Predict(t.x.data() + 3, 1, 3, mappers);
    EXPECT_TRUE(
        SameBytes(second, std::vector<double>(p.begin() + c.outputs, p.begin() + 2 * c.outputs)));
    // The loaded engine gets no Config, so its tier, objective and class count must all come from
    // the saved model.
    const IclEngine loaded(engine.saved());
    EXPECT_EQ(loaded.config().tier, 5);
    EXPECT_EQ(loaded.config().objective, c.objective);
    EXPECT_EQ(loaded.config().num_class, c.num_class);
    EXPECT_TRUE(SameBytes(loaded.Predict(t.x.data(), 3, 3, mappers), p));
  }
}

// Prediction runs over blocks of rows dealt to the threads: 200 rows (several blocks, the last
// one partial) give the same bytes on 1 and 3 threads and when asked for in uneven pieces.
TEST(IclEngineTest, PredictionIgnoresTheBatchSizeAndTheThreadCount) {
  Config config = SmallConfig("multiclass", 4);
  config.icl_epochs = 1;
  const Table t = MakeTable(200, 3, Task::kMulticlass4, 21, config);
  IclEngine engine(config, t.data.get());
  engine.Train();
  const std::vector<BinMapper>& mappers = t.data->GetBinMappers();
  // The OpenMP thread count outlives this test, so it is remembered here and put back below. The
  // checks in between are EXPECTs, which do not return early and skip the reset.
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  const std::vector<double> whole = engine.Predict(t.x.data(), 200, 3, mappers);
  omp_set_num_threads(3);
  EXPECT_TRUE(SameBytes(engine.Predict(t.x.data(), 200, 3, mappers), whole));
  std::vector<double> pieces;
  // The pieces of 1, 73 and 126 rows follow on from one another and add up to 200, so joining
  // their outputs in order must rebuild the whole result.
  for (const auto& [begin, count] : {std::pair{0, 1}, std::pair{1, 73}, std::pair{74, 126}}) {
    const std::vector<double> p = engine.Predict(t.x.data() + begin * 3, count, 3, mappers);
    pieces.insert(pieces.end(), p.begin(), p.end());
  }
  omp_set_num_threads(before);
  EXPECT_TRUE(SameBytes(pieces, whole));
}

TEST(IclEngineTest, NeighboursAreTheMostAttendedContextRows) {
  Config config = SmallConfig("binary");
  config.context_size = 16;
  config.icl_epochs = 1;
  const Table t = MakeTable(40, 2, Task::kBinary, 11, config);
  IclEngine engine(config, t.data.get());
  engine.Train();
  const std::vector<BinMapper>& mappers = t.data->GetBinMappers();
  const std::vector<std::int32_t>& context = engine.saved()->context.rows;
  ASSERT_EQ(context.size(), 16u);

  const int n = 5;
  const int k = 20;  // more than the 16 context rows
  // Both buffers start with 7, a value that the padding checks reject, so a slot the engine fails
  // to write is noticed.
  std::vector<std::int32_t> idx(n * k, 7);
  std::vector<float> w(n * k, 7.0f);
  engine.PredictNeighbors(t.x.data(), n, 2, mappers, k, idx.data(), w.data());
  for (int i = 0; i < n; ++i) {
    double total = 0.0;
    std::set<std::int32_t> distinct;
    for (int j = 0; j < 16; ++j) {
      // Each query row owns k = 20 slots in a row. The first 16 hold real neighbours, and the
      // indices are training row numbers, not positions within the context.
      const std::int32_t row = idx[i * k + j];
      EXPECT_NE(std::find(context.begin(), context.end(), row), context.end()) << row;
      distinct.insert(row);
      EXPECT_GE(w[i * k + j], 0.0f);
      if (j > 0) {
        // Weights must not rise along a row, but equal neighbours are allowed.
        EXPECT_LE(w[i * k + j], w[i * k + j - 1]) << i << " " << j;
      }
      total += w[i * k + j];
    }
    EXPECT_EQ(distinct.size(), 16u);
    EXPECT_NEAR(total, 1.0, 1e-5);  // the whole context was returned
    for (int j = 16; j < k; ++j) {
      // Slots beyond the context size are filled with row -1 and weight 0, so a caller can tell
      // padding from a real neighbour.
      EXPECT_EQ(idx[i * k + j], -1);
      EXPECT_EQ(w[i * k + j], 0.0f);
    }
  }

  // k below the context size returns the leading columns of the full answer.
  std::vector<std::int32_t> idx3(n * 3);
  std::vector<float> w3(n * 3);
  engine.PredictNeighbors(t.x.data(), n, 2, mappers, 3, idx3.data(), w3.data());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(idx3[i * 3 + j], idx[i * k + j]);
      EXPECT_EQ(w3[i * 3 + j], w[i * k + j]);
    }
  }
}

TEST(IclEngineTest, ResultsDoNotDependOnTheThreadCount) {
  Config config = SmallConfig("binary");
  config.icl_epochs = 3;
  config.context_size = 48;
  // Both tables are built once and shared by the two runs, so a difference can only come from
  // training or prediction.
  const Table t = MakeTable(96, 3, Task::kBinary, 12, config);
  const Table v = MakeTableLike(t, 40, Task::kBinary, 13);

  struct Run {
    std::shared_ptr<IclSaved> saved;
    int best_epoch;
    std::vector<double> predictions;
    std::vector<float> neighbour_weights;
  };
  const int before = omp_get_max_threads();
  std::vector<Run> runs;
  for (const int threads : {1, 2}) {
    omp_set_num_threads(threads);
    // A fresh engine for each thread count repeats the whole path, from training through early
    // choice of an epoch to prediction, instead of reusing a model.
    IclEngine engine(config, t.data.get());
    engine.SetValidData(v.data.get());
    engine.Train();
    // The weight buffer is sized up front for 40 rows with 4 neighbours each, because
    // PredictNeighbors writes through a raw pointer.
    Run run{engine.saved(), engine.best_epoch(), {}, std::vector<float>(v.rows * 4)};
    run.predictions = engine.Predict(v.x.data(), v.rows, 3, t.data->GetBinMappers());
    std::vector<std::int32_t> idx(v.rows * 4);
    engine.PredictNeighbors(v.x.data(), v.rows, 3, t.data->GetBinMappers(), 4, idx.data(),
                            run.neighbour_weights.data());
    runs.push_back(std::move(run));
  }
  omp_set_num_threads(before);
  const IclSaved& a = *runs[0].saved;
  const IclSaved& b = *runs[1].saved;
  EXPECT_EQ(runs[0].best_epoch, runs[1].best_epoch);
  // Byte equality is asked for because even a change in the order of floating-point sums between
  // threads could alter the last bits.
  EXPECT_TRUE(SameBytes(a.model.weights, b.model.weights));
  EXPECT_TRUE(SameBytes(a.context.x, b.context.x));
  EXPECT_EQ(a.context.rows, b.context.rows);
  EXPECT_TRUE(SameBytes(runs[0].predictions, runs[1].predictions));
  EXPECT_TRUE(SameBytes(runs[0].neighbour_weights, runs[1].neighbour_weights));
}

// Mean binary cross-entropy from raw scores: each logit goes through the sigmoid, and the
// probability given to the true label is scored. A logit of 0 gives p = 0.5 and a loss of about
// 0.693 for either label. There must be one logit for each label, and y must not be empty.
double LogLoss(const std::vector<double>& logits, const std::vector<float>& y) {
  double total = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double p = 1.0 / (1.0 + std::exp(-logits[i]));
    total -= y[i] > 0.5f ? std::log(p) : std::log(1.0 - p);
  }
  return total / static_cast<double>(y.size());
}

TEST(IclEngineTest, LearnsASimpleBinaryProblem) {
  Config config = SmallConfig("binary");
  config.icl_d_model = 16;
  config.icl_row_dim = 32;
  config.icl_icl_layers = 2;
  config.icl_epochs = 30;  // the default
  config.context_size = 128;
  config.icl_episode_rows = 128;
  config.icl_lr = 3e-3;
  config.icl_dropout = 0.0;
  // The labels depend on the first two features only, so the other two are noise that the model
  // has to learn to ignore.
  const Table t = MakeTable(300, 4, Task::kBinary, 14, config);
  const Table v = MakeTableLike(t, 200, Task::kBinary, 15);
  IclEngine engine(config, t.data.get());
  engine.SetValidData(v.data.get());
  engine.Train();

  double positive = 0.0;
  for (const float y : t.y) positive += y;
  const double rate = positive / t.rows;
  // The log-odds of the training rate make the sigmoid return that rate for each row, which is the
  // best guess without looking at features. A rate of 0.75 gives log(3), about 1.099. The rate
  // must lie strictly between 0 and 1 for the logit to be finite.
  const std::vector<double> constant(v.rows, std::log(rate / (1.0 - rate)));
  const double baseline = LogLoss(constant, v.y);
  const double learned =
      LogLoss(engine.Predict(v.x.data(), v.rows, 4, t.data->GetBinMappers()), v.y);
  // Halving the baseline takes real use of the features: with balanced labels the constant guess
  // costs about 0.693, so the model has to get below about 0.347.
  EXPECT_LT(learned, 0.5 * baseline) << "constant " << baseline << ", learned " << learned;
}

}  // namespace
}  // namespace icl
}  // namespace tarnlight
