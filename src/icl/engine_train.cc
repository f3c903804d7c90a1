// IclEngine::Train: episodes drawn from the normalised training view, one optimiser step per
// episode, validation once per epoch with early stopping and restore of the best weights, and
// the frozen context that goes into the saved model.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "icl/engine.h"
#include "icl/episodes.h"
#include "icl/optimizer.h"
#include "icl/schedule.h"
#include "objective/objective.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {
namespace icl {
namespace {

// The arrays of one episode, sized once for the largest episode and refilled every step.
struct EpisodeBuffers {
  std::vector<float> x;
  std::vector<std::uint8_t> missing;
  std::vector<float> y;
  std::vector<float> weight;  // empty when the training rows carry no weights

  EpisodeBuffers(std::int32_t rows, std::int32_t num_features, bool weighted)
      : x(static_cast<std::size_t>(rows) * num_features),
        missing(x.size()),
        y(rows),
        weight(weighted ? rows : 0) {}
};

// Regression labels are standardised with the mean and (population) standard deviation of
// all training rows, unweighted, in row order.
void SetLabelScale(const std::vector<float>& labels, IclModel* model) {
  const double n = static_cast<double>(labels.size());
  double sum = 0.0;
  for (const float y : labels) sum += y;
  const double mean = sum / n;
  double squares = 0.0;
  for (const float y : labels) squares += (y - mean) * (y - mean);
  model->label_mean = mean;
  model->label_std = std::max(std::sqrt(squares / n), 1e-12);
}

// The held-out rows of the normalised training view, with their labels.
IclEngine::ScoredRows HeldOutRows(const std::vector<std::int32_t>& rows,
                                  const std::vector<float>& x_norm,
                                  const std::vector<std::uint8_t>& missing,
                                  const std::vector<float>& labels, std::int32_t nf) {
  IclEngine::ScoredRows scored;
  scored.num_rows = static_cast<std::int32_t>(rows.size());
  scored.values.reserve(rows.size() * nf);
  scored.flags.reserve(rows.size() * nf);
  for (const std::int32_t row : rows) {
    const std::size_t begin = static_cast<std::size_t>(row) * nf;
    scored.values.insert(scored.values.end(), x_norm.begin() + begin, x_norm.begin() + begin + nf);
    scored.flags.insert(scored.flags.end(), missing.begin() + begin, missing.begin() + begin + nf);
    scored.labels.push_back(labels[row]);
  }
  return scored;
}

// The training rows that are not held out (both lists sorted).
std::vector<std::int32_t> EpisodeRows(std::int32_t n, const std::vector<std::int32_t>& held) {
  std::vector<std::int32_t> rows;
  rows.reserve(n - held.size());
  std::size_t next = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (next < held.size() && held[next] == i) {
      ++next;
    } else {
      rows.push_back(i);
    }
  }
  return rows;
}

}  // namespace

