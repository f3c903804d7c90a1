// Block inference: logit tables, context outputs and the per-row block output.
#include "model/block_inference.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/parallel.h"
#include "model/attention_kernels.h"

namespace tarnlight {

namespace {

// Per-thread scratch, grown on demand and kept for the thread's lifetime so that no row
// allocates once the buffers are large enough.
struct RowScratch {
  std::vector<float> values;     // 2*T*K: raw token values, then mixed values
  // The scalar path sizes this to at least 2*T: logits occupy the first T entries and the token
  // weights beta the next T, so a softmax over the logits never disturbs beta.
  std::vector<float> weights;    // C context weights, or T logits
  std::vector<float> attention;  // H*T*T: readout, then self-attention probabilities
  std::vector<double> out;       // K
  std::vector<double> attended;  // K, the tier-3 attended context output
  // The lane path's row leaves, token weights, probabilities and their [h][q][k] copy.
  RowLanes row;
  alignas(32) float beta[kLaneTokens];
  SelfLaneState state;
  float self_attn[kLaneHeads * kLaneTokens * kLaneTokens];
};

// ApplyBlock, ComputeCarrier and CrossSampleAttended all get this same object when they nest on
// one thread. A callee must therefore not resize or overwrite a buffer its caller still reads,
// which is why the block output and the attended output have vectors of their own.
RowScratch& ThreadScratch() {
  thread_local RowScratch scratch;
  return scratch;
}

// Start of token t's keys (or leaf values, with per_leaf = K) in the packed arrays.
std::size_t TokenOffset(const AttentiveBlock& block, int t, std::size_t per_leaf) {
  // Walks the preceding tokens, so the cost grows with t. With token_leaves {3, 4}, H = 2 and d =
  // 8, per_leaf is 16 and token 1's keys start at 3*16 = 48.
  std::size_t offset = 0;
  for (int u = 0; u < t; ++u) offset += static_cast<std::size_t>(block.token_leaves[u]) * per_leaf;
  return offset;
}

bool HasSelfAttention(const AttentiveBlock& block) {
  return block.tier >= 2 && !block.self_query.empty();
}

}  // namespace

// Tabulates every logit a row could need, so that prediction looks it up by leaf index instead of
// taking dot products. The readout table is laid out [h][t][g][l] and the self table
// [h][q][k][a][b], with a the leaf of token q and b the leaf of token k. Each leaf axis is padded
// to the largest leaf count. Token masks are not folded in; readers apply them.
void BuildBlockLUT(const AttentiveBlock& block, BlockLUT* lut, bool include_self) {
  const int T = block.num_tokens, H = block.num_heads, G = block.gate_leaves, d = block.d_attn;
  int lmax = 1;
  for (int t = 0; t < T; ++t) lmax = std::max(lmax, block.token_leaves[t]);
  lut->max_leaves = lmax;
  // Cleared before the size test, so that a table object reused for a block too large for the
  // lanes does not keep the previous block's offsets.
  lut->lanes = PassLanes{};
  lut->pair_bias_lanes.clear();
  if (T <= kLaneTokens && H <= kLaneHeads) {
    for (int t = 0; t < T; ++t) {
      lut->lanes.token_leaves[t] = block.token_leaves[t];
      // Counted in leaves, not floats, because per_leaf is 1: the number of outputs is not
      // multiplied in here, unlike the key offset below, which already includes H*d.
      lut->lanes.value_offset[t] = static_cast<std::int32_t>(TokenOffset(block, t, 1));
      lut->lanes.mask[t] = block.token_mask.empty() ? ~0u : block.token_mask[t];
      lut->lanes.key_offset[t] =
          static_cast<std::int32_t>(TokenOffset(block, t, static_cast<std::size_t>(H) * d));
    }
    if (HasSelfAttention(block)) {
      lut->pair_bias_lanes.assign(static_cast<std::size_t>(H) * kLaneTokens * kLaneTokens, 0.0f);
      for (int h = 0; h < H; ++h) {
        for (int q = 0; q < T; ++q) {
          for (int k = 0; k < T; ++k) {
            // Swaps q and k relative to the block's layout and widens both axes to kLaneTokens, so
            // the biases of all queries for one key lie side by side. With eight lanes, T = 3, h =
            // 1, q = 2 and k = 0, entry (3+2)*3+0 = 15 moves to (8+0)*8+2 = 66. Slots beyond T
            // stay 0.
            lut->pair_bias_lanes[(h * kLaneTokens + k) * kLaneTokens + q] =
                block.pair_bias[(static_cast<std::size_t>(h) * T + q) * T + k];
          }
        }
      }
    }
  }
  // The uniform stride lmax keeps indexing free of per-token sums; entries past a token's own leaf
  // count stay 0 and belong to no leaf. With G = 2 and lmax = 4, head 0, token 1, gate leaf 1,
  // leaf 3 is at (1*2+1)*4+3 = 15.
  lut->readout.assign(static_cast<std::size_t>(H) * T * G * lmax, 0.0f);
  lut->self.clear();
  const float s = ReadoutScale(d);
  const bool score_tree = block.attention_mode == "score_tree";
  const int query_width = score_tree ? T : d;
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      const float bias = block.token_bias[h * T + t];
      const std::size_t key_base = TokenOffset(block, t, static_cast<std::size_t>(H) * d);
      for (int g = 0; g < G; ++g) {
        const float* query = &block.query[(static_cast<std::size_t>(g) * H + h) * query_width];
        float* row = &lut->readout[((static_cast<std::size_t>(h) * T + t) * G + g) * lmax];
        for (int l = 0; l < block.token_leaves[t]; ++l) {
          if (score_tree) {
            // In this mode the query holds one score per token, so the logit does not depend on
            // the leaf. It is repeated across the row so that readers can index by leaf in either
            // mode.
            row[l] = query[t] + bias;
          } else {
            const float* key = &block.key[key_base + (static_cast<std::size_t>(l) * H + h) * d];
            row[l] = AttentionLogit(s, query, key, d, bias);
          }
        }
      }
    }
  }
  // An empty self table is a valid result: readers test for it and compute those logits from
  // self_query and self_key instead.
  if (!include_self || !HasSelfAttention(block)) return;
  const float self_scale = SelfScale(d);
  // Grows with the square of both T and lmax, which is the reason it is optional: H = 4, T = 8 and
  // lmax = 16 already take 4*64*256 = 65536 floats.
  lut->self.assign(static_cast<std::size_t>(H) * T * T * lmax * lmax, 0.0f);
  for (int h = 0; h < H; ++h) {
    for (int q = 0; q < T; ++q) {
      const std::size_t q_base = TokenOffset(block, q, static_cast<std::size_t>(H) * d);
      for (int k = 0; k < T; ++k) {
        const std::size_t k_base = TokenOffset(block, k, static_cast<std::size_t>(H) * d);
        const float bias = block.pair_bias[(static_cast<std::size_t>(h) * T + q) * T + k];
        float* table = &lut->self[((static_cast<std::size_t>(h) * T + q) * T + k) * lmax * lmax];
        for (int a = 0; a < block.token_leaves[q]; ++a) {
          const float* sq = &block.self_query[q_base + (static_cast<std::size_t>(a) * H + h) * d];
          for (int b = 0; b < block.token_leaves[k]; ++b) {
            const float* sk = &block.self_key[k_base + (static_cast<std::size_t>(b) * H + h) * d];
            table[a * lmax + b] = AttentionLogit(self_scale, sq, sk, d, bias);
          }
        }
      }
    }
  }
}

