// The guard around each inner refit step of a block: a snapshot of the parameters taken after
// the leaf values were refitted, and a check that accepts the attention step when Q did not
// rise, otherwise shortens it geometrically towards the snapshot and finally rolls back to it.
#pragma once

#include <cstdint>
#include <vector>

#include "block/attention_engine.h"
#include "block/attention_tables.h"
#include "block/block_params.h"
#include "block/block_work.h"
#include "block/refitter.h"
#include "tarnlight/config.h"

namespace tarnlight {

// How the checks of a training run ended, for benchmarks and diagnostics. A check "with an
// attention step" followed readout or self-attention refits; the others guard only the leaf
// values (tier 0 and warm-up iterations).
struct LineSearchStats {
  std::int64_t checks = 0;
  std::int64_t attention_checks = 0;
  std::int64_t full_step_accepted = 0;            // the first test passed
  std::int64_t attention_full_step_accepted = 0;  // the same, for checks with an attention step
  std::int64_t shortened_accepted = 0;            // a backtracked step passed
  std::int64_t rollbacks = 0;
};

class LineSearch {
 public:
  // Keeps references to the block's state (owned by the block trainer); does no work.
  LineSearch(const Config& config, Refitter& refitter, BlockParams& params, BlockWork& work,
             AttentionEngine& engine, ReadoutLUT& readout, SelfAttnLUT& self,
             const std::vector<double>& grad, const std::vector<double>& hess);

  // Snapshot of the current parameters.
  void SaveState();

  // q_before is Q at the start of the inner step. Returns true when the refitted parameters or
  // a shortened step are kept (Q <= q_before plus a tolerance of 1e-9 |q_before|), false after
  // rolling back to the snapshot. Except on immediate acceptance, ends with a forward pass of the
  // final parameters, so parameters, tables and BlockWork agree. attention_step tells the counters
  // whether the step being guarded moved attention parameters.
  bool Check(double q_before, bool attention_step = true);

  const LineSearchStats& stats() const { return stats_; }

  // True when the last Check kept the refitted parameters as they were, with *q set to their Q:
  // the state is then exactly the one Check evaluated, and the next inner step starts from it
  // without evaluating Q again.
  bool KeptFullStep(double* q) const {
    *q = kept_q_;
    return kept_full_step_;
  }

  const BlockParams& saved() const { return saved_; }

 private:
  void RebuildTables();
  void RebuildAndForward(const ForwardOpts& opts);

  const Config& config_;
  Refitter& refitter_;
  BlockParams& params_;
  BlockWork& work_;
  AttentionEngine& engine_;
  ReadoutLUT& readout_;
  SelfAttnLUT& self_;
  const std::vector<double>& grad_;
  const std::vector<double>& hess_;
  BlockParams saved_;
  LineSearchStats stats_;
  bool kept_full_step_ = false;
  double kept_q_ = 0.0;
};

}  // namespace tarnlight
