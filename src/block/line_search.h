// The guard around each inner refit step of a block: a snapshot of the parameters taken after
// the leaf values were refitted, and a check that accepts the attention step when Q did not
// rise, otherwise shortens it geometrically towards the snapshot and finally rolls back to it.
#pragma once

#include <vector>

#include "block/attention_engine.h"
#include "block/attention_tables.h"
#include "block/block_params.h"
#include "block/block_work.h"
#include "block/refitter.h"
#include "tarnlight/config.h"

namespace tarnlight {

class LineSearch {
 public:
  // Keeps references to the block's state (owned by the block trainer); does no work.
  LineSearch(const Config& config, Refitter& refitter, BlockParams& params, BlockWork& work,
             AttentionEngine& engine, ReadoutLUT& readout, SelfAttnLUT& self,
             const std::vector<double>& grad, const std::vector<double>& hess);

  // Snapshot of the current parameters.
  void SaveState();

  // q_before is Q at the start of the inner step. Returns true when the refitted parameters or
  // a shortened step are kept (Q <= q_before + 1e-12), false after rolling back to the
  // snapshot. Except on immediate acceptance, ends with a forward pass of the final
  // parameters, so parameters, tables and BlockWork agree.
  bool Check(double q_before);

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
};

}  // namespace tarnlight
