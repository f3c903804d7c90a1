// The context cache and prediction of query rows: the context rows run once through the
// network, their sample- and row-attention keys and values are kept, and blocks of query rows
// are then computed against them with the same kernels as the batch pass; the attention of a
// block to the cached context is a pair of matrix products per feature and head. The context
// pass runs its grid layers over chunks of rows, so that its peak memory is the cells and the
// cache rather than a full set of per-cell activations.
#include "icl/context_cache.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "icl/attention.h"
#include "icl/gemm.h"
#include "icl/kernels.h"
#include "icl/layers.h"
#include "icl/network.h"
#include "icl/network_params.h"

namespace tarnlight {
namespace icl {

void RowScratch::Ensure(const IclDims& dims, std::int32_t context_rows, std::int32_t rows) {
  const std::size_t n = std::max<std::int32_t>(rows, 1);
  const std::size_t fd = n * dims.num_features * dims.d_model;
  const std::size_t nr = n * dims.row_dim;
  const std::size_t m = dims.ffn_mult;
  const std::size_t keys =
      std::max<std::size_t>({static_cast<std::size_t>(context_rows) + 1,
                             static_cast<std::size_t>(dims.num_features) * dims.cls_queries});
  for (auto* v : {&cells, &xhat, &norm, &q, &k, &v, &ctx}) v->resize(fd);
  hidden.resize(fd * m);
  act.resize(fd * m);
  scores.resize((n + 1) * keys);
  pooled.resize(n * dims.cls_queries * dims.d_model);
  for (auto* v : {&row, &row_xhat, &row_norm, &row_q, &row_k, &row_v, &row_ctx, &row_out}) {
    v->resize(nr);
  }
  row_hidden.resize(nr * m);
  row_act.resize(nr * m);
}

namespace {

// Linear map of n rows of one block's buffers, on the calling thread.
void LinearRows(const float* x, int n, int a, const float* w, int b, float* y) {
  Gemm(n, b, a, LeftOperand{x, a, 1}, w, b, y, b, false);
}

void AddBiasRows(float* y, int n, int b, const float* bias) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < b; ++j) y[static_cast<std::int64_t>(i) * b + j] += bias[j];
  }
}

// Layer norm of n vectors on the calling thread; the reciprocal deviations are not kept.
void NormRows(const float* in, const float* gain, const float* bias, int n, int w, float* xhat,
              float* out) {
  thread_local std::vector<float> rstd;
  if (rstd.size() < static_cast<std::size_t>(n)) rstd.resize(n);
  LayerNormRows(in, gain, bias, n, w, xhat, rstd.data(), out);
}

void AddRows(float* dst, const float* src, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) dst[i] += src[i];
}

// One pre-norm feed-forward block on n vectors of width w, on the calling thread.
void FeedForwardRows(const float* params, const FeedForwardTensors& t, int n, int w, int m,
                     float* stream, float* xhat, float* norm, float* hidden, float* act,
                     float* out) {
  const int h = w * m;
  NormRows(stream, params + t.ln_g, params + t.ln_b, n, w, xhat, norm);
  LinearRows(norm, n, w, params + t.w1, h, hidden);
  AddBiasRows(hidden, n, h, params + t.b1);
  GeluRange(hidden, act, static_cast<std::int64_t>(n) * h);
  LinearRows(act, n, h, params + t.w2, w, out);
  AddBiasRows(out, n, w, params + t.b2);
  AddRows(stream, out, static_cast<std::int64_t>(n) * w);
}

// One head of attention of n query rows against c cached context keys and values, each row
// followed by its own key and value when own_k is given (a query row), alone otherwise (a
// context row). Query, own key, own value and output of row b sit at b * stride; keys_t is
// [head_dim][KeyPitch(c)], values are c contiguous rows of head_dim. The scores of a row (c + 1
// of them with the own key, `pitch` apart per row) are left as probabilities in `scores`. Each
// row's arithmetic is that of the batch pass (AttendOne, AttendGroup): one chain per score over
// the head's columns, the own key last, the outputs summed in key order then the own value.
struct CachedHead {
  const float* keys_t;
  const float* values;
  std::int32_t context;
  std::int32_t head_dim;
  float scale;
};

