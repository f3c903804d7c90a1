// Pieces shared by the in-context network's passes: tensor offsets of its blocks (looked up by
// name once per pass; the same offsets address the weights and the flat gradient), views of
// the kept activations, the attention group layouts, dropout sites and the label class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "icl/icl_model.h"
#include "icl/layers.h"
#include "icl/workspace.h"

namespace tarnlight {
namespace icl {

struct AttentionTensors {
  std::size_t ln_g, ln_b, wq, wk, wv, wo;
};

struct FeedForwardTensors {
  std::size_t ln_g, ln_b, w1, b1, w2, b2;
};

inline AttentionTensors FindAttention(const IclModel& model, const std::string& prefix) {
  return {model.Off(prefix + ".ln_g"), model.Off(prefix + ".ln_b"), model.Off(prefix + ".Wq"),
          model.Off(prefix + ".Wk"),   model.Off(prefix + ".Wv"),   model.Off(prefix + ".Wo")};
}

inline FeedForwardTensors FindFeedForward(const IclModel& model, const std::string& prefix) {
  return {model.Off(prefix + ".ln_g"), model.Off(prefix + ".ln_b"), model.Off(prefix + ".W1"),
          model.Off(prefix + ".b1"),   model.Off(prefix + ".W2"),   model.Off(prefix + ".b2")};
}

// The kept buffers of one attention block.
struct AttentionActs {
  float *xhat, *rstd, *q, *k, *v, *ctx;
};

// The kept buffers of one feed-forward block.
struct FeedForwardActs {
  float *xhat, *rstd, *hidden;
};

// Scratch buffers of one residual stream.
struct StreamScratch {
  float* norm_out;
  float* branch_out;
  float* act;
};

// Dropout probability and the (seed, step) of its masks.
struct Dropout {
  float p;
  std::uint64_t seed;
  std::uint64_t step;
};

// The grid blocks' q, k and v (and the hidden layer) are the layer's own when the workspace
// keeps the grid, otherwise the workspace's shared buffers.
inline AttentionActs FeatureActs(GridActs& g, Workspace& ws) {
  if (ws.keep_grid) {
    return {g.fa_xhat.data(), g.fa_rstd.data(), g.fa_q.data(),
            g.fa_k.data(),    g.fa_v.data(),    g.fa_ctx.data()};
  }
  return {g.fa_xhat.data(),   g.fa_rstd.data(),   ws.cell_q.data(),
          ws.cell_k.data(),   ws.cell_v.data(),   g.fa_ctx.data()};
}
inline AttentionActs SampleActs(GridActs& g, Workspace& ws) {
  if (ws.keep_grid) {
    return {g.sa_xhat.data(), g.sa_rstd.data(), g.sa_q.data(),
            g.sa_k.data(),    g.sa_v.data(),    g.sa_ctx.data()};
  }
  return {g.sa_xhat.data(),   g.sa_rstd.data(),   ws.cell_q.data(),
          ws.cell_k.data(),   ws.cell_v.data(),   g.sa_ctx.data()};
}
inline FeedForwardActs GridFeedForwardActs(GridActs& g, Workspace& ws) {
  return {g.ff_xhat.data(), g.ff_rstd.data(),
          ws.keep_grid ? g.ff_hidden.data() : ws.cell_hidden.data()};
}
inline AttentionActs RowAttentionActs(IclActs& a) {
  return {a.at_xhat.data(), a.at_rstd.data(), a.at_q.data(),
          a.at_k.data(),    a.at_v.data(),    a.at_ctx.data()};
}
inline FeedForwardActs RowFeedForwardActs(IclActs& a) {
  return {a.ff_xhat.data(), a.ff_rstd.data(), a.ff_hidden.data()};
}

// Feature attention: one group per batch row, every cell of the row a key, in feature order.
inline GroupLayout FeatureLayout(std::int32_t rows, std::int32_t num_features) {
  GroupLayout layout;
  layout.num_groups = rows;
  layout.group_step = num_features;
  layout.row_step = 1;
  layout.rows = num_features;
  layout.context = num_features;
  return layout;
}

// Sample attention: one group per feature over the rows' cells of that feature.
inline GroupLayout SampleLayout(std::int32_t rows, std::int32_t context,
                                std::int32_t num_features) {
  GroupLayout layout;
  layout.num_groups = num_features;
  layout.group_step = 1;
  layout.row_step = num_features;
  layout.rows = rows;
  layout.context = context;
  return layout;
}

// Row attention: a single group over the row vectors.
inline GroupLayout RowLayout(std::int32_t rows, std::int32_t context) {
  GroupLayout layout;
  layout.rows = rows;
  layout.context = context;
  return layout;
}

// Cell embedding of num_cells cells (row-major rows of num_features values and missing flags)
// into cells * d floats.
void EmbedCells(const IclModel& model, const float* x, const std::uint8_t* missing,
                std::int64_t num_cells, int num_features, int d, float* cells);

// Buffers of the row compression of n rows (F cells each): x-hat, rstd, layer-norm output and
// compression values per cell, probabilities (b * Q + q) * F + f, pooled vectors
// (b * Q + q) * d + k.
struct CompressionBuffers {
  float *xhat, *rstd, *norm_out, *values, *probs, *pooled;
};

// Row compression: Q learned queries attend over a row's layer-normed cells and the pooled
// values, read as one Q * d vector, map to the row embedding (rows * row_dim floats).
void CompressRows(const IclModel& model, const IclDims& dims, std::int32_t rows,
                  const float* cells, const CompressionBuffers& buf, float* row_embed);

inline std::string GridPrefix(int layer) { return "g" + std::to_string(layer); }
inline std::string IclPrefix(int layer) { return "t" + std::to_string(layer); }

// Dropout sites of the residual branches.
inline std::uint64_t GridSite(int layer, int branch) { return 8ULL * layer + branch; }
inline std::uint64_t IclSite(int layer, int branch) { return 8ULL * layer + 1000 + branch; }

// Class of a classification label: the float sum 0.5 + y truncated toward zero, clamped to
// 0..K-1. A NaN label falls to class 0.
inline int LabelClass(float y, int num_classes) {
  const float v = 0.5f + y;
  if (!(v >= 1.0f)) return 0;
  if (v >= static_cast<float>(num_classes)) return num_classes - 1;
  return static_cast<int>(v);
}

}  // namespace icl
}  // namespace tarnlight
