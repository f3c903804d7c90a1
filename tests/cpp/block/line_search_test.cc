// The line search: immediate acceptance without a log line, backtracking to a shortened step,
// rollback after max_backtrack failed attempts (none when it is 0), beta_ls = 1 and 0, and
// the rollback restoring the attention parameters while the leaf values keep their refit.
#include "block/line_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "block/block_fixture.h"
#include "block/refitter.h"
#include "tarnlight/log.h"

namespace tarnlight {
namespace {

using testing_block::SameBytes;
using testing_block::Shape;
using testing_block::TestBlock;

// A block after RefitValues and a consistent forward pass, its snapshot taken, and then a
// harmful "attention step" (large random changes of every attention parameter) applied, as if
// the attention refits had overshot.
class SearchFixture {
 public:
  SearchFixture(int tier, double beta_ls, int max_backtrack) {
    Shape shape;
    shape.rows = 200;
    shape.tier = tier;
    Config config;
    config.beta_ls = beta_ls;
    config.max_backtrack = max_backtrack;
    block_ = std::make_unique<TestBlock>(shape, config, 83);
    TestBlock& b = *block_;
    b.InitParams(0.0f);
    b.BuildTables();
    b.Forward(false);
    refitter_ = std::make_unique<Refitter>(b.config(), b.grad(), b.hess(), b.work(), b.params(),
                                           b.engine(), b.readout(), b.self());
    refitter_->BuildCSR();
    search_ = std::make_unique<LineSearch>(b.config(), *refitter_, b.params(), b.work(), b.engine(),
                                           b.readout(), b.self(), b.grad(), b.hess());
    refitter_->RefitValues();
    b.Forward(false);
    q_saved_ = refitter_->EvaluateQ();
    search_->SaveState();
  }

  void Overshoot() {
    TestBlock& b = *block_;
    BlockParams& p = b.params();
    Rng rng(97);
    auto push = [&](std::vector<float>& v) {
      for (float& x : v) x += static_cast<float>(6.0 * rng.NextUnit() - 3.0);
    };
    push(p.query);
    push(p.key);
    push(p.self_query);
    push(p.self_key);
    for (auto& v : p.token_bias) push(v);
    for (auto& v : p.pair_bias) push(v);
    push(p.rho_logit);
    push(p.rho_a_logit);
    p.UpdateRho();
    p.UpdateRhoA();
    b.BuildTables();
    b.Forward(false);
    trial_ = p;
    q_trial_ = refitter_->EvaluateQ();
  }

  // Runs Check with DEBUG lines enabled; returns its result and the captured log.
  bool CheckLogged(double q_before, std::string* log) {
    const int saved_level = GlobalLogLevel();
    GlobalLogLevel() = static_cast<int>(LogLevel::DEBUG);
    ::testing::internal::CaptureStderr();
    const bool kept = search_->Check(q_before);
    *log = ::testing::internal::GetCapturedStderr();
    GlobalLogLevel() = saved_level;
    return kept;
  }

  TestBlock& block() { return *block_; }
  Refitter& refitter() { return *refitter_; }
  const BlockParams& saved() const { return search_->saved(); }
  const BlockParams& trial() const { return trial_; }
  double q_saved() const { return q_saved_; }
  const LineSearch& search() const { return *search_; }
  double q_trial() const { return q_trial_; }

