// BoostedLearner: the boosting loop of tiers 0-3 (initial scores, one attentive block per
// iteration, validation scoring, progress lines, the finite check, best-iteration tracking, early
// stopping and truncation) and prediction with the lazily built per-block tables.
#include "booster/boosted_learner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "block/block_trainer.h"
#include "core/parallel.h"
#include "core/random.h"
#include "objective/objective.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

// True when every score is finite (|s| <= largest finite double; NaN fails).
bool AllFinite(const std::vector<double>& scores) {
  const std::int64_t n = static_cast<std::int64_t>(scores.size());
  const double limit = std::numeric_limits<double>::max();
  bool ok = true;
#pragma omp parallel for schedule(static) reduction(&& : ok) if (n >= 65536)
  for (std::int64_t j = 0; j < n; ++j) ok = ok && std::fabs(scores[j]) <= limit;
  return ok;
}

// Tier-3 context rows: a seeded permutation of the training rows, alternating positives and
// negatives for plain binary problems so the context holds both classes.
std::vector<std::int32_t> SampleContextRows(const Config& config, const Dataset& data,
                                            const Objective& objective) {
  const std::int32_t n = data.NumData();
  const std::int32_t count = std::min(config.row_context_size, n);
  std::vector<std::int32_t> perm(n);
  for (std::int32_t i = 0; i < n; ++i) perm[i] = i;
  Rng rng((config.seed ^ 0xC0FFEEULL) + 0x9E3779B97F4A7C16ULL);
  rng.Shuffle(perm.data(), n);

  const bool stratify = config.num_class <= 1 && objective.NumClasses() <= 1 &&
                        data.QueryBoundaries().empty() && config.objective == "binary";
  if (!stratify) return std::vector<std::int32_t>(perm.begin(), perm.begin() + count);
  std::vector<std::int32_t> positives, negatives;
  for (std::int32_t row : perm) {
    (data.Labels()[row] > 0.5f ? positives : negatives).push_back(row);
  }
  std::vector<std::int32_t> selected;
  selected.reserve(count);
  std::size_t p = 0, q = 0;
  while (static_cast<std::int32_t>(selected.size()) < count &&
         (p < positives.size() || q < negatives.size())) {
    if (p < positives.size()) selected.push_back(positives[p++]);
    if (static_cast<std::int32_t>(selected.size()) < count && q < negatives.size()) {
      selected.push_back(negatives[q++]);
    }
  }
  return selected;
}

void LogProgress(int iter, double train_metric, double valid_metric, bool has_valid) {
  if (has_valid) {
    Log(LogLevel::INFO, "[%4d] train %s=%.6g  valid %s=%.6g", iter, "metric", train_metric,
        "metric", valid_metric);
  } else {
    Log(LogLevel::INFO, "[%4d] train %s=%.6g", iter, "metric", train_metric);
  }
}

// Adds the block's learning-rate-scaled output to every validation row's scores.
void UpdateValidScores(const Config& config, const AttentiveBlock& block, const Model& model,
                       std::int32_t num_features, const Dataset& valid,
                       std::vector<double>& valid_scores) {
  BlockLUT lut;
  BuildBlockLUT(block, &lut, /*include_self=*/true);
  BlockContext ctx;
  BuildBlockContext(block, lut, model.context_bins, model.context_rows, num_features, config, &ctx);
  const auto& bins = valid.Bins();
  const std::int32_t K = model.num_outputs;
  const int T = block.num_tokens;
  ParallelFor(0, valid.NumData(), 0, [&](std::int64_t i) {
    thread_local std::vector<std::int16_t> leaves;
    if (leaves.size() < static_cast<std::size_t>(T)) leaves.resize(T);
    const std::int16_t gate = RouteRow(
        block, [&](std::int32_t f) { return static_cast<int>(bins[f][i]); }, leaves.data());
    ApplyBlock(block, leaves.data(), gate, config, &valid_scores[i * K], nullptr, &lut, &ctx);
  });
}

// Throws DataError unless the rows have the mappers' feature count.
void CheckFeatureCount(const char* caller, std::int32_t f, const std::vector<BinMapper>& mappers) {
  if (static_cast<std::size_t>(f) != mappers.size()) {
    throw DataError(std::string(caller) + ": num_features=" + std::to_string(f) +
                    " does not match the " + std::to_string(mappers.size()) +
                    " features the model was trained on");
  }
}

}  // namespace

BoostedLearner::BoostedLearner(Model model) : model_(std::move(model)) {}

std::int32_t BoostedLearner::NumTokens() const {
  return model_.blocks.empty() ? 0 : model_.blocks[0].num_tokens;
}

std::int32_t BoostedLearner::NumIterations() const {
  return static_cast<std::int32_t>(model_.blocks.size());
}

