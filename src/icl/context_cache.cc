// The context cache and single-row prediction: the context rows run once through the batch
// pass, their sample- and row-attention keys and values are kept, and each query row is then
// computed alone against them with the same kernels as the batch pass.
#include "icl/context_cache.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "icl/attention.h"
#include "icl/kernels.h"
#include "icl/layers.h"
#include "icl/network.h"
#include "icl/network_params.h"

namespace tarnlight {
namespace icl {

void RowScratch::Ensure(const IclDims& dims, std::int32_t context_rows) {
  const std::size_t fd = static_cast<std::size_t>(dims.num_features) * dims.d_model;
  const std::size_t r = dims.row_dim;
  const std::size_t m = dims.ffn_mult;
  const std::size_t keys = std::max<std::size_t>(context_rows + 1, dims.num_features);
  for (auto* v : {&cells, &xhat, &norm, &q, &k, &v, &ctx}) v->resize(fd);
  hidden.resize(fd * m);
  act.resize(fd * m);
  scores.resize(keys);
  probs.resize(keys);
  pooled.resize(static_cast<std::size_t>(dims.cls_queries) * dims.d_model);
  for (auto* v : {&row, &row_xhat, &row_norm, &row_q, &row_k, &row_v, &row_ctx, &row_out}) {
    v->resize(r);
  }
  row_hidden.resize(r * m);
  row_act.resize(r * m);
}

void IclNetwork::BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot,
                                   Workspace* ws, ContextCache* cache) const {
  const std::int32_t c = snapshot.num_rows;
  Batch batch;
  batch.num_rows = c;
  batch.num_context = c;
  batch.x = snapshot.x.data();
  batch.missing = snapshot.missing.data();
  batch.y = snapshot.y.data();
  Forward(model, batch, ws, 0.0f, 0, 0);

  const int nf = dims.num_features;
  const int d = dims.d_model;
  const std::size_t r = dims.row_dim;
  cache->num_rows = c;
  cache->grid_k.resize(dims.grid_layers);
  cache->grid_v.resize(dims.grid_layers);
  for (int i = 0; i < dims.grid_layers; ++i) {
    const GridActs& g = ws->grid[i];
    std::vector<float>& keys = cache->grid_k[i];
    std::vector<float>& values = cache->grid_v[i];
    keys.resize(static_cast<std::size_t>(nf) * c * d);
    values.resize(keys.size());
    // Row-major cells (row, feature) to feature-major (feature, row).
    ParallelFor(0, nf, SerialBelow(2LL * c * d), [&](std::int64_t f) {
      for (std::int64_t row = 0; row < c; ++row) {
        const std::int64_t src = (row * nf + f) * d;
        const std::int64_t dst = (f * c + row) * d;
        std::copy(g.sa_k.begin() + src, g.sa_k.begin() + src + d, keys.begin() + dst);
        std::copy(g.sa_v.begin() + src, g.sa_v.begin() + src + d, values.begin() + dst);
      }
    });
  }
  cache->icl_k.resize(dims.icl_layers);
  cache->icl_v.resize(dims.icl_layers);
  for (int j = 0; j < dims.icl_layers; ++j) {
    const IclActs& a = ws->icl[j];
    cache->icl_k[j].assign(a.at_k.begin(), a.at_k.begin() + c * r);
    cache->icl_v[j].assign(a.at_v.begin(), a.at_v.begin() + c * r);
  }
}

namespace {

// Linear map of n rows of one predicted row's buffers, on the calling thread.
void LinearRows(const float* x, int n, int a, const float* w, int b, float* y) {
  for (int i = 0; i < n; ++i) {
    LinearRow(x + static_cast<std::int64_t>(i) * a, w, a, b, y + static_cast<std::int64_t>(i) * b,
              false);
  }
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
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n) * h; ++i) act[i] = Gelu(hidden[i]);
  LinearRows(act, n, h, params + t.w2, w, out);
  AddBiasRows(out, n, w, params + t.b2);
  AddRows(stream, out, static_cast<std::int64_t>(n) * w);
}

}  // namespace

