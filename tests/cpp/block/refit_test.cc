// The refitter: Q against a naive sum, the closed-form value refit lowering Q, leaves and gate
// leaves without rows, step clipping, head logits that must not move, tier 1 and eta = 0, and
// the refit loop under the line search: Q never above its start and identical on any thread
// count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "block/block_fixture.h"
#include "block/line_search.h"
#include "block/refitter.h"

namespace tarnlight {
namespace {

using testing_block::SameBytes;
using testing_block::Shape;
using testing_block::TestBlock;
using testing_block::WithThreads;

std::unique_ptr<Refitter> MakeRefitter(TestBlock& b) {
  auto r = std::make_unique<Refitter>(b.config(), b.grad(), b.hess(), b.work(), b.params(),
                                      b.engine(), b.readout(), b.self());
  r->BuildCSR();
  return r;
}

double SumSq(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return s;
}

struct QCase {
  int tier;
  const char* mode;
  double lambda_ent;
};

std::ostream& operator<<(std::ostream& os, const QCase& c) {
  return os << "tier " << c.tier << " " << c.mode << " lambda_ent " << c.lambda_ent;
}

class EvaluateQTest : public ::testing::TestWithParam<QCase> {};

TEST_P(EvaluateQTest, MatchesNaiveSum) {
  const QCase c = GetParam();
  Shape shape;
  shape.tier = c.tier;
  shape.mode = c.mode;
  Config config;
  config.lambda_ent = c.lambda_ent;
  TestBlock b(shape, config, 17);
  b.InitParams(1.0f);
  b.BuildTables();
  b.Forward(false);
  auto refitter = MakeRefitter(b);

  const Config& cf = b.config();
  const BlockWork& w = b.work();
  const int K = shape.outputs, HT = shape.heads * shape.tokens;
  double q = 0.0;
  for (int i = 0; i < shape.rows; ++i) {
    for (int k = 0; k < K; ++k) {
      const double y = w.output[i * K + k];
      q += b.grad()[i * K + k] * y + 0.5 * b.hess()[i * K + k] * y * y;
    }
    for (int e = 0; c.lambda_ent > 0.0 && e < HT; ++e) {
      q += c.lambda_ent * w.alpha[i * HT + e] * w.log_alpha[i * HT + e];
    }
  }
  const BlockParams& p = b.params();
  q += 0.5 * cf.lambda_v * SumSq(p.leaf_value);
  if (std::string(c.mode) == "score_tree") {
    q += 0.5 * cf.lambda_z * SumSq(p.query);
  } else {
    q += 0.5 * cf.lambda_q * SumSq(p.query) + 0.5 * cf.lambda_k * SumSq(p.key);
  }
  if (c.tier >= 2) {
    q += 0.5 * cf.lambda_q * SumSq(p.self_query) + 0.5 * cf.lambda_k * SumSq(p.self_key);
  }
  EXPECT_NEAR(refitter->EvaluateQ(), q, 1e-10 * (1.0 + std::fabs(q)));
}

INSTANTIATE_TEST_SUITE_P(Cases, EvaluateQTest,
                         ::testing::Values(QCase{1, "qk_leaf", 0.0}, QCase{1, "qk_leaf", 0.2},
                                           QCase{2, "qk_leaf", 0.0}, QCase{2, "score_tree", 0.2},
                                           QCase{3, "score_tree", 0.0}));

// A uniform block on more rows than the attention sample keeps no readout attention: its Q
// takes the uniform weights as constants, and must be the same number as from the weights the
// uniform pass writes, before and after a value step (entropy term on, one and several
// outputs, tiers 1 and 2).
TEST(RefitTest, UniformQWithoutReadoutArraysIsTheSame) {
  for (const int tier : {1, 2}) {
    for (const int outputs : {1, 2}) {
      Shape shape;
      shape.tier = tier;
      shape.outputs = outputs;
      shape.rows = 200;
      Config config;
      config.lambda_ent = 0.3;
      TestBlock kept(shape, config, 41);
      TestBlock constant(shape, config, 41);
      constant.DropRefitArrays(false);
      ASSERT_FALSE(constant.work().has_readout_arrays());
      ForwardOpts outputs_only{};
      outputs_only.readout_gradients = false;
      outputs_only.self_attn_gradients = false;
      outputs_only.collect_head_maps = false;
      for (TestBlock* b : {&kept, &constant}) {
        b->InitParams(0.0f);
        b->BuildTables();
        b->Forward(true, outputs_only);
      }
      auto r_kept = MakeRefitter(kept);
      auto r_constant = MakeRefitter(constant);
      for (int step = 0; step < 2; ++step) {
        EXPECT_TRUE(SameBytes(std::vector<double>{r_kept->EvaluateQ()},
                              std::vector<double>{r_constant->EvaluateQ()}))
            << "tier " << tier << " K=" << outputs << " step " << step;
        r_kept->RefitValues();
        r_constant->RefitValues();
      }
      EXPECT_TRUE(SameBytes(kept.params().leaf_value, constant.params().leaf_value));
    }
  }
}

struct ValuesCase {
  int tier;
  int outputs;
  bool uniform;
};

std::ostream& operator<<(std::ostream& os, const ValuesCase& c) {
  return os << "tier " << c.tier << " K=" << c.outputs << (c.uniform ? " uniform" : "");
}

class RefitValuesTest : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(RefitValuesTest, NeverRaisesQAndKeepsOutputsConsistent) {
  const ValuesCase c = GetParam();
  Shape shape;
  shape.rows = 300;
  shape.tier = c.tier;
  shape.outputs = c.outputs;
  TestBlock b(shape, Config{}, 23);
  b.InitParams(1.0f);
  b.BuildTables();
  b.Forward(c.uniform);
  auto refitter = MakeRefitter(b);
  double q = refitter->EvaluateQ();
  const double q_start = q;
  for (int round = 0; round < 4; ++round) {
    refitter->RefitValues();
    const double q_next = refitter->EvaluateQ();
    EXPECT_LE(q_next, q + 1e-12 * std::fabs(q)) << "round " << round;
    q = q_next;
  }
  EXPECT_LT(q, q_start - 1e-3);

