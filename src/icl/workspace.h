// The batch view the in-context network reads (Batch) and the activation store it writes
// (Workspace): the kept activations of every layer that the backward pass needs, scratch
// buffers reused layer after layer, and the gradient buffers of the backward pass.
#pragma once

#include <cstdint>
#include <vector>

#include "icl/icl_model.h"

namespace tarnlight {
namespace icl {

// A non-owning view of one batch: rows 0..num_context-1 are labelled context, the rest are
// queries. Arrays are row-major with num_features entries per row.
struct Batch {
  std::int32_t num_rows = 0;
  std::int32_t num_context = 0;
  const float* x = nullptr;               // normalised values, 0 where missing
  const std::uint8_t* missing = nullptr;  // nonzero = missing
  const float* y = nullptr;               // labels (class index as a float in classification)
  const float* weight = nullptr;          // row weights; null means all 1
};

// Kept activations of one grid layer (c = rows * features cells). The attention blocks' q, k
// and v and the feed-forward hidden layer are kept only when the workspace keeps the grid
// (Workspace::keep_grid); otherwise those vectors stay empty and the backward pass rebuilds
// them from x-hat, one block at a time.
struct GridActs {
  std::vector<float> fa_xhat, fa_ctx;            // c * d each
  std::vector<float> sa_xhat, sa_ctx;            // c * d each
  std::vector<float> ff_xhat;                    // c * d
  std::vector<float> fa_rstd, sa_rstd, ff_rstd;  // c each
  std::vector<float> fa_q, fa_k, fa_v, sa_q, sa_k, sa_v;  // c * d each, when kept
  std::vector<float> ff_hidden;                           // c * d * m, when kept
};

// Floats of kept grid q, k, v and hidden layers up to which a workspace keeps them rather
// than having the backward pass rebuild them (64 MiB): a bundled-digits episode (8,192 cells
// of width 64, three layers) keeps them, wide tables' episodes rebuild.
constexpr std::int64_t kKeptGridFloats = std::int64_t{16} << 20;

// Kept activations of one in-context layer.
struct IclActs {
  std::vector<float> at_xhat, at_q, at_k, at_v, at_ctx, ff_xhat;  // rows * r each
  std::vector<float> ff_hidden;                                   // rows * r * m
  std::vector<float> at_rstd, ff_rstd;                            // rows each
};

struct Workspace {
  // Grid residual stream and per-layer scratch; cell index b * F + f.
  std::vector<float> cells, norm_out, branch_out;
  std::vector<float> ffn_act;  // max(c * d * m, rows * r * m)
  // q, k and v of the grid attention block being run, forward or backward (c * d each), and
  // the hidden layer before GELU of the grid feed-forward block being run (c * d * m); empty
  // when the grid layers keep their own (keep_grid).
  std::vector<float> cell_q, cell_k, cell_v, cell_hidden;
  std::vector<GridActs> grid;
  // Row compression.
  std::vector<float> rc_xhat, rc_rstd, rc_values;
  std::vector<float> rc_probs;       // index (b * Q + q) * F + f
  std::vector<float> rc_score_grad;  // same layout
  std::vector<float> rc_pooled;      // index (b * Q + q) * d + k
  // Row level.
  std::vector<float> row_embed, row_stream, row_norm_out, row_branch_out;
  std::vector<IclActs> icl;
  std::vector<float> hd_xhat, hd_rstd;
  std::vector<float> logits;  // rows * num_outputs

  // Gradient buffers of the backward pass. Cell level (c * d each): the running gradient of
  // `cells`, of the attention context (also the compression values' gradient) and of the
  // layer-norm output; the branch output's gradient reuses the forward pass's branch_out.
  std::vector<float> g_cells, g_ctx, g_norm;
  // max(3, m) * c * d: the gradients of q, k and v of an attention block, or that of the
  // hidden layer of a feed-forward block, which never run at the same time.
  std::vector<float> g_cell_work;
  // Row level (rows * r each), same roles; g_embed is the compressed rows' gradient.
  std::vector<float> g_rows, g_row_branch, g_row_ctx, g_row_q, g_row_k, g_row_v, g_row_norm,
      g_embed;
  std::vector<float> g_row_hidden;  // rows * r * m
  std::vector<float> g_pooled;      // rows * Q * d
  // A transposed copy of the weight matrix whose input gradient is being computed.
  std::vector<float> transposed;

  std::int32_t capacity = 0;
  // Whether every grid layer keeps its attention blocks' q, k and v and its hidden layer from
  // the forward pass for the backward pass (the same values a rebuild would give, without
  // its products). Set by Ensure: true when they take at most kept_grid_limit floats.
  bool keep_grid = false;
  std::int64_t kept_grid_limit = kKeptGridFloats;
  IclDims sized_for;          // the dimensions the buffers were sized with
  bool context_pass = false;  // sized by EnsureContextPass rather than Ensure

  // Sizes every buffer for `rows` rows of a network with `dims`. Does nothing when the buffers
  // already hold at least that many rows for the same dimensions.
  void Ensure(const IclDims& dims, std::int32_t rows);

  // Sizes the buffers of the prediction cache's context pass: the cells of every row (its
  // grid layers bring their own buffers for a chunk of rows at a time) and the row level with
  // one in-context layer's buffers, which every layer reuses; no gradient buffers. Releases
  // every other buffer.
  void EnsureContextPass(const IclDims& dims, std::int32_t rows);
};

}  // namespace icl
}  // namespace tarnlight
