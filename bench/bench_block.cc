// Times BlockTrainer::TrainOneIter (tier 2 unless given) on a 200,000 x 28 regression problem and
// reports how the iteration splits into gradients, tree growth, the attention stage (parameter
// start, tables, first forward pass), the refit (inner steps with their forward passes and line
// searches) and the rest, and how the line searches ended; a separately timed full forward pass
// gives the cost of one pass. Tier 3 attends to row_context_size context rows drawn as a seeded
// permutation, as training picks them. Usage: bench_block [rows] [features] [iterations] [tier]
// [objective: regression, binary or multiclass (five classes)].
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "block/attention_engine.h"
#include "block/block_trainer.h"
#include "core/random.h"
#include "objective/objective.h"
#include "synthetic_rows.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"
#include "tarnlight/log.h"

namespace {

double Ms(double seconds) { return 1000.0 * seconds; }

}  // namespace

int main(int argc, char** argv) {
  const std::int32_t n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const std::int32_t f = argc > 2 ? std::atoi(argv[2]) : 28;
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 3;
  const int tier = argc > 4 ? std::atoi(argv[4]) : 2;
  const std::string objective_name = argc > 5 ? argv[5] : "regression";
  const bool binary = objective_name == "binary";
  const bool multiclass = objective_name == "multiclass";

  // Features uniform in [-2, 2] with 5% missing; the label depends on a few features plus noise.
  tarnlight::Rng rng(2024);
  std::vector<float> x(static_cast<std::size_t>(n) * f);
  std::vector<float> y(n);
  for (std::int32_t i = 0; i < n; ++i) {
    const float signal =
        tarnlight_bench::SyntheticRow(rng, f, x.data() + static_cast<std::size_t>(i) * f);
    const float noisy = signal + static_cast<float>(0.3 * (rng.NextUnit() - 0.5));
    // Five classes: the noisy signal cut at -1, 0, 1 and 2.
    const float label = std::min(std::max(std::floor(noisy) + 2.0f, 0.0f), 4.0f);
    y[i] = binary ? static_cast<float>(noisy > 0.0f) : multiclass ? label : noisy;
  }

  // TARNLIGHT_BENCH_DEBUG=1 shows the line-search DEBUG lines.
  if (std::getenv("TARNLIGHT_BENCH_DEBUG") != nullptr) tarnlight::GlobalLogLevel() = 0;
  tarnlight::Config config;  // 8 tokens, 2 heads, d = 4, 31 leaves
  config.objective = binary ? "binary" : multiclass ? "multiclass" : "regression";
  if (multiclass) config.num_class = 5;
  config.tier = tier;
  config.attn_warmup = 0;  // every timed iteration runs the full attention stage
  auto data = tarnlight::Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, config);
  auto objective = tarnlight::Objective::Create(config);
  objective->Init(*data);
  std::vector<double> scores = objective->InitScore(*data);
  tarnlight::BlockTrainer trainer(config, *data, *objective);
  std::vector<float> prev_weight;
  if (tier == 3) {
    std::vector<std::int32_t> perm(n);
    for (std::int32_t i = 0; i < n; ++i) perm[i] = i;
    tarnlight::Rng context_rng(7);
    context_rng.Shuffle(perm.data(), n);
    perm.resize(std::min(config.row_context_size, n));
    trainer.set_context_rows(std::move(perm));
  }

  std::printf("%s, tier %d, rows=%d features=%d tokens=%d heads=%d threads=%d\n",
              objective_name.c_str(), config.tier, n, f, data->GetTokenPlan().num_tokens,
              config.num_heads, omp_get_max_threads());
  for (int iter = 1; iter <= iterations; ++iter) {
    const auto start = std::chrono::steady_clock::now();
    trainer.TrainOneIter(iter, scores, prev_weight);
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    prev_weight = trainer.work().token_weight;
    const tarnlight::IterationTimes& t = trainer.times();
    std::printf(
        "iteration %d: %.1f ms | gradients %.1f ms (%.0f%%) | trees %.1f ms (%.0f%%) | "
        "attention %.1f ms (%.0f%%) | refit %.1f ms (%.0f%%) | finish %.1f ms (%.0f%%) | "
        "cross-sample step %g\n",
        iter, Ms(total), Ms(t.gradients), 100 * t.gradients / total, Ms(t.trees),
        100 * t.trees / total, Ms(t.attention), 100 * t.attention / total, Ms(t.refit),
        100 * t.refit / total, Ms(t.finish), 100 * t.finish / total, trainer.cross_gamma());
  }

  const tarnlight::LineSearchStats& ls = trainer.line_search_stats();
  auto share = [](std::int64_t part, std::int64_t whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  std::printf(
      "line search: %lld checks, full step accepted in %lld (%.0f%%); with an attention step "
      "%lld of %lld (%.0f%%); shortened steps accepted %lld, rollbacks %lld\n",
      static_cast<long long>(ls.checks), static_cast<long long>(ls.full_step_accepted),
      share(ls.full_step_accepted, ls.checks),
      static_cast<long long>(ls.attention_full_step_accepted),
      static_cast<long long>(ls.attention_checks),
      share(ls.attention_full_step_accepted, ls.attention_checks),
      static_cast<long long>(ls.shortened_accepted), static_cast<long long>(ls.rollbacks));

  // One full forward pass of the last block over all rows: with every statistic when the
  // blocks refit on all rows, as the attention stage and each refit step run it; as the pass
  // that applies a sample's fit to all rows otherwise.
  const tarnlight::AttentionEngine engine(config, n, data->GetTokenPlan());
  tarnlight::BlockWork& work = trainer.work();
  tarnlight::ForwardOpts opts{};
  if (!work.has_refit_arrays()) {
    opts.readout_gradients = false;
    opts.self_attn_gradients = false;
    opts.collect_head_maps = false;
  }
  tarnlight::ReadoutLUT readout;
  tarnlight::SelfAttnLUT self;
  engine.BuildReadoutLUT(trainer.params(), readout);
  engine.BuildSelfAttnLUT(trainer.params(), self);
  std::vector<double> ms;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    engine.Forward(trainer.params(), readout, self, trainer.grad(), trainer.hess(), work, false,
                   opts);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("one full forward pass (%s): median %.1f ms, min %.1f ms (5 runs)\n",
              work.has_refit_arrays() ? "with statistics" : "outputs and effective weights",
              ms[2], ms[0]);
  return 0;
}
