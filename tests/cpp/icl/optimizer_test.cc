// The tier-5 optimiser: the clipping norm against a plain loop and across thread counts, and
// the first Adam step, whose bias-corrected direction is the sign of the gradient, with decay
// on matrices only.
#include "icl/optimizer.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace tarnlight {
namespace icl {
namespace {

TEST(GradientNormTest, MatchesAPlainSumAndIgnoresTheThreadCount) {
  std::vector<float> grad(100003);
  for (std::size_t i = 0; i < grad.size(); ++i) {
    grad[i] = std::sin(0.37f * static_cast<float>(i)) * (1.0f + static_cast<float>(i % 7));
  }
  double plain = 0.0;
  for (const float g : grad) plain += static_cast<double>(g) * g;
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  const double one = GradientNorm(grad);
  omp_set_num_threads(2);
  const double two = GradientNorm(grad);
  omp_set_num_threads(before);
  EXPECT_NEAR(one, std::sqrt(plain), 1e-9 * std::sqrt(plain));
  EXPECT_EQ(std::memcmp(&one, &two, sizeof one), 0);
  EXPECT_EQ(GradientNorm(std::vector<float>(10, 0.0f)), 0.0);
  EXPECT_EQ(GradientNorm({3.0f, 4.0f}), 5.0);
}

TEST(AdamWTest, FirstStepMovesBySignAndDecaysMatricesOnly) {
  IclModel model;
  model.Register("m.W", 3, true);
  model.Register("m.b", 3, false);
  model.weights = {0.5f, -0.5f, 0.25f, 0.5f, -0.5f, 0.25f};
  const std::vector<float> grad = {2.0f, -0.001f, 0.0f, 2.0f, -0.001f, 0.0f};
  const double lr = 0.01;
  const double decay = 0.1;
  AdamW adam(model.weights.size());
  adam.Step(&model, grad, 0.5f, lr, 1, decay);
  // Step 1: first / b1 = g and sqrt(second / b2) = |g|, so the Adam term is g / (|g| + 1e-8).
  for (int i = 0; i < 6; ++i) {
    const double w0 = i % 3 == 0 ? 0.5 : (i % 3 == 1 ? -0.5 : 0.25);
    const double g = grad[i] * 0.5;
    const double lambda = i < 3 ? decay : 0.0;
    const double expected = w0 - lr * (lambda * w0 + g / (std::fabs(g) + 1e-8));
    EXPECT_EQ(model.weights[i], static_cast<float>(expected)) << i;
  }
  // A learning rate of 0 (the schedule's last step) leaves every weight unchanged.
  const std::vector<float> kept = model.weights;
  adam.Step(&model, grad, 1.0f, 0.0, 2, decay);
  EXPECT_EQ(model.weights, kept);
}

}  // namespace
}  // namespace icl
}  // namespace tarnlight
