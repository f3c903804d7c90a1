// The binary and multiclass objectives: the clamped initial score, gradients and the Hessian
// floor, metrics, the multiclass label check and results independent of the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/random.h"
#include "objective/binary.h"
#include "objective/multiclass.h"
#include "tarnlight/errors.h"
#include "thread_count.h"

namespace tarnlight {
namespace {

// Checks two classification losses against hand-derived numbers, mostly through tables of cases
// that a loop feeds to the objective. Scores go in row by row with K per row, and gradients and
// Hessians come back through caller-owned buffers of the same size. A null weight pointer means
// unweighted, so the tables use an empty vector or a zero weight to ask for it. The last test
// feeds shared random data to both objectives through the common base interface and compares runs
// at two thread counts.
struct InitCase {
  std::vector<float> labels;
  std::vector<float> weights;  // empty: unweighted
  double expected;
};

// The expected values follow log(m / (1 - m)) for the weighted label mean m, held within 1e-7 of 0
// and 1. Labels {1, 0} with weights {3, 1} give m = 0.75 and log(3). The two clamp values differ
// from the tenth significant digit on because 1 - (1 - 1e-7) is not exactly 1e-7 in double.
TEST(BinaryTest, InitialScoreIsClampedLogOdds) {
  const InitCase cases[] = {
      {{1, 1, 1}, {}, 16.11809555148467},
      {{0, 0, 0}, {}, -16.118095550958316},
      {{1, 0, 0, 0}, {}, std::log(0.25 / 0.75)},
      {{1, 0}, {3, 1}, std::log(3.0)},
      {{1, 0}, {1, 1e-8f}, 16.11809555148467},    // mean 0.99999999: upper clamp
      {{1, 0}, {1e-8f, 1}, -16.118095550958316},  // mean 1e-8: lower clamp
      {{1, 0}, {0, 0}, 0.0},                      // weight sum 0
  };
  for (const InitCase& c : cases) {
    const float* weights = c.weights.empty() ? nullptr : c.weights.data();
    EXPECT_DOUBLE_EQ(
        BinaryInitialScore(c.labels.data(), weights, static_cast<std::int32_t>(c.labels.size())),
        c.expected);
  }
}

struct BinaryGradientCase {
  double score;
  float label;
  float weight;  // 0: unweighted
  // Lower bound on p(1 - p) before weighting: with p(1 - p) = 0, floor 0.1 and weight 3 the
  // Hessian is 0.3, where flooring after weighting would give 0.1.
  double floor;
  double gradient;
  double hessian;
};

TEST(BinaryTest, GradientsAndHessianFloor) {
  // About 4.2e-18. Near 0 a double still holds so small a probability, so the gradient at score
  // -40 is nonzero, while at +40 p rounds to 1 and the gradient is exactly 0.
  const double sigmoid_minus_40 = 1.0 / (std::exp(40.0) + 1.0);
  const BinaryGradientCase cases[] = {
      {0, 1, 0, 1e-6, -0.5, 0.25},
      {0, 0, 0, 1e-6, 0.5, 0.25},
      {0, 1, 2, 1e-6, -1.0, 0.5},
      {40, 1, 0, 1e-6, 0.0, 1e-6},  // p rounds to 1: the floor
      {40, 1, 3, 0.1, 0.0, 0.30000000000000004},
      {-40, 0, 0, 1e-6, sigmoid_minus_40, 1e-6},
      {0, 0.5f, 0, 1e-6, 0.0, 0.25},  // labels are not checked
  };
  for (const BinaryGradientCase& c : cases) {
    double gradient = 0.0, hessian = 0.0;
    // Zero selects the null pointer here, so a row whose weight really is zero is not exercised by
    // this table.
    const float* weights = c.weight == 0 ? nullptr : &c.weight;
    BinaryLogloss(c.floor).GetGradients(&c.score, 1, &c.label, weights, &gradient, &hessian);
    EXPECT_DOUBLE_EQ(gradient, c.gradient) << "score " << c.score << " weight " << c.weight;
    EXPECT_DOUBLE_EQ(hessian, c.hessian) << "score " << c.score << " weight " << c.weight;
  }
}

// The two saturated losses differ in the fourth significant digit because 1 - 0.999999999999999 is
// about 9.992e-16 in double, not 1e-15. Label 0.5 at score 2 averages the losses of both classes:
// (0.126928 + 2.126928) / 2 = 1.126928.
TEST(BinaryTest, MetricIsMeanClampedLogLoss) {
  const struct {
    double score;
    float label;
    double loss;
  } cases[] = {
      {-100, 1, 34.538776394910684},  // -log(1e-15)
      {100, 0, 34.53957599234088},    // -log(1 - 0.999999999999999)
      {0, 0, std::log(2.0)},         {0, 1, std::log(2.0)},
      {2, 0.5f, 1.126928011042972},  // labels enter unchanged
  };
  const BinaryLogloss objective(1e-6);
  std::vector<double> scores;
  std::vector<float> labels;
  double total = 0.0;
  for (const auto& c : cases) {
    EXPECT_NEAR(objective.EvalMetric(&c.score, 1, &c.label, nullptr), c.loss, 1e-12 * c.loss)
        << "score " << c.score;
    scores.push_back(c.score);
    labels.push_back(c.label);
    total += c.loss;
  }
  // The row count and divisor 5 must match the length of the case table; a case added there needs
  // both changed.
  EXPECT_NEAR(objective.EvalMetric(scores.data(), 5, labels.data(), nullptr), total / 5, 1e-12);
}

TEST(MulticlassTest, WorkedExample) {
  // Three equal scores, class 2: p_k = 1 / (3 + 1e-15), slightly below 1/3.
  const MulticlassSoftmax objective(3, 1e-6);
  const std::vector<double> scores = {0, 0, 0};
  const float label = 2.0f;
  std::vector<double> gradients(3), hessians(3);
  objective.GetGradients(scores.data(), 1, &label, nullptr, gradients.data(), hessians.data());
  const double p = 1.0 / (3.0 + 1e-15);
  // Shows that the 1e-15 in the denominator survives rounding next to 3, so the exact comparisons
  // below would notice if that term were dropped.
  EXPECT_LT(p, 1.0 / 3.0);
  EXPECT_EQ(gradients, (std::vector<double>{p, p, p - 1.0}));
  EXPECT_EQ(hessians, std::vector<double>(3, p * (1.0 - p)));
  EXPECT_NEAR(hessians[0], 2.0 / 9.0, 1e-15);

  // Label 1.9 is class 1; a weight scales both outputs.
  const float truncated = 1.9f, weight = 2.0f;
  objective.GetGradients(scores.data(), 1, &truncated, &weight, gradients.data(), hessians.data());
  // With p near 1/3 and weight 2 this is about 0.667, -1.333, 0.667.
  EXPECT_EQ(gradients, (std::vector<double>{2 * p, 2 * (p - 1.0), 2 * p}));
  EXPECT_EQ(hessians, std::vector<double>(3, 2 * (p * (1.0 - p))));
}

// exp(1000) overflows a double, so finite results need the scores taken relative to the row's
// maximum, which gives exponentials 1, 0 and 0. Each p(1 - p) is then at most about 1e-15, far
// under the floor of 0.01.
TEST(MulticlassTest, LargeScoresStayFiniteAndHitTheFloor) {
  const MulticlassSoftmax objective(3, 0.01);
  const std::vector<double> scores = {1000, 0, 0};
  const float label = 0.0f;
  std::vector<double> gradients(3), hessians(3);
  objective.GetGradients(scores.data(), 1, &label, nullptr, gradients.data(), hessians.data());
  EXPECT_NEAR(gradients[0], 0.0, 1e-14);  // p_0 = 1 / (1 + 1e-15)
  EXPECT_NEAR(gradients[1], 0.0, 1e-14);
  EXPECT_EQ(hessians, std::vector<double>(3, 0.01));
}

// The loss is log(sum of exp(s_k)) minus the score of the label's class. Unlike the binary metric
// it is not capped near 34.5: label 1.5 truncates to class 1, whose score 0 against 1000 costs the
// full 1000. Scores 1, 2, 3 with class 2 give log(1.5032), about 0.4076.
TEST(MulticlassTest, Metric) {
  const struct {
    int num_class;
    std::vector<double> scores;
    float label;
    double loss;
  } cases[] = {
      {2, {0, 0}, 0, std::log(2.0)},
      {3, {1000, 0, 0}, 0, 0.0},
      {3, {1000, 0, 0}, 1.5f, 1000.0},
      {3, {1, 2, 3}, 2, std::log(std::exp(-2.0) + std::exp(-1.0) + 1.0)},
  };
  for (const auto& c : cases) {
    const MulticlassSoftmax objective(c.num_class, 1e-6);
    EXPECT_NEAR(objective.EvalMetric(c.scores.data(), 1, &c.label, nullptr), c.loss, 1e-12)
        << "label " << c.label;
  }
}

// A label is judged after truncation, so 2.99 passes as class 2, but the message shows it as
// given. The first bad row is the one reported: {1, 7.5, 9} names row 1, not row 2.
TEST(MulticlassTest, LabelsOutsideTheClassesAreRejected) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> labels;
    const char* message;  // null: accepted
  } cases[] = {
      {{0, 1, 2, 2.99f, 0.5f}, nullptr},
      {{-0.5f, 1}, nullptr},  // truncates to class 0
      {{0, 1, 2, 3}, "Multiclass label 3 at row 3 is not a class number in 0..2"},
      {{0, -1}, "Multiclass label -1 at row 1 is not a class number in 0..2"},
      {{1, 7.5f, 9}, "Multiclass label 7.5 at row 1 is not a class number in 0..2"},
      {{nan}, "Multiclass label nan at row 0 is not a class number in 0..2"},
  };
  const MulticlassSoftmax objective(3, 1e-6);
  for (const auto& c : cases) {
    const auto n = static_cast<std::int32_t>(c.labels.size());
    const std::vector<double> scores(3 * n, 0.0);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(CheckClassLabels(c.labels.data(), n, 3));
      EXPECT_TRUE(std::isfinite(objective.EvalMetric(scores.data(), n, c.labels.data(), nullptr)));
      continue;
    }
    // Both entry points must throw the same text, the direct check and the metric.
    for (int via_metric = 0; via_metric < 2; ++via_metric) {
      try {
        if (via_metric) {
          objective.EvalMetric(scores.data(), n, c.labels.data(), nullptr);
        } else {
          CheckClassLabels(c.labels.data(), n, 3);
        }
        ADD_FAILURE() << "accepted " << c.message;
      } catch (const DataError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_THROW(MulticlassSoftmax(0, 1e-6), ConfigError);
}

TEST(ClassificationTest, ResultsDoNotDependOnThreadCount) {
  // K·n and n both above the single-thread thresholds.
  const std::int32_t n = 40000;
  const int k = 3;
  Rng rng(11);
  // Sized for three scores per row; the binary objective has one per row and uses just the first
  // n.
  std::vector<double> scores(n * k);
  std::vector<float> labels(n), weights(n);
  for (double& s : scores) s = (rng.NextUnit() - 0.5) * 20.0;
  for (std::int32_t i = 0; i < n; ++i) {
    labels[i] = static_cast<float>(rng.NextBelow(k));
    weights[i] = static_cast<float>(rng.NextUnit());
  }
  std::vector<float> binary_labels(n);
  // Classes 1 and 2 merge into the positive label, giving the binary objective 0/1 labels from the
  // same draw.
  for (std::int32_t i = 0; i < n; ++i) binary_labels[i] = labels[i] > 0 ? 1.0f : 0.0f;

  const BinaryLogloss binary(1e-6);
  const MulticlassSoftmax multiclass(k, 1e-6);
  const struct {
    const Objective* objective;
    const float* labels;
  } cases[] = {{&binary, binary_labels.data()}, {&multiclass, labels.data()}};
  for (const auto& c : cases) {
    // One slot per row and class: 40000 for binary, 120000 for multiclass.
    const std::size_t slots = static_cast<std::size_t>(n) * c.objective->NumClasses();
    std::vector<double> gradients[2], hessians[2];
    double metric[2];
    const int thread_counts[2] = {1, 4};
    for (int t = 0; t < 2; ++t) {
      ScopedThreadCount threads(thread_counts[t]);
      gradients[t].resize(slots);
      hessians[t].resize(slots);
      c.objective->GetGradients(scores.data(), n, c.labels, weights.data(), gradients[t].data(),
                                hessians[t].data());
      metric[t] = c.objective->EvalMetric(scores.data(), n, c.labels, nullptr);
    }
    const std::string name = c.objective->MetricName();
    // Compared by bytes rather than within a tolerance, since floating-point sums grouped
    // differently per thread can differ in their last bits.
    EXPECT_TRUE(SameBytes(gradients[0], gradients[1])) << name;
    EXPECT_TRUE(SameBytes(hessians[0], hessians[1])) << name;
    EXPECT_TRUE(SameBytes(metric[0], metric[1])) << name;
  }
}

}  // namespace
}  // namespace tarnlight
