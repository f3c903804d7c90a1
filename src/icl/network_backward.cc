// The in-context network's backward pass: the exact reverse of Forward, stage by stage, adding
// every parameter's gradient into a flat vector laid out like the weights. Attention
// probabilities and layer-norm outputs are recomputed from the kept activations.
#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "icl/kernels.h"
#include "icl/layers.h"
#include "icl/network.h"
#include "icl/network_params.h"

namespace tarnlight {
namespace icl {
namespace {

// Gradient scratch of one residual stream (sized for n vectors of its width).
struct GradScratch {
  float* branch;  // gradient of the branch output, after the dropout mask
  float* ctx;     // gradient of the attention context
  // Gradients of the queries, keys and values, n * w floats apiece. `q` may share memory with
  // `hidden`, because the attention block does not touch `hidden` and the feed-forward block does
  // not touch `q`.
  float *q, *k, *v;
  float* norm;        // gradient of the layer-norm output
  float* hidden;      // gradient of the feed-forward hidden layer
  float* norm_out;    // recomputed layer-norm output
  float* act;         // recomputed GELU output
  float* transposed;  // transposed weight matrix
};

// With `rebuild_qkv` the block's q, k and v are first recomputed into acts.q, acts.k and acts.v
// from its x-hat, by the forward pass's arithmetic.
void AttentionBlockBackward(const float* params, float* grad, const AttentionTensors& t,
                            const GroupLayout& layout, int heads, std::int64_t n, int w,
                            const AttentionActs& acts, const GradScratch& s, const Dropout& drop,
                            std::uint64_t site, bool rebuild_qkv, float* stream_grad) {
  const std::int64_t count = n * w;
  // The rebuild also leaves the layer-norm output in s.norm_out, where the weight gradients
  // further down expect it. That is why the second LayerNormApplyAll runs just when this branch
  // was skipped.
  if (rebuild_qkv) {
    LayerNormApplyAll(acts.xhat, params + t.ln_g, params + t.ln_b, n, w, s.norm_out);
    LinearAll(s.norm_out, n, w, params + t.wq, w, acts.q, false);
    LinearAll(s.norm_out, n, w, params + t.wk, w, acts.k, false);
    LinearAll(s.norm_out, n, w, params + t.wv, w, acts.v, false);
  }
  // The residual sum passes its gradient unchanged to both the stream and the branch. The branch
  // works on a copy, so stream_grad keeps the share of the direct path.
  CopyAll(s.branch, stream_grad, count);
  // Masking is an elementwise scaling, so its reverse is the same scaling applied to the gradient,
  // with the site of the forward call.
  DropoutAll(s.branch, count, drop.p, drop.seed, drop.step, site);
  // s.branch is now the gradient of ctx * Wo, which yields the gradient of Wo here and that of the
  // context in the next line.
  LinearWeightGrad(acts.ctx, n, w, s.branch, w, grad + t.wo);
  LinearInputGrad(s.branch, n, w, params + t.wo, w, s.ctx, false, s.transposed);
  AttentionBackwardAll(acts.q, acts.k, acts.v, s.ctx, s.q, s.k, s.v, w, heads, layout);
  if (!rebuild_qkv) {
    LayerNormApplyAll(acts.xhat, params + t.ln_g, params + t.ln_b, n, w, s.norm_out);
  }
  LinearWeightGrad(s.norm_out, n, w, s.q, w, grad + t.wq);
  LinearWeightGrad(s.norm_out, n, w, s.k, w, grad + t.wk);
  LinearWeightGrad(s.norm_out, n, w, s.v, w, grad + t.wv);
  // The layer-norm output feeds all three projections, so its gradient is the sum of three terms.
  // The first call overwrites what an earlier block left in s.norm and the other two add;
  // reordering them without moving the `false` would lose a term.
  LinearInputGrad(s.q, n, w, params + t.wq, w, s.norm, false, s.transposed);
  LinearInputGrad(s.k, n, w, params + t.wk, w, s.norm, true, s.transposed);
  LinearInputGrad(s.v, n, w, params + t.wv, w, s.norm, true, s.transposed);
  // This adds to stream_grad, which still holds the direct path's share, so afterwards it is the
  // gradient with respect to the block's input stream.
  LayerNormBackwardAll(s.norm, acts.xhat, acts.rstd, params + t.ln_g, n, w, stream_grad);
  LayerNormParamGrad(s.norm, acts.xhat, n, w, grad + t.ln_g, grad + t.ln_b);
}

// With `rebuild_hidden` the block's hidden layer is first recomputed into acts.hidden from its
// x-hat, by the forward pass's arithmetic.
void FeedForwardBlockBackward(const float* params, float* grad, const FeedForwardTensors& t,
                              std::int64_t n, int w, int m, const FeedForwardActs& acts,
                              const GradScratch& s, const Dropout& drop, std::uint64_t site,
                              bool rebuild_hidden, float* stream_grad) {
  // Width of the hidden layer: w = 64 and m = 4 give 256, so s.hidden and s.act must hold n * 256
  // floats.
  const int h = w * m;
  const std::int64_t count = n * w;
  if (rebuild_hidden) {
    LayerNormApplyAll(acts.xhat, params + t.ln_g, params + t.ln_b, n, w, s.norm_out);
    LinearAll(s.norm_out, n, w, params + t.w1, h, acts.hidden, false);
    AddBiasAll(acts.hidden, n, h, params + t.b1);
  }
  CopyAll(s.branch, stream_grad, count);
  DropoutAll(s.branch, count, drop.p, drop.seed, drop.step, site);
  // The gradient of W2 needs the input of that map, the activated hidden layer, which the forward
  // pass left in shared scratch and did not keep.
  GeluAll(acts.hidden, s.act, n * h);
  LinearWeightGrad(s.act, n, h, s.branch, w, grad + t.w2);
  BiasGrad(s.branch, n, w, grad + t.b2);
  // s.hidden first receives the gradient of the GELU output. The next call multiplies it in place
  // by GELU', and after that it is the gradient that W1 and b1 need.
  LinearInputGrad(s.branch, n, w, params + t.w2, h, s.hidden, false, s.transposed);
  GeluBackwardAll(acts.hidden, s.hidden, n * h);
  if (!rebuild_hidden) {
    LayerNormApplyAll(acts.xhat, params + t.ln_g, params + t.ln_b, n, w, s.norm_out);
  }
  LinearWeightGrad(s.norm_out, n, w, s.hidden, h, grad + t.w1);
  BiasGrad(s.hidden, n, h, grad + t.b1);
  LinearInputGrad(s.hidden, n, h, params + t.w1, w, s.norm, false, s.transposed);
  // As in the attention block, the branch's share is added to the direct path's share already in
  // stream_grad.
  LayerNormBackwardAll(s.norm, acts.xhat, acts.rstd, params + t.ln_g, n, w, stream_grad);
  LayerNormParamGrad(s.norm, acts.xhat, n, w, grad + t.ln_g, grad + t.ln_b);
}

// Spreads the row gradient over the label tensors: context rows feed the class table or the
// regression pair, query rows the unknown-label vector. The work is split by output element and
// not by row, so threads never add to the same float and the order of the additions stays fixed.
void LabelEmbeddingBackward(const IclModel& model, const IclDims& dims, const Batch& batch,
                            const float* g_rows, float* grad) {
  const int r = dims.row_dim;
  const std::int32_t rows = batch.num_rows;
  const std::int32_t context = std::min(batch.num_context, rows);
  if (dims.classification) {
    float* table = grad + model.Off("lb.Wy");
    // A task owns one class and scans all context rows for it. With 3 classes and labels 0, 2, 0,
    // task 0 adds rows 0 and 2, task 2 adds row 1, and task 1 leaves its table row unchanged.
    ParallelFor(0, dims.num_classes, SerialBelow(static_cast<std::int64_t>(context) * r),
                [&](std::int64_t cls) {
                  float* out = table + cls * r;
                  for (std::int32_t b = 0; b < context; ++b) {
                    if (LabelClass(batch.y[b], dims.num_classes) != cls) continue;
                    const float* g = g_rows + static_cast<std::int64_t>(b) * r;
                    for (int k = 0; k < r; ++k) out[k] += g[k];
                  }
                });
  } else {
    float* wy = grad + model.Off("lb.wy");
    float* by = grad + model.Off("lb.by");
    ParallelFor(0, r, SerialBelow(2LL * context), [&](std::int64_t k) {
      double sum_w = 0.0;
      double sum_b = 0.0;
      for (std::int32_t b = 0; b < context; ++b) {
        // For a label of 30 with mean 20 and deviation 5, t is 2; a gradient of 0.5 then adds 1.0
        // to sum_w and 0.5 to sum_b.
        const double t = (static_cast<double>(batch.y[b]) - model.label_mean) / model.label_std;
        const double g = g_rows[static_cast<std::int64_t>(b) * r + k];
        sum_w += t * g;
        sum_b += g;
      }
      wy[k] += static_cast<float>(sum_w);
      by[k] += static_cast<float>(sum_b);
    });
  }
  // The query rows all received the same vector, so its gradient is the sum of their gradients.
  // Without query rows there is nothing to add.
  if (context < rows) {
    BiasGrad(g_rows + static_cast<std::int64_t>(context) * r, rows - context, r,
             grad + model.Off("lb.u_null"));
  }
}

// Reverse of the row compression, from the compressed rows' gradient to g_cells.
void CompressionBackward(const IclModel& model, const IclDims& dims, std::int32_t rows,
                         const float* g_embed, Workspace* ws, float* grad) {
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int nq = dims.cls_queries;
  const int r = dims.row_dim;
  const std::int64_t num_cells = static_cast<std::int64_t>(rows) * nf;
  const float* params = model.weights.data();
  const std::size_t off_wz = model.Off("rc.Wz");
  const std::size_t off_wc = model.Off("rc.Wc");
  const std::size_t off_u = model.Off("rc.u");
  const std::size_t off_g = model.Off("rc.ln_g");
  const std::size_t off_b = model.Off("rc.ln_b");

  // g_embed is the gradient of pooled * Wz + bz, so it serves directly as the output gradient of
  // both the bias and the weight matrix.
  BiasGrad(g_embed, rows, r, grad + model.Off("rc.bz"));
  LinearWeightGrad(ws->rc_pooled.data(), rows, nq * d, g_embed, r, grad + off_wz);
  LinearInputGrad(g_embed, rows, r, params + off_wz, nq * d, ws->g_pooled.data(), false,
                  ws->transposed.data());
  // z holds the normalised cells, needed twice below: for the gradient of the queries and as the
  // input of Wc. norm_out must not be reused before both are done.
  float* z = ws->norm_out.data();
  LayerNormApplyAll(ws->rc_xhat.data(), params + off_g, params + off_b, num_cells, d, z);

  const float* u = params + off_u;
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(d));
  // The attention context's gradient buffer is free until the grid layers' backward pass.
  float* g_values = ws->g_ctx.data();
  float* g_norm = ws->g_norm.data();
  // The tasks split by row, and the gradients of values and normalised cells belong to one row
  // each. Both slices are cleared first because the queries add into them one after another.
  ParallelFor(0, rows, SerialBelow(4LL * nq * nf * d), [&](std::int64_t b) {
    const std::int64_t base = b * nf * d;
    std::fill(g_values + base, g_values + base + nf * d, 0.0f);
    std::fill(g_norm + base, g_norm + base + nf * d, 0.0f);
    const float* values = ws->rc_values.data() + base;
    for (int q = 0; q < nq; ++q) {
      const float* probs = ws->rc_probs.data() + (b * nq + q) * nf;
      float* score_grad = ws->rc_score_grad.data() + (b * nq + q) * nf;
      const float* gp = ws->g_pooled.data() + (b * nq + q) * d;
      // Since pooled is the sum of probs[f] * values[f], the gradient of probs[f] is the dot
      // product of the pooled gradient with that feature's value vector.
      for (int f = 0; f < nf; ++f) {
        float dot = 0.0f;
        for (int k = 0; k < d; ++k) dot = std::fmaf(gp[k], values[f * d + k], dot);
        score_grad[f] = dot;
      }
      // Reverse of the softmax: each score's gradient is p * (g - mean), with the mean weighted by
      // the probabilities. For probabilities 0.25 and 0.75 and gradients 4 and 0 the mean is 1 and
      // the results are 0.75 and -0.75, which cancel as they should. The mean must be complete
      // before score_grad is overwritten.
      float mean = 0.0f;
      for (int f = 0; f < nf; ++f) mean = std::fmaf(probs[f], score_grad[f], mean);
      for (int f = 0; f < nf; ++f) score_grad[f] = probs[f] * (score_grad[f] - mean);
      for (int f = 0; f < nf; ++f) {
        const float p = probs[f];
        // The scores were divided by sqrt(d), so the same factor returns here; for d = 64 it is
        // 0.125.
        const float coef = score_grad[f] * inv_sqrt_d;
        float* gv = g_values + base + f * d;
        float* gz = g_norm + base + f * d;
        for (int k = 0; k < d; ++k) {
          // The value vector gets the pooled gradient weighted by its probability, and the
          // normalised cell gets the score gradient times the query.
          gv[k] = std::fmaf(p, gp[k], gv[k]);
          gz[k] = std::fmaf(coef, u[q * d + k], gz[k]);
        }
      }
    }
  });
  // rc.u: one query's row per task, over the cells in order.
  float* gu = grad + off_u;
  // The queries are shared by all rows, so adding to them in the row loop above would make threads
  // collide. The score gradients were stored for this second region, in which a task owns one
  // query.
  ParallelFor(0, nq, SerialBelow(num_cells * d), [&](std::int64_t q) {
    float* out = gu + q * d;
    for (std::int64_t b = 0; b < rows; ++b) {
      const float* score_grad = ws->rc_score_grad.data() + (b * nq + q) * nf;
      for (int f = 0; f < nf; ++f) {
        const float coef = score_grad[f] * inv_sqrt_d;
        const float* zc = z + (b * nf + f) * d;
        for (int k = 0; k < d; ++k) out[k] = std::fmaf(coef, zc[k], out[k]);
      }
    }
  });
  LinearWeightGrad(z, num_cells, d, g_values, d, grad + off_wc);
  // The normalised cells act both in the scores and as the input of Wc. g_norm already holds the
  // first share, so the second is added, and both must be present before the layer norm's backward
  // pass.
  LinearInputGrad(g_values, num_cells, d, params + off_wc, d, g_norm, true, ws->transposed.data());
  // The compression has no residual path around it, so the cells' gradient starts from zero;
  // LayerNormBackwardAll adds, and would otherwise build on the values of an earlier pass.
  std::fill(ws->g_cells.begin(), ws->g_cells.begin() + num_cells * d, 0.0f);
  LayerNormBackwardAll(g_norm, ws->rc_xhat.data(), ws->rc_rstd.data(), params + off_g, num_cells, d,
                       ws->g_cells.data());
  LayerNormParamGrad(g_norm, ws->rc_xhat.data(), num_cells, d, grad + off_g, grad + off_b);
}

// Ends the chain at the parameters, as the input values need no gradient. Feature vectors are
// split by feature and the missing vector by component, so that a parameter element is written by
// a single thread.
void EmbeddingBackward(const IclModel& model, const IclDims& dims, const Batch& batch,
                       const float* g_cells, float* grad) {
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const std::int32_t rows = batch.num_rows;
  float* w_col = grad + model.Off("emb.w_col");
  float* b_col = grad + model.Off("emb.b_col");
  ParallelFor(0, nf, SerialBelow(2LL * rows * d), [&](std::int64_t f) {
    float* gw = w_col + f * d;
    float* gb = b_col + f * d;
    for (std::int64_t b = 0; b < rows; ++b) {
      // Steps down one column of the row-major grid: with 5 features, feature 3 visits cells 3, 8,
      // 13 and so on.
      const std::int64_t cell = b * nf + f;
      const float x = batch.x[cell];
      const float* g = g_cells + cell * d;
      for (int k = 0; k < d; ++k) {
        // Flagged cells count here too, because EmbedCells multiplies their stored value by w_col
        // as well.
        gw[k] = std::fmaf(x, g[k], gw[k]);
        gb[k] += g[k];
      }
    }
  });
  float* u_miss = grad + model.Off("emb.u_miss");
  const std::int64_t num_cells = static_cast<std::int64_t>(rows) * nf;
  // One component is summed in double over all flagged cells in cell order. Columns without
  // flagged cells add nothing.
  ParallelFor(0, d, SerialBelow(num_cells), [&](std::int64_t k) {
    double sum = 0.0;
    for (std::int64_t cell = 0; cell < num_cells; ++cell) {
      if (batch.missing[cell] != 0) sum += g_cells[cell * d + k];
    }
    u_miss[k] += static_cast<float>(sum);
  });
}

}  // namespace

// The gradient runs from the logits into g_rows, through the in-context layers to the label
// embedding and the compression, from there into g_cells and through the grid layers to the cell
// embedding. g_rows and g_cells are updated in place, so the stages cannot change places. `grad`
// must already have the size of the weights and is added to, not cleared.
void IclNetwork::Backward(const IclModel& model, const Batch& batch, Workspace* ws,
                          const float* grad_out, std::vector<float>* grad, float dropout,
                          std::uint64_t seed, std::uint64_t step) const {
  const std::int32_t rows = batch.num_rows;
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int m = dims.ffn_mult;
  const int num_out = dims.num_outputs;
  const std::int64_t num_cells = static_cast<std::int64_t>(rows) * nf;
  const float* params = model.weights.data();
  float* g = grad->data();
  const Dropout drop{dropout, seed, step};

  // Head.
  const std::size_t off_hg = model.Off("hd.ln_g");
  const std::size_t off_hb = model.Off("hd.ln_b");
  const std::size_t off_hw = model.Off("hd.W");
  // row_norm_out is scratch shared with the in-context blocks, so the head's normalised rows are
  // rebuilt from their own x-hat before use.
  LayerNormApplyAll(ws->hd_xhat.data(), params + off_hg, params + off_hb, rows, r,
                    ws->row_norm_out.data());
  LinearWeightGrad(ws->row_norm_out.data(), rows, r, grad_out, num_out, g + off_hw);
  BiasGrad(grad_out, rows, num_out, g + model.Off("hd.b"));
  LinearInputGrad(grad_out, rows, num_out, params + off_hw, r, ws->g_row_norm.data(), false,
                  ws->transposed.data());
  // The head does not add to the stream but reads it, so there is no direct share and the row
  // gradient starts from zero.
  std::fill(ws->g_rows.begin(), ws->g_rows.begin() + static_cast<std::int64_t>(rows) * r, 0.0f);
  LayerNormBackwardAll(ws->g_row_norm.data(), ws->hd_xhat.data(), ws->hd_rstd.data(),
                       params + off_hg, rows, r, ws->g_rows.data());
  LayerNormParamGrad(ws->g_row_norm.data(), ws->hd_xhat.data(), rows, r, g + off_hg, g + off_hb);

  // In-context layers, last first.
  const std::int32_t context = std::min(batch.num_context, rows);
  const GroupLayout row_layout = RowLayout(rows, context);
  const GradScratch row_scratch{ws->g_row_branch.data(), ws->g_row_ctx.data(),
                                ws->g_row_q.data(),      ws->g_row_k.data(),
                                ws->g_row_v.data(),      ws->g_row_norm.data(),
                                ws->g_row_hidden.data(), ws->row_norm_out.data(),
                                ws->ffn_act.data(),      ws->transposed.data()};
  // The blocks of a layer run in reverse too, feed-forward before attention, with the site numbers
  // 1 and 0 of the forward pass. Rebuilding is off because these layers have their own kept
  // activations.
  for (int j = dims.icl_layers - 1; j >= 0; --j) {
    IclActs& a = ws->icl[j];
    const std::string prefix = IclPrefix(j);
    FeedForwardBlockBackward(params, g, FindFeedForward(model, prefix + ".ff"), rows, r, m,
                             RowFeedForwardActs(a), row_scratch, drop, IclSite(j, 1), false,
                             ws->g_rows.data());
    AttentionBlockBackward(params, g, FindAttention(model, prefix + ".at"), row_layout, dims.heads,
                           rows, r, RowAttentionActs(a), row_scratch, drop, IclSite(j, 0), false,
                           ws->g_rows.data());
  }

  // The compressed rows' gradient equals the row stream's: the label embedding is additive.
  LabelEmbeddingBackward(model, dims, batch, ws->g_rows.data(), g);
  CompressionBackward(model, dims, rows, ws->g_rows.data(), ws, g);

  // Grid layers, last first; each in reverse block order.
  const GroupLayout feature_layout = FeatureLayout(rows, nf);
  const GroupLayout sample_layout = SampleLayout(rows, context, nf);
  const std::int64_t cd = num_cells * d;
  // The work buffer is cut into three slices of cd floats for q, k and v, while the feed-forward
  // block uses it from the start for its hidden gradient of m * cd floats. It therefore needs the
  // larger of 3 * cd and m * cd: with m = 4, that is 4 * cd.
  float* work = ws->g_cell_work.data();
  // The forward pass's branch_out, norm_out and ffn_act serve as scratch again. g_ctx and g_norm
  // were in use by the compression until now, which has finished with them.
  const GradScratch cell_scratch{ws->branch_out.data(), ws->g_ctx.data(),    work,
                                 work + cd,             work + 2 * cd,       ws->g_norm.data(),
                                 work,                  ws->norm_out.data(), ws->ffn_act.data(),
                                 ws->transposed.data()};
  // Without kept q, k, v and hidden layers each block rebuilds its own.
  const bool rebuild = !ws->keep_grid;
  for (int i = dims.grid_layers - 1; i >= 0; --i) {
    GridActs& ga = ws->grid[i];
    const std::string prefix = GridPrefix(i);
    FeedForwardBlockBackward(params, g, FindFeedForward(model, prefix + ".ff"), num_cells, d, m,
                             GridFeedForwardActs(ga, *ws), cell_scratch, drop, GridSite(i, 2),
                             rebuild, ws->g_cells.data());
    AttentionBlockBackward(params, g, FindAttention(model, prefix + ".sa"), sample_layout,
                           dims.heads, num_cells, d, SampleActs(ga, *ws), cell_scratch, drop,
                           GridSite(i, 1), rebuild, ws->g_cells.data());
    AttentionBlockBackward(params, g, FindAttention(model, prefix + ".fa"), feature_layout,
                           dims.heads, num_cells, d, FeatureActs(ga, *ws), cell_scratch, drop,
                           GridSite(i, 0), rebuild, ws->g_cells.data());
  }

  // After the first layer's feature attention, g_cells is the gradient of the embedded cells
  // themselves.
  EmbeddingBackward(model, dims, batch, ws->g_cells.data(), g);
}

}  // namespace icl
}  // namespace tarnlight
