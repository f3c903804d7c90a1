// The boosting loop end to end: metrics fall for every tier and objective, validation scores
// match prediction from raw values, early stopping and truncation, progress lines, the finite
// check, tier-3 context sampling, prediction entry points and thread-count independence.
#include "tarnlight/booster.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "booster/booster_access.h"
#include "common/small_configs.h"
#include "data/bin_mapper.h"
#include "data/token_plan.h"
#include "model/attention_lanes.h"
#include "objective/objective.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

struct Problem {
  std::vector<float> x;
  std::vector<float> y;
  std::int32_t n;
  std::int32_t f;
};

// A smooth signal of the first two features; `kind` picks the label form.
Problem MakeProblem(const std::string& kind, std::int32_t n, std::uint32_t seed,
                    std::int32_t f = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  Problem p{std::vector<float>(static_cast<std::size_t>(n) * f), std::vector<float>(n), n, f};
  for (auto& v : p.x) v = normal(rng);
  for (std::int32_t i = 0; i < n; ++i) {
    const float s = p.x[i * f] + 0.5f * p.x[i * f + 1] * p.x[i * f + 1];
    if (kind == "binary") {
      p.y[i] = s > 0.5f ? 1.0f : 0.0f;
    } else if (kind == "multiclass") {
      p.y[i] = s < 0.0f ? 0.0f : (s < 1.0f ? 1.0f : 2.0f);
    } else {
      p.y[i] = s + 0.1f * normal(rng);
    }
  }
  return p;
}

Config MakeConfig(const std::string& objective, int tier, int iterations) {
  Config c = testing_common::SmallBoostedConfig(objective, tier, iterations);
  c.min_data_in_leaf = 5;
  c.token_num_leaves = 7;
  c.gate_num_leaves = 7;
  c.num_tokens = 4;
  c.seed = 11;
  c.row_context_size = 50;
  return c;
}

const Model& ModelOf(const Booster& booster) { return BoosterAccess::BoostedModel(booster); }

std::shared_ptr<Dataset> BuildData(const Problem& p, const Config& c) {
  return std::shared_ptr<Dataset>(
      Dataset::Build(p.x.data(), p.n, p.f, p.y.data(), nullptr, nullptr, 0, c));
}

double Metric(const Config& c, const Problem& p, const std::vector<double>& scores) {
  return Objective::Create(c)->EvalMetric(scores.data(), p.n, p.y.data(), nullptr);
}

// A booster trained on `train` with `valid` as validation data, its log lines swallowed.
std::unique_ptr<Booster> TrainWithValidation(const Config& c, const Problem& train,
                                             const Problem& valid) {
  auto train_data = BuildData(train, c);
  auto booster = std::make_unique<Booster>(c, train_data);
  booster->AddValidData(std::shared_ptr<Dataset>(Dataset::BuildLike(
      *train_data, valid.x.data(), valid.n, valid.y.data(), nullptr, nullptr, 0)));
  testing::internal::CaptureStderr();
  booster->Train();
  testing::internal::GetCapturedStderr();
  return booster;
}

struct TierObjective {
  int tier;
  std::string objective;
};

class EndToEndTest : public testing::TestWithParam<TierObjective> {};

TEST_P(EndToEndTest, MetricFallsAndValidationMatchesPrediction) {
  const auto& [tier, objective] = GetParam();
  const std::string kind = objective == "multiclass" || objective == "binary" ? objective : "reg";
  const Problem train = MakeProblem(kind, 400, 1), valid = MakeProblem(kind, 120, 2);
  Config c = MakeConfig(objective, tier, 8);
  const auto trained = TrainWithValidation(c, train, valid);
  Booster& booster = *trained;

  std::vector<double> initial;
  for (std::int32_t i = 0; i < train.n; ++i) {
    for (double v : ModelOf(booster).init_score) initial.push_back(v);
  }
  const std::vector<double> fitted = booster.Predict(train.x.data(), train.n, train.f);
  EXPECT_LT(Metric(c, train, fitted), 0.9 * Metric(c, train, initial));

  // Validation scores were built from bins with tables that include self-attention logits;
  // prediction maps raw values and computes those logits directly, with the same kernels.
  EXPECT_EQ(booster.Predict(valid.x.data(), valid.n, valid.f), booster.ValidScores());
}

INSTANTIATE_TEST_SUITE_P(TiersAndObjectives, EndToEndTest,
                         testing::ValuesIn(std::vector<TierObjective>{{0, "regression"},
                                                                      {1, "huber"},
                                                                      {2, "quantile"},
                                                                      {3, "regression"},
                                                                      {0, "binary"},
                                                                      {1, "binary"},
                                                                      {2, "binary"},
                                                                      {3, "binary"},
                                                                      {0, "multiclass"},
                                                                      {1, "multiclass"},
                                                                      {2, "multiclass"},
                                                                      {3, "multiclass"},
                                                                      {2, "regression"},
                                                                      {3, "huber"}}));

