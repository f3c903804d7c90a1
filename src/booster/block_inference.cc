// Block inference: logit tables, context outputs and the per-row block output.
#include "booster/block_inference.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/parallel.h"

namespace tarnlight {

namespace {

// Per-thread scratch, grown on demand and kept for the thread's lifetime so that no row
// allocates once the buffers are large enough.
struct RowScratch {
  std::vector<float> values;   // 2*T*K: raw token values, then mixed values
  std::vector<float> weights;  // C context weights, or T logits
  std::vector<double> out;     // K
};

// ComputeCarrier and ApplyBlock get the same object when they run on one thread. A pointer into a
// buffer therefore holds only until that buffer is resized or filled again on that thread.
RowScratch& ThreadScratch() {
  thread_local RowScratch scratch;
  return scratch;
}

// Sums in single precision in rising j, each fused step rounding once. A different order could
// change the last bits of a logit.
float Dot(const float* a, const float* b, int d) {
  float s = 0.0f;
  for (int j = 0; j < d; ++j) s = std::fmaf(a[j], b[j], s);
  return s;
}

// Start of token t's keys (or leaf values, with per_leaf = K) in the packed arrays.
std::size_t TokenOffset(const AttentiveBlock& block, int t, std::size_t per_leaf) {
  // Tokens have differing leaf counts, so the start is a running sum rather than a product. With
  // token_leaves {3, 4, 2} and per_leaf 8, token 2 starts at (3 + 4) * 8 = 56.
  std::size_t offset = 0;
  for (int u = 0; u < t; ++u) offset += static_cast<std::size_t>(block.token_leaves[u]) * per_leaf;
  return offset;
}

// BuildBlockLUT and ComputeCarrier both ask this one question, so the self table is built and read
// under the same condition.
bool HasSelfAttention(const AttentiveBlock& block) {
  return block.tier >= 2 && !block.self_query.empty();
}

// Softmax over n logits in place, single precision, scale 1 / (sum + 1e-15).
void Softmax(float* z, int n) {
  // Subtracting the largest logit makes the largest exponent 0, so exp cannot overflow. Reading
  // z[0] requires n >= 1. Logits {0, ln 3} become {1/3, 1}, their sum is 4/3, and the result is
  // {0.25, 0.75}.
  float m = z[0];
  for (int j = 1; j < n; ++j) m = std::max(m, z[j]);
  float sum = 0.0f;
  for (int j = 0; j < n; ++j) {
    z[j] = std::exp(z[j] - m);
    sum += z[j];
  }
  const float scale = 1.0f / (sum + 1e-15f);
  for (int j = 0; j < n; ++j) z[j] *= scale;
}

}  // namespace

// Computes each logit ComputeCarrier could need, one per head, token, gate leaf and token leaf, so
// that a row costs a lookup instead of a dot product. Without include_self the self table stays
// empty and ComputeCarrier works those logits out from the stored vectors.
void BuildBlockLUT(const AttentiveBlock& block, BlockLUT* lut, bool include_self) {
  const int T = block.num_tokens, H = block.num_heads, G = block.gate_leaves, d = block.d_attn;
  // Rows are padded to the widest token so that one stride serves every token. Entries past a
  // token's own leaf count stay 0 and match no leaf.
  int lmax = 1;
  for (int t = 0; t < T; ++t) lmax = std::max(lmax, block.token_leaves[t]);
  lut->max_leaves = lmax;
  lut->readout.assign(static_cast<std::size_t>(H) * T * G * lmax, 0.0f);
  // An empty self table is the signal for direct computation, so a reused lut must not keep the
  // table of an earlier block.
  lut->self.clear();
  const float s = 1.0f / std::sqrt(static_cast<float>(d));
  const bool score_tree = block.attention_mode == "score_tree";
  // A score_tree query holds one ready score per token. Otherwise it holds d numbers to be
  // multiplied with a key.
  const int query_width = score_tree ? T : d;
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      const float bias = block.token_bias[h * T + t];
      const std::size_t key_base = TokenOffset(block, t, static_cast<std::size_t>(H) * d);
      for (int g = 0; g < G; ++g) {
        const float* query = &block.query[(static_cast<std::size_t>(g) * H + h) * query_width];
        // The index order is head, token, gate leaf, token leaf, and ComputeCarrier must repeat
        // it. With T=3, G=4 and lmax=5, the row for h=1, t=2, g=3 starts at ((1*3+2)*4+3)*5 = 115.
        float* row = &lut->readout[((static_cast<std::size_t>(h) * T + t) * G + g) * lmax];
        for (int l = 0; l < block.token_leaves[t]; ++l) {
          if (score_tree) {
            row[l] = query[t] + bias;
          } else {
            const float* key = &block.key[key_base + (static_cast<std::size_t>(l) * H + h) * d];
            row[l] = std::fmaf(s, Dot(query, key, d), bias);
          }
        }
      }
    }
  }
  if (!include_self || !HasSelfAttention(block)) return;
  // The size grows with the square of both the token count and lmax: 4 heads, 8 tokens and 16
  // leaves take 65536 floats.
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
            // The pair is directed: a is the leaf of the attending token q and b the leaf of the
            // attended token k, so swapping them reads another logit.
            table[a * lmax + b] = std::fmaf(s, Dot(sq, sk, d), bias);
          }
        }
      }
    }
  }
}

