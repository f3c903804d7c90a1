// The objective factory: every accepted name builds the right family with the right
// parameters (observed through gradients), and any other name fails with its message.
#include <gtest/gtest.h>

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
      {"lambdarank", "ndcg", 1, true},
      {"rank", "ndcg", 1, true},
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
