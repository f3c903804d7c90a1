// Evaluation of packed blocks on rows that were not part of the training pass (validation and
// prediction rows): the per-block logit tables, the tier-3 context outputs and the per-row block
// output with its cross-sample term.
#pragma once

#include <cstdint>
#include <vector>

#include "model/attention_lanes.h"
#include "model/attentive_block.h"
#include "tarnlight/config.h"

namespace tarnlight {

// Every readout (and optionally self-attention) logit a block can produce.
struct BlockLUT {
  std::vector<float> readout;   // [h][t][g][l], H*T*G*Lmax; entries with l >= L_t are 0
  std::vector<float> self;      // [h][q][k][a][b], H*T*T*Lmax*Lmax, or empty
  std::int32_t max_leaves = 1;  // Lmax
  // Single-token blocks only (else empty): the block output of a row depends on its gate leaf g
  // and token leaf l alone, so it is tabulated once. output[(g * L + l) * K + c] is output c and
  // weight[g * L + l] the readout token weight, both exactly as ComputeCarrier gives them.
  std::vector<double> output;
  std::vector<float> weight;
  // The block's constants for the lane kernels (blocks of at most eight tokens and four heads),
  // and its pair biases as [h][k][q] with eight query lanes.
  PassLanes lanes{};
  std::vector<float> pair_bias_lanes;
};

// The tier-3 context rows' leaves and block outputs (without the cross-sample term).
struct BlockContext {
  std::int32_t num_context = 0;      // C; 0 when the block has no cross-sample term
  std::int32_t stride = 0;           // T + 1
  std::vector<std::int16_t> leaves;  // [k][t] for t < T, then the gate leaf
  std::vector<double> outputs;       // [k][c], C*K
};

// Fills `lut` for `block`; self-attention logits only when include_self is set and the block
// carries self-attention parameters.
void BuildBlockLUT(const AttentiveBlock& block, BlockLUT* lut, bool include_self);

// Fills lut->output and lut->weight for a single-token block (clears them otherwise) by
// evaluating ComputeCarrier on every (gate leaf, token leaf) pair; lut->readout must be built.
void BuildSingleTokenOutputs(const AttentiveBlock& block, double eta_attn, BlockLUT* lut);

// Routes the model's C context rows (context_bins, C x F bytes row-major) through the block and
// stores their leaves and outputs; leaves ctx empty unless the block has a cross-sample term.
void BuildBlockContext(const AttentiveBlock& block, const BlockLUT& lut,
                       const std::vector<std::uint8_t>& context_bins, std::int32_t context_rows,
                       std::int32_t num_features, const Config& config, BlockContext* ctx);

// The block output of one row without the cross-sample term (K doubles into `out`). `carrier`,
// when given, receives the readout token weights (T entries, incremented). `lut` may be null or
// empty, in which case the logits are computed from the parameters.
void ComputeCarrier(const AttentiveBlock& block, const std::int16_t* leaves, std::int16_t gate_leaf,
                    double eta_attn, double* out, float* carrier, const BlockLUT* lut);

// Adds learning_rate x (block output with the cross-sample term) to the row's K scores.
void ApplyBlock(const AttentiveBlock& block, const std::int16_t* leaves, std::int16_t gate_leaf,
                const Config& config, double* scores, float* carrier, const BlockLUT* lut,
                const BlockContext* ctx);

// Whether ApplyBlockRows takes the block: at most kLaneOutputs outputs, two to eight tokens, at
// most four heads, a readout table and, with self-attention, its table or lane constants, on a
// build with the lane kernels (and them switched on).
bool BlockRowsFit(const AttentiveBlock& block, const BlockLUT& lut);

// ApplyBlock for `rows` rows at once, eight rows per lane kernel call (the same bits per row):
// leaves[t * stride + r] is row r's leaf in token tree t, the gate leaf at t = T; scores holds
// the rows' scores, K = the block's outputs per row. carriers, when given, receives each row's
// readout token weights (row r's at carriers + r * carrier_width, incremented). Only for blocks
// BlockRowsFit takes.
void ApplyBlockRows(const AttentiveBlock& block, const std::int16_t* leaves, std::int64_t stride,
                    std::int64_t rows, const Config& config, double* scores, float* carriers,
                    std::int32_t carrier_width, const BlockLUT& lut, const BlockContext* ctx);

// Tier 3: the attended context output of the row (K doubles into `attended`) that ApplyBlock
// mixes in with the block's gamma; false, writing nothing, when the block has no such term.
bool CrossSampleAttended(const AttentiveBlock& block, const std::int16_t* leaves,
                         std::int16_t gate_leaf, const BlockContext* ctx, double* attended);

// The row's effective token weights (T doubles): the block output before the cross-sample term
// is sum_t weight[t] * (token t's leaf value), up to rounding. Without self-attention these are
// the readout weights; with it, the readout weights carried through the mixing of the values.
void EffectiveTokenWeights(const AttentiveBlock& block, const std::int16_t* leaves,
                           std::int16_t gate_leaf, double eta_attn, double* weight);

// The row's leaf in every token tree (T entries) and its gate leaf; bin_of(f) gives its bins.
template <typename BinOf>
std::int16_t RouteRow(const AttentiveBlock& block, BinOf&& bin_of, std::int16_t* leaves) {
  for (std::int32_t t = 0; t < block.num_tokens; ++t) {
    leaves[t] = static_cast<std::int16_t>(block.token_trees[t].LeafOf(bin_of));
  }
  return static_cast<std::int16_t>(block.gate_tree.LeafOf(bin_of));
}

}  // namespace tarnlight