// Overwrites the K values in out but adds to carrier, which the caller must have initialised. A
// null lut or an empty table switches to computing the logits directly.
void ComputeCarrier(const AttentiveBlock& block, const std::int16_t* leaves, std::int16_t gate_leaf,
                    double eta_attn, double* out, float* carrier, const BlockLUT* lut) {
  const int T = block.num_tokens, H = block.num_heads, K = block.num_outputs, d = block.d_attn;
  RowScratch& scratch = ThreadScratch();
  // Both buffers are sized before any pointer is taken, since a resize may move the storage.
  if (scratch.values.size() < static_cast<std::size_t>(2 * T * K)) scratch.values.resize(2 * T * K);
  // Two stretches of T floats share this buffer: the logits of the head in hand, then the token
  // weights beta summed over heads.
  if (scratch.weights.size() < static_cast<std::size_t>(2 * T)) scratch.weights.resize(2 * T);
  float* values = scratch.values.data();
  float* mixed = values + T * K;
  float* logits = scratch.weights.data();
  float* beta = logits + T;
  const bool use_lut = lut != nullptr && !lut->readout.empty();
  const bool score_tree = block.attention_mode == "score_tree";
  const float s = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  const int query_width = score_tree ? T : d;

  // 1. Raw token values.
  for (int t = 0; t < T; ++t) {
    const float* v = &block.leaf_value[TokenOffset(block, t, K) + static_cast<std::size_t>(leaves[t]) * K];
    std::copy(v, v + K, values + t * K);
    // The scratch still holds the previous row's weights, so the sum must restart at zero.
    beta[t] = 0.0f;
  }

  // 2-3. Readout attention per head, mixed into token weights by rho.
  for (int h = 0; h < H; ++h) {
    const float* query = &block.query[(static_cast<std::size_t>(gate_leaf) * H + h) * query_width];
    for (int t = 0; t < T; ++t) {
      if (use_lut) {
        logits[t] = lut->readout[((static_cast<std::size_t>(h) * T + t) * block.gate_leaves +
                                  gate_leaf) * lut->max_leaves + leaves[t]];
      } else if (score_tree) {
        logits[t] = query[t] + block.token_bias[h * T + t];
      } else {
        const float* key = &block.key[TokenOffset(block, t, static_cast<std::size_t>(H) * d) +
                                      (static_cast<std::size_t>(leaves[t]) * H + h) * d];
        logits[t] = std::fmaf(s, Dot(query, key, d), block.token_bias[h * T + t]);
      }
    }
    Softmax(logits, T);
    // Each head's softmax sums to about 1, so beta sums to about the total of rho.
    for (int t = 0; t < T; ++t) beta[t] = std::fmaf(block.rho[h], logits[t], beta[t]);
  }
  if (carrier != nullptr) {
    for (int t = 0; t < T; ++t) carrier[t] += beta[t];
  }

  // 4. Token self-attention mixes the values.
  const float* final_values = values;
  if (HasSelfAttention(block)) {
    const float keep = static_cast<float>(1.0 - eta_attn);
    // With eta_attn 0.3 a token keeps 0.7 of its own value and the heads share out the other 0.3
    // through rho_a. Mixing reads values and writes mixed, so no token sees an already mixed
    // neighbour.
    for (int j = 0; j < T * K; ++j) mixed[j] = keep * values[j];
    const bool use_self_lut = lut != nullptr && !lut->self.empty();
    const int lmax = use_self_lut ? lut->max_leaves : 1;
    for (int h = 0; h < H; ++h) {
      for (int q = 0; q < T; ++q) {
        // Bit k lets token q attend to token k, and an empty mask lets it attend to all. The shift
        // on 32 bits limits a block to 32 tokens.
        const std::uint32_t mask = block.token_mask.empty() ? ~0u : block.token_mask[q];
        for (int k = 0; k < T; ++k) {
          if (!((mask >> k) & 1u)) {
            // Large enough to vanish in exp beside an ordinary logit, yet finite, so subtracting
            // the maximum gives 0 and not NaN if a whole row is masked.
            logits[k] = -1e30f;
          } else if (use_self_lut) {
            logits[k] = lut->self[(((static_cast<std::size_t>(h) * T + q) * T + k) * lmax +
                                   leaves[q]) * lmax + leaves[k]];
          } else {
            const float* sq =
                &block.self_query[TokenOffset(block, q, static_cast<std::size_t>(H) * d) +
                                  (static_cast<std::size_t>(leaves[q]) * H + h) * d];
            const float* sk = &block.self_key[TokenOffset(block, k, static_cast<std::size_t>(H) * d) +
                                              (static_cast<std::size_t>(leaves[k]) * H + h) * d];
            logits[k] = std::fmaf(s, Dot(sq, sk, d),
                                  block.pair_bias[(static_cast<std::size_t>(h) * T + q) * T + k]);
          }
        }
        Softmax(logits, T);
        const float head_weight = static_cast<float>(block.rho_a[h] * eta_attn);
        for (int k = 0; k < T; ++k) {
          const float w = head_weight * logits[k];
          for (int c = 0; c < K; ++c) {
            mixed[q * K + c] = std::fmaf(w, values[k * K + c], mixed[q * K + c]);
          }
        }
      }
    }
    final_values = mixed;
  }

  // 5. Output: token weights times (mixed) values, in double, token order.
  for (int c = 0; c < K; ++c) {
    double acc = 0.0;
    for (int t = 0; t < T; ++t) {
      acc = std::fma(static_cast<double>(beta[t]), static_cast<double>(final_values[t * K + c]), acc);
    }
    out[c] = acc;
  }
}