void AttendCached(const CachedHead& h, int n, const float* q, const float* own_k,
                  const float* own_v, std::int64_t stride, float* scores, std::int64_t pitch,
                  float* out) {
  const int c = h.context;
  const int dim = h.head_dim;
  Gemm(n, c, dim, LeftOperand{q, stride, 1}, h.keys_t, KeyPitch(c), scores, pitch, false);
  for (int b = 0; b < n; ++b) {
    float* row = scores + b * pitch;
    if (own_k == nullptr) {
      SoftmaxScaledRow(row, h.scale, row, c);
      continue;
    }
    const float* qb = q + b * stride;
    const float* kb = own_k + b * stride;
    float dot = 0.0f;
    for (int t = 0; t < dim; ++t) dot = std::fmaf(qb[t], kb[t], dot);
    row[c] = dot;
    SoftmaxScaledRow(row, h.scale, row, c + 1);
  }
  Gemm(n, dim, c, LeftOperand{scores, pitch, 1}, h.values, dim, out, stride, false);
  if (own_k == nullptr) return;
  for (int b = 0; b < n; ++b) {
    const float p = scores[b * pitch + c];
    float* ob = out + b * stride;
    const float* vb = own_v + b * stride;
    for (int t = 0; t < dim; ++t) ob[t] = std::fmaf(p, vb[t], ob[t]);
  }
}

// Cells of a chunk of the context pass: the chunk's buffers (about ten floats per cell and
// model column) stay a few MB, while the rows of a chunk keep the linear maps and the products
// against the cached keys long enough to run at full speed.
constexpr std::int64_t kContextChunkCells = 4096;

// Query rows of one call of AttendCached in the context pass: ten register tiles of six rows.
constexpr int kContextQueryBlock = 60;

// The buffers of one chunk of rows of the context pass, sized for `cells` cells.
struct ChunkBuffers {
  std::vector<float> xhat, norm, q, k, v, ctx, branch, hidden, rstd;
  std::vector<float> probs, pooled;  // row compression

  ChunkBuffers(const IclDims& dims, std::int64_t cells, std::int64_t rows) {
    const std::size_t cd = static_cast<std::size_t>(cells) * dims.d_model;
    for (auto* b : {&xhat, &norm, &q, &k, &v, &ctx, &branch}) b->resize(cd);
    hidden.resize(cd * dims.ffn_mult);
    rstd.resize(cells);
    probs.resize(static_cast<std::size_t>(cells) * dims.cls_queries);
    pooled.resize(static_cast<std::size_t>(rows) * dims.cls_queries * dims.d_model);
  }
};

// stream += attention(layer norm(stream) * Wq/Wk/Wv) * Wo for the n cells of a chunk whose
// feature attention runs within each of its rows.
void FeatureAttentionChunk(const float* params, const AttentionTensors& t, int rows, int nf, int d,
                           int heads, ChunkBuffers* b, float* cells) {
  const std::int64_t n = static_cast<std::int64_t>(rows) * nf;
  LayerNormAll(cells, params + t.ln_g, params + t.ln_b, n, d, b->xhat.data(), b->rstd.data(),
               b->norm.data());
  LinearAll(b->norm.data(), n, d, params + t.wq, d, b->q.data(), false);
  LinearAll(b->norm.data(), n, d, params + t.wk, d, b->k.data(), false);
  LinearAll(b->norm.data(), n, d, params + t.wv, d, b->v.data(), false);
  AttentionAll(b->q.data(), b->k.data(), b->v.data(), b->ctx.data(), d, heads,
               FeatureLayout(rows, nf));
  LinearAll(b->ctx.data(), n, d, params + t.wo, d, b->branch.data(), false);
  AddInto(cells, b->branch.data(), n * d);
}

// stream += GELU(layer norm(stream) * W1 + b1) * W2 + b2 for the n cells of a chunk.
void FeedForwardChunk(const float* params, const FeedForwardTensors& t, std::int64_t n, int d,
                      int m, ChunkBuffers* b, float* cells) {
  const int h = d * m;
  LayerNormAll(cells, params + t.ln_g, params + t.ln_b, n, d, b->xhat.data(), b->rstd.data(),
               b->norm.data());
  LinearAll(b->norm.data(), n, d, params + t.w1, h, b->hidden.data(), false);
  AddBiasAll(b->hidden.data(), n, h, params + t.b1);
  GeluAll(b->hidden.data(), b->hidden.data(), n * h);
  LinearAll(b->hidden.data(), n, h, params + t.w2, d, b->branch.data(), false);
  AddBiasAll(b->branch.data(), n, d, params + t.b2);
  AddInto(cells, b->branch.data(), n * d);
}

}  // namespace