// For a block with one token, the output depends only on the gate leaf and the token leaf, so
// every pair is evaluated once through ComputeCarrier. BuildBlockLUT has to run first if the logit
// tables are to be used. The given eta_attn is baked into the result; ApplyBlock does not consult
// its own config's value when it reads these tables, so the two must agree.
void BuildSingleTokenOutputs(const AttentiveBlock& block, double eta_attn, BlockLUT* lut) {
  lut->output.clear();
  lut->weight.clear();
  if (block.num_tokens != 1) return;
  const int G = block.gate_leaves, L = block.token_leaves[0], K = block.num_outputs;
  std::vector<double> output(static_cast<std::size_t>(G) * L * K);
  std::vector<float> weight(static_cast<std::size_t>(G) * L);
  for (int g = 0; g < G; ++g) {
    for (int l = 0; l < L; ++l) {
      // ApplyBlock recomputes this same index, so both must change together. With L = 4, gate leaf
      // 2 and token leaf 3 give entry 11.
      const std::size_t e = static_cast<std::size_t>(g) * L + l;
      const std::int16_t leaf = static_cast<std::int16_t>(l);
      // The carrier is incremented; -0 + w is w for every w, signed zeros included.
      weight[e] = -0.0f;
      ComputeCarrier(block, &leaf, static_cast<std::int16_t>(g), eta_attn, &output[e * K],
                     &weight[e], lut);
    }
  }
  lut->output = std::move(output);
  lut->weight = std::move(weight);
}

namespace {

// ComputeCarrier for blocks of at most eight tokens and four heads with one output and full
// tables, on the lane kernels: the same operations per token, so the same bits.
void ComputeCarrierLanes(const AttentiveBlock& block, const std::int16_t* leaves,
                         std::int16_t gate_leaf, double eta_attn, double* out, float* carrier,
                         const BlockLUT& lut, RowScratch& scratch) {
  const int T = block.num_tokens, H = block.num_heads, G = block.gate_leaves;
  const std::int64_t lmax = lut.max_leaves;
  FillRowLanes(leaves, 1, 0, T, static_cast<std::int32_t>(G * lmax), lut.lanes,
               block.leaf_value.data(), scratch.row);
  float* beta = scratch.beta;
  // Cleared once before the head loop, since every head is handed the same beta. All lanes are
  // cleared, not just T, because the scratch still holds the previous row's weights.
  std::fill(beta, beta + kLaneTokens, 0.0f);
  for (int h = 0; h < H; ++h) {
    // The base fixes head and gate leaf, while the step G*lmax given to FillRowLanes separates
    // tokens. For G = 2, lmax = 4, gate leaf 1, token 1 and leaf 3 this is 4 + 8 + 3 = 15, the
    // same slot as in BuildBlockLUT's layout.
    const float* table = lut.readout.data() + static_cast<std::int64_t>(h) * T * G * lmax +
                         static_cast<std::int64_t>(gate_leaf) * lmax;
    ReadoutBetaLanes(table, scratch.row.readout_offset, T, block.rho[h], beta);
  }
  if (carrier != nullptr) {
    for (int t = 0; t < T; ++t) carrier[t] += beta[t];
  }
  const float* final_values = scratch.row.value;
  if (HasSelfAttention(block)) {
    // Filled in whichever way the probabilities are obtained, because MixLanes takes it after both
    // branches; its table pointer is of use only when the self table was built.
    SelfLaneRow row;
    row.tokens = T;
    row.heads = H;
    row.table = lut.self.data();
    row.max_leaves = lmax;
    row.lanes = &scratch.row;
    row.mask = block.token_mask.empty() ? nullptr : lut.lanes.mask;
    if (lut.self.empty()) {
      // Prediction tables hold no self-attention logits; they come from the vectors.
      SelfDirectRow direct;
      direct.tokens = T;
      direct.heads = H;
      direct.d = block.d_attn;
      direct.self_query = block.self_query.data();
      direct.self_key = block.self_key.data();
      direct.key_offset = lut.lanes.key_offset;
      direct.pair_bias = lut.pair_bias_lanes.data();
      direct.scale = SelfScale(block.d_attn);
      direct.lanes = &scratch.row;
      direct.mask = row.mask;
      SelfSoftmaxDirectLanes(direct, scratch.state);
    } else {
      SelfSoftmaxLanes(row, scratch.self_attn, scratch.state);
    }
    float* mixed = scratch.values.data();
    MixLanes(row, scratch.state, block.rho_a.data(), eta_attn, mixed);
    final_values = mixed;
  }
  BlockOutput(beta, final_values, T, 1, out);
}

// The scalar path's attention of one row: the readout token weights into beta (T) and, when
// the block has self-attention (the return value), its probabilities [h][q][k] into
// scratch.attention. scratch.weights[0..T) holds logits meanwhile.
bool ScalarAttention(const AttentiveBlock& block, const std::int16_t* leaves,
                     std::int16_t gate_leaf, const BlockLUT* lut, RowScratch& scratch,
                     float* beta) {
  // Works with or without tables: a null lut, or an empty table in it, makes the logits come from
  // the query and key vectors. SizeScratch must have run for this block, and beta must not overlap
  // the first T weights.
  const int T = block.num_tokens, H = block.num_heads, d = block.d_attn;
  float* logits = scratch.weights.data();
  float* attention = scratch.attention.data();
  const bool use_lut = lut != nullptr && !lut->readout.empty();
  const bool score_tree = block.attention_mode == "score_tree";
  const int query_width = score_tree ? T : d;

  // Readout attention per head, mixed into token weights by rho.
  const float readout_scale = ReadoutScale(d);
  for (int h = 0; h < H; ++h) {
    const float* query = &block.query[(static_cast<std::size_t>(gate_leaf) * H + h) * query_width];
    for (int t = 0; t < T; ++t) {
      if (use_lut) {
        logits[t] =
            lut->readout[((static_cast<std::size_t>(h) * T + t) * block.gate_leaves + gate_leaf) *
                             lut->max_leaves +
                         leaves[t]];
      } else if (score_tree) {
        logits[t] = query[t] + block.token_bias[h * T + t];
      } else {
        const float* key = &block.key[TokenOffset(block, t, static_cast<std::size_t>(H) * d) +
                                      (static_cast<std::size_t>(leaves[t]) * H + h) * d];
        logits[t] = AttentionLogit(readout_scale, query, key, d, block.token_bias[h * T + t]);
      }
    }
    Softmax(logits, T, attention + h * T);
  }
  // Has to happen before the self-attention loop, which writes its probabilities over the readout
  // ones in the same buffer.
  TokenWeights(attention, block.rho.data(), H, T, beta);
  if (!HasSelfAttention(block)) return false;

  // Token self-attention probabilities.
  const bool use_self_lut = lut != nullptr && !lut->self.empty();
  const int lmax = use_self_lut ? lut->max_leaves : 1;
  const float self_scale = SelfScale(d);
  for (int h = 0; h < H; ++h) {
    for (int q = 0; q < T; ++q) {
      const std::uint32_t mask = block.token_mask.empty() ? ~0u : block.token_mask[q];
      for (int k = 0; k < T; ++k) {
        // Bit k of query token q's mask admits key token k: mask 5 (binary 101) admits tokens 0
        // and 2 and drops 1. The shift is defined only for k below 32, which bounds T here even
        // when the block has no masks.
        if (!((mask >> k) & 1u)) {
          // A masked key keeps its slot in the softmax, but with a logit so low that its share
          // vanishes beside any ordinary one. The value is finite, which keeps infinities out of
          // the arithmetic.
          logits[k] = -1e30f;
        } else if (use_self_lut) {
          logits[k] =
              lut->self[(((static_cast<std::size_t>(h) * T + q) * T + k) * lmax + leaves[q]) *
                            lmax +
                        leaves[k]];
        } else {
          const float* sq =
              &block.self_query[TokenOffset(block, q, static_cast<std::size_t>(H) * d) +
                                (static_cast<std::size_t>(leaves[q]) * H + h) * d];
          const float* sk = &block.self_key[TokenOffset(block, k, static_cast<std::size_t>(H) * d) +
                                            (static_cast<std::size_t>(leaves[k]) * H + h) * d];
          logits[k] =
              AttentionLogit(self_scale, sq, sk, d,
                             block.pair_bias[(static_cast<std::size_t>(h) * T + q) * T + k]);
        }
      }
      Softmax(logits, T, attention + (h * T + q) * T);
    }
  }
  return true;
}

// Sizes the scalar path's buffers for a block of T tokens, H heads and K outputs.
void SizeScratch(RowScratch& scratch, int T, int H, int K) {
  // Buffers only grow, so a smaller block after a larger one reuses them. Growing may move the
  // storage, so callers take their pointers after this call.
  if (scratch.values.size() < static_cast<std::size_t>(2 * T * K)) scratch.values.resize(2 * T * K);
  if (scratch.weights.size() < static_cast<std::size_t>(2 * T)) scratch.weights.resize(2 * T);
  if (scratch.attention.size() < static_cast<std::size_t>(H * T * T)) {
    scratch.attention.resize(H * T * T);
  }
}

}  // namespace

// Evaluates one row without the cross-sample step or the learning rate. Token weights are added to
// carrier, not stored, so the caller initialises it; a null carrier skips that, and a null lut is
// accepted.
void ComputeCarrier(const AttentiveBlock& block, const std::int16_t* leaves, std::int16_t gate_leaf,
                    double eta_attn, double* out, float* carrier, const BlockLUT* lut) {
  const int T = block.num_tokens, H = block.num_heads, K = block.num_outputs;
  RowScratch& scratch = ThreadScratch();
  // The lane path needs fixed-width sizes, a single output, a readout table and, if the block has
  // self-attention, some source for its logits: the full table or the widened pair biases.
  // Anything else falls through to the scalar path.
  if (AttentionLanesActive() && T > 1 && T <= kLaneTokens && H <= kLaneHeads && K == 1 &&
      lut != nullptr && !lut->readout.empty() &&
      (!HasSelfAttention(block) || !lut->self.empty() || !lut->pair_bias_lanes.empty())) {
    // Sized to the full lane width rather than T, as the lane path mixes into this buffer a whole
    // vector at a time.
    if (scratch.values.size() < static_cast<std::size_t>(kLaneTokens)) {
      scratch.values.resize(kLaneTokens);
    }
    ComputeCarrierLanes(block, leaves, gate_leaf, eta_attn, out, carrier, *lut, scratch);
    return;
  }
  SizeScratch(scratch, T, H, K);
  float* values = scratch.values.data();
  float* mixed = values + T * K;
  float* beta = scratch.weights.data() + T;
  // The readout attention [h][t], then the self-attention [h][q][k] of the same row.
  float* attention = scratch.attention.data();

  // 1. Raw token values.
  for (int t = 0; t < T; ++t) {
    const float* v =
        &block.leaf_value[TokenOffset(block, t, K) + static_cast<std::size_t>(leaves[t]) * K];
    std::copy(v, v + K, values + t * K);
  }

  // 2-4. Token weights and self-attention probabilities.
  const bool self_attention = ScalarAttention(block, leaves, gate_leaf, lut, scratch, beta);
  if (carrier != nullptr) {
    for (int t = 0; t < T; ++t) carrier[t] += beta[t];
  }

  // 4. Token self-attention mixes the values.
  const float* final_values = values;
  if (self_attention) {
    MixTokens(attention, values, block.rho_a.data(), H, T, K, eta_attn, mixed);
    final_values = mixed;
  }

  // 5. Output: token weights times (mixed) values.
  BlockOutput(beta, final_values, T, K, out);
}

// Adds one row's block output, scaled by the learning rate, to scores. The carrier receives the
// token weights from before any cross-sample mixing, which changes only the output.
void ApplyBlock(const AttentiveBlock& block, const std::int16_t* leaves, std::int16_t gate_leaf,
                const Config& config, double* scores, float* carrier, const BlockLUT* lut,
                const BlockContext* ctx) {
  const int K = block.num_outputs;
  RowScratch& scratch = ThreadScratch();
  if (scratch.out.size() < static_cast<std::size_t>(K)) scratch.out.resize(K);
  double* y = scratch.out.data();
  // This table is filled only for one-token blocks, so token 0's leaf and the gate leaf identify
  // the whole result and no attention is computed.
  if (lut != nullptr && !lut->output.empty()) {
    const std::size_t e = static_cast<std::size_t>(gate_leaf) * block.token_leaves[0] + leaves[0];
    std::copy(&lut->output[e * K], &lut->output[e * K] + K, y);
    if (carrier != nullptr) carrier[0] += lut->weight[e];
  } else {
    ComputeCarrier(block, leaves, gate_leaf, config.eta_attn, y, carrier, lut);
  }

  const double gamma = block.cross_gamma;
  if (scratch.attended.size() < static_cast<std::size_t>(K)) scratch.attended.resize(K);
  // Must follow ComputeCarrier, because it reuses the scratch weights buffer that held beta; y
  // survives since it lives in scratch.out.
  if (CrossSampleAttended(block, leaves, gate_leaf, ctx, scratch.attended.data())) {
    for (int c = 0; c < K; ++c) y[c] = CrossSampleMix(y[c], scratch.attended[c], gamma);
  }
  // The fused form rounds once. ApplyBlockRows uses the same expression, so altering only one of
  // them could make the two routes differ in the last bits.
  for (int c = 0; c < K; ++c) scores[c] = std::fma(y[c], config.learning_rate, scores[c]);
}

// The precondition of ApplyBlockRows, which does not check it again. Several outputs are allowed
// here, up to kLaneOutputs, whereas ComputeCarrier's lane path takes just one.
bool BlockRowsFit(const AttentiveBlock& block, const BlockLUT& lut) {
  const int T = block.num_tokens;
  return AttentionLanesActive() && T > 1 && T <= kLaneTokens && block.num_heads <= kLaneHeads &&
         block.num_outputs >= 1 && block.num_outputs <= kLaneOutputs && !lut.readout.empty() &&
         lut.output.empty() &&
         (!HasSelfAttention(block) || !lut.self.empty() || !lut.pair_bias_lanes.empty());
}

// Batch counterpart of ApplyBlock. Leaves are stored by token, then row, with the gate leaves as
// column T: at stride 1000 and T = 3, row 20's gate leaf is at 3020. Scores are stored by row, K
// per row, and carriers by row at carrier_width, which must be at least T.
void ApplyBlockRows(const AttentiveBlock& block, const std::int16_t* leaves, std::int64_t stride,
                    std::int64_t rows, const Config& config, double* scores, float* carriers,
                    std::int32_t carrier_width, const BlockLUT& lut, const BlockContext* ctx) {
  const int T = block.num_tokens;
  RowsBlockLanes lanes;
  lanes.tokens = T;
  lanes.heads = block.num_heads;
  lanes.gate_leaves = block.gate_leaves;
  lanes.max_leaves = lut.max_leaves;
  lanes.readout = lut.readout.data();
  lanes.rho = block.rho.data();
  lanes.leaf_value = block.leaf_value.data();
  lanes.pass = &lut.lanes;
  lanes.self = HasSelfAttention(block);
  lanes.self_table = lut.self.empty() ? nullptr : lut.self.data();
  lanes.self_query = block.self_query.data();
  lanes.self_key = block.self_key.data();
  lanes.pair_bias = block.pair_bias.data();
  lanes.mask = block.token_mask.empty() ? nullptr : lut.lanes.mask;
  lanes.d = block.d_attn;
  lanes.scale = SelfScale(block.d_attn);
  lanes.rho_a = block.rho_a.data();
  lanes.eta = config.eta_attn;
  const int K = block.num_outputs;
  lanes.outputs = K;
  // Repeats the test inside CrossSampleAttended, so inside the loop that call is known to fill
  // attended and its return value can be ignored.
  const bool cross = block.tier >= 3 && block.cross_gamma != 0.0f && ctx != nullptr &&
                     ctx->num_context > 0;
  std::int16_t row_leaves[kLaneTokens + 1];
  double attended[kLaneOutputs];
  for (std::int64_t first = 0; first < rows; first += kLaneTokens) {
    // The last batch may be short: with eight lanes, 20 rows run as 8, 8 and 4. Only the first
    // count lanes of y and beta are read afterwards.
    const int count = static_cast<int>(std::min<std::int64_t>(kLaneTokens, rows - first));
    // y[c * kLaneTokens + r]: row r's output c.
    alignas(32) double y[kLaneOutputs * kLaneTokens];
    alignas(32) float beta[kLaneTokens * kLaneTokens];
    BlockRowsLanes(lanes, leaves + first, stride, count, y,
                   carriers != nullptr ? beta : nullptr);
    for (int r = 0; r < count; ++r) {
      if (cross) {
        // Gathers one row out of the column layout, gate leaf last, because CrossSampleAttended
        // expects a row's token leaves to be contiguous.
        for (int t = 0; t <= T; ++t) row_leaves[t] = leaves[t * stride + first + r];
        CrossSampleAttended(block, row_leaves, row_leaves[T], ctx, attended);
        for (int c = 0; c < K; ++c) {
          double& own = y[c * kLaneTokens + r];
          own = CrossSampleMix(own, attended[c], block.cross_gamma);
        }
      }
      double* row_scores = scores + (first + r) * K;
      for (int c = 0; c < K; ++c) {
        row_scores[c] = std::fma(y[c * kLaneTokens + r], config.learning_rate, row_scores[c]);
      }
      if (carriers != nullptr) {
        float* carrier = carriers + (first + r) * carrier_width;
        for (int t = 0; t < T; ++t) carrier[t] += beta[t * kLaneTokens + r];
      }
    }
  }
}

// Scores each context row by how many leaves it shares with this row, then averages the context
// outputs under weights derived from those counts. Returns false and leaves attended untouched
// when the block or context has no cross-sample step.
bool CrossSampleAttended(const AttentiveBlock& block, const std::int16_t* leaves,
                         std::int16_t gate_leaf, const BlockContext* ctx, double* attended) {
  const double gamma = block.cross_gamma;
  if (!(block.tier >= 3 && gamma != 0.0 && ctx != nullptr && ctx->num_context > 0)) return false;
  const int T = block.num_tokens, K = block.num_outputs;
  const int C = ctx->num_context;
  RowScratch& scratch = ThreadScratch();
  // The weights buffer may have been used by ComputeCarrier; size it for C here.
  if (scratch.weights.size() < static_cast<std::size_t>(C)) scratch.weights.resize(C);
  float* e = scratch.weights.data();
  const double inv_tau = InverseRowTau(block.row_tau);
  int top = 0;
  for (int k = 0; k < C; ++k) {
    const std::int16_t* ck = &ctx->leaves[static_cast<std::size_t>(k) * ctx->stride];
    // The gate leaf counts like one more token, so counts run from 0 to T+1. Leaves (1, 0, 2) with
    // gate 1 against a context row (1, 4, 2) with gate 1 give 3 of 4.
    int matches = ck[T] == gate_leaf ? 1 : 0;
    for (int t = 0; t < T; ++t) matches += ck[t] == leaves[t] ? 1 : 0;
    e[k] = static_cast<float>(matches);
    top = matches > top ? matches : top;
  }
  const double inv_sum = CountContextWeights(e, C, top, inv_tau);
  for (int c = 0; c < K; ++c)
    attended[c] = AttendedOutput(e, inv_sum, ctx->outputs.data(), C, K, c);
  return true;
}

// Expresses the output as one weight per raw token value, folding self-attention back onto the
// tokens it draws from. It passes no tables, so logits come from the vectors, and it leaves out
// cross-sample mixing.
void EffectiveTokenWeights(const AttentiveBlock& block, const std::int16_t* leaves,
                           std::int16_t gate_leaf, double eta_attn, double* weight) {
  const int T = block.num_tokens, H = block.num_heads;
  RowScratch& scratch = ThreadScratch();
  SizeScratch(scratch, T, H, block.num_outputs);
  float* beta = scratch.weights.data() + T;
  if (!ScalarAttention(block, leaves, gate_leaf, nullptr, scratch, beta)) {
    for (int t = 0; t < T; ++t) weight[t] = beta[t];
    return;
  }
  // MixTokens: mixed[q] = (1 - eta) v[q] + sum_h rho_a[h] eta sum_k S[h][q][k] v[k], so token
  // k's value enters the output sum_q beta[q] mixed[q] with the weight below.
  const float keep = static_cast<float>(1.0 - eta_attn);
  const float* sa = scratch.attention.data();
  for (int k = 0; k < T; ++k) weight[k] = static_cast<double>(beta[k]) * keep;
  for (int h = 0; h < H; ++h) {
    const double head_weight = static_cast<float>(block.rho_a[h] * eta_attn);
    for (int q = 0; q < T; ++q) {
      for (int k = 0; k < T; ++k) {
        // Example with one head, rho_a = 1, eta = 0.5, beta = (0.6, 0.4) and S rows (0.9, 0.1) and
        // (0.2, 0.8): token 0 gets 0.3 + 0.27 + 0.04 = 0.61 and token 1 gets 0.2 + 0.03 + 0.16 =
        // 0.39, which still sum to 1.
        weight[k] += static_cast<double>(beta[q]) * head_weight * sa[(h * T + q) * T + k];
      }
    }
  }
}

void BuildBlockContext(const AttentiveBlock& block, const BlockLUT& lut,
                       const std::vector<std::uint8_t>& context_bins, std::int32_t context_rows,
                       std::int32_t num_features, const Config& config, BlockContext* ctx) {
  *ctx = BlockContext();
  // Returning here leaves num_context at 0, which is what CrossSampleAttended and ApplyBlockRows
  // test to skip the mixing.
  if (block.tier < 3 || block.cross_gamma == 0.0f || context_rows <= 0) return;
  const int T = block.num_tokens, K = block.num_outputs;
  ctx->num_context = context_rows;
  // Each context row stores its T token leaves followed by its gate leaf, the order
  // CrossSampleAttended compares against.
  ctx->stride = T + 1;
  ctx->leaves.assign(static_cast<std::size_t>(context_rows) * (T + 1), 0);
  ctx->outputs.assign(static_cast<std::size_t>(context_rows) * K, 0.0);
  // Rows can run in parallel because iteration k writes only its own slices of leaves and outputs,
  // both sized beforehand, and ComputeCarrier's scratch is per thread.
  ParallelFor(0, context_rows, 0, [&](std::int64_t k) {
    const std::uint8_t* bins = &context_bins[static_cast<std::size_t>(k) * num_features];
    std::int16_t* leaves = &ctx->leaves[static_cast<std::size_t>(k) * (T + 1)];
    leaves[T] = RouteRow(
        block, [&](std::int32_t f) { return static_cast<int>(bins[f]); }, leaves);
    // Calls ComputeCarrier rather than ApplyBlock so that the stored outputs are the context rows'
    // own, neither mixed with other rows nor scaled by the learning rate.
    ComputeCarrier(block, leaves, leaves[T], config.eta_attn,
                   &ctx->outputs[static_cast<std::size_t>(k) * K], nullptr, &lut);
  });
}

}  // namespace tarnlight
