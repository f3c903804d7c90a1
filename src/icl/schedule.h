// The shape of tier-5 training: episode sizes, steps per epoch, the warm-up and cosine
// learning-rate schedule, and the early-stopping bookkeeping of the per-epoch validation.
#pragma once

#include <cstdint>

#include "tarnlight/config.h"

namespace tarnlight {
namespace icl {

// Sizes of the training episodes and the step counts of a run on N training rows.
struct EpisodePlan {
  std::int32_t episode_rows = 0;     // E, rows per episode
  std::int32_t query_rows = 0;       // Q, rows whose labels the episode predicts
  std::int32_t context_rows = 0;     // C = E - Q, the most context rows an episode holds
  std::int32_t steps_per_epoch = 0;  // S = max(1, N / E)
  std::int32_t epochs = 0;           // P: icl_epochs, fewer when icl_max_steps caps the steps
  std::int64_t total_steps = 0;      // T = P * S
  std::int64_t warmup_steps = 0;     // W = max(1, round(T * warm-up share))
};

// Rounds to the nearest integer, halves away from zero.
std::int64_t RoundHalfAway(double value);

// Cells (rows x features) an episode holds at most when the feature count is known, and the
// fewest rows that cap leaves: the activations of a step grow with the cells, and the sample
// attention with the square of the rows, so wide tables train on more, smaller episodes. The
// optimiser steps, more than the rows each one sees, set how fast the network learns: on the
// bundled digits (64 features, 30 epochs, default settings) 128-row episodes, eight steps an
// epoch, reached a test accuracy of 0.950 against 0.908 for 256-row episodes, four steps an
// epoch, at 5-7 % less CPU per epoch.
constexpr std::int32_t kEpisodeCells = 8192;
constexpr std::int32_t kMinCappedEpisode = 64;

// The plan for `num_rows` training rows of `num_features` features (0: not capped) under
// `config`. An episode takes at most icl_episode_rows rows and kEpisodeCells cells (but at
// least kMinCappedEpisode rows), and at most half of the rows (so that one epoch holds at least
// two episodes), except for tiny sets, which get 16-row episodes. A run lasts icl_epochs
// epochs, but no more whole epochs than icl_max_steps steps need (when it is not 0; at least
// one epoch), and the learning-rate schedule spans the epochs that run: a large or wide table,
// many steps an epoch, can be held to a budget while a small one keeps its epochs. The budget
// is off by default because it costs quality where the steps are needed: on the bundled
// digits (eight steps an epoch) 120 steps reached a test accuracy of 0.894 and 160 steps 0.919,
// against 0.950 for the full 240. Throws DataError
// "tier=5: episode too small (raise icl_episode_rows)" when no context row would remain.
EpisodePlan PlanEpisodes(std::int32_t num_rows, const Config& config,
                         std::int32_t num_features = 0);

// The fewest context rows of the per-epoch validation pass (fewer when the training rows or
// context_size are fewer).
constexpr std::int32_t kMinValidContext = 256;

// Context rows the validation rows are scored against after each epoch: as many as an episode
// holds at most (plan.context_rows), but at least kMinValidContext, and never more than
// `context_size` or the `pool` of rows they are drawn from. The network trains on contexts of
// the episodes' size, and the context pass grows with the square of its rows: at the full
// prediction context (digits: 1,078 rows against 192 in an episode) it cost as much as the
// epoch's training steps.
std::int32_t ValidContextRows(const EpisodePlan& plan, std::int32_t context_size,
                              std::int32_t pool);

// Learning rate of global step t (1-based): linear warm-up to `base` at step W, then a cosine
// decay that reaches 0 at step T.
double LearningRate(std::int64_t t, const EpisodePlan& plan, double base);

// Early stopping on a metric where smaller is better: an epoch counts as an improvement only
// when it beats the best metric so far by more than 1e-10.
class ValidationTracker {
 public:
  enum class Verdict { kImproved, kNoImprovement, kStop };

  // rounds <= 0 never stops.
  explicit ValidationTracker(int early_stopping_rounds) : rounds_(early_stopping_rounds) {}

  // Records the metric of `epoch` (1-based) and says whether it improved, did not, or used up
  // the rounds allowed without improvement.
  Verdict Record(int epoch, double metric);

  int best_epoch() const { return best_epoch_; }
  double best_metric() const { return best_; }

 private:
  int rounds_;
  double best_ = 1e300;
  int best_epoch_ = 0;
  int without_improvement_ = 0;
};

}  // namespace icl
}  // namespace tarnlight
