// The attention engine's forward pass: uniform and single-token blocks, the fresh "score_tree"
// block, feature-local masks, a naive reference for a small random block, the gradient
// statistics against finite differences of Q, and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "block/block_fixture.h"
#include "block/refitter.h"

namespace tarnlight {
namespace {

using testing_block::DiversityPenalty;
using testing_block::SameBytes;
using testing_block::Shape;
using testing_block::TestBlock;
using testing_block::WithThreads;

float LeafValue(TestBlock& b, int t, int i, int k) {
  const int l = b.work().leaf[static_cast<std::size_t>(t) * b.shape().rows + i];
  return b.params().leaf_value[b.params().ValueIndex(t, l) + k];
}

struct UniformCase {
  int tokens, heads, outputs;
};

std::ostream& operator<<(std::ostream& os, const UniformCase& c) {
  return os << "T=" << c.tokens << " H=" << c.heads << " K=" << c.outputs;
}

class UniformForwardTest : public ::testing::TestWithParam<UniformCase> {};

TEST_P(UniformForwardTest, OutputIsTokenMeanAndNoStatisticsAreWritten) {
  const UniformCase c = GetParam();
  Shape shape;
  shape.tokens = c.tokens;
  shape.heads = c.heads;
  shape.outputs = c.outputs;
  shape.token_leaves.assign(c.tokens, 3);
  TestBlock b(shape, Config{}, 7);
  b.InitParams(0.5f);
  // Uniform attention ignores the head logits; rho stays 1/H as after Init.
  b.params().rho.assign(c.heads, 1.0f / c.heads);
  b.BuildTables();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  b.work().readout_grad.assign(b.work().readout_grad.size(), nan);
  b.work().self_attn.assign(b.work().self_attn.size(), nan);
  b.work().self_grad.assign(b.work().self_grad.size(), nan);
  b.Forward(true);

  for (int i = 0; i < shape.rows; ++i) {
    for (int k = 0; k < c.outputs; ++k) {
      double mean = 0.0;
      for (int t = 0; t < c.tokens; ++t) mean += LeafValue(b, t, i, k);
      mean /= c.tokens;
      EXPECT_NEAR(b.work().output[i * c.outputs + k], mean, 1e-6 * (1.0 + std::fabs(mean)));
    }
  }
  for (float a : b.work().alpha) EXPECT_EQ(a, 1.0f / c.tokens);
  for (float g : b.work().readout_grad) EXPECT_TRUE(std::isnan(g));
  for (float s : b.work().self_attn) EXPECT_TRUE(std::isnan(s));
  for (float g : b.work().self_grad) EXPECT_TRUE(std::isnan(g));
  EXPECT_FALSE(b.work().head_map_valid);
}

INSTANTIATE_TEST_SUITE_P(Shapes, UniformForwardTest,
                         ::testing::Values(UniformCase{1, 1, 1}, UniformCase{3, 2, 2},
                                           UniformCase{4, 3, 1}, UniformCase{5, 4, 3}));

TEST(ForwardTest, SingleTokenOutputIsItsLeafValueTimesHeadWeightSum) {
  for (int heads : {1, 3}) {
    Shape shape;
    shape.tokens = 1;
    shape.heads = heads;
    shape.token_leaves = {4};
    TestBlock b(shape, Config{}, 11);
    b.InitParams(1.0f);
    b.BuildTables();
    b.Forward(false);
    float rho_sum = 0.0f;
    for (float r : b.params().rho) rho_sum += r;
    for (float a : b.work().alpha) EXPECT_EQ(a, 1.0f);
    for (float s : b.work().self_attn) EXPECT_EQ(s, 1.0f);
    for (int i = 0; i < shape.rows; ++i) {
      for (int k = 0; k < shape.outputs; ++k) {
        const double expected = static_cast<double>(rho_sum) * LeafValue(b, 0, i, k);
        if (heads == 1) {
          EXPECT_EQ(b.work().output[i * shape.outputs + k], LeafValue(b, 0, i, k));
        } else {
          EXPECT_NEAR(b.work().output[i * shape.outputs + k], expected, 1e-6);
        }
      }
    }
  }
}

TEST(ForwardTest, FreshScoreTreeBlockAttendsUniformly) {
  Shape shape;
  shape.mode = "score_tree";
  TestBlock b(shape, Config{}, 3);
  b.InitParams(0.0f);
  for (float q : b.params().query) EXPECT_EQ(q, 0.0f);
  for (float k : b.params().key) EXPECT_EQ(k, 0.0f);
  EXPECT_EQ(b.params().query_width, shape.tokens);
  b.BuildTables();
  b.Forward(false);
  for (float a : b.work().alpha) EXPECT_EQ(a, 1.0f / shape.tokens);
}

TEST(ForwardTest, FeatureLocalMaskZeroesMaskedPairs) {
  Shape shape;
  shape.tokens = 4;
  shape.token_leaves = {3, 2, 3, 2};
  Config config;
  config.attn_mask = "feature_local";
  TestBlock b(shape, config, 5);
  // Token 0 may attend to 0 and 2, token 1 to itself only, token 2 to nothing, token 3 to all.
  b.plan().token_mask = {0b0101u, 0b0010u, 0u, 0b1111u};
  b.InitParams(1.0f);
  b.BuildTables();
  b.Forward(false);
  const int t = shape.tokens;
  for (int i = 0; i < shape.rows; ++i) {
    for (int h = 0; h < shape.heads; ++h) {
      const float* s = b.work().self_attn.data() + ((i * shape.heads + h) * t) * t;
      for (int q = 0; q < t; ++q) {
        for (int k = 0; k < t; ++k) {
          const float p = s[q * t + k];
          if (q == 2) {
            EXPECT_FLOAT_EQ(p, 1.0f / t);
          } else if ((b.plan().token_mask[q] >> k) & 1u) {
            EXPECT_GT(p, 0.0f);
          } else {
            EXPECT_EQ(p, 0.0f);
          }
        }
      }
      EXPECT_EQ(s[1 * t + 1], 1.0f);
    }
  }

  // With the "full" mask the same masks are ignored.
  b.config().attn_mask = "full";
  b.Forward(false);
  for (float p : b.work().self_attn) EXPECT_GT(p, 0.0f);
}

// Plain double-precision softmax for the reference.
std::vector<double> SoftmaxRef(const std::vector<double>& z) {
  double m = z[0];
  for (double v : z) m = std::max(m, v);
  std::vector<double> p(z.size());
  double s = 0.0;
  for (std::size_t j = 0; j < z.size(); ++j) s += p[j] = std::exp(z[j] - m);
  for (double& v : p) v /= s;
  return p;
}

class ForwardReferenceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ForwardReferenceTest, MatchesNaiveLoops) {
  Shape shape;  // T = 3, H = 2, K = 2, tier 2
  shape.mode = GetParam();
  shape.d = 3;
  Config config;
  config.eta_attn = 0.3;
  TestBlock b(shape, config, 21);
  b.InitParams(1.5f);
  b.BuildTables();
  b.Forward(false);