struct ReplayCase {
  int tier;
  const char* objective;
  int tokens;
  int heads;
  int d_attn;
  const char* mask;
};

std::ostream& operator<<(std::ostream& os, const ReplayCase& c) {
  return os << c.objective << " tier " << c.tier << " T" << c.tokens << " H" << c.heads << " d"
            << c.d_attn << " " << c.mask;
}

class TrainingScoresTest : public testing::TestWithParam<ReplayCase> {};

// Training accumulates each block's output into the training scores in its own forward pass;
// predicting the training rows evaluates the saved blocks afresh. Both run the model's kernels,
// so the scores agree to the last bit: warm-up blocks, attentive blocks and the tier-3 step.
TEST_P(TrainingScoresTest, PredictionOfTheTrainingRowsReplaysThem) {
  const ReplayCase& k = GetParam();
  const Problem p = MakeProblem(k.objective, 400, 5, 12);
  Config c = MakeConfig(k.objective, k.tier, 7);
  c.num_tokens = k.tokens;
  c.num_heads = k.heads;
  c.d_attn = k.d_attn;
  c.attn_mask = k.mask;
  c.attn_warmup = 2;
  // A sharp context temperature over a quarter of the rows, so that blocks take the step.
  c.row_tau = 0.1;
  c.row_context_size = 100;
  Booster booster(c, BuildData(p, c));
  testing::internal::CaptureStderr();
  booster.Train();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(ModelOf(booster).blocks.size(), 7u);
  // The masked multiclass shape's blocks fit the training rows too closely for the step to pay,
  // so it checks the replay only.
  if (k.tier == 3 && std::string(k.mask) == "full") {
    bool stepped = false;
    for (const AttentiveBlock& block : ModelOf(booster).blocks) {
      stepped = stepped || block.cross_gamma != 0.0f;
    }
    EXPECT_TRUE(stepped) << "no block took a cross-sample step";
  }
  const std::vector<double> predicted = booster.Predict(p.x.data(), p.n, p.f);
  const std::vector<double>& trained = BoosterAccess::TrainScores(booster);
  ASSERT_EQ(predicted.size(), trained.size());
  std::size_t differ = 0;
  for (std::size_t j = 0; j < predicted.size(); ++j) differ += predicted[j] != trained[j];
  EXPECT_EQ(differ, 0u) << "of " << predicted.size() << " scores";
}

INSTANTIATE_TEST_SUITE_P(
    TiersAndObjectives, TrainingScoresTest,
    testing::ValuesIn(std::vector<ReplayCase>{
        {0, "binary", 4, 2, 4, "full"},
        {1, "binary", 4, 2, 4, "full"},
        {2, "binary", 4, 2, 4, "full"},
        {3, "binary", 4, 2, 4, "full"},
        {0, "multiclass", 4, 2, 4, "full"},
        {1, "multiclass", 4, 2, 4, "full"},
        {2, "multiclass", 4, 2, 4, "full"},
        {3, "multiclass", 4, 2, 4, "full"},
        // Shapes off the common paths: the scalar kernels (more than eight tokens), three heads
        // with d = 6 (the one d where the two logit scales differ) and feature-local masks.
        {2, "binary", 10, 3, 6, "feature_local"},
        {3, "multiclass", 6, 3, 7, "feature_local"}}));

TEST(BoosterTest, EarlyStoppingKeepsTheBestBlock) {
  // Validation labels are the negated training labels, so every iteration after the first
  // makes the validation metric worse.
  const Problem train = MakeProblem("reg", 300, 3);
  Problem valid = train;
  for (float& y : valid.y) y = -y;
  Config c = MakeConfig("regression", 0, 50);
  c.early_stopping_rounds = 3;
  auto data = BuildData(train, c);
  Booster booster(c, data);
  booster.AddValidData(std::shared_ptr<Dataset>(
      Dataset::BuildLike(*data, valid.x.data(), valid.n, valid.y.data(), nullptr, nullptr, 0)));
  testing::internal::CaptureStderr();
  booster.Train();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Early stopping at iteration 4 (best=1)"), std::string::npos) << log;
  EXPECT_EQ(booster.BestIteration(), 1);
  EXPECT_EQ(ModelOf(booster).blocks.size(), 1u);
  // The history keeps every iteration run, also those truncation removed.
  const auto& history = booster.EvalHistory();
  ASSERT_EQ(history.size(), 4u);
  for (std::size_t i = 1; i < history.size(); ++i) {
    EXPECT_GT(history[i].valid, history[0].valid) << i;
    EXPECT_LT(history[i].train, history[i - 1].train) << i;
  }

  // Without validation data nothing is removed, whatever early_stopping_rounds says.
  Booster plain(c, data);
  testing::internal::CaptureStderr();
  plain.Train();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ModelOf(plain).blocks.size(), 50u);
  ASSERT_EQ(plain.EvalHistory().size(), 50u);
  EXPECT_FALSE(plain.HasValidData());
  EXPECT_EQ(plain.EvalHistory().back().valid, 0.0);
  // The last training metric is the metric of the final model's predictions.
  const double final_metric = Metric(c, train, plain.Predict(train.x.data(), train.n, train.f));
  EXPECT_NEAR(plain.EvalHistory().back().train, final_metric, 1e-6 * final_metric);
}

