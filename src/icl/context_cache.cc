// The context cache and prediction of query rows: the context rows run once through the batch
// pass, their sample- and row-attention keys and values are kept, and blocks of query rows are
// then computed against them with the same kernels as the batch pass; the attention of a block
// to the cached context is a pair of matrix products per feature and head.
#include "icl/context_cache.h"

#include <algorithm>
#include <cmath>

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

void IclNetwork::BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot,
                                   Workspace* ws, ContextCache* cache) const {
  const std::int32_t c = snapshot.num_rows;
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int heads = dims.heads;
  const std::int64_t kp = KeyPitch(c);
  cache->num_rows = c;
  cache->grid_k.assign(dims.grid_layers, std::vector<float>(static_cast<std::size_t>(nf) * d * kp));
  cache->grid_v.assign(dims.grid_layers, std::vector<float>(static_cast<std::size_t>(nf) * c * d));
  cache->icl_k.assign(dims.icl_layers, std::vector<float>(static_cast<std::size_t>(r) * kp));
  cache->icl_v.assign(dims.icl_layers, std::vector<float>(static_cast<std::size_t>(c) * r));
  // Splits each vector of width w of the context rows (`stride` floats apart) into per-head
  // blocks: keys transposed, values contiguous.
  const auto split = [&](const float* keys, const float* values, std::int64_t stride, int w,
                         float* keys_out, float* values_out) {
    const int dh = w / heads;
    for (int h = 0; h < heads; ++h) {
      float* kb = keys_out + static_cast<std::int64_t>(h) * dh * kp;
      float* vb = values_out + static_cast<std::int64_t>(h) * c * dh;
      for (std::int64_t row = 0; row < c; ++row) {
        const float* k = keys + row * stride + h * dh;
        const float* v = values + row * stride + h * dh;
        for (int t = 0; t < dh; ++t) kb[t * kp + row] = k[t];
        std::copy(v, v + dh, vb + row * dh);
      }
    }
  };
  CacheSink sink;
  sink.grid = [&](int layer, const float* keys, const float* values) {
    float* keys_out = cache->grid_k[layer].data();
    float* values_out = cache->grid_v[layer].data();
    ParallelFor(0, nf, SerialBelow(2LL * c * d), [&](std::int64_t f) {
      split(keys + f * d, values + f * d, static_cast<std::int64_t>(nf) * d, d,
            keys_out + f * d * kp, values_out + f * c * d);
    });
  };
  sink.row = [&](int layer, const float* keys, const float* values) {
    split(keys, values, r, r, cache->icl_k[layer].data(), cache->icl_v[layer].data());
  };

  Batch batch;
  batch.num_rows = c;
  batch.num_context = c;
  batch.x = snapshot.x.data();
  batch.missing = snapshot.missing.data();
  batch.y = snapshot.y.data();
  ws->EnsureContextPass(dims, c);
  RunForward(model, batch, ws, 0.0f, 0, 0, &sink);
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

void LayerNormRows(const float* in, const float* gain, const float* bias, int n, int w, float* xhat,
                   float* out) {
  for (int i = 0; i < n; ++i) {
    float rstd = 0.0f;
    const std::int64_t off = static_cast<std::int64_t>(i) * w;
    LayerNormRow(in + off, gain, bias, w, xhat + off, &rstd, out + off);
  }
}

void AddRows(float* dst, const float* src, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) dst[i] += src[i];
}

// One pre-norm feed-forward block on n vectors of width w, on the calling thread.
void FeedForwardRows(const float* params, const FeedForwardTensors& t, int n, int w, int m,
                     float* stream, float* xhat, float* norm, float* hidden, float* act,
                     float* out) {
  const int h = w * m;
  LayerNormRows(stream, params + t.ln_g, params + t.ln_b, n, w, xhat, norm);
  LinearRows(norm, n, w, params + t.w1, h, hidden);
  AddBiasRows(hidden, n, h, params + t.b1);
  GeluRange(hidden, act, static_cast<std::int64_t>(n) * h);
  LinearRows(act, n, h, params + t.w2, w, out);
  AddBiasRows(out, n, w, params + t.b2);
  AddRows(stream, out, static_cast<std::int64_t>(n) * w);
}

// One head of attention of n query rows against c cached context keys and values, each row
// followed by its own key and value. Query, own key, own value and output of row b sit at
// b * stride; keys_t is [head_dim][KeyPitch(c)], values are c contiguous rows of head_dim. The
// scores of a row (c + 1 of them, `pitch` apart per row) are left as probabilities in `scores`.
// Each row's arithmetic is that of AttendOne: one chain per score over the head's columns, the own
// key last, the outputs summed in key order then the own value.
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
    const float* qb = q + b * stride;
    const float* kb = own_k + b * stride;
    float dot = 0.0f;
    for (int t = 0; t < dim; ++t) dot = std::fmaf(qb[t], kb[t], dot);
    row[c] = dot;
    SoftmaxScaledRow(row, h.scale, row, c + 1);
  }
  Gemm(n, dim, c, LeftOperand{scores, pitch, 1}, h.values, dim, out, stride, false);
  for (int b = 0; b < n; ++b) {
    const float p = scores[b * pitch + c];
    float* ob = out + b * stride;
    const float* vb = own_v + b * stride;
    for (int t = 0; t < dim; ++t) ob[t] = std::fmaf(p, vb[t], ob[t]);
  }
}

}  // namespace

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
      LayerNormRows(s.cells.data(), params + t.ln_g, params + t.ln_b, cells, d, s.xhat.data(),
                    s.norm.data());
      LinearRows(s.norm.data(), cells, d, params + t.wq, d, s.q.data());
      LinearRows(s.norm.data(), cells, d, params + t.wk, d, s.k.data());
      LinearRows(s.norm.data(), cells, d, params + t.wv, d, s.v.data());
      if (kind == 0) {
        for (int b = 0; b < n; ++b) {
          const std::int64_t row = static_cast<std::int64_t>(b) * nf * d;
          for (int f = 0; f < nf; ++f) {
            for (int h = 0; h < heads; ++h) {
              const std::int64_t col = row + f * d + h * dh;
              AttendOne(s.q.data() + col, s.k.data() + row + h * dh, s.v.data() + row + h * dh, d,
                        nf, nullptr, nullptr, dh, grid_scale, s.scores.data(),
                        s.scores.data() + pitch, s.ctx.data() + col);
            }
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
  LayerNormRows(s.cells.data(), params + model.Off("rc.ln_g"), params + model.Off("rc.ln_b"), cells,
                d, s.xhat.data(), s.norm.data());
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
    LayerNormRows(s.row.data(), params + t.ln_g, params + t.ln_b, n, r, s.row_xhat.data(),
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
  LayerNormRows(s.row.data(), params + model.Off("hd.ln_g"), params + model.Off("hd.ln_b"), n, r,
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
