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

// Keys scored together in ContextScores: eight AVX registers of running dot products.
constexpr int kKeyBlock = 64;
// Queries whose outputs AttendGroup accumulates together, for independent chains.
constexpr int kQueryBlock = 4;
// Independent partial sums of LaneDot, enough to hide the fused multiply-add latency.
constexpr int kLanes = 32;

// scores[j] = scale * (q . k_j) for the n transposed keys; each key's dot product runs over
// the columns in order, like Dot.
void ContextScores(const float* q, const float* keys_t, int n, int dim, float scale,
                   float* scores) {
  int j0 = 0;
  for (; j0 + kKeyBlock <= n; j0 += kKeyBlock) {
    float acc[kKeyBlock] = {};
    for (int t = 0; t < dim; ++t) {
      const float qt = q[t];
      const float* kt = keys_t + static_cast<std::int64_t>(t) * n + j0;
      for (int j = 0; j < kKeyBlock; ++j) acc[j] = std::fmaf(qt, kt[j], acc[j]);
    }
    for (int j = 0; j < kKeyBlock; ++j) scores[j0 + j] = scale * acc[j];
  }
  if (j0 == n) return;
  std::fill(scores + j0, scores + n, 0.0f);
  for (int t = 0; t < dim; ++t) {
    const float qt = q[t];
    const float* kt = keys_t + static_cast<std::int64_t>(t) * n;
    for (int j = j0; j < n; ++j) scores[j] = std::fmaf(qt, kt[j], scores[j]);
  }
  for (int j = j0; j < n; ++j) scores[j] = scale * scores[j];
}

// sum_j a[j] * b[j] over n entries, accumulated in kLanes interleaved partial sums that are
// added in lane order at the end: a fixed order, independent of the caller's thread.
float LaneDot(const float* a, const float* b, int n) {
  float lanes[kLanes] = {};
  int j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] = std::fmaf(a[j + l], b[j + l], lanes[l]);
  }
  for (int l = 0; j < n; ++j, ++l) lanes[l] = std::fmaf(a[j], b[j], lanes[l]);
  float total = 0.0f;
  for (int l = 0; l < kLanes; ++l) total += lanes[l];
  return total;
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