TEST(BoosterTest, ModelImageRoundTripsThroughMemory) {
  const Problem p = MakeProblem("multiclass", 200, 8);
  Config c = MakeConfig("multiclass", 2, 4);
  Booster booster(c, BuildData(p, c));
  testing::internal::CaptureStderr();
  booster.Train();
  const std::vector<std::uint8_t> image = booster.SaveToBuffer();
  Config other = MakeConfig("regression", 0, 1);
  Booster loaded(other, nullptr);
  loaded.LoadModelFromBuffer(image.data(), image.size());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.Predict(p.x.data(), p.n, p.f), booster.Predict(p.x.data(), p.n, p.f));
  EXPECT_EQ(loaded.GetConfig().objective, "multiclass");
  EXPECT_EQ(loaded.SaveToBuffer(), image);

  // A damaged image throws and leaves the booster as it was.
  std::vector<std::uint8_t> damaged = image;
  damaged[damaged.size() / 2] ^= 0xFF;
  EXPECT_THROW(loaded.LoadModelFromBuffer(damaged.data(), damaged.size()), IOError);
  EXPECT_THROW(loaded.LoadModelFromBuffer(image.data(), image.size() - 1), IOError);
  EXPECT_EQ(loaded.Predict(p.x.data(), p.n, p.f), booster.Predict(p.x.data(), p.n, p.f));
}

TEST(BoosterTest, ProgressLineSchedule) {
  const Problem p = MakeProblem("reg", 120, 4);
  for (int iterations : {100, 15}) {
    Config c = MakeConfig("regression", 0, iterations);
    c.token_num_leaves = 2;
    Booster booster(c, BuildData(p, c));
    testing::internal::CaptureStderr();
    booster.Train();
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<int> logged;
    for (std::size_t at = log.find("] train"); at != std::string::npos;
         at = log.find("] train", at + 1)) {
      logged.push_back(std::stoi(log.substr(log.rfind('[', at) + 1)));
    }
    std::vector<int> expected;
    for (int it = 1; it <= iterations; ++it) {
      if (iterations <= 19 || it % (iterations / 10) == 0 || it == 1) expected.push_back(it);
    }
    EXPECT_EQ(logged, expected);
    EXPECT_NE(log.find("[TARNLIGHT INFO]  [   1] train rmse="), std::string::npos);
  }
}

// Progress lines and the booster print the metric's own name; the probability transform is the
// objective's (rows of 1 - p, p for binary, a softmax for multiclass) and nothing else has one.
struct ObjectiveOutput {
  std::string objective;
  std::string metric;
  int proba_columns;  // 0: no probabilities
};

class ObjectiveOutputTest : public testing::TestWithParam<ObjectiveOutput> {};

