// Booster lifecycle and the boosting loop of tiers 0-3: initial scores, one attentive block per
// iteration, validation scoring, progress lines, the finite check, best-iteration tracking,
// early stopping and truncation.
#include "tarnlight/booster.h"

#include <omp.h>

#include <cmath>
#include <limits>
#include <string>

#include "block/block_trainer.h"
#include "core/parallel.h"
#include "core/random.h"
#include "icl/engine.h"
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

}  // namespace

Booster::Booster(const Config& config, std::shared_ptr<const Dataset> train_data)
    : config_(config), train_data_(std::move(train_data)) {
  config_.Validate();
}

Booster::~Booster() = default;

void Booster::AddValidData(std::shared_ptr<const Dataset> valid_data) {
  valid_data_ = std::move(valid_data);
}

void Booster::ApplyThreadConfig() const {
  if (config_.num_threads > 0) omp_set_num_threads(config_.num_threads);
}

void Booster::LogProgress(int iter, double train_metric, double valid_metric) const {
  if (valid_data_) {
    Log(LogLevel::INFO, "[%4d] train %s=%.6g  valid %s=%.6g", iter, "metric", train_metric,
        "metric", valid_metric);
  } else {
    Log(LogLevel::INFO, "[%4d] train %s=%.6g", iter, "metric", train_metric);
  }
}

void Booster::DropPredictCache() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  predict_cache_.reset();
}

void Booster::Train() {
  if (!train_data_) throw DataError("Train: the booster has no training dataset");
  if (config_.tier == 5) {
    TrainTier5();
    return;
  }
  ApplyThreadConfig();
  // A second run starts clean: its scores restart from the initial scores, so its blocks must
  // not be appended to the blocks of an earlier run.
  model_ = Model();
  best_iteration_ = 0;
  prev_token_weight_.clear();
  icl_engine_.reset();
  eval_history_.clear();
  DropPredictCache();
  const Dataset& train = *train_data_;
  std::unique_ptr<Objective> objective = Objective::Create(config_);
  objective->Init(train);

  const std::int32_t num_outputs = std::max(config_.num_class, 1);
  model_.num_outputs = num_outputs;
  train_scores_ = objective->InitScore(train);
  model_.init_score.assign(train_scores_.begin(),
                           train_scores_.begin() + std::min<std::size_t>(num_outputs, train_scores_.size()));
  if (valid_data_) {
    valid_scores_.resize(static_cast<std::size_t>(valid_data_->NumData()) * num_outputs);
    for (std::int32_t i = 0; i < valid_data_->NumData(); ++i) {
      for (std::int32_t k = 0; k < num_outputs; ++k) {
        valid_scores_[static_cast<std::size_t>(i) * num_outputs + k] =
            k < static_cast<std::int32_t>(model_.init_score.size()) ? model_.init_score[k] : 0.0;
      }
    }
  }

  BlockTrainer trainer(config_, train, *objective);
  if (config_.tier == 3) {
    std::vector<std::int32_t> rows = SampleContextRows(config_, train, *objective);
    const std::int32_t f = train.NumFeatures();
    model_.context_rows = static_cast<std::int32_t>(rows.size());
    model_.context_bins.resize(rows.size() * static_cast<std::size_t>(f));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::int32_t j = 0; j < f; ++j) {
        model_.context_bins[k * f + j] = train.FeatureBins(j)[rows[k]];
      }
    }
    trainer.set_context_rows(std::move(rows));
  }

  const std::vector<std::int32_t>* train_groups =
      train.QueryBoundaries().empty() ? nullptr : &train.QueryBoundaries();
  double best = 1e18;
  int stall = 0;
  for (int iter = 1; iter <= config_.num_iterations; ++iter) {
    AttentiveBlock block = trainer.TrainOneIter(iter, train_scores_, prev_token_weight_);
    const double train_metric = objective->EvalMetric(train_scores_.data(), train.NumData(),
                                                      train.Labels().data(), train_groups);
    double valid_metric = 0.0;
    if (valid_data_) {
      UpdateValidScores(block);
      const auto& groups = valid_data_->QueryBoundaries();
      valid_metric = objective->EvalMetric(valid_scores_.data(), valid_data_->NumData(),
                                           valid_data_->Labels().data(),
                                           groups.empty() ? nullptr : &groups);
    }
    eval_history_.push_back({train_metric, valid_metric});
    const int period = config_.num_iterations / 10;
    if (config_.num_iterations <= 19 || (period > 0 && iter % period == 0) || iter == 1) {
      LogProgress(iter, train_metric, valid_metric);
    }
    if (!AllFinite(train_scores_)) {
      throw TrainError("Non-finite score detected at iteration " + std::to_string(iter));
    }
    model_.blocks.push_back(std::move(block));

    const double tracked = valid_data_ ? valid_metric : train_metric;
    if (tracked < best - 1e-8) {
      best_iteration_ = iter;
      best = tracked;
      stall = 0;
    } else {
      if (best_iteration_ == 0) best_iteration_ = iter;
      ++stall;
      if (valid_data_ && config_.early_stopping_rounds > 0 &&
          stall >= config_.early_stopping_rounds) {
        Log(LogLevel::INFO, "Early stopping at iteration %d (best=%d)", iter, best_iteration_);
        break;
      }
    }
    prev_token_weight_ = trainer.work().token_weight;
  }

  if (config_.early_stopping_rounds > 0 && valid_data_ && best_iteration_ > 0 &&
      static_cast<std::size_t>(best_iteration_) < model_.blocks.size()) {
    model_.blocks.resize(best_iteration_);
  }
  model_.config = config_;
  model_.bin_mappers = train.GetBinMappers();
  DropPredictCache();
  Log(LogLevel::INFO, "Training complete. Best iteration: %d", best_iteration_);
}

