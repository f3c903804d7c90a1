// Episode arithmetic, the learning-rate schedule and early-stopping bookkeeping of tier-5
// training.
#include "icl/schedule.h"

#include <algorithm>
#include <cmath>

#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {

// Turns a row count and the config into an EpisodePlan, which then sizes the validation context
// and sets the learning rate of a step. PlanEpisodes settles the episode size first, because the
// query split, steps per epoch, epoch cap and warm-up length build on it in turn.
// ValidationTracker stands apart from the plan and keeps its running best across Record calls.
std::int64_t RoundHalfAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

EpisodePlan PlanEpisodes(std::int32_t num_rows, const Config& config, std::int32_t num_features) {
  EpisodePlan plan;
  std::int32_t e0 = std::min(config.icl_episode_rows, num_rows);
  if (num_features > 0) {
    e0 = std::min(e0, std::max(kMinCappedEpisode, kEpisodeCells / num_features));
  }
  // With 100 rows a 100-row episode is halved to 50; 33 rows give 16. For 10 rows the 16 exceeds
  // the set, so the next line cuts it to 10.
  if (2LL * e0 > num_rows) e0 = num_rows < 34 ? 16 : num_rows / 2;
  plan.episode_rows = std::min(e0, num_rows);
  plan.query_rows = static_cast<std::int32_t>(
      std::max<std::int64_t>(1, RoundHalfAway(plan.episode_rows * config.icl_query_fraction)));
  plan.context_rows = plan.episode_rows - plan.query_rows;
  if (plan.context_rows < 1) {
    throw DataError("tier=5: episode too small (raise icl_episode_rows)");
  }
  plan.steps_per_epoch = std::max(1, num_rows / plan.episode_rows);
  plan.epochs = config.icl_epochs;
  if (config.icl_max_steps > 0) {
    // Rounds up to whole epochs: 100 steps at 8 per epoch need 13 epochs, hence 104 steps.
    const std::int64_t needed =
        (static_cast<std::int64_t>(config.icl_max_steps) + plan.steps_per_epoch - 1) /
        plan.steps_per_epoch;
    plan.epochs = static_cast<std::int32_t>(std::min<std::int64_t>(plan.epochs, needed));
  }
  plan.total_steps = static_cast<std::int64_t>(plan.epochs) * plan.steps_per_epoch;
  plan.warmup_steps = std::max<std::int64_t>(
      1, RoundHalfAway(static_cast<double>(plan.total_steps) * config.icl_warmup_frac));
  return plan;
}

std::int32_t ValidContextRows(const EpisodePlan& plan, std::int32_t context_size,
                              std::int32_t pool) {
  // A plan with 192 context rows asks for 256, and a pool of 200 cuts that to 200.
  const std::int32_t wanted = std::max(plan.context_rows, kMinValidContext);
  return std::max(0, std::min({wanted, context_size, pool}));
}

double LearningRate(std::int64_t t, const EpisodePlan& plan, double base) {
  const std::int64_t w = plan.warmup_steps;
  if (t <= w) return base * static_cast<double>(t) / static_cast<double>(w);
  // Runs from just above 0 after warm-up to 1 at the last step, where the cosine is -1 and the
  // rate 0. The divisor stays at least 1 even when warm-up fills the whole run.
  const double q = static_cast<double>(t - w) /
                   static_cast<double>(std::max<std::int64_t>(1, plan.total_steps - w));
  if (q > 1.0) return 0.0;
  constexpr double kPi = 3.14159265358979323846;
  return base * (1.0 + std::cos(kPi * q)) / 2.0;
}

ValidationTracker::Verdict ValidationTracker::Record(int epoch, double metric) {
  // A NaN metric fails this comparison and so counts as an epoch without improvement.
  if (metric < best_ - 1e-10) {
    best_ = metric;
    best_epoch_ = epoch;
    without_improvement_ = 0;
    return Verdict::kImproved;
  }
  ++without_improvement_;
  if (rounds_ > 0 && without_improvement_ >= rounds_) return Verdict::kStop;
  return Verdict::kNoImprovement;
}

}  // namespace icl
}  // namespace tarnlight
