// The in-context network's batch forward pass: cell embedding, grid layers (feature attention,
// sample attention, feed-forward), row compression, label embedding, in-context layers and the
// head. Every stage is one or a few parallel regions over rows, features or heads.
#include "icl/network.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "icl/kernels.h"
#include "icl/layers.h"
#include "icl/network_params.h"

namespace tarnlight {
namespace icl {
namespace {

// stream += dropout(attention(layer norm(stream)) * Wo) over n vectors of width w.
void AttentionBlock(const float* params, const AttentionTensors& t, const GroupLayout& layout,
                    int heads, std::int64_t n, int w, const AttentionActs& acts,
                    const StreamScratch& s, const Dropout& drop, std::uint64_t site,
                    float* stream) {
  // The norm reads the stream but writes to scratch, so the stream keeps its input value until the
  // final AddInto. The x-hat and rstd kept here let the backward pass rebuild norm_out, which the
  // next block overwrites.
  LayerNormAll(stream, params + t.ln_g, params + t.ln_b, n, w, acts.xhat, acts.rstd, s.norm_out);
  LinearAll(s.norm_out, n, w, params + t.wq, w, acts.q, false);
  LinearAll(s.norm_out, n, w, params + t.wk, w, acts.k, false);
  LinearAll(s.norm_out, n, w, params + t.wv, w, acts.v, false);
  AttentionAll(acts.q, acts.k, acts.v, acts.ctx, w, heads, layout);
  // The context stays in acts.ctx because the gradient of Wo needs it as that map's input; the
  // product goes to shared scratch.
  LinearAll(acts.ctx, n, w, params + t.wo, w, s.branch_out, false);
  // The mask depends on seed, step and site, so the backward pass must call with the same three
  // values to meet the same mask again.
  DropoutAll(s.branch_out, n * w, drop.p, drop.seed, drop.step, site);
  AddInto(stream, s.branch_out, n * w);
}

// stream += dropout(GELU(layer norm(stream) * W1 + b1) * W2 + b2) with hidden width w * m.
void FeedForwardBlock(const float* params, const FeedForwardTensors& t, std::int64_t n, int w,
                      int m, const FeedForwardActs& acts, const StreamScratch& s,
                      const Dropout& drop, std::uint64_t site, float* stream) {
  const int h = w * m;
  LayerNormAll(stream, params + t.ln_g, params + t.ln_b, n, w, acts.xhat, acts.rstd, s.norm_out);
  // The hidden layer is kept before the GELU, since GELU' is evaluated at that value. The
  // activated copy sits in shared scratch and is recomputed later from acts.hidden.
  LinearAll(s.norm_out, n, w, params + t.w1, h, acts.hidden, false);
  AddBiasAll(acts.hidden, n, h, params + t.b1);
  GeluAll(acts.hidden, s.act, n * h);
  LinearAll(s.act, n, h, params + t.w2, w, s.branch_out, false);
  AddBiasAll(s.branch_out, n, w, params + t.b2);
  DropoutAll(s.branch_out, n * w, drop.p, drop.seed, drop.step, site);
  AddInto(stream, s.branch_out, n * w);
}

// Adds the context rows' label embeddings, and the unknown-label vector to query rows.
void EmbedLabels(const IclModel& model, const IclDims& dims, const Batch& batch, Workspace* ws) {
  const int r = dims.row_dim;
  const float* params = model.weights.data();
  const float* u_null = params + model.Off("lb.u_null");
  // Just the tensors of the task in use are looked up; the pointers of the other task stay null
  // and must not be read outside their branch.
  const float* class_table = dims.classification ? params + model.Off("lb.Wy") : nullptr;
  const float* wy = dims.classification ? nullptr : params + model.Off("lb.wy");
  const float* by = dims.classification ? nullptr : params + model.Off("lb.by");
  ParallelFor(0, batch.num_rows, SerialBelow(2 * r), [&](std::int64_t b) {
    const float* embed = ws->row_embed.data() + b * r;
    float* out = ws->row_stream.data() + b * r;
    // The raw context count is enough here: b stays below num_rows, so a count beyond the batch
    // simply sends all rows to the label branches.
    if (b >= batch.num_context) {
      for (int k = 0; k < r; ++k) out[k] = embed[k] + u_null[k];
    } else if (dims.classification) {
      // The table is stored class by class, r floats apiece: with r = 128, class 2 starts at float
      // 256.
      const float* row = class_table + LabelClass(batch.y[b], dims.num_classes) * r;
      for (int k = 0; k < r; ++k) out[k] = embed[k] + row[k];
    } else {
      // The label is standardised in double and then narrowed: a label of 30 with mean 20 and
      // deviation 5 gives t = 2. The deviation must not be zero.
      const float t = static_cast<float>((static_cast<double>(batch.y[b]) - model.label_mean) /
                                         model.label_std);
      for (int k = 0; k < r; ++k) out[k] = std::fmaf(t, wy[k], embed[k]) + by[k];
    }
  });
}

}  // namespace

// Embeds the cells independently of one another, as value * w_col[f] + b_col[f] with the vectors
// of the cell's own feature. The cells must start at a row boundary, because the feature is
// derived from the cell index alone.
void EmbedCells(const IclModel& model, const float* x, const std::uint8_t* missing,
                std::int64_t num_cells, int num_features, int d, float* cells) {
  const float* w_col = model.weights.data() + model.Off("emb.w_col");
  const float* b_col = model.weights.data() + model.Off("emb.b_col");
  const float* u_miss = model.weights.data() + model.Off("emb.u_miss");
  ParallelFor(0, num_cells, SerialBelow(2 * d), [&](std::int64_t cell) {
    // Cells are stored row by row: with 5 features, cell 13 is feature 3 of row 2.
    const int f = static_cast<int>(cell % num_features);
    const float value = x[cell];
    const bool miss = missing[cell] != 0;
    float* out = cells + cell * d;
    for (int k = 0; k < d; ++k) {
      // The missing vector is added to the affine part and does not replace it. The value of a
      // flagged cell is therefore still used and has to be finite, or the NaN would spread through
      // the attention.
      out[k] = std::fmaf(value, w_col[f * d + k], b_col[f * d + k]) + (miss ? u_miss[k] : 0.0f);
    }
  });
}

// Turns the nf cell vectors of a row into one vector of width r: normalise, map to values, pool
// with nq learned queries, then project. The intermediate results stay in `buf`, where
// CompressionBackward reads x-hat, rstd, values, probs and pooled again.
void CompressRows(const IclModel& model, const IclDims& dims, std::int32_t rows,
                  const float* cells, const CompressionBuffers& buf, float* row_embed) {
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int nq = dims.cls_queries;
  const int r = dims.row_dim;
  const std::int64_t num_cells = static_cast<std::int64_t>(rows) * nf;
  const float* params = model.weights.data();
  LayerNormAll(cells, params + model.Off("rc.ln_g"), params + model.Off("rc.ln_b"), num_cells, d,
               buf.xhat, buf.rstd, buf.norm_out);
  LinearAll(buf.norm_out, num_cells, d, params + model.Off("rc.Wc"), d, buf.values, false);
  const float* u = params + model.Off("rc.u");
  // A task touches just the slices of its own row. The 3LL makes the cost estimate a 64-bit
  // product, which an int could overflow for wide tables.
  ParallelFor(0, rows, SerialBelow(3LL * nq * nf * d), [&](std::int64_t b) {
    PoolCompression(u, buf.norm_out + b * nf * d, buf.values + b * nf * d, nf, d, nq,
                    buf.probs + b * nq * nf, buf.pooled + b * nq * d);
  });
  // The nq pooled vectors of a row lie side by side, so they are read as one input vector: 2
  // queries of width 64 make 128 inputs.
  LinearAll(buf.pooled, rows, nq * d, params + model.Off("rc.Wz"), r, row_embed, false);
  AddBiasAll(row_embed, rows, r, params + model.Off("rc.bz"));
}

// The cell stream is built in ws->cells and updated in place by the grid blocks, then compressed
// into row_embed; RunRowStage turns that into row_stream, from which the head computes the logits.
// The activations left in `ws` are the input of Backward.
void IclNetwork::Forward(const IclModel& model, const Batch& batch, Workspace* ws, float dropout,
                         std::uint64_t seed, std::uint64_t step) const {
  // Sizing comes first because the code below takes raw pointers into the workspace's buffers.
  ws->Ensure(dims, batch.num_rows);
  const std::int32_t rows = batch.num_rows;
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int m = dims.ffn_mult;
  const std::int64_t num_cells = static_cast<std::int64_t>(rows) * nf;
  const float* params = model.weights.data();
  const Dropout drop{dropout, seed, step};

  EmbedCells(model, batch.x, batch.missing, num_cells, nf, d, ws->cells.data());

  const GroupLayout feature_layout = FeatureLayout(rows, nf);
  // A context count beyond the batch means every row is context; the attention keys never
  // reach past the last row.
  const std::int32_t context = std::min(batch.num_context, rows);
  // Both layouts address the same cells with different steps. With 3 features, the cell of row 2
  // and feature 1 is vector 2 * 3 + 1 = 7 in feature attention and 1 + 2 * 3 = 7 in sample
  // attention.
  const GroupLayout sample_layout = SampleLayout(rows, context, nf);

  // All grid blocks share this scratch, so nothing in it outlives the block that wrote it.
  const StreamScratch cell_scratch{ws->norm_out.data(), ws->branch_out.data(),
                                   ws->ffn_act.data()};
  for (int i = 0; i < dims.grid_layers; ++i) {
    GridActs& g = ws->grid[i];
    const std::string prefix = GridPrefix(i);
    // The second argument of GridSite numbers the blocks of a layer 0, 1 and 2. Backward passes
    // the same numbers, and changing them on one side would pair gradients with the wrong masks.
    AttentionBlock(params, FindAttention(model, prefix + ".fa"), feature_layout, dims.heads,
                   num_cells, d, FeatureActs(g, *ws), cell_scratch, drop, GridSite(i, 0),
                   ws->cells.data());
    AttentionBlock(params, FindAttention(model, prefix + ".sa"), sample_layout, dims.heads,
                   num_cells, d, SampleActs(g, *ws), cell_scratch, drop, GridSite(i, 1),
                   ws->cells.data());
    FeedForwardBlock(params, FindFeedForward(model, prefix + ".ff"), num_cells, d, m,
                     GridFeedForwardActs(g, *ws), cell_scratch, drop, GridSite(i, 2), ws->cells.data());
  }

  // norm_out is free again once the last grid block has finished, so the compression borrows it.
  const CompressionBuffers compression{ws->rc_xhat.data(),  ws->rc_rstd.data(),
                                       ws->norm_out.data(), ws->rc_values.data(),
                                       ws->rc_probs.data(), ws->rc_pooled.data()};
  CompressRows(model, dims, rows, ws->cells.data(), compression, ws->row_embed.data());
  // The null sink makes the stage keep separate activations per layer, as Backward requires.
  RunRowStage(model, batch, ws, dropout, seed, step, nullptr);

  LayerNormAll(ws->row_stream.data(), params + model.Off("hd.ln_g"), params + model.Off("hd.ln_b"),
               rows, r, ws->hd_xhat.data(), ws->hd_rstd.data(), ws->row_norm_out.data());
  LinearAll(ws->row_norm_out.data(), rows, r, params + model.Off("hd.W"), dims.num_outputs,
            ws->logits.data(), false);
  AddBiasAll(ws->logits.data(), rows, dims.num_outputs, params + model.Off("hd.b"));
}

void IclNetwork::RunRowStage(const IclModel& model, const Batch& batch, Workspace* ws,
                             float dropout, std::uint64_t seed, std::uint64_t step,
                             const RowSink* sink) const {
  const std::int32_t rows = batch.num_rows;
  const std::int32_t context = std::min(batch.num_context, rows);
  const int r = dims.row_dim;
  const int m = dims.ffn_mult;
  const float* params = model.weights.data();
  const Dropout drop{dropout, seed, step};
  EmbedLabels(model, dims, batch, ws);

  const GroupLayout row_layout = RowLayout(rows, context);
  const StreamScratch row_scratch{ws->row_norm_out.data(), ws->row_branch_out.data(),
                                  ws->ffn_act.data()};
  for (int j = 0; j < dims.icl_layers; ++j) {
    // With a sink all layers write into entry 0, so memory does not grow with the depth.
    IclActs& a = ws->icl[sink == nullptr ? j : 0];
    const std::string prefix = IclPrefix(j);
    AttentionBlock(params, FindAttention(model, prefix + ".at"), row_layout, dims.heads, rows, r,
                   RowAttentionActs(a), row_scratch, drop, IclSite(j, 0), ws->row_stream.data());
    // The call has to sit between the attention block that fills the keys and values and the next
    // iteration, which overwrites them when a sink is given. A sink that needs them later must
    // copy them.
    if (sink != nullptr) (*sink)(j, a.at_k.data(), a.at_v.data());
    FeedForwardBlock(params, FindFeedForward(model, prefix + ".ff"), rows, r, m,
                     RowFeedForwardActs(a), row_scratch, drop, IclSite(j, 1),
                     ws->row_stream.data());
  }
}

}  // namespace icl
}  // namespace tarnlight
