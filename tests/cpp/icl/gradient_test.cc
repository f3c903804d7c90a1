// The backward pass against centred finite differences of the loss, on a tiny network, for
// every tensor and all three output modes, with and without dropout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "icl_fixture.h"

namespace tarnlight {
namespace icl {
namespace {

using testing::Mode;

struct GradCase {
  Mode mode;
  float dropout;
};

class GradientCheckTest : public ::testing::TestWithParam<GradCase> {};

TEST_P(GradientCheckTest, BackwardMatchesFiniteDifferences) {
  const GradCase param = GetParam();
  const IclDims dims = testing::TinyDims(param.mode);
  IclModel model = testing::RandomModel(dims, 5);
  const testing::BatchData data = testing::RandomBatch(dims, 7, 4, 11, /*weighted=*/true);
  const Batch batch = data.View();
  const IclNetwork net = testing::MakeNetwork(dims);
  const std::uint64_t seed = 1234;
  const std::uint64_t step = 3;
  Workspace ws;

  net.Forward(model, batch, &ws, param.dropout, seed, step);
  std::vector<float> grad_out(static_cast<std::size_t>(batch.num_rows) * dims.num_outputs);
  net.Loss(model, batch, ws, grad_out.data());
  std::vector<float> grad(model.weights.size(), 0.0f);
  net.Backward(model, batch, &ws, grad_out.data(), &grad, param.dropout, seed, step);

  auto loss = [&] {
    net.Forward(model, batch, &ws, param.dropout, seed, step);
    return net.Loss(model, batch, ws, nullptr);
  };
  // Small enough that the step's curvature error stays well inside the tolerance, large
  // enough that the float network's rounding noise does too.
  const float h = 2e-3f;
  for (const ParamSlot& slot : model.slots) {
    double worst = 0.0;
    double largest = 0.0;
    for (std::size_t k = slot.offset; k < slot.offset + slot.size; ++k) {
      const float w0 = model.weights[k];
      model.weights[k] = w0 + h;
      const double up = loss();
      const double w_up = model.weights[k];
      model.weights[k] = w0 - h;
      const double down = loss();
      const double w_down = model.weights[k];
      model.weights[k] = w0;
      const double numeric = (up - down) / (w_up - w_down);
      const double analytic = grad[k];
      worst = std::max(worst, std::fabs(numeric - analytic));
      largest = std::max(largest, std::fabs(analytic));
    }
    // Measured against the tensor's largest gradient: a stage with a wrong term shifts the
    // whole tensor's gradient, while sums that nearly cancel keep only absolute accuracy.
    EXPECT_LT(worst, 1e-4 + 1e-2 * largest) << slot.name;
    EXPECT_GT(largest, 0.0) << slot.name << " receives no gradient";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GradientCheckTest,
    ::testing::Values(GradCase{Mode::kBinary, 0.0f}, GradCase{Mode::kSoftmax, 0.0f},
                      GradCase{Mode::kRegression, 0.0f}, GradCase{Mode::kBinary, 0.2f},
                      GradCase{Mode::kSoftmax, 0.2f}, GradCase{Mode::kRegression, 0.2f}),
    [](const ::testing::TestParamInfo<GradCase>& info) {
      return std::string(testing::ModeName(info.param.mode)) +
             (info.param.dropout > 0 ? "Dropout" : "NoDropout");
    });

}  // namespace
}  // namespace icl
}  // namespace tarnlight
