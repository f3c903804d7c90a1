// The block trainer on small synthetic datasets: tier 0 as a plain boosted tree, the warm-up
// length, the bagging schedule, thread-count independence of whole blocks, the tier-3
// cross-sample step, the head-diversity warning, a falling training loss in every tier, and
// data-parallel workers sharing the row samples of large blocks.
#include "block/block_trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "block/attention_engine.h"
#include "block/block_fixture.h"
#include "block/head_maps.h"
#include "block/refitter.h"
#include "common/small_configs.h"
#include "core/random.h"
#include "dist/local_collective.h"
#include "objective/objective.h"
#include "tarnlight/dataset.h"
#include "tarnlight/log.h"

namespace tarnlight {
namespace {

using testing_block::SameBytes;
using testing_block::WithThreads;

// Rows of a small synthetic problem: features uniform in [-2, 2], a target of the first four.
struct Rows {
  int features = 0;
  std::vector<float> x;  // row-major
  std::vector<float> y;
};

Rows MakeRows(const Config& config, int rows, int features, std::uint64_t seed) {
  Rng rng(seed);
  Rows r;
  r.features = features;
  r.x.resize(static_cast<std::size_t>(rows) * features);
  r.y.resize(rows);
  for (int i = 0; i < rows; ++i) {
    double signal = 0.0;
    for (int f = 0; f < features; ++f) {
      const float v = static_cast<float>(rng.NextUnit() * 4.0 - 2.0);
      r.x[static_cast<std::size_t>(i) * features + f] = v;
      if (f < 4) signal += (f % 2 ? -0.7 : 1.0) * v + (f == 1 ? 0.5 * v * v : 0.0);
    }
    const double noise = 0.3 * (rng.NextUnit() - 0.5);
    if (config.objective == "binary") {
      r.y[i] = signal + noise > 0.2 ? 1.0f : 0.0f;
    } else if (config.objective == "multiclass") {
      r.y[i] = static_cast<float>(signal + noise < -0.8 ? 0 : (signal + noise < 0.8 ? 1 : 2));
    } else {
      r.y[i] = static_cast<float>(signal + noise);
    }
  }
  return r;
}

// A training run driven the way the booster drives it: scores from the objective's initial
// score, the previous iteration's token weights handed back every iteration.
class TrainerRun {
 public:
  TrainerRun(Config config, int rows, int features, std::uint64_t seed) : config_(config) {
    const int classes = std::max(config.num_class, 1);
    const Rows r = MakeRows(config, rows, features, seed);
    data_ = Dataset::Build(r.x.data(), rows, features, r.y.data(), nullptr, nullptr, 0, config_);
    objective_ = Objective::Create(config_);
    objective_->Init(*data_);
    scores_ = objective_->InitScore(*data_);
    EXPECT_EQ(scores_.size(), static_cast<std::size_t>(rows) * classes);
    trainer_ = std::make_unique<BlockTrainer>(config_, *data_, *objective_);
  }

  AttentiveBlock Step(int iter) {
    AttentiveBlock block = trainer_->TrainOneIter(iter, scores_, prev_weight_);
    prev_weight_ = trainer_->work().token_weight;
    return block;
  }

  double Metric() const {
    return objective_->EvalMetric(scores_.data(), data_->NumData(), data_->Labels().data(),
                                  nullptr);
  }

  BlockTrainer& trainer() { return *trainer_; }
  const Dataset& data() const { return *data_; }
  std::vector<double>& scores() { return scores_; }