// Adds the block's output, scaled by the learning rate, to scores. The output comes from
// ComputeCarrier and, at tier 3 and up, is blended with the outputs of similar context rows.
void ApplyBlock(const AttentiveBlock& block, const std::int16_t* leaves, std::int16_t gate_leaf,
                const Config& config, double* scores, float* carrier, const BlockLUT* lut,
                const BlockContext* ctx) {
  const int T = block.num_tokens, K = block.num_outputs;
  RowScratch& scratch = ThreadScratch();
  if (scratch.out.size() < static_cast<std::size_t>(K)) scratch.out.resize(K);
  // This pointer stays valid across the next call because ComputeCarrier resizes only values and
  // weights.
  double* y = scratch.out.data();
  ComputeCarrier(block, leaves, gate_leaf, config.eta_attn, y, carrier, lut);

  const double gamma = block.cross_gamma;
  if (block.tier >= 3 && gamma != 0.0 && ctx != nullptr && ctx->num_context > 0) {
    const int C = ctx->num_context;
    // The weights buffer may have been used by ComputeCarrier above; size it for C here.
    if (scratch.weights.size() < static_cast<std::size_t>(C)) scratch.weights.resize(C);
    float* e = scratch.weights.data();
    // A smaller row_tau sharpens the preference for close matches. At 0.5, rows with 4 and 2
    // matches score 8 and 4, so the second weighs exp(-4), about 0.018, of the first.
    const double inv_tau = block.row_tau > 0 ? 1.0 / static_cast<double>(block.row_tau) : 1.0;
    float m = -1e30f;
    for (int k = 0; k < C; ++k) {
      const std::int16_t* ck = &ctx->leaves[static_cast<std::size_t>(k) * ctx->stride];
      // Slot T of a context row holds its gate leaf, so matches runs from 0 to T + 1.
      int matches = ck[T] == gate_leaf ? 1 : 0;
      for (int t = 0; t < T; ++t) matches += ck[t] == leaves[t] ? 1 : 0;
      e[k] = static_cast<float>(matches * inv_tau);
      m = std::max(m, e[k]);
    }
    double sum = 0.0;
    for (int k = 0; k < C; ++k) {
      e[k] = std::exp(e[k] - m);
      sum += e[k];
    }
    const double inv_sum = 1.0 / (sum + 1e-30);
    for (int c = 0; c < K; ++c) {
      double tc = 0.0;
      for (int k = 0; k < C; ++k) tc += static_cast<double>(e[k]) * ctx->outputs[static_cast<std::size_t>(k) * K + c];
      // A weighted average of the row's own output and the context mean: gamma 0.25, own output 2
      // and context mean 4 give 1.5 + 1 = 2.5.
      y[c] = (1.0 - gamma) * y[c] + inv_sum * tc * gamma;
    }
  }
  for (int c = 0; c < K; ++c) scores[c] = std::fma(y[c], config.learning_rate, scores[c]);
}

