// Records of single-row prediction: the frozen context rows kept with a trained model
// (ContextSnapshot), the context keys and values every query sees (ContextCache), and the
// per-thread buffers of one prediction (RowScratch).
#pragma once

#include <cstdint>
#include <vector>

#include "icl/icl_model.h"

namespace tarnlight {
namespace icl {

struct ContextSnapshot {
  std::int32_t num_rows = 0;
  std::int32_t num_features = 0;
  std::vector<float> x;               // num_rows * num_features normalised values, 0 where missing
  std::vector<std::uint8_t> missing;  // 1 where missing
  std::vector<float> y;               // labels
  std::vector<std::int32_t> rows;     // index of each context row in the training data
};

// Context keys and values of every attention block in which a query looks at the context.
struct ContextCache {
  std::int32_t num_rows = 0;
  // Per grid layer, one block per (feature f, head h), blocks in order f * H + h. Keys
  // transposed: block [head width][KeyPitch(C)], element (c, t) at t * KeyPitch(C) + c; values
  // row-major: block [C][head width], element (c, t) at c * head width + t.
  std::vector<std::vector<float>> grid_k, grid_v;
  // Per in-context layer, one block per head, laid out like the grid blocks.
  std::vector<std::vector<float>> icl_k, icl_v;
};

// Buffers of one predicting thread for a block of n rows; every per-row length below is
// multiplied by n, rows laid end to end.
struct RowScratch {
  // F * d each: the row's cells, layer-norm x-hat and output, q, k, v and attention context
  // (reused as the branch output).
  std::vector<float> cells, xhat, norm, q, k, v, ctx;
  std::vector<float> hidden, act;  // F * d * m: feed-forward before and after GELU
  // (n + 1) * max(C + 1, F * Q): attention scores, then probabilities.
  std::vector<float> scores;
  std::vector<float> pooled;  // Q * d
  // r each: the row vector and its block intermediates; r * m: its feed-forward hidden layer.
  std::vector<float> row, row_xhat, row_norm, row_q, row_k, row_v, row_ctx, row_out;
  std::vector<float> row_hidden, row_act;

  // Resizes every buffer to its length for `dims`, `context_rows` context rows and blocks of
  // `rows` rows.
  void Ensure(const IclDims& dims, std::int32_t context_rows, std::int32_t rows = 1);
};

}  // namespace icl
}  // namespace tarnlight