 private:
  Config config_;
  std::unique_ptr<Dataset> data_;
  std::unique_ptr<Objective> objective_;
  std::unique_ptr<BlockTrainer> trainer_;
  std::vector<double> scores_;
  std::vector<float> prev_weight_;
};

Config BaseConfig(const std::string& objective, int tier) {
  Config c = testing_common::SmallBoostedConfig(objective, tier, 10);
  c.num_tokens = 3;
  c.num_heads = 2;
  c.token_num_leaves = 8;
  c.gate_num_leaves = 6;
  c.min_data_in_leaf = 10;
  c.attn_warmup = 1;
  return c;
}

class TierZeroTest : public ::testing::TestWithParam<const char*> {};

// One token holding every feature, one head, uniform attention: each row's block output is the
// refitted leaf value of its leaf in the single token tree.
TEST_P(TierZeroTest, OutputIsTheSingleTokensRefittedLeafValue) {
  Config config = BaseConfig(GetParam(), 0);
  config.num_tokens = 4;  // ignored at tier 0
  config.num_heads = 3;
  TrainerRun run(config, 300, 5, 3);
  const int k_out = std::max(config.num_class, 1);
  for (int iter = 1; iter <= 2; ++iter) {
    const std::vector<double> before = run.scores();
    const AttentiveBlock block = run.Step(iter);
    ASSERT_EQ(block.num_tokens, 1);
    ASSERT_EQ(block.num_heads, 1);
    ASSERT_EQ(block.token_trees.size(), 1u);
    EXPECT_GT(block.token_trees[0].num_leaves, 1);
    for (int i = 0; i < run.data().NumData(); ++i) {
      const int leaf = block.token_trees[0].LeafOfRow(run.data().Bins(), i);
      for (int k = 0; k < k_out; ++k) {
        const double value = block.leaf_value[leaf * k_out + k];
        EXPECT_EQ(run.scores()[i * k_out + k],
                  std::fma(config.learning_rate, value, before[i * k_out + k]));
      }
    }
  }
}

// Q of a block's parameters over the trainer's rows (leaf ids, gradients and Hessians of the
// iteration just trained), through a fresh forward pass on copies.
double QOf(BlockTrainer& trainer, const Config& config, const Dataset& data,
           const BlockParams& source) {
  BlockParams params = source;
  BlockWork work = trainer.work();
  AttentionEngine engine(config, data.NumData(), data.GetTokenPlan());
  ReadoutLUT readout;
  SelfAttnLUT self;
  engine.BuildReadoutLUT(params, readout);
  if (config.tier >= 2) engine.BuildSelfAttnLUT(params, self);
  engine.Forward(params, readout, self, trainer.grad(), trainer.hess(), work, false, ForwardOpts{});
  const Refitter refitter(config, trainer.grad(), trainer.hess(), work, params, engine, readout,
                          self);
  return refitter.EvaluateQ();
}

// The parameters the trainer's current block starts from (its trees, sized for `tier`).
BlockParams StartingParams(const BlockTrainer& trainer, const Config& config, const Dataset& data,
                           int tier) {
  const BlockParams& p = trainer.params();
  BlockParams start;
  start.Init(p.num_tokens, p.num_heads, p.num_outputs, p.d_attn, p.attention_mode, p.gate_leaves,
             p.token_leaves, tier);
  const AttentionEngine engine(config, data.NumData(), data.GetTokenPlan());
  engine.InitParams(start, trainer.grad(), trainer.hess(), trainer.work());
  return start;
}

// Tier 0 takes a plain path that fits the leaf values leaf by leaf; they must be, bit for bit,
// what the attention stage and the value refits give on the same tree: the Newton start of
// each leaf, a uniform forward pass and inner_refit_steps value refits. With bagging the tree
// is grown on the sample but the values cover every row. The value refits mostly move a leaf by
// less than half a float step; 2,000 rows and eight iterations are enough for the multiclass
// case to have leaves they move, so a fit that skipped or shortened them fails here.
TEST_P(TierZeroTest, PlainLeafValuesEqualTheAttentionStagesRefit) {
  for (const double bagging : {1.0, 0.6}) {
    SCOPED_TRACE(bagging);
    Config config = BaseConfig(GetParam(), 0);
    config.bagging_fraction = bagging;
    config.lambda_v = 0.7;
    TrainerRun run(config, 2000, 5, 11);
    for (int iter = 1; iter <= 8; ++iter) {
      const AttentiveBlock block = run.Step(iter);
      BlockTrainer& trainer = run.trainer();
      BlockParams params = StartingParams(trainer, config, run.data(), 0);
      // The plain path keeps only leaf ids and token weights; the general path's arrays are
      // added to the copy it runs on.
      BlockWork work = trainer.work();
      EXPECT_FALSE(work.has_stage_arrays());
      work.AddStageArrays();
      AttentionEngine engine(config, run.data().NumData(), run.data().GetTokenPlan());
      ReadoutLUT readout;
      SelfAttnLUT self;
      engine.BuildReadoutLUT(params, readout);
      ForwardOpts first{};
      first.collect_head_maps = false;
      engine.Forward(params, readout, self, trainer.grad(), trainer.hess(), work, true, first);
      Refitter refitter(config, trainer.grad(), trainer.hess(), work, params, engine, readout,
                        self);
      for (int step = 0; step < config.inner_refit_steps; ++step) refitter.RefitValues();
      ASSERT_EQ(block.leaf_value.size(), params.leaf_value.size());
      for (std::size_t e = 0; e < params.leaf_value.size(); ++e) {
        EXPECT_EQ(block.leaf_value[e], params.leaf_value[e])
            << "iteration " << iter << " value " << e;
      }
      for (float w : trainer.work().token_weight) EXPECT_EQ(w, 1.0f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Objectives, TierZeroTest,
                         ::testing::Values("regression", "binary", "multiclass"));

// The refit the trainer runs improves the block: its final parameters have a clearly lower Q
// than the parameters the same trees start from. Token self-attention starts from small random
// queries and keys drawn after the readout ones (which therefore match a tier-1 start), and
// the refit moves them well away from that start; from zero they could never leave it.
TEST(BlockTrainerTest, RefitMovesTheBlockFromItsStart) {
  for (const char* mode : {"score_tree", "qk_leaf"}) {
    SCOPED_TRACE(mode);
    Config config = BaseConfig("regression", 2);
    config.attention_mode = mode;
    config.attn_warmup = 0;
    TrainerRun run(config, 400, 6, 9);
    run.Step(1);
    BlockTrainer& trainer = run.trainer();
    const BlockParams& final_params = trainer.params();
    const BlockParams start = StartingParams(trainer, config, run.data(), config.tier);
    const double q_start = QOf(trainer, config, run.data(), start);
    const double q_final = QOf(trainer, config, run.data(), final_params);
    EXPECT_LT(q_final, q_start - 1e-6 * std::fabs(q_start));

    const BlockParams tier_one = StartingParams(trainer, config, run.data(), 1);
    EXPECT_TRUE(SameBytes(start.query, tier_one.query));
    EXPECT_TRUE(SameBytes(start.key, tier_one.key));

    for (std::vector<float> BlockParams::*field :
         {&BlockParams::self_query, &BlockParams::self_key}) {
      const std::vector<float>& initial = start.*field;
      const std::vector<float>& refitted = final_params.*field;
      ASSERT_FALSE(initial.empty());
      ASSERT_EQ(initial.size(), refitted.size());
      float largest_start = 0.0f;
      float largest_move = 0.0f;
      for (std::size_t e = 0; e < initial.size(); ++e) {
        EXPECT_LT(std::fabs(initial[e]), 0.01f);
        largest_start = std::max(largest_start, std::fabs(initial[e]));
        largest_move = std::max(largest_move, std::fabs(refitted[e] - initial[e]));
      }
      EXPECT_GT(largest_start, 0.005f);
      EXPECT_GT(largest_move, 0.05f);
    }
  }
}

// The attention steps account for every logit of a softmax moving at once and for the groups
// that move the same logits, and start from statistics of the refitted leaf values: the line
// search keeps the full step in most inner steps.
TEST(BlockTrainerTest, LineSearchKeepsMostFullAttentionSteps) {
  for (const int tier : {1, 2}) {
    for (const char* objective : {"regression", "binary", "multiclass"}) {
      SCOPED_TRACE(std::string(objective) + " tier " + std::to_string(tier));
      Config config = BaseConfig(objective, tier);
      config.attn_warmup = 0;
      TrainerRun run(config, 600, 6, 29);
      for (int iter = 1; iter <= 8; ++iter) run.Step(iter);
      const LineSearchStats& stats = run.trainer().line_search_stats();
      ASSERT_EQ(stats.attention_checks, 8 * config.inner_refit_steps);
      EXPECT_GE(stats.attention_full_step_accepted, stats.attention_checks * 3 / 4)
          << stats.attention_full_step_accepted << " of " << stats.attention_checks;
    }
  }
}

TEST(BlockTrainerTest, WarmupLength) {
  struct Case {
    int num_iterations, attn_warmup, expected;
  };
  for (const Case c : {Case{5, 10, 1}, Case{9, 3, 1}, Case{50, 10, 10}, Case{100, 10, 10},
                       Case{100, 50, 20}, Case{20, 0, 0}}) {
    Config config = BaseConfig("regression", 1);
    config.num_iterations = c.num_iterations;
    config.attn_warmup = c.attn_warmup;
    TrainerRun run(config, 60, 3, 1);
    EXPECT_EQ(run.trainer().warmup_iters(), c.expected)
        << c.num_iterations << " iterations, attn_warmup " << c.attn_warmup;
  }
}

TEST(BlockTrainerTest, WarmupIterationsAttendUniformly) {
  Config config = BaseConfig("regression", 2);
  config.attn_warmup = 2;
  TrainerRun run(config, 200, 6, 5);
  ASSERT_EQ(run.trainer().warmup_iters(), 2);
  const float uniform = 1.0f / config.num_tokens;
  for (int iter = 1; iter <= 3; ++iter) {
    run.Step(iter);
    bool all_uniform = true;
    for (float a : run.trainer().work().alpha) all_uniform = all_uniform && a == uniform;
    EXPECT_EQ(all_uniform, iter <= 2) << "iteration " << iter;
  }
}

TEST(BlockTrainerTest, BaggingRedrawSchedule) {
  for (int freq : {3, 1, 0}) {
    Config config = BaseConfig("regression", 1);
    config.bagging_fraction = 0.6;
    config.bagging_freq = freq;
    TrainerRun run(config, 300, 4, 7);
    std::vector<bool> last;
    for (int iter = 1; iter <= 7; ++iter) {
      run.Step(iter);
      const std::vector<bool>& mask = run.trainer().bag_mask();
      ASSERT_EQ(mask.size(), 300u);
      int drawn = 0;
      for (bool b : mask) drawn += b;
      EXPECT_GT(drawn, 120);
      EXPECT_LT(drawn, 240);
      const bool redraw = (iter - 1) % std::max(freq, 1) == 0;
      if (iter > 1) {
        EXPECT_EQ(mask != last, redraw) << "freq " << freq << " iteration " << iter;
      }
      last = mask;
    }
  }
}

TEST(BlockTrainerTest, BaggingFractionExtremesUseEveryRow) {
  Config config = BaseConfig("regression", 1);
  config.bagging_fraction = 1e-12;  // no row is drawn: every row is used
  TrainerRun tiny(config, 200, 4, 9);
  tiny.Step(1);
  EXPECT_EQ(tiny.trainer().bag_mask(), std::vector<bool>(200, true));
  config.bagging_fraction = 1.0;
  TrainerRun full(config, 200, 4, 9);
  full.Step(1);
  EXPECT_TRUE(full.trainer().bag_mask().empty());
}

void ExpectSameTree(const Tree& a, const Tree& b) {
  EXPECT_EQ(a.num_leaves, b.num_leaves);
  EXPECT_EQ(a.split_feature, b.split_feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.right_child, b.right_child);
}

void ExpectSameBlock(const AttentiveBlock& a, const AttentiveBlock& b) {
  ASSERT_EQ(a.token_trees.size(), b.token_trees.size());
  for (std::size_t t = 0; t < a.token_trees.size(); ++t) {
    ExpectSameTree(a.token_trees[t], b.token_trees[t]);
  }
  ExpectSameTree(a.gate_tree, b.gate_tree);
  EXPECT_TRUE(SameBytes(a.leaf_value, b.leaf_value));
  EXPECT_TRUE(SameBytes(a.query, b.query));
  EXPECT_TRUE(SameBytes(a.key, b.key));
  EXPECT_TRUE(SameBytes(a.self_query, b.self_query));
  EXPECT_TRUE(SameBytes(a.self_key, b.self_key));
  EXPECT_TRUE(SameBytes(a.token_bias, b.token_bias));
  EXPECT_TRUE(SameBytes(a.pair_bias, b.pair_bias));
  EXPECT_EQ(std::memcmp(a.rho.data(), b.rho.data(), sizeof(a.rho)), 0);
  EXPECT_EQ(std::memcmp(a.rho_a.data(), b.rho_a.data(), sizeof(a.rho_a)), 0);
  EXPECT_EQ(std::memcmp(&a.cross_gamma, &b.cross_gamma, sizeof(float)), 0);
}

struct ThreadCase {
  int tier;
  const char* objective;
  int sample_rows = 0;  // > 0: blocks fit their attention on a sample of this many rows
};

std::ostream& operator<<(std::ostream& os, const ThreadCase& c) {
  return os << c.objective << " tier " << c.tier << " sample " << c.sample_rows;
}

class TrainerThreadTest : public ::testing::TestWithParam<ThreadCase> {};

// Large enough that the trainer's and the engine's row loops and reductions run on the team.
TEST_P(TrainerThreadTest, IdenticalBlocksOnOneAndManyThreads) {
  const ThreadCase c = GetParam();
  Config config = BaseConfig(c.objective, c.tier);
  config.bagging_fraction = 0.8;
  config.bagging_freq = 2;
  config.feature_fraction = 0.7;
  config.lambda_div = 0.01;
  auto train = [&](int threads, std::vector<AttentiveBlock>& blocks) {
    auto run = std::make_unique<TrainerRun>(config, 3000, 7, 11);
    if (c.sample_rows > 0) run->trainer().set_attention_sample_rows(c.sample_rows);
    std::vector<std::int32_t> context;
    for (std::int32_t i = 0; i < 3000; i += 50) context.push_back(i);
    run->trainer().set_context_rows(context);
    WithThreads(threads, [&] {
      for (int iter = 1; iter <= 3; ++iter) blocks.push_back(run->Step(iter));
    });
    return run;
  };
  std::vector<AttentiveBlock> one_blocks, many_blocks;
  const auto one = train(1, one_blocks);
  const auto many = train(4, many_blocks);
  EXPECT_TRUE(SameBytes(one->scores(), many->scores()));
  for (std::size_t b = 0; b < one_blocks.size(); ++b) {
    ExpectSameBlock(one_blocks[b], many_blocks[b]);
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, TrainerThreadTest,
                         ::testing::Values(ThreadCase{0, "regression"}, ThreadCase{0, "multiclass"},
                                           ThreadCase{1, "regression"}, ThreadCase{1, "multiclass"},
                                           ThreadCase{2, "regression"}, ThreadCase{2, "multiclass"},
                                           ThreadCase{3, "regression"},
                                           ThreadCase{3, "multiclass"},
                                           ThreadCase{1, "binary", 1000},
                                           ThreadCase{2, "regression", 1000},
                                           ThreadCase{3, "multiclass", 1000}));

// With the single context row 5, every row attends to it alone: every other row's delta is
// y[5] - y[i], and row 5's own is 0.
// Outputs y[i] = y0 for i != 5 are chosen so that the optimal step -A / B equals `target`.
TEST(BlockTrainerTest, CrossSampleStepAndItsClamps) {
  for (double target : {0.5, 2.0, -0.5}) {
    Config config = BaseConfig("regression", 3);
    TrainerRun run(config, 120, 4, 13);
    BlockTrainer& trainer = run.trainer();
    trainer.set_context_rows({5});
    run.Step(1);
    run.Step(2);
    const int n = 120;
    const double d = 0.8;  // y[5] - y0
    double sum_g = 0.0, sum_h = 0.0;
    for (int i = 0; i < n; ++i) {
      if (i == 5) continue;
      sum_g += trainer.grad()[i];
      sum_h += trainer.hess()[i];
    }
    // A = d * sum(g + h y0), B = d^2 * sum(h): -A / B = target.
    const double y0 = (-target * d * sum_h - sum_g) / sum_h;
    std::vector<double>& y = trainer.work().output;
    for (int i = 0; i < n; ++i) y[i] = i == 5 ? y0 + d : y0;
    const std::vector<double> before = y;
    trainer.ApplyCrossSample();
    const double stored = target >= 1.0 ? 1.0 : (target <= 0.0 ? 0.0 : target);
    EXPECT_NEAR(trainer.cross_gamma(), stored, 1e-6) << target;
    EXPECT_DOUBLE_EQ(y[5], before[5]);
    for (int i = 0; i < n; ++i) {
      if (i == 5) continue;
      const double expected = stored == 0.0 ? before[i] : before[i] + trainer.cross_gamma() * d;
      EXPECT_NEAR(y[i], expected, 1e-6) << target;
      if (stored == 0.0) {
        EXPECT_EQ(y[i], before[i]);
      }
    }
  }
}

// A row attends to itself when it is a context row, as prediction of that row does.
TEST(BlockTrainerTest, CrossSampleRowWhoseOnlyContextIsItselfKeepsItsOutput) {
  Config config = BaseConfig("regression", 3);
  TrainerRun run(config, 100, 4, 17);
  run.trainer().set_context_rows({7, 7});
  run.Step(1);
  run.Step(2);
  std::vector<double>& y = run.trainer().work().output;
  for (int i = 0; i < 100; ++i) y[i] = 0.01 * i;
  const double y7 = y[7];
  run.trainer().ApplyCrossSample();
  EXPECT_DOUBLE_EQ(y[7], y7);
}

// Sum over head pairs of the squared cosine between their mean maps: the diversity penalty
// without its factor.
double HeadMapCosines(const std::vector<double>& head_map, int heads, int tokens) {
  const std::size_t size = static_cast<std::size_t>(tokens) * tokens;
  double total = 0.0;
  for (int i = 0; i < heads; ++i) {
    for (int j = i + 1; j < heads; ++j) {
      double inner = 0.0, ni = 0.0, nj = 0.0;
      for (std::size_t e = 0; e < size; ++e) {
        inner += head_map[i * size + e] * head_map[j * size + e];
        ni += head_map[i * size + e] * head_map[i * size + e];
        nj += head_map[j * size + e] * head_map[j * size + e];
      }
      total += inner * inner / (ni * nj);
    }
  }
  return total;
}

// The head maps the diversity term reads describe the refitted self-attention (the mean of the
// self-attention the block ends with, away from uniform), not a block's fresh start, so a
// larger lambda_div makes the heads' maps less alike.
TEST(BlockTrainerTest, HeadMapsFollowTheRefittedSelfAttention) {
  double cosines_without = 0.0;
  for (const double lambda_div : {0.0, 0.01, 5.0}) {
    SCOPED_TRACE(lambda_div);
    Config config = BaseConfig("regression", 2);
    config.lambda_div = lambda_div;
    config.attn_warmup = 0;
    TrainerRun run(config, 400, 6, 19);
    for (int iter = 1; iter <= 4; ++iter) run.Step(iter);
    const BlockWork& work = run.trainer().work();
    std::vector<double> final_maps;
    CollectHeadMaps(work.self_attn, work.num_rows, work.num_heads, work.num_tokens, final_maps);
    const double cosines = HeadMapCosines(final_maps, work.num_heads, work.num_tokens);
    if (lambda_div == 0.0) {
      // Maps are collected only while the penalty is on.
      EXPECT_FALSE(work.head_map_valid);
      cosines_without = cosines;
      continue;
    }
    ASSERT_TRUE(work.head_map_valid);
    EXPECT_TRUE(SameBytes(work.head_map, final_maps));
    double farthest = 0.0;
    for (double a : work.head_map) {
      farthest = std::max(farthest, std::fabs(a - 1.0 / work.num_tokens));
    }
    EXPECT_GT(farthest, 0.02);
    if (lambda_div == 5.0) {
      EXPECT_LT(cosines, cosines_without - 1e-3);
    }
  }
}

struct WarningCase {
  int tokens;
  int iterations;
  bool warned;
};

// The head-diversity warning: written once at most, however many blocks find two heads alike;
// not for the first block with maps (the diversity term has not acted on it yet) and not for
// two tokens (one mixing share per query token, which every head fits alike), although the
// heads' maps are alike there too.
TEST(BlockTrainerTest, HeadDiversityWarningOnlyWhereTheAdviceCanHelp) {
  const WarningCase cases[] = {{4, 8, true}, {4, 2, false}, {2, 8, false}};
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tokens << " tokens, " << c.iterations << " iterations");
    Config config = BaseConfig("regression", 2);
    config.num_tokens = c.tokens;
    config.lambda_div = 0.01;  // head maps are only collected when the penalty is on
    TrainerRun run(config, 200, 6, 19);
    ::testing::internal::CaptureStderr();
    bool alike = false;
    for (int iter = 1; iter <= c.iterations; ++iter) {
      run.Step(iter);
      const BlockWork& work = run.trainer().work();
      int first = 0, second = 0;
      alike = alike ||
              (work.head_map_valid && FindNearIdenticalHeads(work.head_map, work.num_heads,
                                                             work.num_tokens, &first, &second));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(alike);
    const std::string line = "attention heads 0/1 are near-identical (cos>0.99)";
    EXPECT_EQ(log.find(line) != std::string::npos, c.warned) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(run.trainer().diversity_warned(), c.warned);
  }
}

struct LossCase {
  const char* objective;
  int tier;
  int sample_rows = 0;  // > 0: blocks fit their attention on a sample of this many rows
};

std::ostream& operator<<(std::ostream& os, const LossCase& c) {
  return os << c.objective << " tier " << c.tier << " sample " << c.sample_rows;
}

class TrainingLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(TrainingLossTest, FallsEveryIteration) {
  const LossCase c = GetParam();
  Config config = BaseConfig(c.objective, c.tier);
  config.attn_warmup = 3;  // min(3, 10 / 5): iterations 1-2 uniform, then attention
  TrainerRun run(config, 500, 6, 23);
  if (c.sample_rows > 0) run.trainer().set_attention_sample_rows(c.sample_rows);
  std::vector<std::int32_t> context;
  for (std::int32_t i = 0; i < 500; i += 8) context.push_back(i);
  run.trainer().set_context_rows(context);
  double loss = run.Metric();
  for (int iter = 1; iter <= 10; ++iter) {
    run.Step(iter);
    const double next = run.Metric();
    EXPECT_LT(next, loss) << c.objective << " tier " << c.tier << " iteration " << iter;
    loss = next;
  }
}

INSTANTIATE_TEST_SUITE_P(Problems, TrainingLossTest,
                         ::testing::Values(LossCase{"regression", 0}, LossCase{"regression", 1},
                                           LossCase{"regression", 2}, LossCase{"regression", 3},
                                           LossCase{"binary", 0}, LossCase{"binary", 1},
                                           LossCase{"binary", 2}, LossCase{"binary", 3},
                                           LossCase{"multiclass", 0}, LossCase{"multiclass", 1},
                                           LossCase{"multiclass", 2}, LossCase{"multiclass", 3},
                                           LossCase{"regression", 2, 150},
                                           LossCase{"binary", 3, 150},
                                           LossCase{"multiclass", 2, 150}));

// Data-parallel training of blocks on more rows than the attention sample: every worker trains
// its rows [bounds[r], bounds[r + 1]) with one trainer, joined by the in-process collective.
struct SplitTraining {
  std::vector<std::vector<AttentiveBlock>> blocks;  // per rank, per iteration
  std::vector<double> scores;                       // every worker's scores, in rank order
  std::vector<std::string> errors;                  // per rank, "" when it trained
};

SplitTraining TrainSplit(const Config& config, const Dataset& whole, const Rows& rows,
                         const std::vector<int>& bounds, int iterations, int sample_rows,
                         int threads) {
  const int size = static_cast<int>(bounds.size()) - 1;
  const int classes = std::max(config.num_class, 1);
  std::unique_ptr<Objective> whole_objective = Objective::Create(config);
  whole_objective->Init(whole);
  const std::vector<double> start = whole_objective->InitScore(whole);
  auto group = std::make_shared<LocalGroup>(size, 30.0);
  SplitTraining run;
  run.blocks.resize(size);
  run.errors.resize(size);
  std::vector<std::vector<double>> scores(size);
  std::vector<std::thread> workers;
  for (int r = 0; r < size; ++r) {
    workers.emplace_back([&, r] {
      try {
        const int begin = bounds[r];
        const int n = bounds[r + 1] - begin;
        std::unique_ptr<Dataset> part = Dataset::BuildLike(
            whole, rows.x.data() + static_cast<std::size_t>(begin) * rows.features, n,
            rows.y.data() + begin, nullptr, nullptr, 0);
        std::unique_ptr<Objective> objective = Objective::Create(config);
        objective->Init(*part);
        scores[r].assign(start.begin() + static_cast<std::ptrdiff_t>(begin) * classes,
                         start.begin() + static_cast<std::ptrdiff_t>(begin + n) * classes);
        LocalCollective collective(group, r);
        BlockTrainer trainer(config, *part, *objective);
        trainer.SetCollective(&collective);
        trainer.set_attention_sample_rows(sample_rows);
        WithThreads(threads, [&] {
          std::vector<float> prev;
          for (int iter = 1; iter <= iterations; ++iter) {
            run.blocks[r].push_back(trainer.TrainOneIter(iter, scores[r], prev));
            prev = trainer.work().token_weight;
          }
        });
      } catch (const std::exception& e) {
        run.errors[r] = e.what();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (const std::vector<double>& s : scores) {
    run.scores.insert(run.scores.end(), s.begin(), s.end());
  }
  return run;
}

struct SplitCase {
  const char* objective;
  int tier;
};

std::ostream& operator<<(std::ostream& os, const SplitCase& c) {
  return os << c.objective << " tier " << c.tier;
}

class SampledSplitTest : public ::testing::TestWithParam<SplitCase> {};

// 4000 rows against a sample of 600: the attentive blocks refit on the sample and the trees
// grow on 1334 rows, each worker drawing its share. Every worker packs the same blocks; a
// fixed split trains the same bytes again, on 1 or 2 threads; one worker draws what one
// process draws; and a split run fits the rows as the single process does, though not to the
// bit: the workers' samples are other rows than the single process's.
TEST_P(SampledSplitTest, WorkersShareTheSampleAndTrainTheWholeDataBlocks) {
  const SplitCase c = GetParam();
  Config config = BaseConfig(c.objective, c.tier);
  config.attn_warmup = 1;
  const int n = 4000, iterations = 5, sample = 600;
  const Rows rows = MakeRows(config, n, 7, 31);
  TrainerRun single(config, n, 7, 31);
  single.trainer().set_attention_sample_rows(sample);
  std::vector<AttentiveBlock> single_blocks;
  for (int iter = 1; iter <= iterations; ++iter) single_blocks.push_back(single.Step(iter));

  const SplitTraining alone =
      TrainSplit(config, single.data(), rows, {0, n}, iterations, sample, 1);
  ASSERT_EQ(alone.errors[0], "");
  EXPECT_TRUE(SameBytes(alone.scores, single.scores()));
  for (int b = 0; b < iterations; ++b) ExpectSameBlock(alone.blocks[0][b], single_blocks[b]);

  auto metric = [&](const std::vector<double>& scores) {
    std::unique_ptr<Objective> objective = Objective::Create(config);
    objective->Init(single.data());
    return objective->EvalMetric(scores.data(), n, rows.y.data(), nullptr);
  };
  auto mean_difference = [&](const std::vector<double>& scores) {
    double sum = 0.0;
    for (std::size_t e = 0; e < scores.size(); ++e) {
      sum += std::fabs(scores[e] - single.scores()[e]);
    }
    return sum / static_cast<double>(scores.size());
  };
  // How far another sample moves the single process: the same run on another seed, which
  // draws other rows for the trees and the attention and nothing else (no bagging, every
  // feature). Measured: a mean score difference of 0.20-0.21 (worst 0.96-1.4) and a metric
  // within 3% after 5 iterations; the split runs move as far (0.19-0.22, within 5%).
  Config reseeded_config = config;
  reseeded_config.seed += 1;
  TrainerRun reseeded(reseeded_config, n, 7, 31);
  reseeded.trainer().set_attention_sample_rows(sample);
  for (int iter = 1; iter <= iterations; ++iter) reseeded.Step(iter);
  const double sample_noise = mean_difference(reseeded.scores());
  ASSERT_GT(sample_noise, 0.0);

  // Two even-ish workers, and three where rank 0 holds 3 rows: its share of the attention
  // sample rounds to none, yet it takes part in every collective call.
  for (const std::vector<int>& bounds :
       {std::vector<int>{0, 1900, n}, std::vector<int>{0, 3, 2500, n}}) {
    const int workers = static_cast<int>(bounds.size()) - 1;
    const SplitTraining run =
        TrainSplit(config, single.data(), rows, bounds, iterations, sample, 1);
    for (int r = 0; r < workers; ++r) {
      ASSERT_EQ(run.errors[r], "") << workers << " workers, rank " << r;
    }
    for (int r = 1; r < workers; ++r) {
      for (int b = 0; b < iterations; ++b) ExpectSameBlock(run.blocks[r][b], run.blocks[0][b]);
    }
    const SplitTraining again =
        TrainSplit(config, single.data(), rows, bounds, iterations, sample, 2);
    for (int r = 0; r < workers; ++r) ASSERT_EQ(again.errors[r], "");
    EXPECT_TRUE(SameBytes(again.scores, run.scores)) << workers << " workers";
    for (int b = 0; b < iterations; ++b) ExpectSameBlock(again.blocks[0][b], run.blocks[0][b]);

    const double difference = mean_difference(run.scores);
    EXPECT_LT(difference, 1.5 * sample_noise) << workers << " workers";
    EXPECT_NEAR(metric(run.scores) / metric(single.scores()), 1.0, 0.08) << workers << " workers";
    RecordProperty("mean_score_difference_" + std::to_string(workers) + "_workers",
                   std::to_string(difference));
  }
  RecordProperty("mean_score_difference_other_seed", std::to_string(sample_noise));
}

INSTANTIATE_TEST_SUITE_P(Problems, SampledSplitTest,
                         ::testing::Values(SplitCase{"regression", 2}, SplitCase{"binary", 1},
                                           SplitCase{"multiclass", 2}));

}  // namespace
}  // namespace tarnlight
