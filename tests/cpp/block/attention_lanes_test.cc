// The attention lane kernels against the scalar row loops: every pass the refit runs must leave
// the same bytes in BlockWork, and the loss-only pass the same Q, whether the lanes are on or
// off.
#include "model/attention_lanes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "block/block_fixture.h"

namespace tarnlight {
namespace {

using testing_block::SameBytes;
using testing_block::Shape;
using testing_block::TestBlock;

struct LaneCase {
  const char* name;
  int tokens;
  int heads;
  std::vector<std::int32_t> token_leaves;
  bool masked;
  double lambda_div;
  int tier = 2;
  int outputs = 1;
  int d = 3;
};

class AttentionLanesTest : public ::testing::TestWithParam<LaneCase> {
 protected:
  void TearDown() override { SetAttentionLanesEnabled(true); }
};

// The passes of one refit step, in the trainer's order, each followed by a copy of BlockWork.
struct PassRecord {
  std::vector<BlockWork> after;
  std::vector<double> q;
};

// The case's block: rows 5 and 9 carry a leaf id outside its tree, so the scalar loops serve
// them either way.
std::unique_ptr<TestBlock> MakeBlock(const LaneCase& c) {
  Shape shape;
  shape.rows = 300;
  shape.tokens = c.tokens;
  shape.heads = c.heads;
  shape.outputs = c.outputs;
  shape.tier = c.tier;
  shape.d = c.d;
  shape.gate_leaves = 4;
  shape.token_leaves = c.token_leaves;
  Config config;
  config.lambda_div = c.lambda_div;
  config.lambda_ent = 0.01;
  if (c.masked) config.attn_mask = "feature_local";
  auto b = std::make_unique<TestBlock>(shape, config, 77);
  if (c.masked) {
    // Varied masks, one token that may attend to nothing and one that may attend only to itself.
    b->plan().token_mask.resize(c.tokens);
    for (int q = 0; q < c.tokens; ++q) b->plan().token_mask[q] = (0x2Du * (q + 3)) >> (q % 3);
    b->plan().token_mask[0] = 0u;
    b->plan().token_mask[c.tokens - 1] = 1u << (c.tokens - 1);
  }
  b->work().leaf[5] = -1;
  b->work().leaf[1 * shape.rows + 9] = 999;
  return b;
}

PassRecord RunPasses(const LaneCase& c, bool lanes) {
  SetAttentionLanesEnabled(lanes);
  auto b = MakeBlock(c);
  b->InitParams(1.5f);
  b->BuildTables();

  PassRecord r;
  auto record = [&] { r.after.push_back(b->work()); };
  ForwardOpts readout_refit{false, false, false, false, true, false};
  readout_refit.recompute_readout = true;
  ForwardOpts heads_refit{false, true, true, true, false, false};
  heads_refit.self_attn_current = true;
  ForwardOpts self_refit{false, true, false, false, false, false};
  b->Forward(false);  // every flag: collects the head maps
  record();
  b->Forward(false);  // the diversity gradient from those maps
  record();
  b->Forward(false, readout_refit);  // self statistics from the stored probabilities
  record();
  b->Forward(false, self_refit);
  record();
  b->Forward(false, heads_refit);  // mixing from the stored probabilities
  record();
  r.q.push_back(b->engine().ForwardLoss(b->params(), b->readout(), b->self(), b->grad(), b->hess(),
                                        b->work()));
  return r;
}

// Names of the per-row fields of two BlockWorks that differ in any byte.
std::string DifferingFields(const BlockWork& a, const BlockWork& b) {
  struct FloatField {
    const char* name;
    std::vector<float> BlockWork::*field;
  };
  static const FloatField kFloats[] = {{"alpha", &BlockWork::alpha},
                                       {"log_alpha", &BlockWork::log_alpha},
                                       {"token_weight", &BlockWork::token_weight},
                                       {"self_attn", &BlockWork::self_attn},
                                       {"mixed_value", &BlockWork::mixed_value},
                                       {"effective_weight", &BlockWork::effective_weight},
                                       {"readout_grad", &BlockWork::readout_grad},
                                       {"readout_curv", &BlockWork::readout_curv},
                                       {"self_grad", &BlockWork::self_grad},
                                       {"self_curv", &BlockWork::self_curv}};
  struct DoubleField {
    const char* name;
    std::vector<double> BlockWork::*field;
  };
  static const DoubleField kDoubles[] = {{"output", &BlockWork::output},
                                         {"residual", &BlockWork::residual},
                                         {"head_map", &BlockWork::head_map}};
  std::string names;
  for (const FloatField& f : kFloats) {
    if (!SameBytes(a.*f.field, b.*f.field)) names += std::string(" ") + f.name;
  }
  for (const DoubleField& f : kDoubles) {
    if (!SameBytes(a.*f.field, b.*f.field)) names += std::string(" ") + f.name;
  }
  return names;
}

TEST_P(AttentionLanesTest, SameBytesAsScalarLoops) {
  if (!AttentionLanesActive()) GTEST_SKIP() << "this build has no lane kernels";
  const LaneCase& c = GetParam();
  const PassRecord on = RunPasses(c, true);
  const PassRecord off = RunPasses(c, false);
  ASSERT_EQ(on.after.size(), off.after.size());
  for (std::size_t p = 0; p < on.after.size(); ++p) {
    const BlockWork& a = on.after[p];
    const BlockWork& b = off.after[p];
    EXPECT_EQ(DifferingFields(a, b), "") << "pass " << p;
  }
  EXPECT_TRUE(SameBytes(on.q, off.q));
  // The statistics are not trivially zero, so the comparison covers real values.
  double total = 0.0;
  for (float g : on.after[1].readout_grad) total += std::fabs(g);
  for (float g : on.after[1].self_grad) total += std::fabs(g);
  EXPECT_GT(total, 0.0);
}

// The pass over all rows of a block refitted on the attention sample keeps neither attention nor
// mixed values: groups of eight rows in range run in the rows-as-lanes block kernel, the others
// in the row loops. Token weights, effective weights, outputs and residuals hold the bytes of
// the scalar loops, and the work holds no readout or self-attention arrays.
TEST_P(AttentionLanesTest, PassOverAllRowsSameBytesAsScalarLoops) {
  if (!AttentionLanesActive()) GTEST_SKIP() << "this build has no lane kernels";
  const LaneCase& c = GetParam();
  auto run = [&](bool lanes) {
    SetAttentionLanesEnabled(lanes);
    auto b = MakeBlock(c);
    b->DropRefitArrays(false);
    b->InitParams(1.5f);
    b->BuildTables();
    b->ForwardAttend();
    EXPECT_TRUE(b->work().alpha.empty());
    EXPECT_TRUE(b->work().self_attn.empty());
    return b;
  };
  const auto on = run(true);
  const auto off = run(false);
  const BlockWork& a = on->work();
  const BlockWork& b = off->work();
  EXPECT_TRUE(SameBytes(a.token_weight, b.token_weight));
  EXPECT_TRUE(SameBytes(a.effective_weight, b.effective_weight));
  EXPECT_TRUE(SameBytes(a.output, b.output));
  EXPECT_TRUE(SameBytes(a.residual, b.residual));
  // Attention that is not uniform, so the weights compared are real ones.
  bool varied = false;
  for (float e : a.effective_weight) varied = varied || e != a.effective_weight[0];
  EXPECT_TRUE(varied);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AttentionLanesTest,
    ::testing::Values(
        LaneCase{"eight_tokens_two_heads", 8, 2, {5, 3, 4, 6, 2, 5, 3, 4}, false, 0.0},
        LaneCase{"default_shape_tier_three", 8, 2, {5, 3, 4, 6, 2, 5, 3, 4}, false, 0.0, 3, 1, 4},
        LaneCase{"four_tokens_masked", 4, 2, {3, 5, 2, 4}, true, 0.0},
        LaneCase{"diversity", 8, 2, {5, 3, 4, 6, 2, 5, 3, 4}, false, 0.3},
        LaneCase{"masked_four_heads", 8, 4, {4, 4, 3, 2, 5, 3, 2, 4}, true, 0.2},
        LaneCase{"three_tokens_one_head", 3, 1, {3, 4, 2}, false, 0.0},
        LaneCase{"five_tokens_masked", 5, 3, {2, 5, 3, 4, 3}, true, 0.1},
        // Readout lanes only: no self-attention, or more than one output.
        LaneCase{"tier_one", 8, 2, {5, 3, 4, 6, 2, 5, 3, 4}, false, 0.0, 1},
        LaneCase{"three_outputs", 6, 2, {5, 3, 4, 6, 2, 5}, false, 0.1, 2, 3}),
    [](const ::testing::TestParamInfo<LaneCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnlight
