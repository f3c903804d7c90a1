// Attention kernels. A group's queries are taken in blocks: their scores against a transposed
// copy of the context keys, their outputs, and in the backward pass the gradients of queries,
// keys and values are matrix products, each element one chain of fused multiply-adds in a
// fixed order; each key's score is the same chain over the head's columns as in AttendOne.
#include "icl/attention.h"

#include <algorithm>
#include <cmath>

#include "core/transpose_lanes.h"
#include "icl/gemm.h"
#include "icl/kernels.h"

namespace tarnlight {
namespace icl {
namespace {

float Dot(const float* a, const float* b, int n) {
  float acc = 0.0f;
  for (int t = 0; t < n; ++t) acc = std::fmaf(a[t], b[t], acc);
  return acc;
}

// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols: 8 x 8 blocks
// through registers where the build has the lanes, the edges one value at a time.
void TransposeBlock(const float* src, std::int64_t src_stride, int rows, int cols, float* dst,
                    std::int64_t dst_stride) {
  int r0 = 0;
#if defined(__AVX2__)
  for (; r0 + 8 <= rows; r0 += 8) {
    int c0 = 0;
    for (; c0 + 8 <= cols; c0 += 8) {
      __m256 block[8];
      for (int i = 0; i < 8; ++i) block[i] = _mm256_loadu_ps(src + (r0 + i) * src_stride + c0);
      Transpose8(block);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + (c0 + i) * dst_stride + r0, block[i]);
    }
    for (int r = r0; r < r0 + 8; ++r) {
      for (int c = c0; c < cols; ++c) dst[c * dst_stride + r] = src[r * src_stride + c];
    }
  }
#endif
  for (int r = r0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) dst[c * dst_stride + r] = src[r * src_stride + c];
  }
}

// Copies n floats, eight at a time where the build has the lanes: a head's row is 8 to 64
// floats, too short to pay for a call to the library's copy.
inline void CopyShort(const float* src, int n, float* dst) {
  int t = 0;
#if defined(__AVX2__)
  for (; t + 8 <= n; t += 8) _mm256_storeu_ps(dst + t, _mm256_loadu_ps(src + t));
#endif
  for (; t < n; ++t) dst[t] = src[t];
}

// Copies the head columns of rows 0..n-1 into a [dim][n] block.
void Transpose(const float* src, std::int64_t stride, int n, int dim, std::int64_t pitch,
               float* dst) {
  TransposeBlock(src, stride, n, dim, dst, pitch);
}

// Copies the head columns of rows 0..n-1 into n contiguous rows of dim floats.
void Gather(const float* src, std::int64_t stride, int n, int dim, float* dst) {
  for (int j = 0; j < n; ++j) CopyShort(src + j * stride, dim, dst + j * dim);
}

void Grow(std::vector<float>* v, std::size_t n) {
  if (v->size() < n) v->resize(n);
}

// Independent partial sums of LaneDot, enough to hide the fused multiply-add latency.
constexpr int kLanes = 32;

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

// Queries of a block whose scores, probabilities and gradients are matrix products: ten
// register tiles of six rows.
constexpr int kGemmQueryBlock = 60;

// Probabilities of rows i0 .. i0 + count - 1 of a group into probs (rows c + 1 apart): scores
// against the transposed context keys (rows KeyPitch(c) apart) by one matrix product (a chain over
// the head's columns per key, then the scale), the own key of a later row last, then the softmax.
void BlockProbs(const AttentionGroup& g, int i0, int count, const float* keys_t, float* probs) {
  const int c = g.num_context;
  const int dim = g.head_dim;
  const std::int64_t pitch = static_cast<std::int64_t>(c) + 1;
  Gemm(count, c, dim, LeftOperand{g.q + i0 * g.stride, g.stride, 1}, keys_t, KeyPitch(c), probs,
       pitch, false);
  for (int b = 0; b < count; ++b) {
    const int i = i0 + b;
    float* row = probs + b * pitch;
    const bool own = i >= c;
    if (own) row[c] = Dot(g.q + i * g.stride, g.k + i * g.stride, dim);
    SoftmaxScaledRow(row, g.scale, row, own ? c + 1 : c);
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
  const std::size_t pitch = static_cast<std::size_t>(c) + 1;
  Grow(&s->keys_t, static_cast<std::size_t>(KeyPitch(c)) * dim);
  Grow(&s->values_rows, static_cast<std::size_t>(c) * dim);
  Grow(&s->probs, kGemmQueryBlock * pitch);
  Transpose(g.k, g.stride, c, dim, KeyPitch(c), s->keys_t.data());
  Gather(g.v, g.stride, c, dim, s->values_rows.data());
  float* probs = s->probs.data();
  for (int i0 = 0; i0 < g.num_rows; i0 += kGemmQueryBlock) {
    const int block = std::min(kGemmQueryBlock, g.num_rows - i0);
    const std::int64_t first = i0 * g.stride;
    BlockProbs(g, i0, block, s->keys_t.data(), probs);
    // Each output sums its context terms in key order, then the own value.
    Gemm(block, dim, c, LeftOperand{probs, static_cast<std::int64_t>(pitch), 1},
         s->values_rows.data(), dim, out + first, g.stride, false);
    for (int b = 0; b < block; ++b) {
      if (i0 + b < c) continue;
      const std::int64_t row = (i0 + b) * g.stride;
      const float p = probs[b * pitch + c];
      for (int t = 0; t < dim; ++t) out[row + t] = std::fmaf(p, g.v[row + t], out[row + t]);
    }
  }
}

void AttendGroupBackward(const AttentionGroup& g, const float* dout, float* dq, float* dk,
                         float* dv, AttentionScratch* s) {
  const int c = g.num_context;
  const int dim = g.head_dim;
  const std::int64_t kp = KeyPitch(c);
  const std::size_t block_size = static_cast<std::size_t>(kp) * dim;
  const std::size_t pitch = static_cast<std::size_t>(c) + 1;
  const std::int64_t lda = static_cast<std::int64_t>(pitch);
  Grow(&s->keys_t, block_size);
  Grow(&s->values_t, block_size);
  const std::size_t rows_size = static_cast<std::size_t>(c) * dim;
  Grow(&s->dkeys_rows, rows_size);
  Grow(&s->dvalues_rows, rows_size);
  Grow(&s->keys_rows, static_cast<std::size_t>(c) * dim);
  Grow(&s->probs, kGemmQueryBlock * pitch);
  Grow(&s->dprobs, kGemmQueryBlock * pitch);
  Grow(&s->query_block, kGemmQueryBlock * static_cast<std::size_t>(dim));
  float* keys_t = s->keys_t.data();
  float* values_t = s->values_t.data();
  float* dkeys = s->dkeys_rows.data();
  float* dvalues = s->dvalues_rows.data();
  float* probs = s->probs.data();
  float* dprobs = s->dprobs.data();
  float* scaled_q = s->query_block.data();
  Transpose(g.k, g.stride, c, dim, kp, keys_t);
  Transpose(g.v, g.stride, c, dim, kp, values_t);
  Gather(g.k, g.stride, c, dim, s->keys_rows.data());
  std::fill(dkeys, dkeys + rows_size, 0.0f);
  std::fill(dvalues, dvalues + rows_size, 0.0f);

  for (int i0 = 0; i0 < g.num_rows; i0 += kGemmQueryBlock) {
    const int count = std::min(kGemmQueryBlock, g.num_rows - i0);
    const std::int64_t first = i0 * g.stride;
    BlockProbs(g, i0, count, keys_t, probs);
    // dp_j = dout . v_j, one chain per key over the head's columns, like the scores.
    Gemm(count, c, dim, LeftOperand{dout + first, g.stride, 1}, values_t, kp, dprobs, lda, false);
    for (int b = 0; b < count; ++b) {
      const int i = i0 + b;
      const std::int64_t row = i * g.stride;
      const bool own = i >= c;
      const int n = own ? c + 1 : c;
      const float* p = probs + b * pitch;
      float* dp = dprobs + b * pitch;
      if (own) dp[c] = Dot(dout + row, g.v + row, dim);
      float mean = LaneDot(p, dp, c);
      if (own) mean = std::fmaf(p[c], dp[c], mean);
      // Score gradients overwrite dprobs.
      for (int j = 0; j < n; ++j) dp[j] = p[j] * (dp[j] - mean);
      for (int t = 0; t < dim; ++t) scaled_q[b * dim + t] = g.scale * g.q[row + t];
      if (own) {
        // A later row's own key and value are seen by that row alone.
        for (int t = 0; t < dim; ++t) {
          dk[row + t] = dp[c] * scaled_q[b * dim + t];
          dv[row + t] = p[c] * dout[row + t];
        }
      }
    }
    // Query gradients: the score gradients times the context keys, one chain over the keys in
    // order, then the own key, then the scale.
    Gemm(count, dim, c, LeftOperand{dprobs, lda, 1}, s->keys_rows.data(), dim, dq + first, g.stride,
         false);
    for (int b = 0; b < count; ++b) {
      const int i = i0 + b;
      const std::int64_t row = i * g.stride;
      float* gq = dq + row;
      if (i >= c) {
        const float ds = dprobs[b * pitch + c];
        for (int t = 0; t < dim; ++t) gq[t] = std::fmaf(ds, g.k[row + t], gq[t]);
      }
      for (int t = 0; t < dim; ++t) gq[t] = g.scale * gq[t];
    }
    // Context key and value gradients, one row per key: the key's column of score gradients
    // (probabilities) times the block's scaled queries (output gradients). Each element adds
    // the terms of the block's queries in row order, continuing the chain of the previous
    // blocks; a product of two floats is the same either way round, so these are the bits of
    // the transposed product [head width x keys] this replaces.
    Gemm(c, dim, count, LeftOperand{dprobs, 1, lda}, scaled_q, dim, dkeys, dim, true);
    Gemm(c, dim, count, LeftOperand{probs, 1, lda}, dout + first, g.stride, dvalues, dim, true);
  }
  for (int j = 0; j < c; ++j) {
    CopyShort(dkeys + j * dim, dim, dk + j * g.stride);
    CopyShort(dvalues + j * dim, dim, dv + j * g.stride);
  }
}

}  // namespace icl
}  // namespace tarnlight