void IclEngine::Train() {
  if (train_data_ == nullptr) {
    throw TrainError("tier=5: no training data (a loaded model can only predict)");
  }
  const Dataset& data = *train_data_;
  const std::int32_t n = data.NumData();
  const std::int32_t nf = dims_.num_features;
  const std::vector<float>& labels = data.Labels();
  const std::vector<float>& row_weights = data.Weights();

  IclNetwork network;
  network.dims = dims_;
  IclModel model;
  model.Build(dims_);
  if (!dims_.classification) SetLabelScale(labels, &model);
  model.Init(config_.seed);

  // Without a validation set a seeded slice of the training rows scores the epochs; those rows
  // never enter an episode (neither as context nor as query) nor the validation context.
  const std::vector<std::int32_t> held =
      valid_data_ == nullptr ? HoldoutRows() : std::vector<std::int32_t>();
  std::vector<std::int32_t> order = EpisodeRows(n, held);
  const std::int32_t episode_pool = static_cast<std::int32_t>(order.size());
  const EpisodePlan plan = PlanEpisodes(episode_pool, config_, nf);
  AdamW optimizer(model.weights.size());
  std::vector<float> grad(model.weights.size());
  std::vector<float> grad_out(static_cast<std::size_t>(plan.episode_rows) * dims_.num_outputs);
  const std::int32_t context_size = std::min(config_.context_size, n);
  // Sized for the episodes alone: validation builds its context on a workspace of its own.
  workspace_.Ensure(dims_, plan.episode_rows);

  std::vector<std::int32_t> valid_context;
  ScoredRows scored;
  if (valid_data_ != nullptr) {
    if (valid_data_->NumFeatures() != nf) {
      throw DataError("tier=5: validation data has " + std::to_string(valid_data_->NumFeatures()) +
                      " features, training data " + std::to_string(nf));
    }
    valid_context = SampleContextRows(ValidContextRows(plan, context_size, n), kValidContextSalt);
    scored.num_rows = valid_data_->NumData();
    NormalizeDataset(*valid_data_, &scored.values, &scored.flags);
    scored.labels = valid_data_->Labels();
    scored.groups = valid_data_->QueryBoundaries();
  } else if (!held.empty()) {
    valid_context = SampleContextRows(ValidContextRows(plan, context_size, episode_pool),
                                      kValidContextSalt, order);
    scored = HeldOutRows(held, x_norm_, missing_, labels, nf);
  }
  const bool scoring = valid_data_ != nullptr || !held.empty();
  // Patience: early_stopping_rounds when set, otherwise icl_patience, for a validation set and
  // held-out rows alike. A network still improving runs its whole epoch budget; one that has
  // stalled stops instead of spending the rest of it.
  const int patience = config_.early_stopping_rounds > 0 ? config_.early_stopping_rounds
                                                         : config_.icl_patience;
  const char* scored_name = valid_data_ != nullptr ? "valid" : "held-out";

  Rng rng = StreamFor(config_.seed, kTrainingSalt);
  std::vector<std::int32_t> slice(plan.episode_rows);
  EpisodeBuffers episode(plan.episode_rows, nf, !row_weights.empty());
  const float dropout = static_cast<float>(config_.icl_dropout);
  ValidationTracker tracker(patience);
  // The validation metric is the objective's own, and progress lines print its name.
  const std::string metric_name = Objective::Create(config_)->MetricName();
  std::vector<float> best_weights;
  std::int32_t best_epoch = 0;
  std::int64_t step = 0;
  history_.clear();
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  for (int epoch = 1; epoch <= plan.epochs; ++epoch) {
    workspace_.Ensure(dims_, plan.episode_rows);
    rng.Shuffle(order.data(), episode_pool);
    double loss_sum = 0.0;
    for (std::int32_t s = 0; s < plan.steps_per_epoch; ++s) {
      if (interrupted_ && interrupted_()) {
        throw TrainInterrupted("Training interrupted in epoch " + std::to_string(epoch) +
                               " before step " + std::to_string(step + 1));
      }
      const auto first = order.begin() + static_cast<std::ptrdiff_t>(s) * plan.episode_rows;
      slice.assign(first, first + plan.episode_rows);
      const std::int32_t context = DrawContextCount(plan.context_rows, &rng);
      if (dims_.classification) OrderClassesFirst(&slice, labels, dims_.num_classes);

      const std::int32_t rows = context + plan.query_rows;
      for (std::int32_t b = 0; b < rows; ++b) {
        const std::size_t src = static_cast<std::size_t>(slice[b]) * nf;
        std::copy_n(x_norm_.begin() + src, nf,
                    episode.x.begin() + static_cast<std::size_t>(b) * nf);
        std::copy_n(missing_.begin() + src, nf,
                    episode.missing.begin() + static_cast<std::size_t>(b) * nf);
        episode.y[b] = labels[slice[b]];
        if (!episode.weight.empty()) episode.weight[b] = row_weights[slice[b]];
      }
      Batch batch;
      batch.num_rows = rows;
      batch.num_context = context;
      batch.x = episode.x.data();
      batch.missing = episode.missing.data();
      batch.y = episode.y.data();
      batch.weight = episode.weight.empty() ? nullptr : episode.weight.data();

      ++step;
      network.Forward(model, batch, &workspace_, dropout, config_.seed, step);
      const double loss = network.Loss(model, batch, workspace_, grad_out.data());
      if (!std::isfinite(loss)) {
        throw TrainError("tier=5: non-finite loss at step " + std::to_string(step));
      }
      std::fill(grad.begin(), grad.end(), 0.0f);
      network.Backward(model, batch, &workspace_, grad_out.data(), &grad, dropout, config_.seed,
                       step);
      loss_sum += loss;

      const double norm = GradientNorm(grad);
      if (!std::isfinite(norm)) {
        throw TrainError("tier=5: non-finite gradient norm at step " + std::to_string(step));
      }
      const float clip =
          norm > config_.icl_grad_clip ? static_cast<float>(config_.icl_grad_clip / norm) : 1.0f;
      optimizer.Step(&model, grad, clip, LearningRate(step, plan, config_.icl_lr), step,
                     config_.icl_weight_decay);
    }
    const double mean_loss = loss_sum / plan.steps_per_epoch;

    if (!scoring) {
      best_epoch = epoch;
      history_.push_back({mean_loss, std::nan(""), std::nan("")});
      Log(LogLevel::INFO, "[epoch %3d] train loss=%.6g  (%.1f s)", epoch, mean_loss, elapsed());
      continue;
    }
    // The episode activations are released while validation builds its own context pass, so
    // the two never hold memory at once; the next epoch sizes them again.
    workspace_ = Workspace();
    const double metric = EvaluateValid(network, model, valid_context, scored);
    if (valid_data_ != nullptr) {
      history_.push_back({mean_loss, metric, std::nan("")});
    } else {
      history_.push_back({mean_loss, std::nan(""), metric});
    }
    const ValidationTracker::Verdict verdict = tracker.Record(epoch, metric);
    if (verdict == ValidationTracker::Verdict::kImproved) {
      best_weights = model.weights;
      best_epoch = epoch;
    } else if (verdict == ValidationTracker::Verdict::kStop) {
      Log(LogLevel::INFO, "tier=5: early stopping at epoch %d (best=%d)", epoch, best_epoch);
      break;
    }
    Log(LogLevel::INFO, "[epoch %3d] train loss=%.6g  %s %s=%.6g  (%.1f s)", epoch, mean_loss,
        scored_name, metric_name.c_str(), metric, elapsed());
  }
  // The episode activations are done with; the prediction cache, usually built next, runs its
  // context pass on a workspace of its own and would otherwise hold both at once.
  workspace_ = Workspace();
  if (!best_weights.empty()) model.weights = std::move(best_weights);

  const std::vector<std::int32_t> final_rows = SampleContextRows(context_size, kFinalContextSalt);
  auto saved = std::make_shared<IclSaved>();
  saved->model = std::move(model);
  saved->context = MakeSnapshot(final_rows);
  saved->objective = config_.objective;
  saved->num_class = config_.num_class;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    saved_ = std::move(saved);
    cache_.reset();
  }
  best_epoch_ = best_epoch;
  Log(LogLevel::INFO, "tier=5: training complete (%zu params, context=%d rows)",
      saved_->model.weights.size(), saved_->context.num_rows);
}

}  // namespace icl
}  // namespace tarnlight