void IclNetwork::BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot,
                                   Workspace* ws, ContextCache* cache,
                                   std::int32_t chunk_rows) const {
  const std::int32_t c = snapshot.num_rows;
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int m = dims.ffn_mult;
  const int heads = dims.heads;
  const int dh = d / heads;
  const std::int64_t kp = KeyPitch(c);
  const float* params = model.weights.data();
  cache->num_rows = c;
  cache->grid_k.assign(dims.grid_layers, std::vector<float>(static_cast<std::size_t>(nf) * d * kp));
  cache->grid_v.assign(dims.grid_layers, std::vector<float>(static_cast<std::size_t>(nf) * c * d));
  cache->icl_k.assign(dims.icl_layers, std::vector<float>(static_cast<std::size_t>(r) * kp));
  cache->icl_v.assign(dims.icl_layers, std::vector<float>(static_cast<std::size_t>(c) * r));
  // Copies each vector of width w of rows [row0, row0 + n) (`stride` floats apart) into the
  // per-head blocks of the cache: keys transposed, values contiguous.
  const auto split = [&](const float* keys, const float* values, std::int64_t stride, int w,
                         std::int64_t row0, std::int64_t n, float* keys_out, float* values_out) {
    const int width = w / heads;
    for (int h = 0; h < heads; ++h) {
      float* kb = keys_out + static_cast<std::int64_t>(h) * width * kp;
      float* vb = values_out + static_cast<std::int64_t>(h) * c * width;
      for (std::int64_t i = 0; i < n; ++i) {
        const float* k = keys + i * stride + h * width;
        const float* v = values + i * stride + h * width;
        for (int t = 0; t < width; ++t) kb[t * kp + row0 + i] = k[t];
        std::copy(v, v + width, vb + (row0 + i) * width);
      }
    }
  };

  ws->EnsureContextPass(dims, c);
  if (c <= 0) return;
  float* all_cells = ws->cells.data();
  EmbedCells(model, snapshot.x.data(), snapshot.missing.data(), static_cast<std::int64_t>(c) * nf,
             nf, d, all_cells);

  // The grid layers over chunks of rows. Feature attention and the feed-forward block stay
  // within a row; the sample attention needs the keys and values of every row, so each layer
  // first writes them chunk by chunk into the cache and then runs the chunks' queries against
  // it, exactly as a query row is predicted.
  const std::int64_t auto_rows = std::max<std::int64_t>(1, kContextChunkCells / nf);
  const std::int32_t step = chunk_rows > 0 ? chunk_rows : static_cast<std::int32_t>(auto_rows);
  const std::int32_t chunk = std::min(step, c);
  ChunkBuffers b(dims, static_cast<std::int64_t>(chunk) * nf, chunk);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const std::int64_t row_stride = static_cast<std::int64_t>(nf) * d;
  const auto for_each_chunk = [&](auto&& fn) {
    for (std::int32_t row0 = 0; row0 < c; row0 += chunk) {
      const std::int32_t rows = std::min(chunk, c - row0);
      fn(row0, rows, all_cells + row0 * row_stride, static_cast<std::int64_t>(rows) * nf);
    }
  };
  for (int i = 0; i < dims.grid_layers; ++i) {
    const std::string prefix = GridPrefix(i);
    const AttentionTensors fa = FindAttention(model, prefix + ".fa");
    const AttentionTensors sa = FindAttention(model, prefix + ".sa");
    float* keys_out = cache->grid_k[i].data();
    float* values_out = cache->grid_v[i].data();
    for_each_chunk([&](std::int32_t row0, std::int32_t rows, float* cells, std::int64_t n) {
      FeatureAttentionChunk(params, fa, rows, nf, d, heads, &b, cells);
      LayerNormAll(cells, params + sa.ln_g, params + sa.ln_b, n, d, b.xhat.data(), b.rstd.data(),
                   b.norm.data());
      LinearAll(b.norm.data(), n, d, params + sa.wk, d, b.k.data(), false);
      LinearAll(b.norm.data(), n, d, params + sa.wv, d, b.v.data(), false);
      ParallelFor(0, nf, SerialBelow(2LL * rows * d), [&](std::int64_t f) {
        split(b.k.data() + f * d, b.v.data() + f * d, row_stride, d, row0, rows,
              keys_out + f * d * kp, values_out + f * c * d);
      });
    });
    for_each_chunk([&](std::int32_t, std::int32_t rows, float* cells, std::int64_t n) {
      LayerNormAll(cells, params + sa.ln_g, params + sa.ln_b, n, d, b.xhat.data(), b.rstd.data(),
                   b.norm.data());
      LinearAll(b.norm.data(), n, d, params + sa.wq, d, b.q.data(), false);
      const std::int64_t cost = 4LL * rows * c * dh;
      const std::int64_t tasks = static_cast<std::int64_t>(nf) * heads;
      ParallelFor(0, tasks, SerialBelow(cost), [&](std::int64_t task) {
        const std::int64_t f = task / heads;
        const std::int64_t h = task % heads;
        const CachedHead head{keys_out + task * dh * kp, values_out + task * c * dh, c, dh, scale};
        std::vector<float>& scores = ThreadAttentionScratch().scores;
        const std::int64_t pitch = static_cast<std::int64_t>(c) + 1;
        if (scores.size() < static_cast<std::size_t>(kContextQueryBlock * pitch)) {
          scores.resize(static_cast<std::size_t>(kContextQueryBlock * pitch));
        }
        const std::int64_t col = f * d + h * dh;
        for (std::int32_t i0 = 0; i0 < rows; i0 += kContextQueryBlock) {
          const int count = std::min(kContextQueryBlock, rows - i0);
          AttendCached(head, count, b.q.data() + i0 * row_stride + col, nullptr, nullptr,
                       row_stride, scores.data(), pitch, b.ctx.data() + i0 * row_stride + col);
        }
      });
      LinearAll(b.ctx.data(), n, d, params + sa.wo, d, b.branch.data(), false);
      AddInto(cells, b.branch.data(), n * d);
      FeedForwardChunk(params, FindFeedForward(model, prefix + ".ff"), n, d, m, &b, cells);
    });
  }
  for_each_chunk([&](std::int32_t row0, std::int32_t rows, float* cells, std::int64_t) {
    const CompressionBuffers compression{b.xhat.data(), b.rstd.data(), b.norm.data(),
                                         b.q.data(),    b.probs.data(), b.pooled.data()};
    CompressRows(model, dims, rows, cells, compression,
                 ws->row_embed.data() + static_cast<std::int64_t>(row0) * r);
  });
  // The cells are spent; the row stage needs only the row buffers.
  std::vector<float>().swap(ws->cells);

  Batch batch;
  batch.num_rows = c;
  batch.num_context = c;
  batch.x = snapshot.x.data();
  batch.missing = snapshot.missing.data();
  batch.y = snapshot.y.data();
  const RowSink sink = [&](int layer, const float* keys, const float* values) {
    split(keys, values, r, r, 0, c, cache->icl_k[layer].data(), cache->icl_v[layer].data());
  };
  RunRowStage(model, batch, ws, 0.0f, 0, 0, &sink);
}

