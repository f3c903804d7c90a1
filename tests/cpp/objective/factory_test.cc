// The objective factory: every accepted name builds the right family with the right
// parameters (observed through gradients), and any other name fails with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "objective/objective.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

struct NameCase {
  const char* name;
  const char* metric;
  int num_classes;
  bool ranking;
};

TEST(ObjectiveFactoryTest, NamesSelectTheirFamily) {
  const NameCase cases[] = {
      {"regression", "rmse", 1, false},
      {"regression_l2", "rmse", 1, false},
      {"mse", "rmse", 1, false},
      {"huber", "mae", 1, false},
      {"quantile", "quantile", 1, false},
      {"mae", "quantile", 1, false},
      {"regression_l1", "quantile", 1, false},
      {"binary", "binary_logloss", 1, false},
      {"binary_crossentropy", "binary_logloss", 1, false},
      {"multiclass", "multi_logloss", 4, false},
      {"softmax", "multi_logloss", 4, false},
      {"lambdarank", "ndcg_loss", 1, true},
      {"rank", "ndcg_loss", 1, true},
  };
  for (const NameCase& c : cases) {
    Config config;
    config.objective = c.name;
    config.num_class = 4;
    const auto objective = Objective::Create(config);
    ASSERT_NE(objective, nullptr) << c.name;
    EXPECT_EQ(objective->MetricName(), c.metric) << c.name;
    EXPECT_EQ(objective->NumClasses(), c.num_classes) << c.name;
    EXPECT_EQ(objective->IsRanking(), c.ranking) << c.name;
  }
}

// The output transform: raw scores for regression and ranking, probabilities that sum to 1 for
// the classifiers, finite at extreme scores, and the softmax unmoved by a shift of a row.
TEST(ObjectiveFactoryTest, OutputTransform) {
  const std::vector<double> raw = {0.0, 2.0, -1000.0, 1000.0, 3.5, -0.25};
  const struct {
    const char* name;
    int num_class;
    bool probabilities;
    int columns;
  } cases[] = {{"regression", 1, false, 1},
               {"lambdarank", 1, false, 1},
               {"binary", 1, true, 2},
               {"multiclass", 2, true, 2},
               {"multiclass", 3, true, 3}};
  for (const auto& c : cases) {
    Config config;
    config.objective = c.name;
    config.num_class = c.num_class;
    const auto objective = Objective::Create(config);
    EXPECT_EQ(objective->HasProbabilities(), c.probabilities) << c.name;
    ASSERT_EQ(objective->NumOutputColumns(), c.columns) << c.name;
    const std::int64_t rows = static_cast<std::int64_t>(raw.size()) / c.num_class;
    std::vector<double> out(rows * c.columns, -1.0);
    objective->TransformScores(raw.data(), rows, out.data());
    for (std::int64_t i = 0; i < rows; ++i) {
      const double* row = &out[i * c.columns];
      if (!c.probabilities) {
        EXPECT_EQ(row[0], raw[i]) << c.name;
        continue;
      }
      double sum = 0.0;
      for (int k = 0; k < c.columns; ++k) {
        EXPECT_TRUE(row[k] >= 0.0 && row[k] <= 1.0) << c.name << " row " << i;
        sum += row[k];
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << c.name << " row " << i;
    }
    if (c.num_class == 1 && c.probabilities) {
      EXPECT_DOUBLE_EQ(out[3], 1.0 / (1.0 + std::exp(-2.0)));  // row 1: sigmoid(2)
      EXPECT_EQ(out[5], 0.0);                                  // sigmoid(-1000)
      EXPECT_EQ(out[7], 1.0);                                  // sigmoid(1000)
    }
    if (c.num_class == 3) {
      // The same rows shifted by 1000 give the same probabilities.
      std::vector<double> shifted = raw, again(out.size());
      for (double& v : shifted) v += 1000.0;
      objective->TransformScores(shifted.data(), rows, again.data());
      for (std::size_t j = 0; j < out.size(); ++j) EXPECT_NEAR(again[j], out[j], 1e-12);
    }
  }
}

// One row scored below its label: the quantile gradient is -alpha.
double GradientBelowLabel(const Objective& objective) {
  const double score = 0.0;
  const float label = 1.0f;
  double gradient = 0.0, hessian = 0.0;
  objective.GetGradients(&score, 1, &label, nullptr, &gradient, &hessian);
  return gradient;
}

TEST(ObjectiveFactoryTest, ParametersReachTheObjective) {
  Config config;
  config.quantile_alpha = 0.3;
  config.objective = "quantile";
  EXPECT_DOUBLE_EQ(GradientBelowLabel(*Objective::Create(config)), -0.3);
  for (const char* name : {"mae", "regression_l1"}) {
    config.objective = name;
    EXPECT_DOUBLE_EQ(GradientBelowLabel(*Objective::Create(config)), -0.5) << name;
  }

  // Huber threshold at the residual of rank floor(0.5 * 4) = 2 of 1, 2, 3, 4, 5.
  config.objective = "huber";
  config.huber_alpha = 0.5;
  const std::vector<double> scores = {1, 2, 3, 4, 5};
  const std::vector<float> labels(5, 0.0f);
  std::vector<double> gradients(5), hessians(5);
  Objective::Create(config)->GetGradients(scores.data(), 5, labels.data(), nullptr,
                                          gradients.data(), hessians.data());
  EXPECT_EQ(gradients, (std::vector<double>{1, 2, 3, 3, 3}));

  // The Hessian floor of the binary objective, reached where p·(1 - p) rounds to 0.
  config.objective = "binary";
  config.h_min = 0.125;
  const double score = 40.0;
  const float label = 1.0f;
  double gradient = 0.0, hessian = 0.0;
  Objective::Create(config)->GetGradients(&score, 1, &label, nullptr, &gradient, &hessian);
  EXPECT_EQ(hessian, 0.125);
}

TEST(ObjectiveFactoryTest, UnknownNamesAreRejected) {
  for (const std::string name : {"Regression", "", "binary ", "lambda_rank", "l2"}) {
    Config config;
    config.objective = name;
    try {
      Objective::Create(config);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown objective: " + name);
    }
  }
}

}  // namespace
}  // namespace tarnlight