 private:
  std::unique_ptr<TestBlock> block_;
  std::unique_ptr<Refitter> refitter_;
  std::unique_ptr<LineSearch> search_;
  BlockParams trial_;
  double q_saved_ = 0.0;
  double q_trial_ = 0.0;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Every attention parameter and the head weights equal `expected`'s.
void ExpectAttentionEquals(const BlockParams& actual, const BlockParams& expected) {
  EXPECT_TRUE(SameBytes(actual.query, expected.query));
  EXPECT_TRUE(SameBytes(actual.key, expected.key));
  EXPECT_TRUE(SameBytes(actual.self_query, expected.self_query));
  EXPECT_TRUE(SameBytes(actual.self_key, expected.self_key));
  ASSERT_EQ(actual.token_bias.size(), expected.token_bias.size());
  for (std::size_t v = 0; v < actual.token_bias.size(); ++v) {
    EXPECT_TRUE(SameBytes(actual.token_bias[v], expected.token_bias[v]));
  }
  ASSERT_EQ(actual.pair_bias.size(), expected.pair_bias.size());
  for (std::size_t v = 0; v < actual.pair_bias.size(); ++v) {
    EXPECT_TRUE(SameBytes(actual.pair_bias[v], expected.pair_bias[v]));
  }
  EXPECT_TRUE(SameBytes(actual.rho_logit, expected.rho_logit));
  EXPECT_TRUE(SameBytes(actual.rho_a_logit, expected.rho_a_logit));
  EXPECT_TRUE(SameBytes(actual.rho, expected.rho));
  EXPECT_TRUE(SameBytes(actual.rho_a, expected.rho_a));
}

// BlockWork describes the current parameters: a fresh full forward pass changes nothing.
void ExpectWorkConsistent(TestBlock& b) {
  const std::vector<float> alpha = b.work().alpha;
  const std::vector<double> output = b.work().output;
  const std::vector<float> readout_grad = b.work().readout_grad;
  ForwardOpts opts;
  opts.collect_head_maps = false;
  b.Forward(false, opts);
  EXPECT_TRUE(SameBytes(b.work().alpha, alpha));
  EXPECT_TRUE(SameBytes(b.work().output, output));
  EXPECT_TRUE(SameBytes(b.work().readout_grad, readout_grad));
}

// Q unchanged, or risen by less than the tolerance relative to |Q| (rounding of a sum over many
// rows), passes at once; a rise just above the tolerance starts the search.
TEST(LineSearchTest, AcceptsWithoutLogWhenQDidNotRiseBeyondRounding) {
  struct Case {
    double relative_rise;
    bool accepted;
  };
  for (const Case c : {Case{0.0, true}, Case{5e-10, true}, Case{2e-9, false}}) {
    SCOPED_TRACE(c.relative_rise);
    SearchFixture f(2, 0.5, 5);
    const BlockParams before = f.block().params();
    // Q rose from q_before to the current Q by relative_rise of |Q|.
    const double q = f.q_saved();
    ASSERT_GT(std::fabs(q), 1.0);  // an absolute 1e-12 would reject every rise tried here
    const double q_before = q - c.relative_rise * std::fabs(q);
    std::string log;
    f.CheckLogged(q_before, &log);
    EXPECT_EQ(log.empty(), c.accepted) << log;
    if (c.accepted) ExpectAttentionEquals(f.block().params(), before);
    EXPECT_EQ(f.search().stats().full_step_accepted, c.accepted ? 1 : 0);
    // The next inner step starts from the Q the search reports only for a step kept whole:
    // it must be the current state's Q, bit for bit.
    double kept_q = 0.0;
    EXPECT_EQ(f.search().KeptFullStep(&kept_q), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(kept_q, f.refitter().EvaluateQ());
    }
  }
}

struct RollbackCase {
  int tier;
  double beta_ls;
  int max_backtrack;
};

std::ostream& operator<<(std::ostream& os, const RollbackCase& c) {
  return os << "tier " << c.tier << " beta_ls " << c.beta_ls << " max_backtrack "
            << c.max_backtrack;
}

class LineSearchRollbackTest : public ::testing::TestWithParam<RollbackCase> {};

// max_backtrack = 0 tries nothing; beta_ls = 1 retries the full step every time. Both end in
// the rollback, which restores the snapshot while the leaf values keep their refit.
TEST_P(LineSearchRollbackTest, RestoresTheSnapshot) {
  const RollbackCase c = GetParam();
  SearchFixture f(c.tier, c.beta_ls, c.max_backtrack);
  const std::vector<float> refitted_values = f.block().params().leaf_value;
  f.Overshoot();
  ASSERT_GT(f.q_trial(), f.q_saved() + 1e-6);
  std::string log;
  EXPECT_FALSE(f.CheckLogged(f.q_saved(), &log));
  EXPECT_EQ(Count(log, "[TARNLIGHT DEBUG] LineSearch: Q increased "), 1) << log;
  EXPECT_EQ(Count(log, "backtracking\n"), 1) << log;
  EXPECT_EQ(Count(log, "LineSearch: backtrack "), 0) << log;
  EXPECT_EQ(Count(log, "[TARNLIGHT DEBUG] LineSearch: rollback to post-B1 state\n"), 1) << log;
  EXPECT_EQ(log.find("Q increased"), 0u + std::string("[TARNLIGHT DEBUG] LineSearch: ").size());
  ExpectAttentionEquals(f.block().params(), f.saved());
  EXPECT_TRUE(SameBytes(f.block().params().leaf_value, refitted_values));
  double kept_q = 0.0;
  EXPECT_FALSE(f.search().KeptFullStep(&kept_q));
  EXPECT_NEAR(f.refitter().EvaluateQ(), f.q_saved(), 1e-12 * std::fabs(f.q_saved()));
  ExpectWorkConsistent(f.block());
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSearchRollbackTest,
                         ::testing::Values(RollbackCase{2, 0.5, 0}, RollbackCase{1, 0.5, 0},
                                           RollbackCase{2, 1.0, 3}, RollbackCase{1, 1.0, 5}));

TEST(LineSearchTest, BetaZeroFirstShortenedStepIsTheSnapshot) {
  SearchFixture f(2, 0.0, 5);
  f.Overshoot();
  std::string log;
  EXPECT_TRUE(f.CheckLogged(f.q_saved(), &log));
  EXPECT_EQ(Count(log, "LineSearch: backtrack 1 steps, Q="), 1) << log;
  EXPECT_EQ(Count(log, "rollback"), 0) << log;
  ExpectAttentionEquals(f.block().params(), f.saved());
  ExpectWorkConsistent(f.block());
}

// With a threshold halfway between the snapshot's and the overshooting step's Q, some
// shortened step passes; the kept parameters are exactly that blend of snapshot and step.
TEST(LineSearchTest, BacktracksToAShortenedStep) {
  SearchFixture f(2, 0.5, 5);
  f.Overshoot();
  const double q_before = 0.5 * (f.q_saved() + f.q_trial());
  std::string log;
  EXPECT_TRUE(f.CheckLogged(q_before, &log));
  const std::size_t at = log.find("LineSearch: backtrack ");
  ASSERT_NE(at, std::string::npos) << log;
  const int steps = std::stoi(log.substr(at + std::string("LineSearch: backtrack ").size()));
  ASSERT_GE(steps, 1);
  ASSERT_LE(steps, 5);
  EXPECT_LE(f.refitter().EvaluateQ(), q_before + 1e-12);

  const double a = std::pow(0.5, steps);
  const BlockParams& p = f.block().params();
  for (std::size_t e = 0; e < p.query.size(); ++e) {
    const float expected = static_cast<float>(
        std::fma(static_cast<double>(f.saved().query[e]), 1.0 - a, f.trial().query[e] * a));
    EXPECT_EQ(p.query[e], expected);
  }
  for (std::size_t e = 0; e < p.pair_bias[1].size(); ++e) {
    const float expected = static_cast<float>(std::fma(
        static_cast<double>(f.saved().pair_bias[1][e]), 1.0 - a, f.trial().pair_bias[1][e] * a));
    EXPECT_EQ(p.pair_bias[1][e], expected);
  }
  EXPECT_TRUE(SameBytes(p.leaf_value, f.saved().leaf_value));
  ExpectWorkConsistent(f.block());
}

}  // namespace
}  // namespace tarnlight

namespace tarnlight {
namespace {

// The loss-only pass a probe uses must give exactly the Q that a forward pass followed by
// EvaluateQ gives, on every tier and output count (with and without the entropy term and a
// feature-local mask), and must leave BlockWork untouched.
TEST(ForwardLossTest, EqualsEvaluateQAfterAForwardPassAndWritesNothing) {
  struct Case {
    int tier, outputs, tokens, heads;
    double lambda_ent;
    bool masked;
  };
  const Case cases[] = {{0, 1, 1, 1, 0.001, false},
                        {1, 3, 3, 2, 0.001, false},
                        {2, 1, 8, 2, 0.001, true},
                        {2, 2, 3, 2, 0.0, false},
                        {3, 3, 3, 2, 0.001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tier " + std::to_string(c.tier) + " K " + std::to_string(c.outputs));
    testing_block::Shape shape;
    shape.rows = 3000;  // several rows per chunk, so the chunk order matters
    shape.tier = c.tier;
    shape.outputs = c.outputs;
    shape.tokens = c.tokens;
    shape.heads = c.heads;
    shape.token_leaves.assign(c.tokens, 4);
    Config config;
    config.lambda_ent = c.lambda_ent;
    if (c.masked) config.attn_mask = "feature_local";
    testing_block::TestBlock b(shape, config, 17 + c.tier);
    if (c.masked) {
      for (int t = 0; t < c.tokens; ++t) {
        b.plan().token_mask.push_back(0x0Fu | (1u << t));
      }
    }
    b.InitParams(c.tier == 0 ? 0.0f : 0.5f);
    b.BuildTables();
    b.Forward(false);
    Refitter refitter(b.config(), b.grad(), b.hess(), b.work(), b.params(), b.engine(), b.readout(),
                      b.self());
    // Change the leaf values so the loss-only pass has something new to compute.
    for (float& v : b.params().leaf_value) v *= 0.5f;
    const BlockWork before = b.work();
    const double loss_only = refitter.AddPenalties(
        b.engine().ForwardLoss(b.params(), b.readout(), b.self(), b.grad(), b.hess(), b.work()));
    EXPECT_EQ(b.work().output, before.output);
    EXPECT_EQ(b.work().alpha, before.alpha);
    EXPECT_EQ(b.work().self_attn, before.self_attn);
    EXPECT_EQ(b.work().mixed_value, before.mixed_value);

    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(refitter.AddPenalties(b.engine().ForwardLoss(b.params(), b.readout(), b.self(),
                                                             b.grad(), b.hess(), b.work())),
                loss_only);
    }
    omp_set_num_threads(1);
    ForwardOpts probe{};
    probe.compute_effective_weight = false;
    probe.readout_gradients = false;
    probe.self_attn_gradients = false;
    probe.collect_head_maps = false;
    b.Forward(false, probe);
    EXPECT_EQ(refitter.EvaluateQ(), loss_only);
  }
}

}  // namespace
}  // namespace tarnlight