void IclNetwork::PredictRows(const IclModel& model, const ContextCache& cache, std::int32_t n,
                             const float* x, const std::uint8_t* missing, RowScratch* scratch,
                             double* out, float* attention) const {
  if (n <= 0) return;
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int m = dims.ffn_mult;
  const int nq = dims.cls_queries;
  const int heads = dims.heads;
  const std::int32_t c = cache.num_rows;
  const int cells = n * nf;
  // Per-row stride of the scores: as sized by RowScratch::Ensure.
  const std::int64_t pitch = std::max<std::int64_t>(c + 1, static_cast<std::int64_t>(nf) * nq);
  const float* params = model.weights.data();
  RowScratch& s = *scratch;
  s.Ensure(dims, c, n);

  // Embedding.
  {
    const float* w_col = params + model.Off("emb.w_col");
    const float* b_col = params + model.Off("emb.b_col");
    const float* u_miss = params + model.Off("emb.u_miss");
    for (int cell = 0; cell < cells; ++cell) {
      const int f = cell % nf;
      float* o = s.cells.data() + static_cast<std::int64_t>(cell) * d;
      for (int k = 0; k < d; ++k) {
        o[k] = std::fmaf(x[cell], w_col[f * d + k], b_col[f * d + k]) +
               (missing[cell] != 0 ? u_miss[k] : 0.0f);
      }
    }
  }

  // Grid layers: feature attention within each row, sample attention against the cached
  // context cells of each feature followed by the row's own cell.
  const int dh = d / heads;
  const float grid_scale = 1.0f / std::sqrt(static_cast<float>(dh));
  for (int i = 0; i < dims.grid_layers; ++i) {
    const std::string prefix = GridPrefix(i);
    for (int kind = 0; kind < 2; ++kind) {
      const AttentionTensors t = FindAttention(model, prefix + (kind == 0 ? ".fa" : ".sa"));
      NormRows(s.cells.data(), params + t.ln_g, params + t.ln_b, cells, d, s.xhat.data(),
               s.norm.data());
      LinearRows(s.norm.data(), cells, d, params + t.wq, d, s.q.data());
      LinearRows(s.norm.data(), cells, d, params + t.wk, d, s.k.data());
      LinearRows(s.norm.data(), cells, d, params + t.wv, d, s.v.data());
      if (kind == 0) {
        // A row's features attend to each other: one group of nf context rows per row and
        // head, whose scores and outputs are matrix products (the same bits as one query at a
        // time).
        AttentionScratch& group_scratch = ThreadAttentionScratch();
        for (int b = 0; b < n; ++b) {
          const std::int64_t row = static_cast<std::int64_t>(b) * nf * d;
          for (int h = 0; h < heads; ++h) {
            const std::int64_t col = row + h * dh;
            AttentionGroup group;
            group.q = s.q.data() + col;
            group.k = s.k.data() + col;
            group.v = s.v.data() + col;
            group.stride = d;
            group.num_rows = nf;
            group.num_context = nf;
            group.head_dim = dh;
            group.scale = grid_scale;
            AttendGroup(group, s.ctx.data() + col, &group_scratch);
          }
        }
      } else {
        for (int f = 0; f < nf; ++f) {
          for (int h = 0; h < heads; ++h) {
            const std::int64_t block = static_cast<std::int64_t>(f) * heads + h;
            const CachedHead head{cache.grid_k[i].data() + block * dh * KeyPitch(c),
                                  cache.grid_v[i].data() + block * c * dh, c, dh, grid_scale};
            const std::int64_t col = f * d + h * dh;
            AttendCached(head, n, s.q.data() + col, s.k.data() + col, s.v.data() + col,
                         static_cast<std::int64_t>(nf) * d, s.scores.data(), pitch,
                         s.ctx.data() + col);
          }
        }
      }
      LinearRows(s.ctx.data(), cells, d, params + t.wo, d, s.norm.data());
      AddRows(s.cells.data(), s.norm.data(), static_cast<std::int64_t>(cells) * d);
    }
    FeedForwardRows(params, FindFeedForward(model, prefix + ".ff"), cells, d, m, s.cells.data(),
                    s.xhat.data(), s.norm.data(), s.hidden.data(), s.act.data(), s.q.data());
  }

  // Row compression; the compression values reuse the q buffer.
  NormRows(s.cells.data(), params + model.Off("rc.ln_g"), params + model.Off("rc.ln_b"), cells, d,
           s.xhat.data(), s.norm.data());
  LinearRows(s.norm.data(), cells, d, params + model.Off("rc.Wc"), d, s.q.data());
  const float* u = params + model.Off("rc.u");
  for (int b = 0; b < n; ++b) {
    const std::int64_t row = static_cast<std::int64_t>(b) * nf * d;
    PoolCompression(u, s.norm.data() + row, s.q.data() + row, nf, d, nq, s.scores.data(),
                    s.pooled.data() + static_cast<std::int64_t>(b) * nq * d);
  }
  LinearRows(s.pooled.data(), n, nq * d, params + model.Off("rc.Wz"), r, s.row.data());
  AddBiasRows(s.row.data(), n, r, params + model.Off("rc.bz"));
  AddBiasRows(s.row.data(), n, r, params + model.Off("lb.u_null"));

  // In-context layers against the cached context rows.
  const int rh = r / heads;
  const float row_scale = 1.0f / std::sqrt(static_cast<float>(rh));
  if (attention != nullptr)
    std::fill(attention, attention + static_cast<std::int64_t>(n) * c, 0.0f);
  for (int j = 0; j < dims.icl_layers; ++j) {
    const std::string prefix = IclPrefix(j);
    const AttentionTensors t = FindAttention(model, prefix + ".at");
    NormRows(s.row.data(), params + t.ln_g, params + t.ln_b, n, r, s.row_xhat.data(),
             s.row_norm.data());
    LinearRows(s.row_norm.data(), n, r, params + t.wq, r, s.row_q.data());
    LinearRows(s.row_norm.data(), n, r, params + t.wk, r, s.row_k.data());
    LinearRows(s.row_norm.data(), n, r, params + t.wv, r, s.row_v.data());
    const bool report = attention != nullptr && j == dims.icl_layers - 1;
    for (int h = 0; h < heads; ++h) {
      const int col = h * rh;
      const CachedHead head{cache.icl_k[j].data() + static_cast<std::int64_t>(col) * KeyPitch(c),
                            cache.icl_v[j].data() + static_cast<std::int64_t>(h) * c * rh, c, rh,
                            row_scale};
      AttendCached(head, n, s.row_q.data() + col, s.row_k.data() + col, s.row_v.data() + col, r,
                   s.scores.data(), pitch, s.row_ctx.data() + col);
      if (report) {
        for (int b = 0; b < n; ++b) {
          float* a = attention + static_cast<std::int64_t>(b) * c;
          const float* p = s.scores.data() + b * pitch;
          for (int k = 0; k < c; ++k) a[k] += p[k] / static_cast<float>(heads);
        }
      }
    }
    LinearRows(s.row_ctx.data(), n, r, params + t.wo, r, s.row_out.data());
    AddRows(s.row.data(), s.row_out.data(), static_cast<std::int64_t>(n) * r);
    FeedForwardRows(params, FindFeedForward(model, prefix + ".ff"), n, r, m, s.row.data(),
                    s.row_xhat.data(), s.row_norm.data(), s.row_hidden.data(), s.row_act.data(),
                    s.row_out.data());
  }
  if (attention != nullptr) {
    for (int b = 0; b < n; ++b) {
      float* a = attention + static_cast<std::int64_t>(b) * c;
      double total = 0.0;
      for (int k = 0; k < c; ++k) total += a[k];
      const float inv = static_cast<float>(1.0 / (total + 1e-30));
      for (int k = 0; k < c; ++k) a[k] *= inv;
    }
  }

  // Head, in double precision.
  NormRows(s.row.data(), params + model.Off("hd.ln_g"), params + model.Off("hd.ln_b"), n, r,
           s.row_xhat.data(), s.row_norm.data());
  const float* head_w = params + model.Off("hd.W");
  const float* head_b = params + model.Off("hd.b");
  const int outputs = dims.num_outputs;
  for (int b = 0; b < n; ++b) {
    const float* v = s.row_norm.data() + static_cast<std::int64_t>(b) * r;
    double* o = out + static_cast<std::int64_t>(b) * outputs;
    for (int k = 0; k < outputs; ++k) {
      double acc = 0.0;
      for (int e = 0; e < r; ++e) {
        acc =
            std::fma(static_cast<double>(v[e]), static_cast<double>(head_w[e * outputs + k]), acc);
      }
      o[k] = acc + head_b[k];
    }
    if (!dims.classification) o[0] = std::fma(model.label_std, o[0], model.label_mean);
  }
}

void IclNetwork::PredictRow(const IclModel& model, const ContextCache& cache, const float* x,
                            const std::uint8_t* missing, RowScratch* scratch, double* out,
                            float* attention) const {
  PredictRows(model, cache, 1, x, missing, scratch, out, attention);
}

}  // namespace icl
}  // namespace tarnlight