std::unique_ptr<BoostedLearner> BoostedLearner::Train(const Config& config, const Dataset& train,
                                                      const Dataset* valid, TrainingRecord* record,
                                                      const Booster::InterruptCheck& interrupted) {
  Model model;
  std::int32_t& best_iteration = record->best_iteration;
  std::vector<double>& train_scores = record->train_scores;
  std::vector<double>& valid_scores = record->valid_scores;
  std::vector<float> prev_token_weight;
  std::unique_ptr<Objective> objective = Objective::Create(config);
  objective->Init(train);

  const std::int32_t num_outputs = std::max(config.num_class, 1);
  model.num_outputs = num_outputs;
  train_scores = objective->InitScore(train);
  model.init_score.assign(
      train_scores.begin(),
      train_scores.begin() + std::min<std::size_t>(num_outputs, train_scores.size()));
  if (valid) {
    valid_scores.resize(static_cast<std::size_t>(valid->NumData()) * num_outputs);
    for (std::int32_t i = 0; i < valid->NumData(); ++i) {
      for (std::int32_t k = 0; k < num_outputs; ++k) {
        valid_scores[static_cast<std::size_t>(i) * num_outputs + k] =
            k < static_cast<std::int32_t>(model.init_score.size()) ? model.init_score[k] : 0.0;
      }
    }
  }

  BlockTrainer trainer(config, train, *objective);
  if (config.tier == 3) {
    std::vector<std::int32_t> rows = SampleContextRows(config, train, *objective);
    const std::int32_t f = train.NumFeatures();
    model.context_rows = static_cast<std::int32_t>(rows.size());
    model.context_bins.resize(rows.size() * static_cast<std::size_t>(f));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::int32_t j = 0; j < f; ++j) {
        model.context_bins[k * f + j] = train.FeatureBins(j)[rows[k]];
      }
    }
    trainer.set_context_rows(std::move(rows));
  }

  const std::vector<std::int32_t>* train_groups =
      train.QueryBoundaries().empty() ? nullptr : &train.QueryBoundaries();
  double best = 1e18;
  int stall = 0;
  for (int iter = 1; iter <= config.num_iterations; ++iter) {
    PollInterrupt(interrupted, "before iteration " + std::to_string(iter));
    AttentiveBlock block = trainer.TrainOneIter(iter, train_scores, prev_token_weight);
    const double train_metric = objective->EvalMetric(train_scores.data(), train.NumData(),
                                                      train.Labels().data(), train_groups);
    double valid_metric = 0.0;
    if (valid) {
      UpdateValidScores(config, block, model, train.NumFeatures(), *valid, valid_scores);
      const auto& groups = valid->QueryBoundaries();
      valid_metric =
          objective->EvalMetric(valid_scores.data(), valid->NumData(), valid->Labels().data(),
                                groups.empty() ? nullptr : &groups);
    }
    record->history.push_back({train_metric, valid_metric});
    const int period = config.num_iterations / 10;
    if (config.num_iterations <= 19 || (period > 0 && iter % period == 0) || iter == 1) {
      LogProgress(iter, train_metric, valid_metric, valid != nullptr);
    }
    if (!AllFinite(train_scores)) {
      throw TrainError("Non-finite score detected at iteration " + std::to_string(iter));
    }
    model.blocks.push_back(std::move(block));

    const double tracked = valid ? valid_metric : train_metric;
    if (tracked < best - 1e-8) {
      best_iteration = iter;
      best = tracked;
      stall = 0;
    } else {
      if (best_iteration == 0) best_iteration = iter;
      ++stall;
      if (valid && config.early_stopping_rounds > 0 && stall >= config.early_stopping_rounds) {
        Log(LogLevel::INFO, "Early stopping at iteration %d (best=%d)", iter, best_iteration);
        break;
      }
    }
    prev_token_weight = trainer.work().token_weight;
  }

  if (config.early_stopping_rounds > 0 && valid && best_iteration > 0 &&
      static_cast<std::size_t>(best_iteration) < model.blocks.size()) {
    model.blocks.resize(best_iteration);
  }
  model.config = config;
  model.bin_mappers = train.GetBinMappers();
  Log(LogLevel::INFO, "Training complete. Best iteration: %d", best_iteration);
  return std::make_unique<BoostedLearner>(std::move(model));
}