  const BlockParams& p = b.params();
  const int n = shape.rows, T = shape.tokens, H = shape.heads, K = shape.outputs, d = shape.d;
  const double eta = config.eta_attn;
  const double s = 1.0 / std::sqrt(static_cast<double>(d));
  auto dot = [&](const std::vector<float>& a, std::size_t ia, const std::vector<float>& c,
                 std::size_t ic) {
    double acc = 0.0;
    for (int j = 0; j < d; ++j) acc += static_cast<double>(a[ia + j]) * c[ic + j];
    return acc;
  };
  for (int i = 0; i < n; ++i) {
    std::vector<int> leaf(T + 1);
    for (int t = 0; t <= T; ++t) leaf[t] = b.work().leaf[t * n + i];
    const int g = leaf[T];
    std::vector<double> weight(T, 0.0);
    for (int h = 0; h < H; ++h) {
      std::vector<double> z(T);
      for (int t = 0; t < T; ++t) {
        z[t] = p.token_bias[h][t] +
               (shape.mode == "score_tree"
                    ? p.query[p.QueryIndex(g, h) + t]
                    : s * dot(p.query, p.QueryIndex(g, h), p.key, p.KeyIndex(t, leaf[t], h)));
      }
      const std::vector<double> alpha = SoftmaxRef(z);
      for (int t = 0; t < T; ++t) {
        EXPECT_NEAR(b.work().alpha[(i * H + h) * T + t], alpha[t], 2e-6);
        EXPECT_NEAR(b.work().log_alpha[(i * H + h) * T + t], std::log(alpha[t]), 2e-5);
        weight[t] += p.rho[h] * alpha[t];
      }
    }
    std::vector<double> sa(H * T * T);
    for (int h = 0; h < H; ++h) {
      for (int q = 0; q < T; ++q) {
        std::vector<double> z(T);
        for (int k = 0; k < T; ++k) {
          z[k] = p.pair_bias[h * T + q][k] + s * dot(p.self_query, p.KeyIndex(q, leaf[q], h),
                                                     p.self_key, p.KeyIndex(k, leaf[k], h));
        }
        const std::vector<double> row = SoftmaxRef(z);
        for (int k = 0; k < T; ++k) {
          sa[(h * T + q) * T + k] = row[k];
          EXPECT_NEAR(b.work().self_attn[((i * H + h) * T + q) * T + k], row[k], 2e-6);
        }
      }
    }
    for (int k = 0; k < K; ++k) {
      double out = 0.0;
      for (int q = 0; q < T; ++q) {
        double mix = 0.0;
        for (int h = 0; h < H; ++h) {
          for (int u = 0; u < T; ++u) {
            mix += p.rho_a[h] * sa[(h * T + q) * T + u] * LeafValue(b, u, i, k);
          }
        }
        const double mixed = (1.0 - eta) * LeafValue(b, q, i, k) + eta * mix;
        EXPECT_NEAR(b.work().mixed_value[(i * T + q) * K + k], mixed, 1e-5);
        out += weight[q] * mixed;
      }
      EXPECT_NEAR(b.work().output[i * K + k], out, 1e-5);
      EXPECT_EQ(b.work().residual[i * K + k],
                std::fma(b.hess()[i * K + k], b.work().output[i * K + k], b.grad()[i * K + k]));
    }
    for (int t = 0; t < T; ++t) {
      double eff = (1.0 - eta) * weight[t];
      for (int q = 0; q < T; ++q) {
        for (int h = 0; h < H; ++h) eff += eta * weight[q] * p.rho_a[h] * sa[(h * T + q) * T + t];
      }
      EXPECT_NEAR(b.work().effective_weight[i * T + t], eff, 2e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ForwardReferenceTest, ::testing::Values("qk_leaf", "score_tree"));

// The gradient statistics are derivatives of the refit objective with respect to the attention
// logits: Q, plus the head-diversity penalty of the head maps when lambda_div > 0. With one row
// every table entry the row reads belongs to it alone and the head maps are that row's
// self-attention, so a centred difference over one entry must match the statistic.
class GradientStatisticsTest : public ::testing::TestWithParam<double> {};

TEST_P(GradientStatisticsTest, MatchFiniteDifferences) {
  const double lambda_div = GetParam();
  Shape shape;
  shape.rows = 1;
  shape.outputs = 3;
  Config config;
  config.lambda_ent = 0.05;
  config.lambda_div = lambda_div;
  TestBlock b(shape, config, 31);
  b.InitParams(1.0f);
  // One row gives every token the same Newton value; spread them so self-attention matters.
  for (std::size_t e = 0; e < b.params().leaf_value.size(); ++e) {
    b.params().leaf_value[e] = 0.3f * static_cast<float>(e % 5) - 0.5f;
  }
  b.BuildTables();
  Refitter refitter(b.config(), b.grad(), b.hess(), b.work(), b.params(), b.engine(), b.readout(),
                    b.self());
  b.Forward(false);  // collects the head maps the diversity term of the next pass uses
  b.Forward(false);
  EXPECT_EQ(b.work().head_map_valid, lambda_div > 0.0);
  const std::vector<float> readout_grad = b.work().readout_grad;
  const std::vector<float> self_grad = b.work().self_grad;
  const int T = shape.tokens, H = shape.heads;
  std::vector<int> leaf(T + 1);
  for (int t = 0; t <= T; ++t) leaf[t] = b.work().leaf[t];

  auto objective = [&] {
    double q = refitter.EvaluateQ();
    if (lambda_div > 0.0) q += DiversityPenalty(b.work().head_map, H, T * T, lambda_div);
    return q;
  };
  const float delta = 1e-2f;
  auto centred = [&](float& entry) {
    const float saved = entry;
    entry = saved + delta;
    b.Forward(false);
    const double up = objective();
    entry = saved - delta;
    b.Forward(false);
    const double down = objective();
    entry = saved;
    return (up - down) / (2.0 * delta);
  };
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      float& z = b.readout().table[b.readout().Index(h, t, leaf[T], leaf[t])];
      EXPECT_NEAR(centred(z), readout_grad[h * T + t], 2e-4) << "readout h=" << h << " t=" << t;
      for (int k = 0; k < T; ++k) {
        float& zs = b.self().table[b.self().Index(h, t, k, leaf[t], leaf[k])];
        EXPECT_NEAR(centred(zs), self_grad[(h * T + t) * T + k], 2e-4)
            << "self h=" << h << " q=" << t << " k=" << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Diversity, GradientStatisticsTest, ::testing::Values(0.0, 0.3));

TEST(ForwardTest, LeafIdOutsideItsTreeContributesNothing) {
  Shape shape;
  shape.rows = 4;
  TestBlock b(shape, Config{}, 9);
  b.InitParams(0.0f);
  b.work().leaf[0 * shape.rows + 2] = -1;  // row 2, token 0
  b.work().leaf[1 * shape.rows + 2] = 99;  // row 2, token 1
  b.BuildTables();
  b.Forward(true);
  for (int k = 0; k < shape.outputs; ++k) {
    const double expected = LeafValue(b, 2, 2, k) / 3.0;
    EXPECT_NEAR(b.work().output[2 * shape.outputs + k], expected, 1e-7);
  }
  b.Forward(false);
  for (double y : b.work().output) EXPECT_TRUE(std::isfinite(y));
}

// A work sized without the refit's arrays keeps each row's self-attention and mixed values in
// scratch and recomputes the maps in every pass, "current" passes included; one that keeps no
// readout arrays either also recomputes the readout attention in scratch, eight rows at a time,
// even in a pass that asks to keep the stored one. Every field such a work holds gets the same
// bytes as with everything stored, with one output (lane kernels) and with two, and with rows
// whose leaf ids lie out of range (the scalar loops inside a group of lane rows).
TEST(ForwardTest, WorkWithoutRefitOrReadoutArraysWritesTheSameFields) {
  enum Arrays { kAll, kNoRefit, kNoRefitNoReadout };
  for (int outputs : {1, 2}) {
    Shape shape;
    shape.rows = 300;
    shape.outputs = outputs;
    auto run = [&](Arrays arrays) {
      auto b = std::make_unique<TestBlock>(shape, Config{}, 13);
      if (arrays != kAll) b->DropRefitArrays(arrays == kNoRefit);
      // A few rows with a token leaf out of its tree's range.
      for (int i : {5, 6, 100, 299}) {
        b->work().leaf[static_cast<std::size_t>(2) * shape.rows + i] = -1;
      }
      b->InitParams(1.0f);
      b->BuildTables();
      b->ForwardAttend();
      const std::vector<float> first_effective = b->work().effective_weight;
      // New values, then the readout and the maps count as current.
      for (float& v : b->params().leaf_value) v = 0.5f - v;
      ForwardOpts mix{};
      mix.readout_gradients = false;
      mix.self_attn_gradients = false;
      mix.collect_head_maps = false;
      mix.recompute_readout = false;
      mix.self_attn_current = true;
      mix.compute_effective_weight = false;
      b->Forward(false, mix);
      b->work().effective_weight.insert(b->work().effective_weight.end(), first_effective.begin(),
                                        first_effective.end());
      return b;
    };
    const auto stored = run(kAll);
    for (Arrays arrays : {kNoRefit, kNoRefitNoReadout}) {
      SCOPED_TRACE(testing::Message() << outputs << " outputs, arrays " << arrays);
      const auto scratch = run(arrays);
      const BlockWork& w = scratch->work();
      EXPECT_TRUE(w.self_attn.empty());
      EXPECT_TRUE(w.mixed_value.empty());
      EXPECT_EQ(w.alpha.empty(), arrays == kNoRefitNoReadout);
      if (!w.alpha.empty()) {
        EXPECT_TRUE(SameBytes(stored->work().alpha, w.alpha));
        EXPECT_TRUE(SameBytes(stored->work().log_alpha, w.log_alpha));
      }
      EXPECT_TRUE(SameBytes(stored->work().token_weight, w.token_weight));
      EXPECT_TRUE(SameBytes(stored->work().effective_weight, w.effective_weight));
      EXPECT_TRUE(SameBytes(stored->work().output, w.output));
      EXPECT_TRUE(SameBytes(stored->work().residual, w.residual));
    }
  }
}

// The readout arrays follow the work's use: left out only while the work has no refit arrays,
// added back for a block refitted on the work, and released again.
TEST(ForwardTest, ReadoutArraysKeptWhileTheWorkIsRefitted) {
  BlockWork w;
  w.Resize(50, 4, 2, 1, 2, false, false);
  w.AddStageArrays(false);
  EXPECT_TRUE(w.alpha.empty());
  w.AddStageArrays(true);
  EXPECT_EQ(w.alpha.size(), 400u);
  EXPECT_EQ(w.log_alpha.size(), 400u);
  w.AddStageArrays(false);
  EXPECT_TRUE(w.log_alpha.empty());
  EXPECT_EQ(w.log_alpha.capacity(), 0u);
  w.AddRefitArrays();
  EXPECT_EQ(w.alpha.size(), 400u);
  EXPECT_EQ(w.mixed_value.size(), 200u);
  w.AddStageArrays(false);
  EXPECT_EQ(w.alpha.size(), 400u);
}

TEST(ForwardTest, IdenticalOnOneAndManyThreads) {
  Shape shape;
  shape.rows = 6000;  // N * H * T * T well above the single-thread limit of the head maps
  shape.tokens = 4;
  shape.heads = 3;
  shape.token_leaves = {5, 3, 4, 6};
  shape.gate_leaves = 5;
  Config config;
  config.lambda_div = 0.05;
  auto run = [&](int threads) {
    auto b = std::make_unique<TestBlock>(shape, config, 41);
    WithThreads(threads, [&] {
      b->InitParams(1.0f);
      b->BuildTables();
      b->Forward(false);  // collects the head maps
      b->Forward(false);  // uses them in the diversity gradient
    });
    return b;
  };
  const auto one = run(1);
  const auto many = run(4);
  EXPECT_TRUE(one->work().head_map_valid);
  EXPECT_TRUE(SameBytes(one->work().head_map, many->work().head_map));
  EXPECT_TRUE(SameBytes(one->work().alpha, many->work().alpha));
  EXPECT_TRUE(SameBytes(one->work().self_attn, many->work().self_attn));
  EXPECT_TRUE(SameBytes(one->work().output, many->work().output));
  EXPECT_TRUE(SameBytes(one->work().readout_grad, many->work().readout_grad));
  EXPECT_TRUE(SameBytes(one->work().self_grad, many->work().self_grad));
  EXPECT_TRUE(SameBytes(one->work().effective_weight, many->work().effective_weight));
}

}  // namespace
}  // namespace tarnlight