void BuildBlockContext(const AttentiveBlock& block, const BlockLUT& lut,
                       const std::vector<std::uint8_t>& context_bins, std::int32_t context_rows,
                       std::int32_t num_features, const Config& config, BlockContext* ctx) {
  *ctx = BlockContext();
  // The reset context has num_context 0, which ApplyBlock takes as a block without a cross-sample
  // term.
  if (block.tier < 3 || block.cross_gamma == 0.0f || context_rows <= 0) return;
  const int T = block.num_tokens, K = block.num_outputs;
  ctx->num_context = context_rows;
  ctx->stride = T + 1;
  ctx->leaves.assign(static_cast<std::size_t>(context_rows) * (T + 1), 0);
  ctx->outputs.assign(static_cast<std::size_t>(context_rows) * K, 0.0);
  ParallelFor(0, context_rows, 0, [&](std::int64_t k) {
    // Context bins are stored row by row, unlike the per-feature columns that Dataset::Bins
    // returns.
    const std::uint8_t* bins = &context_bins[static_cast<std::size_t>(k) * num_features];
    std::int16_t* leaves = &ctx->leaves[static_cast<std::size_t>(k) * (T + 1)];
    leaves[T] = RouteRow(block, [&](std::int32_t f) { return static_cast<int>(bins[f]); }, leaves);
    // Calling ComputeCarrier rather than ApplyBlock stores outputs before any blending or learning
    // rate, so a context row never depends on other context rows.
    ComputeCarrier(block, leaves, leaves[T], config.eta_attn, &ctx->outputs[static_cast<std::size_t>(k) * K],
                   nullptr, &lut);
  });
}

}  // namespace tarnlight
