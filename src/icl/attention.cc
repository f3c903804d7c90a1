// Attention kernels. Scores of a query against the context keys are computed from a
// transposed copy of the keys, so the inner loop runs across keys; each key's dot product is
// still the same sequence of fused multiply-adds over the head's columns as in AttendOne.
#include "icl/attention.h"

#include <algorithm>
#include <cmath>

#include "icl/kernels.h"

namespace tarnlight {
namespace icl {
namespace {

float Dot(const float* a, const float* b, int n) {
  float acc = 0.0f;
  for (int t = 0; t < n; ++t) acc = std::fmaf(a[t], b[t], acc);
  return acc;
}

// Copies the head columns of rows 0..n-1 into a [dim][n] block.
void Transpose(const float* src, std::int64_t stride, int n, int dim, float* dst) {
  for (int j = 0; j < n; ++j) {
    const float* row = src + j * stride;
    for (int t = 0; t < dim; ++t) dst[static_cast<std::int64_t>(t) * n + j] = row[t];
  }
}

void Grow(std::vector<float>* v, std::size_t n) {
  if (v->size() < n) v->resize(n);
}

// scores[j] = scale * (q . k_j) for the n transposed keys.
void ContextScores(const float* q, const float* keys_t, int n, int dim, float scale,
                   float* scores) {
  std::fill(scores, scores + n, 0.0f);
  for (int t = 0; t < dim; ++t) {
    const float qt = q[t];
    const float* kt = keys_t + static_cast<std::int64_t>(t) * n;
    for (int j = 0; j < n; ++j) scores[j] = std::fmaf(qt, kt[j], scores[j]);
  }
  for (int j = 0; j < n; ++j) scores[j] = scale * scores[j];
}

// out = sum_j p_j * v_j in key order, then the own value when given.
void WeightedValues(const float* probs, const float* v, std::int64_t stride, int n,
                    const float* own_v, int dim, float* out) {
  std::fill(out, out + dim, 0.0f);
  for (int j = 0; j < n; ++j) {
    const float p = probs[j];
    const float* vj = v + j * stride;
    for (int t = 0; t < dim; ++t) out[t] = std::fmaf(p, vj[t], out[t]);
  }
  if (own_v != nullptr) {
    const float p = probs[n];
    for (int t = 0; t < dim; ++t) out[t] = std::fmaf(p, own_v[t], out[t]);
  }
}

}  // namespace

AttentionScratch& ThreadAttentionScratch() {
  thread_local AttentionScratch scratch;
  return scratch;
}

void AttendOne(const float* q, const float* k, const float* v, std::int64_t stride,
               std::int32_t num_keys, const float* own_k, const float* own_v, std::int32_t head_dim,
               float scale, float* scores, float* probs, float* out) {
  for (int j = 0; j < num_keys; ++j) scores[j] = scale * Dot(q, k + j * stride, head_dim);
  int n = num_keys;
  if (own_k != nullptr) scores[n++] = scale * Dot(q, own_k, head_dim);
  SoftmaxRow(scores, probs, n);
  WeightedValues(probs, v, stride, num_keys, own_k != nullptr ? own_v : nullptr, head_dim, out);
}

void AttendGroup(const AttentionGroup& g, float* out, AttentionScratch* s) {
  const int c = g.num_context;
  const int dim = g.head_dim;
  Grow(&s->keys_t, static_cast<std::size_t>(c) * dim);
  Grow(&s->scores, c + 1);
  Grow(&s->probs, c + 1);
  Transpose(g.k, g.stride, c, dim, s->keys_t.data());
  float* scores = s->scores.data();
  float* probs = s->probs.data();
  for (int i = 0; i < g.num_rows; ++i) {
    const std::int64_t row = i * g.stride;
    const float* q = g.q + row;
    ContextScores(q, s->keys_t.data(), c, dim, g.scale, scores);
    const bool own = i >= c;
    if (own) scores[c] = g.scale * Dot(q, g.k + row, dim);
    SoftmaxRow(scores, probs, own ? c + 1 : c);
    WeightedValues(probs, g.v, g.stride, c, own ? g.v + row : nullptr, dim, out + row);
  }
}

void AttendGroupBackward(const AttentionGroup& g, const float* dout, float* dq, float* dk,
                         float* dv, AttentionScratch* s) {
  const int c = g.num_context;
  const int dim = g.head_dim;
  const std::size_t block = static_cast<std::size_t>(c) * dim;
  Grow(&s->keys_t, block);
  Grow(&s->values_t, block);
  Grow(&s->dkeys_t, block);
  Grow(&s->dvalues_t, block);
  Grow(&s->scores, c + 1);
  Grow(&s->probs, c + 1);
  Grow(&s->dprobs, c + 1);
  float* keys_t = s->keys_t.data();
  float* values_t = s->values_t.data();
  float* dkeys_t = s->dkeys_t.data();
  float* dvalues_t = s->dvalues_t.data();
  float* scores = s->scores.data();
  float* probs = s->probs.data();
  float* dprobs = s->dprobs.data();
  Transpose(g.k, g.stride, c, dim, keys_t);
  Transpose(g.v, g.stride, c, dim, values_t);
  std::fill(dkeys_t, dkeys_t + block, 0.0f);
  std::fill(dvalues_t, dvalues_t + block, 0.0f);

  for (int i = 0; i < g.num_rows; ++i) {
    const std::int64_t row = i * g.stride;
    const float* q = g.q + row;
    const float* go = dout + row;
    const bool own = i >= c;
    const int n = own ? c + 1 : c;
    ContextScores(q, keys_t, c, dim, g.scale, scores);
    if (own) scores[c] = g.scale * Dot(q, g.k + row, dim);
    SoftmaxRow(scores, probs, n);

    // dp_j = dout . v_j, computed across keys like the scores.
    ContextScores(go, values_t, c, dim, 1.0f, dprobs);
    if (own) dprobs[c] = Dot(go, g.v + row, dim);
    float mean = 0.0f;
    for (int j = 0; j < n; ++j) mean = std::fmaf(probs[j], dprobs[j], mean);
    // Score gradients overwrite dprobs.
    for (int j = 0; j < n; ++j) dprobs[j] = probs[j] * (dprobs[j] - mean);

    float* gq = dq + row;
    std::fill(gq, gq + dim, 0.0f);
    for (int j = 0; j < c; ++j) {
      const float sj = dprobs[j];
      const float* kj = g.k + j * g.stride;
      for (int t = 0; t < dim; ++t) gq[t] = std::fmaf(sj, kj[t], gq[t]);
    }
    if (own) {
      const float* kself = g.k + row;
      for (int t = 0; t < dim; ++t) gq[t] = std::fmaf(dprobs[c], kself[t], gq[t]);
    }
    for (int t = 0; t < dim; ++t) gq[t] = g.scale * gq[t];

    for (int t = 0; t < dim; ++t) {
      const float sq = g.scale * q[t];
      const float got = go[t];
      float* dkt = dkeys_t + static_cast<std::int64_t>(t) * c;
      float* dvt = dvalues_t + static_cast<std::int64_t>(t) * c;
      for (int j = 0; j < c; ++j) {
        dkt[j] = std::fmaf(dprobs[j], sq, dkt[j]);
        dvt[j] = std::fmaf(probs[j], got, dvt[j]);
      }
    }
    if (own) {
      // A later row's own key and value are seen by that row alone.
      for (int t = 0; t < dim; ++t) {
        dk[row + t] = dprobs[c] * (g.scale * q[t]);
        dv[row + t] = probs[c] * go[t];
      }
    }
  }
  for (int j = 0; j < c; ++j) {
    float* gk = dk + j * g.stride;
    float* gv = dv + j * g.stride;
    for (int t = 0; t < dim; ++t) {
      gk[t] = dkeys_t[static_cast<std::int64_t>(t) * c + j];
      gv[t] = dvalues_t[static_cast<std::int64_t>(t) * c + j];
    }
  }
}

}  // namespace icl
}  // namespace tarnlight