// Sums of kQueryBlock queries' values over the c context keys for a head width known at
// compile time, so the running sums stay in registers; out rows are `stride` apart and start
// at zero.
template <int kDim>
void BlockValues(const float* probs, std::size_t pitch, const float* v, std::int64_t stride, int c,
                 float* out) {
  static_assert(kQueryBlock == 4, "one accumulator per query of a block");
  float a0[kDim] = {}, a1[kDim] = {}, a2[kDim] = {}, a3[kDim] = {};
  for (int j = 0; j < c; ++j) {
    const float* vj = v + j * stride;
    const float p0 = probs[j], p1 = probs[pitch + j];
    const float p2 = probs[2 * pitch + j], p3 = probs[3 * pitch + j];
    for (int t = 0; t < kDim; ++t) a0[t] = std::fmaf(p0, vj[t], a0[t]);
    for (int t = 0; t < kDim; ++t) a1[t] = std::fmaf(p1, vj[t], a1[t]);
    for (int t = 0; t < kDim; ++t) a2[t] = std::fmaf(p2, vj[t], a2[t]);
    for (int t = 0; t < kDim; ++t) a3[t] = std::fmaf(p3, vj[t], a3[t]);
  }
  for (int t = 0; t < kDim; ++t) {
    out[t] = a0[t];
    out[stride + t] = a1[t];
    out[2 * stride + t] = a2[t];
    out[3 * stride + t] = a3[t];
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
  Grow(&s->probs, static_cast<std::size_t>(kQueryBlock) * (c + 1));
  Transpose(g.k, g.stride, c, dim, s->keys_t.data());
  float* scores = s->scores.data();
  for (int i0 = 0; i0 < g.num_rows; i0 += kQueryBlock) {
    const int block = std::min(kQueryBlock, g.num_rows - i0);
    for (int b = 0; b < block; ++b) {
      const std::int64_t row = (i0 + b) * g.stride;
      const bool own = i0 + b >= c;
      ContextScores(g.q + row, s->keys_t.data(), c, dim, g.scale, scores);
      if (own) scores[c] = g.scale * Dot(g.q + row, g.k + row, dim);
      SoftmaxRow(scores, s->probs.data() + b * (c + 1), own ? c + 1 : c);
      std::fill(out + row, out + row + dim, 0.0f);
    }
    // The queries of a block share the context values; each output element still sums its
    // terms in key order, as in AttendOne.
    const float* probs = s->probs.data();
    float* first = out + i0 * g.stride;
    const bool full = block == kQueryBlock;
    if (full && dim == 8) {
      BlockValues<8>(probs, c + 1, g.v, g.stride, c, first);
    } else if (full && dim == 16) {
      BlockValues<16>(probs, c + 1, g.v, g.stride, c, first);
    } else if (full && dim == 32) {
      BlockValues<32>(probs, c + 1, g.v, g.stride, c, first);
    } else {
      for (int j = 0; j < c; ++j) {
        const float* vj = g.v + j * g.stride;
        for (int b = 0; b < block; ++b) {
          const float p = probs[b * (c + 1) + j];
          float* o = first + b * g.stride;
          for (int t = 0; t < dim; ++t) o[t] = std::fmaf(p, vj[t], o[t]);
        }
      }
    }
    for (int b = 0; b < block; ++b) {
      if (i0 + b < c) continue;
      const std::int64_t row = (i0 + b) * g.stride;
      const float p = s->probs[b * (c + 1) + c];
      for (int t = 0; t < dim; ++t) out[row + t] = std::fmaf(p, g.v[row + t], out[row + t]);
    }
  }
}

namespace {

// Adds the key and value gradient terms of `block` consecutive queries to the transposed
// gradients: for each element the terms are added in query order, one store per block.
// The buffers never overlap; saying so lets the compiler vectorise across keys.
template <int kBlock>
void AccumulateKeyValueGrads(const float* __restrict__ score_grads, const float* __restrict__ probs,
                             std::size_t pitch, const float* scaled_q, const float* dout, int c,
                             int dim, float* __restrict__ dkeys_t, float* __restrict__ dvalues_t) {
  for (int t = 0; t < dim; ++t) {
    float* __restrict__ dkt = dkeys_t + static_cast<std::int64_t>(t) * c;
    float* __restrict__ dvt = dvalues_t + static_cast<std::int64_t>(t) * c;
    float sq[kBlock];
    float go[kBlock];
    for (int b = 0; b < kBlock; ++b) {
      sq[b] = scaled_q[b * dim + t];
      go[b] = dout[b * dim + t];
    }
    for (int j = 0; j < c; ++j) {
      float gk = dkt[j];
      float gv = dvt[j];
      for (int b = 0; b < kBlock; ++b) {
        gk = std::fmaf(score_grads[b * pitch + j], sq[b], gk);
        gv = std::fmaf(probs[b * pitch + j], go[b], gv);
      }
      dkt[j] = gk;
      dvt[j] = gv;
    }
  }
}

}  // namespace

void AttendGroupBackward(const AttentionGroup& g, const float* dout, float* dq, float* dk,
                         float* dv, AttentionScratch* s) {
  const int c = g.num_context;
  const int dim = g.head_dim;
  const std::size_t block = static_cast<std::size_t>(c) * dim;
  const std::size_t pitch = static_cast<std::size_t>(c) + 1;
  Grow(&s->keys_t, block);
  Grow(&s->values_t, block);
  Grow(&s->dkeys_t, block);
  Grow(&s->dvalues_t, block);
  Grow(&s->scores, pitch);
  Grow(&s->probs, kQueryBlock * pitch);
  Grow(&s->dprobs, kQueryBlock * pitch);
  Grow(&s->query_block, 2 * kQueryBlock * static_cast<std::size_t>(dim));
  float* keys_t = s->keys_t.data();
  float* values_t = s->values_t.data();
  float* dkeys_t = s->dkeys_t.data();
  float* dvalues_t = s->dvalues_t.data();
  float* scores = s->scores.data();
  float* scaled_q = s->query_block.data();
  float* block_dout = scaled_q + kQueryBlock * dim;
  Transpose(g.k, g.stride, c, dim, keys_t);
  Transpose(g.v, g.stride, c, dim, values_t);
  std::fill(dkeys_t, dkeys_t + block, 0.0f);
  std::fill(dvalues_t, dvalues_t + block, 0.0f);

  for (int i0 = 0; i0 < g.num_rows; i0 += kQueryBlock) {
    const int count = std::min(kQueryBlock, g.num_rows - i0);
    for (int b = 0; b < count; ++b) {
      const int i = i0 + b;
      const std::int64_t row = i * g.stride;
      const float* q = g.q + row;
      const float* go = dout + row;
      const bool own = i >= c;
      const int n = own ? c + 1 : c;
      float* probs = s->probs.data() + b * pitch;
      float* dprobs = s->dprobs.data() + b * pitch;
      ContextScores(q, keys_t, c, dim, g.scale, scores);
      if (own) scores[c] = g.scale * Dot(q, g.k + row, dim);
      SoftmaxRow(scores, probs, n);

      // dp_j = dout . v_j, computed across keys like the scores.
      ContextScores(go, values_t, c, dim, 1.0f, dprobs);
      if (own) dprobs[c] = Dot(go, g.v + row, dim);
      float mean = LaneDot(probs, dprobs, c);
      if (own) mean = std::fmaf(probs[c], dprobs[c], mean);
      // Score gradients overwrite dprobs.
      for (int j = 0; j < n; ++j) dprobs[j] = probs[j] * (dprobs[j] - mean);

      float* gq = dq + row;
      for (int t = 0; t < dim; ++t) {
        float sum = LaneDot(dprobs, keys_t + static_cast<std::int64_t>(t) * c, c);
        if (own) sum = std::fmaf(dprobs[c], g.k[row + t], sum);
        gq[t] = g.scale * sum;
      }
      for (int t = 0; t < dim; ++t) {
        scaled_q[b * dim + t] = g.scale * q[t];
        block_dout[b * dim + t] = go[t];
      }
      if (own) {
        // A later row's own key and value are seen by that row alone.
        for (int t = 0; t < dim; ++t) {
          dk[row + t] = dprobs[c] * scaled_q[b * dim + t];
          dv[row + t] = probs[c] * go[t];
        }
      }
    }
    if (count == kQueryBlock) {
      AccumulateKeyValueGrads<kQueryBlock>(s->dprobs.data(), s->probs.data(), pitch, scaled_q,
                                           block_dout, c, dim, dkeys_t, dvalues_t);
    } else {
      for (int b = 0; b < count; ++b) {
        AccumulateKeyValueGrads<1>(s->dprobs.data() + b * pitch, s->probs.data() + b * pitch, pitch,
                                   scaled_q + b * dim, block_dout + b * dim, c, dim, dkeys_t,
                                   dvalues_t);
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