TEST_P(ObjectiveOutputTest, MetricNameAndProbabilities) {
  const ObjectiveOutput& param = GetParam();
  const std::string kind =
      param.objective == "multiclass" || param.objective == "binary" ? param.objective : "reg";
  const Problem p = MakeProblem(kind, 150, 4), valid = MakeProblem(kind, 40, 5);
  const Config c = MakeConfig(param.objective, 1, 3);
  auto train_data = BuildData(p, c);
  Booster booster(c, train_data);
  booster.AddValidData(std::shared_ptr<Dataset>(Dataset::BuildLike(
      *train_data, valid.x.data(), valid.n, valid.y.data(), nullptr, nullptr, 0)));
  testing::internal::CaptureStderr();
  booster.Train();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(booster.MetricName(), param.metric);
  EXPECT_NE(log.find("[   1] train " + param.metric + "="), std::string::npos) << log;
  EXPECT_NE(log.find("  valid " + param.metric + "="), std::string::npos) << log;

  if (param.proba_columns == 0) {
    try {
      booster.PredictProba(p.x.data(), p.n, p.f);
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                "predict_proba needs a classification model; this model's objective is '" +
                    param.objective + "' (use predict for its scores)");
    }
    EXPECT_THROW(booster.NumProbaColumns(), ConfigError);
    return;
  }
  const int columns = param.proba_columns;
  EXPECT_EQ(booster.NumProbaColumns(), columns);
  const std::vector<double> scores = booster.Predict(p.x.data(), p.n, p.f);
  const std::vector<double> proba = booster.PredictProba(p.x.data(), p.n, p.f);
  ASSERT_EQ(proba.size(), static_cast<std::size_t>(p.n) * columns);
  std::vector<double> expected(proba.size());
  for (std::int32_t i = 0; i < p.n; ++i) {
    double* row = &expected[static_cast<std::size_t>(i) * columns];
    if (param.objective == "binary") {
      row[1] = 1.0 / (1.0 + std::exp(-scores[i]));
      row[0] = 1.0 - row[1];
      continue;
    }
    const double* s = &scores[static_cast<std::size_t>(i) * columns];
    const double m = *std::max_element(s, s + columns);
    double sum = 0.0;
    for (int k = 0; k < columns; ++k) sum += (row[k] = std::exp(s[k] - m));
    for (int k = 0; k < columns; ++k) row[k] /= sum;
  }
  EXPECT_EQ(proba, expected);  // bit for bit
  EXPECT_TRUE(booster.PredictProba(p.x.data(), 0, p.f).empty());
  EXPECT_THROW(booster.PredictProba(p.x.data(), 1, p.f + 1), DataError);
}

INSTANTIATE_TEST_SUITE_P(
    Objectives, ObjectiveOutputTest,
    testing::ValuesIn(std::vector<ObjectiveOutput>{{"regression", "rmse", 0},
                                                   {"huber", "mae", 0},
                                                   {"quantile", "quantile", 0},
                                                   {"mae", "quantile", 0},
                                                   {"binary", "binary_logloss", 2},
                                                   {"multiclass", "multi_logloss", 3}}),
    [](const testing::TestParamInfo<ObjectiveOutput>& info) { return info.param.objective; });

// A booster not yet trained holds one initial score per row, which a softmax over K classes
// cannot read.
TEST(BoosterTest, PredictProbaNeedsAModelOfTheObjectivesWidth) {
  const Problem p = MakeProblem("multiclass", 50, 6);
  const Config c = MakeConfig("multiclass", 0, 2);
  Booster booster(c, BuildData(p, c));
  EXPECT_THROW(booster.PredictProba(p.x.data(), p.n, p.f), DataError);
}