// Tier 5 hands training to the in-context engine and keeps its saved state in the model.
void Booster::TrainTier5() {
  ApplyThreadConfig();
  icl_engine_.reset();
  icl_engine_ = std::make_unique<icl::IclEngine>(config_, train_data_.get());
  icl_engine_->SetValidData(valid_data_.get());
  icl_engine_->Train();
  best_iteration_ = icl_engine_->best_epoch();
  // One record per epoch: the mean episode loss and the validation metric.
  eval_history_.clear();
  for (const icl::IclEngine::EpochRecord& e : icl_engine_->history()) {
    eval_history_.push_back({e.train_loss, e.valid_metric});
  }
  model_ = Model();
  model_.num_outputs = icl_engine_->dims().num_outputs;
  model_.config = config_;
  model_.bin_mappers = train_data_->GetBinMappers();
  model_.icl_saved = icl_engine_->saved();
  DropPredictCache();
}

void Booster::UpdateValidScores(const AttentiveBlock& block) {
  if (!valid_data_) return;
  BlockLUT lut;
  BuildBlockLUT(block, &lut, /*include_self=*/true);
  BlockContext ctx;
  BuildBlockContext(block, lut, model_.context_bins, model_.context_rows,
                    train_data_->NumFeatures(), config_, &ctx);
  const Dataset& valid = *valid_data_;
  const auto& bins = valid.Bins();
  const std::int32_t K = model_.num_outputs;
  const int T = block.num_tokens;
  ParallelFor(0, valid.NumData(), 0, [&](std::int64_t i) {
    thread_local std::vector<std::int16_t> leaves;
    if (leaves.size() < static_cast<std::size_t>(T)) leaves.resize(T);
    const std::int16_t gate = RouteRow(
        block, [&](std::int32_t f) { return static_cast<int>(bins[f][i]); }, leaves.data());
    ApplyBlock(block, leaves.data(), gate, config_, &valid_scores_[i * K], nullptr, &lut, &ctx);
  });
}

}  // namespace tarnlight
