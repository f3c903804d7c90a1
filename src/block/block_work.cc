// BlockWork sizing.
#include "block/block_work.h"

namespace tarnlight {

// Drops or zeroes everything sized for the old shape, then lets AddStageArrays and AddRefitArrays
// rebuild what the flags ask for. With n = 10, t = 3, h = 2, leaf gets 40 entries and alpha, when
// kept, 60.
void BlockWork::Resize(int n, int t, int h, int k, int tier_in, bool refit_arrays,
                       bool stage_arrays) {
  num_rows = n;
  num_tokens = t;
  num_heads = h;
  num_outputs = k;
  tier = tier_in;
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t per_head = static_cast<std::size_t>(h) * t;
  leaf.assign(static_cast<std::size_t>(t + 1) * rows, 0);
  token_weight.assign(rows * t, 0.0f);
  // Must come before the arrays are added again: SetReadoutArrays returns early when its flag
  // already matches, which would leave alpha at the old shape.
  SetReadoutArrays(false);
  effective_weight.clear();
  output.clear();
  residual.clear();
  // Both flags go down first because the Add methods skip arrays whose flag is set.
  has_stage_arrays_ = false;
  has_refit_arrays_ = false;
  if (stage_arrays) AddStageArrays();
  mixed_value.clear();
  readout_grad.clear();
  readout_curv.clear();
  self_attn.clear();
  self_grad.clear();
  self_curv.clear();
  if (tier > 1) {
    head_map.assign(per_head * t, 0.0);
  } else {
    head_map.clear();
  }
  if (refit_arrays) AddRefitArrays();
  head_map_valid = false;
}

void BlockWork::AddStageArrays(bool readout_arrays) {
  if (!has_stage_arrays_) {
    const std::size_t rows = static_cast<std::size_t>(num_rows);
    effective_weight.assign(rows * num_tokens, 0.0f);
    output.assign(rows * num_outputs, 0.0);
    residual.assign(rows * num_outputs, 0.0);
    has_stage_arrays_ = true;
  }
  // Runs even when the stage arrays exist, so a later call can still add or release the readout
  // attention; held refit arrays override a false argument.
  SetReadoutArrays(readout_arrays || has_refit_arrays_);
}

void BlockWork::SetReadoutArrays(bool kept) {
  if (kept == has_readout_arrays_) return;
  if (kept) {
    const std::size_t size = static_cast<std::size_t>(num_rows) * num_heads * num_tokens;
    alpha.assign(size, 0.0f);
    log_alpha.assign(size, 0.0f);
  } else {
    // Released, not only emptied: the memory goes back for the rest of the iteration.
    std::vector<float>().swap(alpha);
    std::vector<float>().swap(log_alpha);
  }
  has_readout_arrays_ = kept;
}

void BlockWork::AddRefitArrays() {
  if (has_refit_arrays_) return;
  const std::size_t rows = static_cast<std::size_t>(num_rows);
  const std::size_t per_head = static_cast<std::size_t>(num_heads) * num_tokens;
  mixed_value.assign(rows * num_tokens * num_outputs, 0.0f);
  readout_grad.assign(rows * per_head, 0.0f);
  readout_curv.assign(rows * per_head, 0.0f);
  if (tier > 1) {
    self_attn.assign(rows * per_head * num_tokens, 0.0f);
    self_grad.assign(rows * per_head * num_tokens, 0.0f);
    self_curv.assign(rows * per_head * num_tokens, 0.0f);
  }
  has_refit_arrays_ = true;
  // Without stage arrays the readout attention waits; AddStageArrays then sees has_refit_arrays_
  // and sizes it, so either call order ends alike.
  if (has_stage_arrays_) SetReadoutArrays(true);
}

}  // namespace tarnlight