std::shared_ptr<const BoostedLearner::PredictCache> BoostedLearner::EnsurePredictCache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (predict_cache_ && predict_cache_->luts.size() == model_.blocks.size()) {
    return predict_cache_;
  }
  auto cache = std::make_shared<PredictCache>();
  const std::int64_t num_blocks = static_cast<std::int64_t>(model_.blocks.size());
  cache->luts.resize(num_blocks);
  cache->contexts.resize(num_blocks);
  ParallelForDynamic(0, num_blocks, 0, [&](std::int64_t b) {
    BuildBlockLUT(model_.blocks[b], &cache->luts[b], /*include_self=*/false);
    BuildSingleTokenOutputs(model_.blocks[b], model_.config.eta_attn, &cache->luts[b]);
  });
  if (model_.context_rows > 0) {
    const std::int32_t f = static_cast<std::int32_t>(model_.bin_mappers.size());
    for (std::int64_t b = 0; b < num_blocks; ++b) {
      BuildBlockContext(model_.blocks[b], cache->luts[b], model_.context_bins, model_.context_rows,
                        f, model_.config, &cache->contexts[b]);
    }
  }
  predict_cache_ = std::move(cache);
  return predict_cache_;
}

std::vector<double> BoostedLearner::PredictRows(const float* x, std::int32_t n, std::int32_t f,
                                                const std::vector<BinMapper>& mappers,
                                                std::vector<float>* contrib) const {
  CheckFeatureCount(contrib ? "PredictContrib" : "Predict", f, mappers);
  std::shared_ptr<const PredictCache> cache = EnsurePredictCache();
  const std::int32_t K = model_.num_outputs;
  const std::size_t num_blocks = model_.blocks.size();
  const int t0 = num_blocks > 0 ? model_.blocks[0].num_tokens : 0;
  std::vector<double> scores(static_cast<std::size_t>(n) * K, 0.0);
  if (contrib != nullptr) contrib->assign(static_cast<std::size_t>(n) * t0, 0.0f);
  int max_tokens = 1;
  for (const AttentiveBlock& block : model_.blocks)
    max_tokens = std::max(max_tokens, block.num_tokens);

  ParallelFor(0, n, 0, [&](std::int64_t i) {
    // Per-thread buffers: the row's bins, token leaves and token-weight carrier.
    thread_local std::vector<std::uint8_t> bins;
    thread_local std::vector<std::int16_t> leaves;
    thread_local std::vector<float> carrier;
    bins.resize(f);
    if (leaves.size() < static_cast<std::size_t>(max_tokens)) leaves.resize(max_tokens);
    carrier.assign(std::max(max_tokens, t0), 0.0f);
    const float* row = x + i * f;
    for (std::int32_t j = 0; j < f; ++j)
      bins[j] = static_cast<std::uint8_t>(mappers[j].MapValue(row[j]));
    double* out = &scores[i * K];
    for (std::int32_t k = 0; k < K; ++k) {
      out[k] = k < static_cast<std::int32_t>(model_.init_score.size()) ? model_.init_score[k] : 0.0;
    }
    for (std::size_t b = 0; b < num_blocks; ++b) {
      const AttentiveBlock& block = model_.blocks[b];
      const BlockLUT& lut = cache->luts[b];
      if (!lut.output.empty() && cache->contexts[b].num_context == 0) {
        // A single-token block without a cross-sample term adds its tabulated output, exactly
        // as ApplyBlock would.
        const auto bin_of = [&](std::int32_t j) { return static_cast<int>(bins[j]); };
        const std::size_t e =
            static_cast<std::size_t>(block.gate_tree.LeafOf(bin_of)) * block.token_leaves[0] +
            static_cast<std::size_t>(block.token_trees[0].LeafOf(bin_of));
        const double* y = &lut.output[e * block.num_outputs];
        for (std::int32_t k = 0; k < block.num_outputs; ++k) {
          out[k] = std::fma(y[k], model_.config.learning_rate, out[k]);
        }
        if (contrib != nullptr) carrier[0] += lut.weight[e];
        continue;
      }
      const std::int16_t gate = RouteRow(
          block, [&](std::int32_t j) { return static_cast<int>(bins[j]); }, leaves.data());
      ApplyBlock(block, leaves.data(), gate, model_.config, out, contrib ? carrier.data() : nullptr,
                 &cache->luts[b], &cache->contexts[b]);
    }
    if (contrib != nullptr && num_blocks > 0 && t0 > 0) {
      for (int t = 0; t < t0; ++t) {
        (*contrib)[i * t0 + t] = carrier[t] / static_cast<float>(num_blocks);
      }
    }
  });
  return scores;
}

std::vector<double> BoostedLearner::Predict(const float* x, std::int32_t n, std::int32_t f,
                                            const std::vector<BinMapper>& mappers) const {
  return PredictRows(x, n, f, mappers, nullptr);
}

std::vector<double> BoostedLearner::PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                                   const std::vector<BinMapper>& mappers,
                                                   std::vector<float>* contrib) const {
  return PredictRows(x, n, f, mappers, contrib);
}

void BoostedLearner::PredictNeighbors(const float*, std::int32_t, std::int32_t,
                                      const std::vector<BinMapper>&, std::int32_t, std::int32_t*,
                                      float*) const {
  throw ConfigError("PredictNeighbors is only available for tier=5 models");
}

}  // namespace tarnlight
