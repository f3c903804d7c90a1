// The batch forward pass and the loss: what a query row can and cannot influence, dropout
// determinism, label embedding, missing cells, the loss's edge cases, and independence of the
// thread count.
#include "icl/network.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "icl_fixture.h"

namespace tarnlight {
namespace icl {
namespace {

using testing::Mode;

std::vector<float> Logits(const IclNetwork& net, const IclModel& model, const Batch& batch,
                          float dropout = 0.0f, std::uint64_t seed = 0, std::uint64_t step = 0) {
  Workspace ws;
  net.Forward(model, batch, &ws, dropout, seed, step);
  return std::vector<float>(ws.logits.begin(),
                            ws.logits.begin() + batch.num_rows * net.dims.num_outputs);
}

std::vector<float> Rows(const std::vector<float>& v, int begin, int end, int width) {
  return std::vector<float>(v.begin() + begin * width, v.begin() + end * width);
}

TEST(ForwardTest, QueryRowsInfluenceOnlyTheirOwnOutputs) {
  const IclDims dims = testing::TinyDims(Mode::kSoftmax, 4);
  const IclModel model = testing::RandomModel(dims, 3);
  const IclNetwork net = testing::MakeNetwork(dims);
  testing::BatchData data = testing::RandomBatch(dims, 9, 5, 21);
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int nf = dims.num_features;
  const int out = dims.num_outputs;

  Workspace before;
  net.Forward(model, data.View(), &before, 0.2f, 8, 2);
  const std::vector<float> cells_before = Rows(before.cells, 0, 5 * nf, d);
  const std::vector<float> stream_before = Rows(before.row_stream, 0, 5, r);
  const std::vector<float> logits_before = before.logits;

  // Replace query row 6 entirely.
  for (int f = 0; f < nf; ++f) {
    data.missing[6 * nf + f] = f == 1;
    data.x[6 * nf + f] = f == 1 ? 0.0f : 0.9f - 0.4f * f;
  }
  data.y[6] = 2.0f;
  Workspace after;
  net.Forward(model, data.View(), &after, 0.2f, 8, 2);
  EXPECT_TRUE(testing::SameBytes(cells_before, Rows(after.cells, 0, 5 * nf, d)));
  EXPECT_TRUE(testing::SameBytes(stream_before, Rows(after.row_stream, 0, 5, r)));
  for (int b = 0; b < 9; ++b) {
    const bool same =
        testing::SameBytes(Rows(logits_before, b, b + 1, out), Rows(after.logits, b, b + 1, out));
    EXPECT_EQ(same, b != 6) << "row " << b;
  }

  // The context alone (every row context) gives the context rows the same outputs.
  data.rows = 5;
  Workspace alone;
  net.Forward(model, data.View(), &alone, 0.2f, 8, 2);
  EXPECT_TRUE(testing::SameBytes(Rows(alone.logits, 0, 5, out), Rows(logits_before, 0, 5, out)));
}

// A context count beyond the batch reads no keys past the last row: every row is context.
TEST(ForwardTest, ContextCountBeyondTheBatchMeansAllContext) {
  const IclDims dims = testing::TinyDims(Mode::kBinary);
  const IclModel model = testing::RandomModel(dims, 2);
  const IclNetwork net = testing::MakeNetwork(dims);
  testing::BatchData data = testing::RandomBatch(dims, 6, 6, 3);
  const std::vector<float> all_context = Logits(net, model, data.View());
  data.context = 9;
  EXPECT_TRUE(testing::SameBytes(all_context, Logits(net, model, data.View())));
}

TEST(ForwardTest, DropoutMasksDependOnlyOnSeedAndStep) {
  const IclDims dims = testing::TinyDims(Mode::kBinary);
  const IclModel model = testing::RandomModel(dims, 4);
  const IclNetwork net = testing::MakeNetwork(dims);
  const testing::BatchData data = testing::RandomBatch(dims, 10, 6, 5);
  const Batch batch = data.View();
  EXPECT_TRUE(testing::SameBytes(Logits(net, model, batch, 0.0f, 1, 1),
                                 Logits(net, model, batch, 0.0f, 77, 5)));
  const std::vector<float> a = Logits(net, model, batch, 0.2f, 5, 9);
  EXPECT_TRUE(testing::SameBytes(a, Logits(net, model, batch, 0.2f, 5, 9)));
  EXPECT_FALSE(testing::SameBytes(a, Logits(net, model, batch, 0.2f, 5, 10)));
  EXPECT_FALSE(testing::SameBytes(a, Logits(net, model, batch, 0.2f, 6, 9)));
  EXPECT_FALSE(testing::SameBytes(a, Logits(net, model, batch, 0.0f, 5, 9)));
}

TEST(ForwardTest, ClassLabelsRoundToTheNearestClassWithinRange) {
  IclDims dims = testing::TinyDims(Mode::kSoftmax);
  dims.num_classes = dims.num_outputs = 5;
  const IclModel model = testing::RandomModel(dims, 6);
  const IclNetwork net = testing::MakeNetwork(dims);
  testing::BatchData data = testing::RandomBatch(dims, 6, 3, 8);
  struct Case {
    float label;
    float same_as;
  };
  for (const Case& c : {Case{2.6f, 3.0f}, Case{2.4f, 2.0f}, Case{-0.7f, 0.0f}, Case{1.49f, 1.0f},
                        Case{9.0f, 4.0f}, Case{4.7f, 4.0f}}) {
    data.y[1] = c.label;
    const std::vector<float> got = Logits(net, model, data.View());
    data.y[1] = c.same_as;
    EXPECT_TRUE(testing::SameBytes(got, Logits(net, model, data.View()))) << c.label;
  }
  // The context label does reach the queries.
  data.y[1] = 1.0f;
  const std::vector<float> one = Logits(net, model, data.View());
  data.y[1] = 3.0f;
  EXPECT_FALSE(testing::SameBytes(one, Logits(net, model, data.View())));
}

TEST(ForwardTest, RegressionEmbedsTheStandardisedLabel) {
  const IclDims dims = testing::TinyDims(Mode::kRegression);
  IclModel model = testing::RandomModel(dims, 9);
  const IclNetwork net = testing::MakeNetwork(dims);
  testing::BatchData data = testing::RandomBatch(dims, 6, 3, 2);
  model.label_mean = 0.0;
  model.label_std = 1.0;
  data.y = {2.0f, -0.5f, 1.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> raw = Logits(net, model, data.View());
  model.label_mean = 10.0;
  model.label_std = 2.0;
  data.y = {14.0f, 9.0f, 12.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_TRUE(testing::SameBytes(raw, Logits(net, model, data.View())));
}

TEST(ForwardTest, AllMissingRowEmbedsColumnOffsetPlusMissingVector) {
  const IclDims dims = testing::TinyDims(Mode::kBinary, 4);
  const IclModel model = testing::RandomModel(dims, 10);
  const IclNetwork net = testing::MakeNetwork(dims);
  testing::BatchData data = testing::RandomBatch(dims, 5, 3, 4);
  const int nf = dims.num_features;
  const int d = dims.d_model;
  for (int f = 0; f < nf; ++f) {
    data.missing[2 * nf + f] = 1;
    data.x[2 * nf + f] = 0.0f;
  }
  Workspace ws;
  net.Forward(model, data.View(), &ws, 0.0f, 0, 0);
  // The first layer norm's x-hat of each cell reveals the embedded cell.
  const float* b_col = model.weights.data() + model.Off("emb.b_col");
  const float* u_miss = model.weights.data() + model.Off("emb.u_miss");
  for (int f = 0; f < nf; ++f) {
    std::vector<double> cell(d);
    double mean = 0.0;
    for (int k = 0; k < d; ++k) mean += cell[k] = b_col[f * d + k] + u_miss[k];
    mean /= d;
    double var = 0.0;
    for (int k = 0; k < d; ++k) var += (cell[k] - mean) * (cell[k] - mean);
    const double rstd = 1.0 / std::sqrt(var / d + 1e-5);
    for (int k = 0; k < d; ++k) {
      EXPECT_NEAR(ws.grid[0].fa_xhat[(2 * nf + f) * d + k], (cell[k] - mean) * rstd, 1e-5)
          << f << "," << k;
    }
  }
}

TEST(LossTest, EdgeCases) {
  const IclNetwork binary = testing::MakeNetwork(testing::TinyDims(Mode::kBinary));
  const IclNetwork softmax = testing::MakeNetwork(testing::TinyDims(Mode::kSoftmax));
  const IclNetwork regression = testing::MakeNetwork(testing::TinyDims(Mode::kRegression));
  IclModel model;
  Workspace ws;
  std::vector<float> y = {1.0f, 0.0f, 1.0f, 0.0f};
  std::vector<float> w = {1.0f, 1.0f, 0.0f, 0.0f};
  Batch batch;
  batch.num_rows = 4;
  batch.y = y.data();
  std::vector<float> grad(12, 7.0f);

  // No query rows, then query weights summing to zero: loss 0, all-zero gradient.
  ws.logits.assign(4, 0.3f);
  batch.num_context = 4;
  EXPECT_EQ(binary.Loss(model, batch, ws, grad.data()), 0.0);
  batch.num_context = 2;
  batch.weight = w.data();
  EXPECT_EQ(binary.Loss(model, batch, ws, grad.data()), 0.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(grad[i], 0.0f);

  // Binary, logit 0, equal weights: ln 2 per row, gradient (0.5 - h) / queries.
  batch.weight = nullptr;
  ws.logits.assign(4, 0.0f);
  EXPECT_NEAR(binary.Loss(model, batch, ws, grad.data()), std::log(2.0), 1e-12);
  EXPECT_EQ(grad[0], 0.0f);
  EXPECT_EQ(grad[1], 0.0f);
  EXPECT_FLOAT_EQ(grad[2], -0.25f);
  EXPECT_FLOAT_EQ(grad[3], 0.25f);

  // Softmax: a label of 1.7 targets class 2; each row's gradient sums to zero.
  ws.logits = {0, 0, 0, 0, 0, 0, 0.5f, -1.0f, 2.0f, 1.0f, 1.0f, 1.0f};
  y = {0.0f, 0.0f, 1.7f, 0.0f};
  const double loss = softmax.Loss(model, batch, ws, grad.data());
  const double lse = std::log(std::exp(0.5) + std::exp(-1.0) + std::exp(2.0));
  EXPECT_NEAR(loss, 0.5 * (lse - 2.0) + 0.5 * std::log(3.0), 1e-6);
  EXPECT_LT(grad[8], 0.0f);
  EXPECT_NEAR(grad[6] + grad[7] + grad[8], 0.0f, 1e-7);
  EXPECT_NEAR(grad[9] + grad[10] + grad[11], 0.0f, 1e-7);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(grad[i], 0.0f);

  // Regression on standardised labels: label 14 with mean 10, std 2 is a logit of 2.
  model.label_mean = 10.0;
  model.label_std = 2.0;
  ws.logits = {5.0f, 5.0f, 2.0f, 3.0f};
  y = {0.0f, 0.0f, 14.0f, 14.0f};
  w = {1.0f, 1.0f, 1.0f, 3.0f};
  batch.weight = w.data();
  EXPECT_NEAR(regression.Loss(model, batch, ws, grad.data()), 0.75 * 0.5, 1e-12);
  EXPECT_EQ(grad[2], 0.0f);
  EXPECT_FLOAT_EQ(grad[3], 0.75f);
}

// Forward, loss and backward give identical bytes on one and on several threads, and whether
// or not the grid layers keep their q, k, v and hidden layers. The sizes put every stage above
// its serial threshold.
TEST(NetworkThreadsTest, ForwardAndBackwardIgnoreTheThreadCount) {
  IclDims dims = testing::TinyDims(Mode::kSoftmax, 6);
  dims.d_model = 16;
  dims.row_dim = 16;
  const IclModel model = testing::RandomModel(dims, 12);
  const IclNetwork net = testing::MakeNetwork(dims);
  const testing::BatchData data = testing::RandomBatch(dims, 64, 40, 3, /*weighted=*/true);
  const Batch batch = data.View();

  auto run = [&](int threads, std::vector<float>* logits, std::vector<float>* grad,
                 bool keep_grid = true) {
    omp_set_num_threads(threads);
    Workspace ws;
    if (!keep_grid) ws.kept_grid_limit = 0;
    net.Forward(model, batch, &ws, 0.1f, 3, 17);
    EXPECT_EQ(ws.keep_grid, keep_grid);
    std::vector<float> grad_out(batch.num_rows * dims.num_outputs);
    net.Loss(model, batch, ws, grad_out.data());
    grad->assign(model.weights.size(), 0.0f);
    net.Backward(model, batch, &ws, grad_out.data(), grad, 0.1f, 3, 17);
    *logits = ws.logits;
  };
  const int saved = omp_get_max_threads();
  std::vector<float> logits1, grad1;
  run(1, &logits1, &grad1);
  for (int threads : {2, 3}) {
    std::vector<float> logits, grad;
    run(threads, &logits, &grad);
    EXPECT_TRUE(testing::SameBytes(logits1, logits)) << threads << " threads";
    EXPECT_TRUE(testing::SameBytes(grad1, grad)) << threads << " threads";
  }
  // Rebuilding the grid's q, k, v and hidden layers in the backward pass instead of keeping
  // them from the forward pass moves no bit either.
  for (int threads : {1, 2}) {
    std::vector<float> logits, grad;
    run(threads, &logits, &grad, /*keep_grid=*/false);
    EXPECT_TRUE(testing::SameBytes(logits1, logits)) << threads << " threads, rebuilt";
    EXPECT_TRUE(testing::SameBytes(grad1, grad)) << threads << " threads, rebuilt";
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace icl
}  // namespace tarnlight