// Inputs that used to crash training or train a quietly wrong model are rejected by Train
// before the first iteration, with the dataset, row and value, and no model is made.
TEST(BoosterTest, TrainRejectsBadInputsBeforeTheFirstIteration) {
  enum class Valid { kNone, kLike, kOwnBins, kNarrow };
  struct Case {
    const char* objective;
    int tier;
    int row;        // label changed in the training rows (-1: none)
    float label;    // its new value
    Valid valid;    // how the validation set is built
    int valid_row;  // label changed in the validation rows (-1: none)
    std::string message;
  };
  const std::string advice =
      "; build it from the training dataset with build_like (Dataset::BuildLike) so that both "
      "share one binning";
  const std::vector<Case> cases = {
      {"regression", 1, 17, std::nanf(""), Valid::kNone, -1,
       "training label NaN at row 17: labels must be finite numbers"},
      {"regression", 5, 3, -INFINITY, Valid::kNone, -1,
       "training label -inf at row 3: labels must be finite numbers"},
      {"binary", 1, 4, 2.0f, Valid::kNone, -1,
       "training label 2 at row 4: binary labels must be 0 or 1 (map the two classes to 0 and "
       "1, or use objective=multiclass)"},
      {"binary", 5, 0, -1.0f, Valid::kNone, -1,
       "training label -1 at row 0: binary labels must be 0 or 1 (map the two classes to 0 and "
       "1, or use objective=multiclass)"},
      {"binary", 1, -1, 0.0f, Valid::kLike, 9,
       "validation label 0.5 at row 9: binary labels must be 0 or 1 (map the two classes to 0 "
       "and 1, or use objective=multiclass)"},
      {"multiclass", 1, 6, 0.9f, Valid::kNone, -1,
       "training label 0.9 at row 6: multiclass labels must be class numbers 0..2 "
       "(num_class=3)"},
      {"multiclass", 1, 6, 3.0f, Valid::kNone, -1,
       "training label 3 at row 6: multiclass labels must be class numbers 0..2 (num_class=3)"},
      {"lambdarank", 1, 2, 32.0f, Valid::kNone, -1,
       "training label 32 at row 2: lambdarank labels must be relevance grades in [0, 31]"},
      {"binary", 1, -1, 0.0f, Valid::kOwnBins, -1,
       "the validation dataset was binned on its own, so its bins do not mean what the "
       "training dataset's bins mean" +
           advice},
      {"binary", 1, -1, 0.0f, Valid::kNarrow, -1,
       "the validation dataset has 3 features, the training dataset 5" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string kind = std::string(c.objective) == "multiclass" ? "multiclass" : "binary";
    Problem p = MakeProblem(kind, 120, 5);
    Config config = MakeConfig(c.objective, c.tier, 2);
    config.icl_epochs = 1;
    std::vector<float> valid_y = p.y;
    if (c.row >= 0) p.y[c.row] = c.label;
    auto train = BuildData(p, config);
    Booster booster(config, train);
    if (c.valid_row >= 0) valid_y[c.valid_row] = 0.5f;
    std::vector<float> narrow;
    for (std::int32_t i = 0; i < p.n; ++i) {
      narrow.insert(narrow.end(), p.x.begin() + i * p.f, p.x.begin() + i * p.f + 3);
    }
    switch (c.valid) {
      case Valid::kNone:
        break;
      case Valid::kLike:
        booster.AddValidData(
            Dataset::BuildLike(*train, p.x.data(), p.n, valid_y.data(), nullptr, nullptr, 0));
        break;
      case Valid::kOwnBins:
      case Valid::kNarrow: {
        const bool own = c.valid == Valid::kOwnBins;
        booster.AddValidData(Dataset::Build(own ? p.x.data() : narrow.data(), p.n, own ? p.f : 3,
                                            valid_y.data(), nullptr, nullptr, 0, config));
        break;
      }
    }
    try {
      booster.Train();
      ADD_FAILURE() << "no error";
    } catch (const DataError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(booster.NumIterations(), 0);
  }
}

// The interrupt check is polled between iterations (tier 5: between steps); when it asks to
// stop, Train throws TrainInterrupted and the booster keeps the model of its last finished run.
TEST(BoosterTest, InterruptStopsTrainingAndKeepsThePreviousModel) {
  const Problem p = MakeProblem("binary", 200, 12);
  for (const int tier : {1, 5}) {
    SCOPED_TRACE(tier);
    Config c = MakeConfig("binary", tier, 3);
    // A small tier-5 network: one epoch of several steps.
    c.icl_epochs = 1;
    c.icl_d_model = c.icl_row_dim = 8;
    c.icl_heads = c.icl_grid_layers = c.icl_icl_layers = 1;
    c.icl_episode_rows = 32;
    c.context_size = 64;
    Booster booster(c, BuildData(p, c));
    testing::internal::CaptureStderr();
    booster.Train();
    const std::vector<double> finished = booster.Predict(p.x.data(), p.n, p.f);
    int polls = 0;
    booster.SetInterruptCheck([&polls] { return ++polls == 2; });
    try {
      booster.Train();
      ADD_FAILURE() << "not interrupted";
    } catch (const TrainInterrupted& e) {
      EXPECT_EQ(std::string(e.what()), tier == 5 ? "Training interrupted in epoch 1 before step 2"
                                                 : "Training interrupted before iteration 2");
    }
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(booster.Predict(p.x.data(), p.n, p.f), finished);
    // A check that never fires leaves training as it was.
    booster.SetInterruptCheck([] { return false; });
    booster.Train();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(booster.Predict(p.x.data(), p.n, p.f), finished);
  }
}

TEST(BoosterTest, TierThreeContextAlternatesClasses) {
  // Feature 0 holds the label, so a context row's class can be read off its bins.
  const std::int32_t n = 103, f = 2;
  Problem p{std::vector<float>(n * f), std::vector<float>(n), n, f};
  for (std::int32_t i = 0; i < n; ++i) {
    p.y[i] = i < 3 ? 1.0f : 0.0f;
    p.x[i * f] = p.y[i];
    p.x[i * f + 1] = static_cast<float>(i);
  }
  Config c = MakeConfig("binary", 3, 1);
  c.row_context_size = 10;
  Booster booster(c, BuildData(p, c));
  testing::internal::CaptureStderr();
  booster.Train();
  testing::internal::GetCapturedStderr();
  const Model& model = ModelOf(booster);
  ASSERT_EQ(model.context_rows, 10);
  ASSERT_EQ(model.context_bins.size(), 20u);
  int positives = 0;
  for (int k = 0; k < 10; ++k) positives += model.context_bins[k * f] == 2 ? 1 : 0;
  EXPECT_EQ(positives, 3);
}

TEST(BoosterTest, PredictionEntryPoints) {
  const Problem p = MakeProblem("multiclass", 200, 6);
  Config c = MakeConfig("multiclass", 2, 5);
  Booster booster(c, BuildData(p, c));

  // Before training: the model has no blocks and predicts zeros with no contributions.
  std::vector<float> contrib;
  EXPECT_EQ(booster.PredictContrib(p.x.data(), 3, p.f, &contrib).size(), 3u);
  EXPECT_TRUE(contrib.empty());

  testing::internal::CaptureStderr();
  booster.Train();
  testing::internal::GetCapturedStderr();
  const std::vector<double> scores = booster.Predict(p.x.data(), p.n, p.f);
  EXPECT_EQ(scores.size(), static_cast<std::size_t>(p.n) * 3);
  EXPECT_EQ(booster.PredictContrib(p.x.data(), p.n, p.f, &contrib), scores);
  ASSERT_EQ(contrib.size(), static_cast<std::size_t>(p.n) * 4);
  for (std::int32_t i = 0; i < p.n; ++i) {
    float sum = 0;
    for (int t = 0; t < 4; ++t) sum += contrib[i * 4 + t];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
  }
  EXPECT_TRUE(booster.Predict(p.x.data(), 0, p.f).empty());
  try {
    booster.Predict(p.x.data(), 2, p.f + 1);
    ADD_FAILURE() << "no error";
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Predict: num_features=6 does not match the 5 features the model was trained on");
  }
  EXPECT_THROW(booster.PredictNeighbors(p.x.data(), 1, p.f, 1, nullptr, nullptr), ConfigError);
}

TEST(BoosterTest, TierZeroUsesEveryFeatureOfADatasetPlannedForAttention) {
  // The dataset is planned with several tokens, so its first token is a correlation cluster;
  // the signal goes into a feature outside that cluster (the plan depends on X only).
  Problem p = MakeProblem("reg", 300, 9);
  const Config planned = MakeConfig("regression", 2, 1);
  const std::vector<std::int32_t> first = BuildData(p, planned)->GetTokenPlan().token_features[0];
  std::int32_t signal = 0;
  while (std::find(first.begin(), first.end(), signal) != first.end()) ++signal;
  ASSERT_LT(signal, p.f);
  for (std::int32_t i = 0; i < p.n; ++i) p.y[i] = p.x[i * p.f + signal] > 0 ? 1.0f : -1.0f;

  Booster booster(MakeConfig("regression", 0, 3), BuildData(p, planned));
  testing::internal::CaptureStderr();
  booster.Train();
  testing::internal::GetCapturedStderr();
  const Tree& tree = ModelOf(booster).blocks[0].token_trees[0];
  ASSERT_GT(tree.num_leaves, 1);
  EXPECT_EQ(tree.split_feature[0], signal);
}

TEST(BoosterTest, ModelFileRoundTripForEveryTier) {
  const Problem p = MakeProblem("binary", 200, 10);
  const std::string path = testing::TempDir() + "booster_round_trip.tarn";
  for (int tier : {0, 1, 2, 3}) {
    Config c = MakeConfig("binary", tier, 4);
    c.num_threads = 4;
    c.learning_rate = 0.123456789;
    auto data = BuildData(p, c);
    Booster trained(c, data);
    testing::internal::CaptureStderr();
    trained.Train();
    trained.SaveModel(path);
    Booster loaded(MakeConfig("regression", 0, 1), data);
    loaded.LoadModel(path);
    testing::internal::GetCapturedStderr();
    // The header restores its nine keys (learning_rate to the last bit); every other field,
    // num_threads included, is back at its default.
    const Config& restored = loaded.GetConfig();
    EXPECT_EQ(restored.tier, tier);
    EXPECT_EQ(restored.objective, "binary");
    EXPECT_EQ(restored.num_tokens, c.num_tokens);
    EXPECT_EQ(restored.learning_rate, c.learning_rate);
    EXPECT_EQ(restored.num_threads, 0);
    EXPECT_EQ(restored.seed, 0u);
    EXPECT_EQ(ModelOf(loaded).blocks.size(), 4u);
    EXPECT_EQ(ModelOf(loaded).context_bins, ModelOf(trained).context_bins);
    // So the loaded model predicts exactly what the trained one does.
    EXPECT_EQ(loaded.Predict(p.x.data(), p.n, p.f), trained.Predict(p.x.data(), p.n, p.f));
  }
}

TEST(BoosterTest, BoosterWithoutDataOrModelCannotPredict) {
  Config c = MakeConfig("binary", 0, 1);
  Booster booster(c, nullptr);
  const float row[2] = {0.0f, 1.0f};
  EXPECT_THROW(booster.Predict(row, 1, 2), DataError);
  EXPECT_THROW(booster.Train(), DataError);
}

TEST(BoosterTest, SecondTrainingRunReplacesTheFirst) {
  const Problem p = MakeProblem("binary", 200, 7);
  Config c = MakeConfig("binary", 1, 6);
  Booster booster(c, BuildData(p, c));
  testing::internal::CaptureStderr();
  booster.Train();
  const std::vector<double> first = booster.Predict(p.x.data(), p.n, p.f);
  booster.Train();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ModelOf(booster).blocks.size(), 6u);
  EXPECT_EQ(booster.Predict(p.x.data(), p.n, p.f), first);
}

TEST(BoosterTest, PredictionsDoNotDependOnThreadCount) {
  const int saved = omp_get_max_threads();
  // Both objectives take the eight-row lane kernels (multiclass blocks with one output per class).
  for (const char* objective : {"multiclass", "binary"}) {
    const Problem p = MakeProblem(objective, 600, 8);
    for (int tier : {0, 1, 2, 3}) {
      std::vector<std::vector<double>> results;
      for (int threads : {1, 2, 3}) {
        Config c = MakeConfig(objective, tier, 6);
        c.num_threads = threads;
        c.bagging_fraction = 0.8;
        c.feature_fraction = 0.8;
        Booster booster(c, BuildData(p, c));
        testing::internal::CaptureStderr();
        booster.Train();
        testing::internal::GetCapturedStderr();
        results.push_back(booster.Predict(p.x.data(), p.n, p.f));
      }
      EXPECT_EQ(results[0], results[1]) << objective << " tier " << tier;
      EXPECT_EQ(results[0], results[2]) << objective << " tier " << tier;
    }
  }
  omp_set_num_threads(saved);
}

// Tier 0 on enough rows that the histogram passes, the row partition and the metric run in
// parallel (the test above stays under every serial threshold): the same predictions and
// training metrics to the bit for 1, 2 and 3 threads, with and without bagging, on float and on
// quantized gradients.
TEST(BoosterTest, TierZeroOnLargeDataDoesNotDependOnThreadCount) {
  const Problem p = MakeProblem("binary", 70000, 21, 9);
  const int saved = omp_get_max_threads();
  struct Case {
    double bagging;
    bool quantized;
  };
  for (const Case& k : {Case{1.0, false}, Case{0.7, false}, Case{1.0, true}, Case{0.7, true}}) {
    const double bagging = k.bagging;
    std::vector<std::vector<double>> predictions;
    std::vector<std::vector<double>> metrics;
    for (int threads : {1, 2, 3}) {
      Config c = MakeConfig("binary", 0, 4);
      c.token_num_leaves = 15;
      c.min_data_in_leaf = 20;
      c.num_threads = threads;
      c.bagging_fraction = bagging;
      c.bagging_freq = 1;
      c.quantized_gradients = k.quantized;
      Booster booster(c, BuildData(p, c));
      testing::internal::CaptureStderr();
      booster.Train();
      testing::internal::GetCapturedStderr();
      predictions.push_back(booster.Predict(p.x.data(), p.n, p.f));
      metrics.emplace_back();
      for (const Booster::EvalRecord& record : booster.EvalHistory()) {
        metrics.back().push_back(record.train);
      }
    }
    for (int t : {1, 2}) {
      EXPECT_EQ(predictions[0], predictions[t])
          << "bagging " << bagging << ", quantized " << k.quantized << ", run " << t;
      EXPECT_EQ(metrics[0], metrics[t])
          << "bagging " << bagging << ", quantized " << k.quantized << ", run " << t;
    }
  }
  omp_set_num_threads(saved);
}

// Trees grown on quantized gradients (integer histograms, leaf values from the exact sums)
// score held-out rows about as well as trees grown on the float gradients, at every tree tier;
// the models differ, so the quantized trees were grown.
TEST(BoosterTest, QuantizedGradientsScoreCloseToTheFloatPath) {
  struct Case {
    const char* objective;
    int tier;
    double tolerance;  // largest relative rise of the held-out metric
  };
  // Measured at 4 bits: binary +3.3 %, regression +1.5 %, tier-1 binary +2.5 % (4,000 rows,
  // 30 iterations at rate 0.2, nearly separable binary labels).
  for (const Case& k : {Case{"binary", 0, 0.05}, Case{"regression", 0, 0.05},
                        Case{"multiclass", 0, 0.05}, Case{"binary", 1, 0.05}}) {
    const std::string kind = std::string(k.objective) == "regression" ? "reg" : k.objective;
    const Problem train = MakeProblem(kind, 4000, 31, 6);
    const Problem test = MakeProblem(kind, 2000, 32, 6);
    double metric[2];
    std::vector<double> predictions[2];
    for (bool quantized : {false, true}) {
      Config c = MakeConfig(k.objective, k.tier, 30);
      c.token_num_leaves = 15;
      c.quantized_gradients = quantized;
      Booster booster(c, BuildData(train, c));
      testing::internal::CaptureStderr();
      booster.Train();
      testing::internal::GetCapturedStderr();
      predictions[quantized] = booster.Predict(test.x.data(), test.n, test.f);
      metric[quantized] = Metric(c, test, predictions[quantized]);
    }
    EXPECT_NE(predictions[0], predictions[1]) << k.objective << " tier " << k.tier;
    EXPECT_LT(metric[1], metric[0] * (1.0 + k.tolerance))
        << k.objective << " tier " << k.tier << ": float " << metric[0] << ", quantized "
        << metric[1];
  }
}

// Training, validation scores and prediction take the attention lane kernels where the block's
// shape allows; switching them off must give the same bits everywhere. Multiclass blocks share
// each row's attention between their outputs in prediction's eight-row kernel.
TEST(BoosterTest, AttentionLanesGiveTheScalarLoopsResults) {
  if (!AttentionLanesActive()) GTEST_SKIP() << "this build has no lane kernels";
  struct Case {
    const char* objective;
    int tier;
    int tokens;
    const char* mask;
  };
  for (const Case& k :
       {Case{"regression", 1, 4, "full"}, Case{"regression", 2, 8, "full"},
        Case{"regression", 2, 4, "feature_local"}, Case{"regression", 3, 5, "full"},
        Case{"multiclass", 1, 4, "full"}, Case{"multiclass", 2, 8, "full"},
        Case{"multiclass", 2, 8, "feature_local"}, Case{"multiclass", 3, 5, "full"}}) {
    const std::string kind = k.objective == std::string("multiclass") ? "multiclass" : "reg";
    const Problem train = MakeProblem(kind, 300, 21, 9), valid = MakeProblem(kind, 90, 22, 9);
    std::vector<std::vector<double>> valid_scores, predictions;
    std::vector<std::vector<float>> contribs(2);
    for (bool lanes : {true, false}) {
      SetAttentionLanesEnabled(lanes);
      Config c = MakeConfig(k.objective, k.tier, 6);
      c.num_tokens = k.tokens;
      c.attn_mask = k.mask;
      c.attn_warmup = 1;
      // A sharp context temperature, so that tier-3 blocks take the cross-sample step.
      c.row_tau = 0.1;
      c.row_context_size = 100;
      const auto booster = TrainWithValidation(c, train, valid);
      if (k.tier == 3) {
        // The cross-sample term is mixed into the kernel's outputs row by row: the fixture
        // must reach it.
        bool cross = false;
        for (const AttentiveBlock& block : ModelOf(*booster).blocks) {
          cross = cross || block.cross_gamma != 0.0f;
        }
        EXPECT_TRUE(cross) << k.objective << ": no block with a cross-sample term";
      }
      valid_scores.push_back(booster->ValidScores());
      predictions.push_back(booster->Predict(valid.x.data(), valid.n, valid.f));
      booster->PredictContrib(valid.x.data(), valid.n, valid.f, &contribs[lanes ? 0 : 1]);
      if (lanes) {
        // Prediction takes the rows eight at a time: pieces of odd sizes, which leave partial
        // groups of eight, give each row the same bits.
        std::vector<double> pieces;
        for (std::int32_t first = 0, size = 1; first < valid.n; first += size, size += 6) {
          const std::int32_t rows = std::min(size, valid.n - first);
          const std::vector<double> part =
              booster->Predict(valid.x.data() + first * valid.f, rows, valid.f);
          pieces.insert(pieces.end(), part.begin(), part.end());
        }
        EXPECT_EQ(pieces, predictions[0]) << k.objective << " tier " << k.tier << " " << k.mask;
      }
    }
    SetAttentionLanesEnabled(true);
    const std::string where =
        std::string(k.objective) + " tier " + std::to_string(k.tier) + " " + k.mask;
    EXPECT_EQ(valid_scores[0], valid_scores[1]) << where;
    EXPECT_EQ(predictions[0], predictions[1]) << where;
    EXPECT_EQ(contribs[0], contribs[1]) << where;
  }
}

}  // namespace
}  // namespace tarnlight