void IclNetwork::PredictRow(const IclModel& model, const ContextCache& cache, const float* x,
                            const std::uint8_t* missing, RowScratch* scratch, double* out,
                            float* attention) const {
  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int m = dims.ffn_mult;
  const int nq = dims.cls_queries;
  const int heads = dims.heads;
  const std::int32_t c = cache.num_rows;
  const float* params = model.weights.data();
  RowScratch& s = *scratch;
  s.Ensure(dims, c);

  // Embedding.
  {
    const float* w_col = params + model.Off("emb.w_col");
    const float* b_col = params + model.Off("emb.b_col");
    const float* u_miss = params + model.Off("emb.u_miss");
    for (int f = 0; f < nf; ++f) {
      for (int k = 0; k < d; ++k) {
        s.cells[f * d + k] = std::fmaf(x[f], w_col[f * d + k], b_col[f * d + k]) +
                             (missing[f] != 0 ? u_miss[k] : 0.0f);
      }
    }
  }

  // Grid layers: feature attention within the row, sample attention against the cached
  // context cells of each feature followed by the row's own cell.
  const int dh = d / heads;
  const float grid_scale = 1.0f / std::sqrt(static_cast<float>(dh));
  for (int i = 0; i < dims.grid_layers; ++i) {
    const std::string prefix = GridPrefix(i);
    for (int kind = 0; kind < 2; ++kind) {
      const AttentionTensors t = FindAttention(model, prefix + (kind == 0 ? ".fa" : ".sa"));
      LayerNormRows(s.cells.data(), params + t.ln_g, params + t.ln_b, nf, d, s.xhat.data(),
                    s.norm.data());
      LinearRows(s.norm.data(), nf, d, params + t.wq, d, s.q.data());
      LinearRows(s.norm.data(), nf, d, params + t.wk, d, s.k.data());
      LinearRows(s.norm.data(), nf, d, params + t.wv, d, s.v.data());
      for (int f = 0; f < nf; ++f) {
        for (int h = 0; h < heads; ++h) {
          const int col = f * d + h * dh;
          if (kind == 0) {
            AttendOne(s.q.data() + col, s.k.data() + h * dh, s.v.data() + h * dh, d, nf, nullptr,
                      nullptr, dh, grid_scale, s.scores.data(), s.probs.data(), s.ctx.data() + col);
          } else {
            const std::int64_t base = static_cast<std::int64_t>(f) * c * d + h * dh;
            AttendOne(s.q.data() + col, cache.grid_k[i].data() + base,
                      cache.grid_v[i].data() + base, d, c, s.k.data() + col, s.v.data() + col, dh,
                      grid_scale, s.scores.data(), s.probs.data(), s.ctx.data() + col);
          }
        }
      }
      LinearRows(s.ctx.data(), nf, d, params + t.wo, d, s.norm.data());
      AddRows(s.cells.data(), s.norm.data(), static_cast<std::int64_t>(nf) * d);
    }
    FeedForwardRows(params, FindFeedForward(model, prefix + ".ff"), nf, d, m, s.cells.data(),
                    s.xhat.data(), s.norm.data(), s.hidden.data(), s.act.data(), s.q.data());
  }

  // Row compression; the compression values reuse the q buffer.
  {
    LayerNormRows(s.cells.data(), params + model.Off("rc.ln_g"), params + model.Off("rc.ln_b"), nf,
                  d, s.xhat.data(), s.norm.data());
    float* values = s.q.data();
    LinearRows(s.norm.data(), nf, d, params + model.Off("rc.Wc"), d, values);
    const float* u = params + model.Off("rc.u");
    const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(d));
    for (int q = 0; q < nq; ++q) {
      for (int f = 0; f < nf; ++f) {
        float dot = 0.0f;
        for (int k = 0; k < d; ++k) dot = std::fmaf(u[q * d + k], s.norm[f * d + k], dot);
        s.scores[f] = dot * inv_sqrt_d;
      }
      SoftmaxRow(s.scores.data(), s.probs.data(), nf);
      float* pooled = s.pooled.data() + q * d;
      std::fill(pooled, pooled + d, 0.0f);
      for (int f = 0; f < nf; ++f) {
        for (int k = 0; k < d; ++k) pooled[k] = std::fmaf(s.probs[f], values[f * d + k], pooled[k]);
      }
    }
    LinearRows(s.pooled.data(), 1, nq * d, params + model.Off("rc.Wz"), r, s.row.data());
    AddBiasRows(s.row.data(), 1, r, params + model.Off("rc.bz"));
    AddBiasRows(s.row.data(), 1, r, params + model.Off("lb.u_null"));
  }

  // In-context layers against the cached context rows.
  const int rh = r / heads;
  const float row_scale = 1.0f / std::sqrt(static_cast<float>(rh));
  for (int j = 0; j < dims.icl_layers; ++j) {
    const std::string prefix = IclPrefix(j);
    const AttentionTensors t = FindAttention(model, prefix + ".at");
    LayerNormRows(s.row.data(), params + t.ln_g, params + t.ln_b, 1, r, s.row_xhat.data(),
                  s.row_norm.data());
    LinearRows(s.row_norm.data(), 1, r, params + t.wq, r, s.row_q.data());
    LinearRows(s.row_norm.data(), 1, r, params + t.wk, r, s.row_k.data());
    LinearRows(s.row_norm.data(), 1, r, params + t.wv, r, s.row_v.data());
    const bool report = attention != nullptr && j == dims.icl_layers - 1;
    if (report) std::fill(attention, attention + c, 0.0f);
    for (int h = 0; h < heads; ++h) {
      const int col = h * rh;
      AttendOne(s.row_q.data() + col, cache.icl_k[j].data() + col, cache.icl_v[j].data() + col, r,
                c, s.row_k.data() + col, s.row_v.data() + col, rh, row_scale, s.scores.data(),
                s.probs.data(), s.row_ctx.data() + col);
      if (report) {
        for (int k = 0; k < c; ++k) attention[k] += s.probs[k] / static_cast<float>(heads);
      }
    }
    LinearRows(s.row_ctx.data(), 1, r, params + t.wo, r, s.row_out.data());
    AddRows(s.row.data(), s.row_out.data(), r);
    FeedForwardRows(params, FindFeedForward(model, prefix + ".ff"), 1, r, m, s.row.data(),
                    s.row_xhat.data(), s.row_norm.data(), s.row_hidden.data(), s.row_act.data(),
                    s.row_out.data());
  }
  if (attention != nullptr) {
    double total = 0.0;
    for (int k = 0; k < c; ++k) total += attention[k];
    const float inv = static_cast<float>(1.0 / (total + 1e-30));
    for (int k = 0; k < c; ++k) attention[k] *= inv;
  }

  // Head, in double precision.
  LayerNormRows(s.row.data(), params + model.Off("hd.ln_g"), params + model.Off("hd.ln_b"), 1, r,
                s.row_xhat.data(), s.row_norm.data());
  const float* head_w = params + model.Off("hd.W");
  const float* head_b = params + model.Off("hd.b");
  for (int o = 0; o < dims.num_outputs; ++o) {
    double acc = 0.0;
    for (int e = 0; e < r; ++e) {
      acc = std::fma(static_cast<double>(s.row_norm[e]),
                     static_cast<double>(head_w[e * dims.num_outputs + o]), acc);
    }
    out[o] = acc + head_b[o];
  }
  if (!dims.classification) out[0] = std::fma(model.label_std, out[0], model.label_mean);
}

}  // namespace icl
}  // namespace tarnlight