  // output is still sum_t gamma_t * v_t of the refitted values, up to the float rounding of
  // the stored values (the outputs move by the unrounded steps).
  const int T = shape.tokens, K = shape.outputs, n = shape.rows;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < K; ++k) {
      double y = 0.0;
      for (int t = 0; t < T; ++t) {
        const int l = b.work().leaf[t * n + i];
        y += static_cast<double>(b.work().effective_weight[i * T + t]) *
             b.params().leaf_value[b.params().ValueIndex(t, l) + k];
      }
      EXPECT_NEAR(b.work().output[i * K + k], y, 1e-6);
      EXPECT_EQ(b.work().residual[i * K + k],
                std::fma(b.hess()[i * K + k], b.work().output[i * K + k], b.grad()[i * K + k]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefitValuesTest,
                         ::testing::Values(ValuesCase{1, 1, true}, ValuesCase{1, 3, false},
                                           ValuesCase{2, 2, false}, ValuesCase{3, 1, false}));

// One inner refit step as the block trainer runs it.
void InnerStep(Refitter& refitter, LineSearch& search, int tier, bool uniform) {
  const double q0 = refitter.EvaluateQ();
  refitter.RefitValues();
  search.SaveState();
  if (!uniform) {
    refitter.RefitReadout();
    if (tier > 1) refitter.RefitSelfAttn();
    refitter.RefitHeads();
  }
  search.Check(q0);
}

template <typename T>
std::vector<T> Slice(const std::vector<T>& v, std::size_t begin, std::size_t count) {
  return std::vector<T>(v.begin() + begin, v.begin() + begin + count);
}

TEST(RefitTest, LeavesWithoutRowsKeepTheirParameters) {
  Shape shape;  // token 1 has 4 leaves, gate has 3
  TestBlock b(shape, Config{}, 29);
  const int n = shape.rows;
  for (int i = 0; i < n; ++i) {
    std::int16_t& token_leaf = b.work().leaf[1 * n + i];
    if (token_leaf == 3) token_leaf = 0;  // token 1, leaf 3 gets no row
    std::int16_t& gate_leaf = b.work().leaf[3 * n + i];
    if (gate_leaf == 2) gate_leaf = 1;  // gate leaf 2 gets no row
  }
  b.InitParams(0.5f);
  b.BuildTables();
  b.Forward(false);
  const BlockParams before = b.params();
  auto refitter = MakeRefitter(b);
  LineSearch search(b.config(), *refitter, b.params(), b.work(), b.engine(), b.readout(), b.self(),
                    b.grad(), b.hess());
  InnerStep(*refitter, search, shape.tier, false);

  const BlockParams& after = b.params();
  const std::size_t key = before.KeyIndex(1, 3, 0), width = shape.heads * shape.d;
  EXPECT_TRUE(SameBytes(Slice(after.leaf_value, before.ValueIndex(1, 3), shape.outputs),
                        Slice(before.leaf_value, before.ValueIndex(1, 3), shape.outputs)));
  EXPECT_TRUE(SameBytes(Slice(after.key, key, width), Slice(before.key, key, width)));
  EXPECT_TRUE(SameBytes(Slice(after.self_query, key, width), Slice(before.self_query, key, width)));
  EXPECT_TRUE(SameBytes(Slice(after.self_key, key, width), Slice(before.self_key, key, width)));
  const std::size_t gate = before.QueryIndex(2, 0), gate_width = shape.heads * shape.d;
  EXPECT_TRUE(
      SameBytes(Slice(after.query, gate, gate_width), Slice(before.query, gate, gate_width)));
  // The leaves that have rows did move.
  EXPECT_FALSE(SameBytes(Slice(after.key, 0, width), Slice(before.key, 0, width)));
  EXPECT_FALSE(SameBytes(Slice(after.query, 0, gate_width), Slice(before.query, 0, gate_width)));
}

// Largest change of the token biases, pair biases and head logits between two states.
double LargestBiasStep(const BlockParams& a, const BlockParams& b) {
  double largest = 0.0;
  auto scan = [&](const std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t e = 0; e < x.size(); ++e) {
      largest = std::max(largest, std::fabs(static_cast<double>(x[e]) - y[e]));
    }
  };
  for (std::size_t v = 0; v < a.token_bias.size(); ++v) scan(a.token_bias[v], b.token_bias[v]);
  for (std::size_t v = 0; v < a.pair_bias.size(); ++v) scan(a.pair_bias[v], b.pair_bias[v]);
  scan(a.rho_logit, b.rho_logit);
  scan(a.rho_a_logit, b.rho_a_logit);
  return largest;
}

TEST(RefitTest, StepClipBoundsBiasAndHeadSteps) {
  // Tiny Hessians make the unclipped diagonal steps large.
  for (double clip : {0.0, 1.0}) {
    Shape shape;
    Config config;
    config.attn_step_clip = clip;
    TestBlock b(shape, config, 37);
    for (double& h : b.hess()) h *= 1e-3;
    b.InitParams(0.5f);
    b.BuildTables();
    b.Forward(false);
    auto refitter = MakeRefitter(b);
    const BlockParams before = b.params();
    refitter->RefitReadout();
    refitter->RefitSelfAttn();
    refitter->RefitHeads();
    const double largest = LargestBiasStep(before, b.params());
    if (clip > 0.0) {
      EXPECT_LE(largest, 1.0 + 1e-6);
      EXPECT_GE(largest, 1.0 - 1e-6);  // the clip was active
    } else {
      EXPECT_GT(largest, 1.5);
    }
  }
}

// With one head alpha equals token_weight, and with rho_a = 1 every head mixture equals the
// mean: neither head logit may move.
TEST(RefitTest, SingleHeadKeepsHeadLogits) {
  Shape shape;
  shape.heads = 1;
  TestBlock b(shape, Config{}, 43);
  b.InitParams(0.5f);
  b.BuildTables();
  b.Forward(false);
  auto refitter = MakeRefitter(b);
  const float rho_logit = b.params().rho_logit[0];
  const float rho_a_logit = b.params().rho_a_logit[0];
  refitter->RefitReadout();
  refitter->RefitSelfAttn();
  refitter->RefitHeads();
  EXPECT_EQ(b.params().rho_logit[0], rho_logit);
  EXPECT_EQ(b.params().rho_a_logit[0], rho_a_logit);
  EXPECT_EQ(b.params().rho[0], 1.0f);
}

TEST(RefitTest, TierOneLeavesSelfAttentionUntouched) {
  Shape shape;
  shape.tier = 1;
  TestBlock b(shape, Config{}, 47);
  b.InitParams(0.5f);
  b.BuildTables();
  b.Forward(false);
  auto refitter = MakeRefitter(b);
  const std::vector<float> rho_a_logit = b.params().rho_a_logit;
  const BlockParams before = b.params();
  const std::vector<float> readout_grad = b.work().readout_grad;
  refitter->RefitSelfAttn();
  EXPECT_TRUE(SameBytes(b.params().query, before.query));
  EXPECT_TRUE(SameBytes(b.params().key, before.key));
  EXPECT_TRUE(SameBytes(b.params().leaf_value, before.leaf_value));
  EXPECT_TRUE(SameBytes(b.work().readout_grad, readout_grad));
  refitter->RefitReadout();
  refitter->RefitHeads();
  EXPECT_TRUE(b.params().self_query.empty());
  EXPECT_TRUE(b.params().self_key.empty());
  EXPECT_TRUE(b.params().pair_bias.empty());
  EXPECT_TRUE(b.work().self_attn.empty());
  EXPECT_TRUE(SameBytes(b.params().rho_a_logit, rho_a_logit));
  EXPECT_FALSE(SameBytes(b.params().rho_logit, std::vector<float>(shape.heads, 0.0f)));
}

// RefitHeads's pass redoes the self-attention stage: the maps RefitSelfAttn left (those of the
// current self table) stay, and the mixed values are computed again from them.
TEST(RefitTest, EtaZeroKeepsSelfHeadLogitsButRecomputesSelfAttention) {
  Shape shape;
  Config config;
  config.eta_attn = 0.0;
  TestBlock b(shape, config, 53);
  b.InitParams(0.5f);
  b.BuildTables();
  b.Forward(false);
  auto refitter = MakeRefitter(b);
  const std::vector<float> rho_a_logit = b.params().rho_a_logit;
  refitter->RefitReadout();
  refitter->RefitSelfAttn();
  const std::vector<float> self_attn = b.work().self_attn;
  const std::vector<float> mixed = b.work().mixed_value;
  b.work().mixed_value.assign(mixed.size(), std::numeric_limits<float>::quiet_NaN());
  refitter->RefitHeads();
  EXPECT_TRUE(SameBytes(b.params().rho_a_logit, rho_a_logit));
  EXPECT_TRUE(SameBytes(b.work().self_attn, self_attn));
  EXPECT_TRUE(SameBytes(b.work().mixed_value, mixed));
  // A full pass on the refitted parameters gives the same maps.
  b.Forward(false);
  EXPECT_TRUE(SameBytes(b.work().self_attn, self_attn));
}

// The head-logit steps are diagonal Newton steps of Q built from derivatives that are taken
// here by centred differences of the forward pass. Self-attention heads: J = d output / d
// logit, step = -sum(J * residual) / sum(J^2 * hess). Readout heads: J_t = d token_weight_t /
// d logit, and the curvature sums every token's term on its own:
// step = -sum_t,k(J_t m_tk residual_k) / sum_t,k((J_t m_tk)^2 hess_k).
TEST(RefitTest, HeadStepsAreDiagonalNewtonSteps) {
  Shape shape;
  shape.heads = 3;
  Config config;
  config.attn_step_clip = 0.0;
  config.lambda_div = 0.0;
  TestBlock b(shape, config, 59);
  b.InitParams(0.8f);
  b.BuildTables();
  b.Forward(false);
  const BlockWork base = b.work();
  const int T = shape.tokens, K = shape.outputs;
  // Centred differences of `field` of the work arrays over logits[h].
  auto differences = [&](std::vector<float>& logits, int h, bool readout, auto field) {
    std::vector<double> side[2];
    const float saved = logits[h];
    for (int s = 0; s < 2; ++s) {
      logits[h] = saved + (s == 0 ? 1e-2f : -1e-2f);
      readout ? b.params().UpdateRho() : b.params().UpdateRhoA();
      b.Forward(false);
      const auto& v = field(b.work());
      side[s].assign(v.begin(), v.end());
    }
    logits[h] = saved;
    readout ? b.params().UpdateRho() : b.params().UpdateRhoA();
    std::vector<double> j(side[0].size());
    for (std::size_t e = 0; e < j.size(); ++e) j[e] = (side[0][e] - side[1][e]) / 2e-2;
    return j;
  };
  std::vector<double> rho_steps, rho_a_steps;
  for (int h = 0; h < shape.heads; ++h) {
    const std::vector<double> jw = differences(b.params().rho_logit, h, true,
                                               [](const BlockWork& w) { return w.token_weight; });
    double grad = 0.0, curv = 0.0;
    for (int i = 0; i < shape.rows; ++i) {
      for (int t = 0; t < T; ++t) {
        for (int k = 0; k < K; ++k) {
          const double jm = jw[i * T + t] * base.mixed_value[(i * T + t) * K + k];
          grad += jm * base.residual[i * K + k];
          curv += jm * jm * b.hess()[i * K + k];
        }
      }
    }
    rho_steps.push_back(-grad / curv);
    const std::vector<double> jy =
        differences(b.params().rho_a_logit, h, false, [](const BlockWork& w) { return w.output; });
    grad = curv = 0.0;
    for (std::size_t e = 0; e < jy.size(); ++e) {
      grad += jy[e] * base.residual[e];
      curv += jy[e] * jy[e] * b.hess()[e];
    }
    rho_a_steps.push_back(-grad / curv);
  }
  b.Forward(false);
  const BlockParams before = b.params();
  auto refitter = MakeRefitter(b);
  refitter->RefitHeads();
  for (int h = 0; h < shape.heads; ++h) {
    const double rho_step = b.params().rho_logit[h] - before.rho_logit[h];
    const double rho_a_step = b.params().rho_a_logit[h] - before.rho_a_logit[h];
    EXPECT_NEAR(rho_step, rho_steps[h], 5e-3 * std::fabs(rho_steps[h]) + 1e-5) << h;
    EXPECT_NEAR(rho_a_step, rho_a_steps[h], 5e-3 * std::fabs(rho_a_steps[h]) + 1e-5) << h;
  }
}

// p - A^-1 b for a d x d system, by Gauss-Jordan elimination in double.
std::vector<double> NewtonTarget(const std::vector<float>& p, std::vector<std::vector<double>> a,
                                 std::vector<double> b) {
  const int d = static_cast<int>(p.size());
  for (int j = 0; j < d; ++j) {
    for (int r = 0; r < d; ++r) {
      if (r == j) continue;
      const double f = a[r][j] / a[j][j];
      for (int m = 0; m < d; ++m) a[r][m] -= f * a[j][m];
      b[r] -= f * b[j];
    }
  }
  std::vector<double> target(d);
  for (int j = 0; j < d; ++j) target[j] = p[j] - b[j] / a[j][j];
  return target;
}

// The d x d system of one query or key: lambda I plus (c/d) u u^T per contribution, and the
// gradient sum r u / sqrt(d) + lambda p (or a gradient supplied by the caller).
struct System {
  System(int d, double lambda) : a(d, std::vector<double>(d, 0.0)), b(d, 0.0), lambda(lambda) {
    for (int j = 0; j < d; ++j) a[j][j] = lambda;
  }
  void Add(double r, double c, const float* u) {
    const int d = static_cast<int>(b.size());
    for (int j = 0; j < d; ++j) {
      b[j] += r * u[j] / std::sqrt(static_cast<double>(d));
      for (int m = 0; m < d; ++m) a[j][m] += c / d * u[j] * u[m];
    }
  }
  std::vector<double> Target(const std::vector<float>& p, bool add_penalty) {
    std::vector<double> grad = b;
    for (std::size_t j = 0; add_penalty && j < grad.size(); ++j) grad[j] += lambda * p[j];
    return NewtonTarget(p, a, grad);
  }
  std::vector<std::vector<double>> a;
  std::vector<double> b;
  double lambda;
};

// The curvature a step gives logit k of one softmax whose logits change the row's outputs by
// jac[j] (K values each) per unit: eps + sum_j |<J_k, J_j>|, inner products weighted by the
// row's Hessians, so that the logits' separate steps together lower the joint quadratic model.
// With one output this is eps + |J_k| * sum_j |J_j|.
double CoupledCurvature(const std::vector<std::vector<double>>& jac, const double* hess, int k,
                        double eps) {
  double total = 0.0;
  for (const std::vector<double>& other : jac) {
    double dot = 0.0;
    for (std::size_t c = 0; c < other.size(); ++c) dot += hess[c] * jac[k][c] * other[c];
    total += std::fabs(dot);
  }
  return eps + total;
}

// Row i, head h: the readout logit of token t moves the outputs by
// rho_h alpha_t (mixed_t - sum_u alpha_u mixed_u).
std::vector<std::vector<double>> ReadoutJacobians(const BlockWork& w, const BlockParams& p, int i,
                                                  int h) {
  const int T = p.num_tokens, K = p.num_outputs;
  const float* alpha = w.alpha.data() + (static_cast<std::size_t>(i) * p.num_heads + h) * T;
  const float* mixed = w.mixed_value.data() + static_cast<std::size_t>(i) * T * K;
  std::vector<std::vector<double>> jac(T, std::vector<double>(K));
  for (int c = 0; c < K; ++c) {
    double mean = 0.0;
    for (int t = 0; t < T; ++t) mean += alpha[t] * static_cast<double>(mixed[t * K + c]);
    for (int t = 0; t < T; ++t) jac[t][c] = p.rho[h] * alpha[t] * (mixed[t * K + c] - mean);
  }
  return jac;
}

// Row i, head h, query token q: the self-attention logit of key token k moves the outputs by
// beta_q eta rho_a[h] S_qk (v_k - sum_u S_qu v_u), v the raw leaf values.
std::vector<std::vector<double>> SelfJacobians(const BlockWork& w, const BlockParams& p, double eta,
                                               int i, int h, int q) {
  const int T = p.num_tokens, K = p.num_outputs, n = w.num_rows;
  const float* s =
      w.self_attn.data() + ((static_cast<std::size_t>(i) * p.num_heads + h) * T + q) * T;
  const double weight = w.token_weight[static_cast<std::size_t>(i) * T + q] * eta * p.rho_a[h];
  std::vector<std::vector<double>> jac(T, std::vector<double>(K));
  for (int c = 0; c < K; ++c) {
    auto value = [&](int k) {
      return static_cast<double>(p.leaf_value[p.ValueIndex(k, w.leaf[k * n + i]) + c]);
    };
    double mean = 0.0;
    for (int k = 0; k < T; ++k) mean += s[k] * value(k);
    for (int k = 0; k < T; ++k) jac[k][c] = weight * s[k] * (value(k) - mean);
  }
  return jac;
}

// s * (new - old) . u: how far the scaled dot product with u moved when new replaced old.
double Moved(const float* now, const float* old, const float* u, int d) {
  double sum = 0.0;
  for (int j = 0; j < d; ++j) sum += (static_cast<double>(now[j]) - old[j]) * u[j];
  return sum / std::sqrt(static_cast<double>(d));
}

void ExpectMovedTo(const std::vector<float>& actual, const std::vector<float>& before,
                   const std::vector<double>& target, const char* what) {
  for (std::size_t j = 0; j < actual.size(); ++j) {
    EXPECT_NEAR(actual[j], target[j], 2e-3 * std::fabs(target[j] - before[j]) + 1e-6)
        << what << " j=" << j;
  }
}

// The query and self-query steps: gradients dQ/dp by centred differences of Q, matrices from
// the curvature statistics and the partners (keys, self keys) of the rows.
TEST(RefitTest, QueryStepsAreSmallNewtonStepsOfQ) {
  Shape shape;
  shape.rows = 15;  // few rows: some partner leaves meet a system through a single row
  shape.d = 3;
  Config config;
  config.lambda_div = 0.0;
  TestBlock b(shape, config, 67);
  b.InitParams(0.8f);
  b.BuildTables();
  b.Forward(false);
  auto refitter = MakeRefitter(b);
  const int d = shape.d, T = shape.tokens, H = shape.heads, n = shape.rows;
  BlockParams& p = b.params();
  const BlockWork w = b.work();
  auto dq_dp = [&](std::vector<float>& v, std::size_t at) {
    std::vector<double> grad(d);
    for (int j = 0; j < d; ++j) {
      const float saved = v[at + j];
      double q[2];
      for (int side = 0; side < 2; ++side) {
        v[at + j] = saved + (side == 0 ? 1e-3f : -1e-3f);
        b.BuildTables();
        b.Forward(false);
        q[side] = refitter->EvaluateQ();
      }
      v[at + j] = saved;
      grad[j] = (q[0] - q[1]) / 2e-3;
    }
    b.BuildTables();
    b.Forward(false);
    return grad;
  };

  const int g = 1, h = 1;
  const std::size_t query_at = p.QueryIndex(g, h);
  System query(d, config.lambda_q);
  query.b = dq_dp(p.query, query_at);
  for (int i = 0; i < n; ++i) {
    if (w.leaf[T * n + i] != g) continue;
    for (int t = 0; t < T; ++t) {
      query.Add(0.0, w.readout_curv[(i * H + h) * T + t],
                p.key.data() + p.KeyIndex(t, w.leaf[t * n + i], h));
    }
  }
  const std::vector<float> query_before(p.query.begin() + query_at, p.query.begin() + query_at + d);

  refitter->RefitReadout();
  ExpectMovedTo(std::vector<float>(p.query.begin() + query_at, p.query.begin() + query_at + d),
                query_before, query.Target(query_before, false), "query");

  // The self-attention solves read the statistics of RefitReadout's forward pass.
  const BlockWork w2 = b.work();
  const int st = 1, sl = 2, sh = 0;  // self query of token 1, leaf 2, head 0
  const std::size_t self_at = p.KeyIndex(st, sl, sh);
  System self_query(d, config.lambda_q);
  self_query.b = dq_dp(p.self_query, self_at);
  for (int i = 0; i < n; ++i) {
    if (w2.leaf[st * n + i] != sl) continue;
    for (int k = 0; k < T; ++k) {
      self_query.Add(0.0, w2.self_curv[((i * H + sh) * T + st) * T + k],
                     p.self_key.data() + p.KeyIndex(k, w2.leaf[k * n + i], sh));
    }
  }
  const std::vector<float> self_before(p.self_query.begin() + self_at,
                                       p.self_query.begin() + self_at + d);
  refitter->RefitSelfAttn();
  ExpectMovedTo(
      std::vector<float>(p.self_query.begin() + self_at, p.self_query.begin() + self_at + d),
      self_before, self_query.Target(self_before, false), "self_query");
}

// In "score_tree" mode each score z[g][h][t] takes the diagonal Newton step
// -(dQ/dz) / max(eps, lambda_z + sum of the readout curvatures of the gate leaf's rows), each
// row's curvature coupled across the tokens of its softmax.
TEST(RefitTest, ScoreTreeStepIsDiagonalNewtonStep) {
  Shape shape;
  shape.mode = "score_tree";
  shape.tier = 1;
  Config config;
  config.lambda_z = 0.3;
  TestBlock b(shape, config, 79);
  b.InitParams(0.8f);
  b.BuildTables();
  b.Forward(false);
  auto refitter = MakeRefitter(b);
  const int T = shape.tokens, H = shape.heads, K = shape.outputs, n = shape.rows;
  BlockParams& p = b.params();
  const BlockWork w = b.work();
  std::vector<double> target;
  for (int g = 0; g < shape.gate_leaves; ++g) {
    for (int h = 0; h < H; ++h) {
      for (int t = 0; t < T; ++t) {
        float& z = p.query[p.QueryIndex(g, h) + t];
        const float saved = z;
        double q[2];
        for (int side = 0; side < 2; ++side) {
          z = saved + (side == 0 ? 1e-3f : -1e-3f);
          b.BuildTables();
          b.Forward(false);
          q[side] = refitter->EvaluateQ();
        }
        z = saved;
        double curv = config.lambda_z;
        for (int i = 0; i < n; ++i) {
          if (w.leaf[T * n + i] == g) {
            curv += CoupledCurvature(ReadoutJacobians(w, p, i, h), b.hess().data() + i * K, t,
                                     config.eps_damping);
          }
        }
        target.push_back(saved - (q[0] - q[1]) / 2e-3 / curv);
      }
    }
  }
  b.BuildTables();
  b.Forward(false);
  const std::vector<float> before = p.query;
  refitter->RefitReadout();
  for (std::size_t e = 0; e < target.size(); ++e) {
    EXPECT_NEAR(p.query[e], target[e], 2e-3 * std::fabs(target[e] - before[e]) + 1e-6) << e;
  }
}

// Keys and self keys are solved after the queries, so their partners are the new queries, and
// each row's gradient statistic is the one the queries' move left: r + c * (logit move), with
// the curvature c coupled across the softmax; statistics from the last forward pass.
TEST(RefitTest, KeyStepsUseTheNewQueries) {
  Shape shape;
  shape.d = 2;
  Config config;
  config.lambda_div = 0.0;
  config.lambda_k = 0.3;  // distinct from lambda_q
  TestBlock b(shape, config, 73);
  b.InitParams(0.8f);
  b.BuildTables();
  b.Forward(false);
  auto refitter = MakeRefitter(b);
  const int d = shape.d, T = shape.tokens, H = shape.heads, n = shape.rows;
  BlockParams& p = b.params();
  const BlockParams before = p;
  const BlockWork w = b.work();
  refitter->RefitReadout();
  const BlockWork after_readout = b.work();
  refitter->RefitSelfAttn();

  const int t = 1, l = 3, h = 1;
  const std::size_t at = p.KeyIndex(t, l, h);
  System key(d, config.lambda_k);
  System self_key(d, config.lambda_k);
  for (int i = 0; i < n; ++i) {
    if (w.leaf[t * n + i] != l) continue;
    const std::size_t stat = (i * H + h) * T + t;
    const double eps = config.eps_damping;
    const std::size_t query_at = p.QueryIndex(w.leaf[T * n + i], h);
    const double* hess = b.hess().data() + i * shape.outputs;
    const double c = CoupledCurvature(ReadoutJacobians(w, before, i, h), hess, t, eps);
    const double dz =
        Moved(p.query.data() + query_at, before.query.data() + query_at, before.key.data() + at, d);
    key.Add(w.readout_grad[stat] + c * dz, c, p.query.data() + query_at);
    for (int q = 0; q < T; ++q) {
      // Self statistics come from RefitReadout's forward pass, which refreshes them.
      const std::size_t self_stat = ((i * H + h) * T + q) * T + t;
      const std::size_t self_at = p.KeyIndex(q, w.leaf[q * n + i], h);
      const double self_c = CoupledCurvature(
          SelfJacobians(after_readout, before, config.eta_attn, i, h, q), hess, t, eps);
      const double self_dz =
          Moved(p.self_query.data() + self_at, before.self_query.data() + self_at,
                before.self_key.data() + at, d);
      self_key.Add(after_readout.self_grad[self_stat] + self_c * self_dz, self_c,
                   p.self_query.data() + self_at);
    }
  }
  const std::vector<float> key_before(before.key.begin() + at, before.key.begin() + at + d);
  const std::vector<float> self_before(before.self_key.begin() + at,
                                       before.self_key.begin() + at + d);
  ExpectMovedTo(std::vector<float>(p.key.begin() + at, p.key.begin() + at + d), key_before,
                key.Target(key_before, true), "key");
  ExpectMovedTo(std::vector<float>(p.self_key.begin() + at, p.self_key.begin() + at + d),
                self_before, self_key.Target(self_before, true), "self_key");
}

struct LoopCase {
  int tier;
  const char* mode;
  int outputs;
  std::string mask;
  int max_backtrack;
};

std::ostream& operator<<(std::ostream& os, const LoopCase& c) {
  return os << "tier " << c.tier << " " << c.mode << " K=" << c.outputs << " " << c.mask
            << " max_backtrack " << c.max_backtrack;
}

class RefitLoopTest : public ::testing::TestWithParam<LoopCase> {};

// Every inner step ends at or below the Q it started from, whatever the line search decided
// (max_backtrack = 0 turns every rise into a rollback).
TEST_P(RefitLoopTest, CheckNeverEndsAboveTheStartingQ) {
  const LoopCase c = GetParam();
  for (std::uint64_t seed : {61u, 62u, 63u}) {
    Shape shape;
    shape.rows = 400;
    shape.tier = c.tier;
    shape.mode = c.mode;
    shape.outputs = c.outputs;
    Config config;
    config.attn_mask = c.mask;
    config.max_backtrack = c.max_backtrack;
    TestBlock b(shape, config, seed);
    b.plan().token_mask = {0b011u, 0b010u, 0b111u};
    b.InitParams(0.0f);
    b.BuildTables();
    b.Forward(false);
    auto refitter = MakeRefitter(b);
    LineSearch search(b.config(), *refitter, b.params(), b.work(), b.engine(), b.readout(),
                      b.self(), b.grad(), b.hess());
    const double q_start = refitter->EvaluateQ();
    double q = q_start;
    for (int step = 0; step < 3; ++step) {
      InnerStep(*refitter, search, c.tier, false);
      const double q_after = refitter->EvaluateQ();
      EXPECT_LE(q_after, q + 1e-12) << "seed " << seed << " step " << step;
      q = q_after;
    }
    EXPECT_LT(q, q_start);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefitLoopTest,
                         ::testing::Values(LoopCase{1, "qk_leaf", 1, "full", 5},
                                           LoopCase{1, "score_tree", 3, "full", 0},
                                           LoopCase{2, "qk_leaf", 2, "full", 5},
                                           LoopCase{2, "qk_leaf", 2, "full", 0},
                                           LoopCase{2, "score_tree", 1, "feature_local", 5},
                                           LoopCase{3, "qk_leaf", 3, "feature_local", 0}));

// Large enough that every reduction and item loop runs on the team.
TEST(RefitTest, IdenticalOnOneAndManyThreads) {
  Shape shape;
  shape.rows = 12000;
  shape.tokens = 3;
  shape.heads = 2;
  shape.outputs = 2;
  Config config;
  config.lambda_div = 0.01;
  auto run = [&](int threads, std::vector<double>& qs) {
    auto b = std::make_unique<TestBlock>(shape, config, 71);
    WithThreads(threads, [&] {
      b->InitParams(0.0f);
      b->BuildTables();
      b->Forward(false);
      auto refitter = MakeRefitter(*b);
      LineSearch search(b->config(), *refitter, b->params(), b->work(), b->engine(), b->readout(),
                        b->self(), b->grad(), b->hess());
      for (int step = 0; step < 2; ++step) {
        qs.push_back(refitter->EvaluateQ());
        InnerStep(*refitter, search, shape.tier, false);
      }
      qs.push_back(refitter->EvaluateQ());
    });
    return b;
  };
  std::vector<double> q_one, q_many;
  const auto one = run(1, q_one);
  const auto many = run(4, q_many);
  EXPECT_TRUE(SameBytes(q_one, q_many));
  const BlockParams& a = one->params();
  const BlockParams& c = many->params();
  EXPECT_TRUE(SameBytes(a.leaf_value, c.leaf_value));
  EXPECT_TRUE(SameBytes(a.query, c.query));
  EXPECT_TRUE(SameBytes(a.key, c.key));
  EXPECT_TRUE(SameBytes(a.self_query, c.self_query));
  EXPECT_TRUE(SameBytes(a.self_key, c.self_key));
  EXPECT_TRUE(SameBytes(a.rho_logit, c.rho_logit));
  EXPECT_TRUE(SameBytes(a.rho_a_logit, c.rho_a_logit));
  for (int h = 0; h < shape.heads; ++h) EXPECT_TRUE(SameBytes(a.token_bias[h], c.token_bias[h]));
  for (std::size_t v = 0; v < a.pair_bias.size(); ++v) {
    EXPECT_TRUE(SameBytes(a.pair_bias[v], c.pair_bias[v]));
  }
  EXPECT_TRUE(SameBytes(one->work().output, many->work().output));
  EXPECT_TRUE(SameBytes(one->work().head_map, many->work().head_map));
}

}  // namespace
}  // namespace tarnlight
