// Attention of one row in the eight lanes of an AVX2 register, for blocks of at most eight
// tokens and four heads: the readout softmax and token weights with the tokens as lanes, and
// (one output only) the token self-attention - softmax over the key tokens, mixed values and
// gradient statistics - with the query tokens as lanes. Each lane performs the scalar row
// loops' operations in their order, so the results equal theirs bit for bit.
#pragma once

#include <cstdint>

namespace tarnlight {

constexpr int kLaneTokens = 8;
constexpr int kLaneHeads = 4;
// Outputs per block the eight-row kernel takes (a multiclass block has one per class).
constexpr int kLaneOutputs = 8;

// Per-pass constants of the lane kernels, padded to eight lanes with zeros.
struct alignas(32) PassLanes {
  std::int32_t token_leaves[kLaneTokens];  // L_t
  std::int32_t value_offset[kLaneTokens];  // start of token t's leaf values (one output)
  std::uint32_t mask[kLaneTokens];         // the query tokens' key masks
  std::int32_t key_offset[kLaneTokens];    // start of token t's keys, L_u * H * d summed over u < t
};

// One row's leaves in lanes. Written with vector stores, so the kernels' vector loads of them
// never wait for scalar stores still in flight (which would wait for every older store, among
// them the previous row's statistics).
struct alignas(32) RowLanes {
  std::int32_t leaf[kLaneTokens];
  std::int32_t readout_offset[kLaneTokens];  // t * readout_stride + leaf
  float value[kLaneTokens];  // raw leaf value (one output); 0 for a leaf id out of range
};

// Fills `out` for row i from the token-major leaf ids (n rows per token); the values only when
// leaf_value is given (blocks with one output).
void FillRowLanes(const std::int16_t* leaf, std::int64_t n, std::int64_t i, int tokens,
                  std::int32_t readout_stride, const PassLanes& pass, const float* leaf_value,
                  RowLanes& out);

// Readout gradient statistics of one row with one output, the tokens as lanes: per head h,
// ō = sum_t alpha_t * mixed_t, w_t = rho[h] * alpha_t, grad_t = dw_t * residual with
// dw_t = float(mixed_t - ō) * w_t, plus the entropy term when lambda_ent > 0, and
// curv_t = eps + dw_t^2 * hess; written as [h][t].
struct ReadoutGradInputs {
  int tokens;
  int heads;
  const float* alpha;      // [h][t]
  const float* log_alpha;  // [h][t]
  const float* mixed;      // [t]
  const float* rho;        // H readout head weights
  float residual;
  float hess;
  float eps;
  float lambda_ent;
};
void ReadoutGradientsLanes(const ReadoutGradInputs& in, float* grad, float* curv);

// eff[t] = float((1 - eta) * weight[t] + eta * sum_q weight[q] * sum_h rho_a[h] * S[h][q][t]),
// the tokens t as lanes; sa holds S as [h][q][t].
void EffectiveWeightLanes(const float* sa, const float* weight, const float* rho_a, int heads,
                          int tokens, double eta, float* eff);

// The readout softmax of one head over the logits table[offset[t]] (ReadoutSoftmaxLanes without
// the logarithms) added into the token weights as beta[t] = fmaf(rho, alpha[t], beta[t]): one
// head's step of TokenWeightLanes, for prediction, which needs no alpha.
void ReadoutBetaLanes(const float* table, const std::int32_t* offset, int tokens, float rho,
                      float* beta);

// What the self-attention kernels read of one row whose leaf ids all lie in their trees' ranges.
struct SelfLaneRow {
  int tokens;                 // T <= kLaneTokens
  int heads;                  // H <= kLaneHeads
  const float* table;         // the self-attention table, [h][q][k][a][b]
  std::int64_t max_leaves;    // its leaf stride
  const RowLanes* lanes;      // the row's leaves and values
  const std::uint32_t* mask;  // PassLanes::mask, or nullptr without a mask
};

// One row's probabilities with the query token as the lane: p[h][k][q] = S[h][q][k].
struct alignas(32) SelfLaneState {
  float p[kLaneHeads][kLaneTokens][kLaneTokens];
};

// What the gradient statistics need besides the probabilities.
struct SelfGradInputs {
  const float* weight;  // the row's T token weights
  const float* rho_a;   // H self-attention head weights
  double eta;           // mixing weight
  float residual;       // the row's residual and Hessian in single precision
  float hess;
  float eps;  // curvature damping
  const double*
      diversity;    // diversity gradient transposed to [h][k][q] (8 x 8 per head), or nullptr
  double inv_rows;  // 1 / max(N, 1)
};

// Whether this build has the lane kernels and they are switched on. Tests switch them off to
// compare with the scalar row loops.
bool AttentionLanesActive();
void SetAttentionLanesEnabled(bool enabled);

// Readout softmax of one head: logits table[offset[t]] for t < T (offset holds kLaneTokens
// entries); writes alpha[t] and log_alpha[t] = logit - max - ln(sum + 1e-15).
void ReadoutSoftmaxLanes(const float* table, const std::int32_t* offset, int tokens, float* alpha,
                         float* log_alpha);

// TokenWeights (attention_kernels.h) with the tokens as lanes: weight[t] = fmaf(rho[h],
// alpha[h * T + t], weight[t]) over the heads in order, from 0.
void TokenWeightLanes(const float* alpha, const float* rho, int heads, int tokens, float* weight);

// S[h][q][k] from the table for every head: written to sa ([h][q][k], T * T per head) and state.
void SelfSoftmaxLanes(const SelfLaneRow& row, float* sa, SelfLaneState& state);

// Self-attention logits computed from the vectors instead of a table (prediction keeps no
// self-attention table): AttentionLogit(scale, self query, self key, d, pair_bias[h][q][k]), the
// same bits as the table entry, with the fused dot product of the self query of
// (q, leaf q, h) and the self key of (k, leaf k, h); masked pairs -1e30; then the softmax.
struct SelfDirectRow {
  int tokens;               // T <= kLaneTokens
  int heads;                // H <= kLaneHeads
  int d;                    // d_attn
  const float* self_query;  // packed [t][l][h][d]
  const float* self_key;
  const std::int32_t* key_offset;  // PassLanes::key_offset
  const float* pair_bias;          // [h][k][q], kLaneTokens x kLaneTokens per head
  float scale;                     // 1 / sqrt(d)
  const RowLanes* lanes;           // the row's leaves
  const std::uint32_t* mask;       // PassLanes::mask, or nullptr without a mask
};
void SelfSoftmaxDirectLanes(const SelfDirectRow& row, SelfLaneState& state);

// One block evaluated for eight rows at once, the rows as lanes (blocks of at most eight tokens,
// four heads and kLaneOutputs outputs): every lane performs ComputeCarrier's scalar operations
// in their order, so each row's outputs have the bits of the row-at-a-time kernels. With the
// rows as lanes the softmaxes need no reduction across lanes, and a head's T gathers are
// independent. The attention is computed once per row and serves every output.
struct RowsBlockLanes {
  int tokens;                  // T <= kLaneTokens
  int heads;                   // H <= kLaneHeads
  std::int32_t gate_leaves;    // G
  std::int32_t max_leaves;     // Lmax, the readout table's leaf stride
  const float* readout;        // BlockLUT::readout, [h][t][g][l]
  const float* rho;            // H readout head weights
  const float* leaf_value;     // the block's packed leaf values, K per leaf
  const PassLanes* pass;       // token_leaves, value_offset, mask and key_offset
  // Token self-attention, when `self` is set: logits from the table self_table ([h][q][k][a][b],
  // leaf stride Lmax) when it is given, else from the vectors as SelfSoftmaxDirectLanes.
  bool self;
  const float* self_table;
  const float* self_query;  // packed [t][l][h][d]
  const float* self_key;
  const float* pair_bias;  // [h][q][k]
  const std::uint32_t* mask;  // the query tokens' key masks, or nullptr without a mask
  int d;                      // d_attn
  float scale;                // SelfScale(d)
  const float* rho_a;         // H self-attention head weights
  double eta;                 // mixing weight
  int outputs = 1;            // K <= kLaneOutputs
};

// What training's pass over all rows keeps of the eight rows besides their outputs, each as
// [r][t] (T floats per row) for the rows r < count: the readout token weights (TokenWeightLanes'
// bits) and, when `effective` is set, the effective weights (EffectiveWeightLanes' bits; the
// token weights themselves without self-attention).
struct RowsWeights {
  float* token;
  float* effective;
};

// The block outputs of eight rows (out[c * kLaneTokens + r] is row r's output c, as
// ComputeCarrier's BlockOutput) from their leaves: leaves[t * stride + r] is row r's leaf in
// token tree t for t < T and its gate leaf for t = T. Rows r >= count are not read and their
// outputs are filler. beta, when given, receives the readout token weights as [t][r]; weights,
// when given (blocks of one output only), what training keeps of the rows.
void BlockRowsLanes(const RowsBlockLanes& block, const std::int16_t* leaves, std::int64_t stride,
                    int count, double* out, float* beta, const RowsWeights* weights = nullptr);

// The readout softmax of eight rows, the rows as lanes: for every head ReadoutSoftmaxLanes' alpha
// and log_alpha of each row, the same bits. leaves[t * stride + r] is row r's leaf in token tree
// t, the gate leaf at t = T; table is the readout table [h][t][g][l] with G * Lmax entries per
// token. Rows r < count whose leaves all lie in their trees' ranges (token_leaves, gate_leaves)
// get their H * T values written at alpha + r * H * T and log_alpha + r * H * T, as [h][t];
// the return value has bit r set for those rows.
struct ReadoutRows {
  int tokens;  // 2 <= T <= kLaneTokens
  int heads;   // H <= kLaneHeads
  std::int32_t gate_leaves;
  std::int32_t max_leaves;
  const float* table;
  const std::int32_t* token_leaves;  // L_t
};
unsigned ReadoutRowsLanes(const ReadoutRows& in, const std::int16_t* leaves, std::int64_t stride,
                          int count, float* alpha, float* log_alpha);

// state from probabilities an earlier pass stored in sa.
void LoadSelfLanes(const SelfLaneRow& row, const float* sa, SelfLaneState& state);

// MixTokens (attention_kernels.h) for one output with the query tokens as lanes:
// mixed[q] = float(1 - eta) * v_q, then for every head h and key token k in order
// mixed[q] = fmaf(float(rho_a[h] * eta) * S[h][q][k], v_k, mixed[q]).
void MixLanes(const SelfLaneRow& row, const SelfLaneState& state, const float* rho_a, double eta,
              float* mixed);

// The self-attention gradient and curvature of every logit, written as [h][q][k].
void SelfGradientsLanes(const SelfLaneRow& row, const SelfLaneState& state,
                        const SelfGradInputs& in, float* grad, float* curv);

}  // namespace tarnlight
