// Per-row working state of the block being trained: each row's leaf ids, its attention
// probabilities, outputs and residuals, and the gradient statistics the refit reads. Sized once
// per training run and reused by every block.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

// Per-row arrays are row-major with the row first: [i][h][t] is index (i * H + h) * T + t.
struct BlockWork {
  std::int32_t num_rows = 0;     // N
  std::int32_t num_tokens = 0;   // T
  std::int32_t num_heads = 0;    // H
  std::int32_t num_outputs = 0;  // K
  std::int32_t tier = 0;
  // Token-major: leaf[t * N + i] is row i's leaf in token tree t; t = T holds the gate leaves.
  std::vector<std::int16_t> leaf;
  std::vector<float> alpha;             // [i][h][t] readout attention; see AddStageArrays
  std::vector<float> log_alpha;         // [i][h][t]
  std::vector<float> token_weight;      // [i][t] = sum_h rho[h] * alpha[i][h][t]
  std::vector<float> self_attn;         // [i][h][q][k]; tier > 1 only
  std::vector<float> effective_weight;  // [i][t]: weight of token t's raw leaf value in the output
  std::vector<float> mixed_value;       // [i][t][k]: token value after self-attention mixing
                                        // (with the refit's arrays only)
  std::vector<double> output;           // [i][k] block output before the learning rate
  std::vector<double> residual;         // [i][k] = grad + hess * output
  std::vector<float> readout_grad;      // [i][h][t]
  std::vector<float> readout_curv;      // [i][h][t]
  std::vector<float> self_grad;         // [i][h][q][k]; tier > 1 only
  std::vector<float> self_curv;         // [i][h][q][k]; tier > 1 only
  std::vector<double> head_map;         // [h][q][k] mean of self_attn over rows; tier > 1 only
  bool head_map_valid = false;          // head_map holds the mean of an earlier forward pass

  // Sizes every array for N rows, T tokens, H heads and K outputs, filled with zeros; the
  // self-attention arrays only when tier > 1. Clears head_map_valid. Without refit_arrays the
  // arrays only the refit reads (self_attn, mixed_value and the gradient statistics) stay empty:
  // a forward pass then keeps each row's self-attention and mixed values in scratch, recomputing
  // the maps in every pass, and must not ask for gradient statistics or head maps. Without
  // stage_arrays only the leaf ids and token weights are sized: the attention stage's per-row
  // arrays (alpha, log_alpha, effective_weight, output, residual) wait for AddStageArrays. A
  // trainer whose blocks take the plain path (one token under uniform attention) never reads
  // them, and at 10M rows they are 320 MB.
  void Resize(int num_rows, int num_tokens, int num_heads, int num_outputs, int tier,
              bool refit_arrays = true, bool stage_arrays = true);
  // Sizes the attention stage's per-row arrays (zeros) that are not there yet. Without
  // readout_arrays the readout attention (alpha, log_alpha) is left out, and released when it
  // is there, unless the work holds the refit's arrays: only a refit on this work reads it after
  // a pass (the block objective, the head and curvature steps), so a block refitted elsewhere
  // (on the attention sample) keeps it in per-thread scratch. At the default shape it is
  // 128 bytes per row.
  void AddStageArrays(bool readout_arrays = true);
  bool has_stage_arrays() const { return has_stage_arrays_; }
  bool has_readout_arrays() const { return has_readout_arrays_; }
  // Sizes the refit's arrays of a work sized without them (zeros), and the readout attention
  // when the work has the stage arrays; no-op when they are there.
  void AddRefitArrays();
  bool has_refit_arrays() const { return has_refit_arrays_; }

 private:
  void SetReadoutArrays(bool kept);

  bool has_refit_arrays_ = false;
  bool has_stage_arrays_ = false;
  bool has_readout_arrays_ = false;
};

}  // namespace tarnlight
