// Consistency checks of a model read from a file. A model file is outside input: these checks
// make sure that no count drives an unbounded allocation and that every index prediction will
// use (tree nodes, leaf ids, split features, offsets into the block arrays, context rows) stays
// inside its array. Each failure throws IOError naming the offending field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/attentive_block.h"
#include "model/model.h"
#include "tree/tree.h"

namespace tarnlight {

// Leaves per tree: leaf ids are stored as 16-bit integers and the growers stop at 64.
constexpr std::int32_t kMaxTreeLeaves = 64;
// Outputs per row. Far above any class count a boosted model can train with; it bounds the
// per-row score buffers a model without blocks would otherwise let prediction allocate.
constexpr std::int32_t kMaxModelOutputs = 1 << 16;

// num_leaves in [1, kMaxTreeLeaves]; called before the node arrays are sized.
void CheckLeafCount(std::int32_t num_leaves);
// Every child reference names a node or leaf of this tree, no node is reached twice (so the
// walk from node 0 ends at a leaf within num_leaves - 1 steps), and split features are >= 0.
void CheckTreeLinks(const Tree& tree);

// The model's output count K in [1, kMaxModelOutputs].
void CheckOutputCount(std::int32_t num_outputs);
// T in [1, 16], H in [0, 4], K equal to the model's, d in [1, 8], tier in [0, 3],
// G in [1, kMaxTreeLeaves]; called before anything sized by them is read.
void CheckBlockDims(const AttentiveBlock& block, std::int32_t model_outputs);
void CheckAttentionMode(const std::string& mode);
// Each L_t in [1, kMaxTreeLeaves].
void CheckTokenLeaves(const AttentiveBlock& block);
// Token tree t has L_t leaves and the gate tree has G leaves, so routed leaf ids index the
// arrays sized from L_t and G.
void CheckBlockTrees(const AttentiveBlock& block);
// Array sizes derived from T, H, K, d, G and L_t, as the block layout defines them.
void CheckBlockArrays(const AttentiveBlock& block);
// token_mask holds 0 or T entries.
void CheckTokenMaskCount(std::uint32_t count, std::int32_t num_tokens);

// Every leaf value and attention parameter of the block (leaf_value, query, key, token_bias,
// self_query, self_key, pair_bias, rho, rho_a, cross_gamma, row_tau) is finite: a corrupted
// file whose checksum was recomputed would otherwise load and predict NaN or infinity.
void CheckBlockValuesFinite(const AttentiveBlock& block);
// Each value is finite; `what` names the array in the message.
void CheckFinite(const char* what, const float* values, std::size_t n);
void CheckFinite(const char* what, const double* values, std::size_t n);
// The text is well-formed UTF-8 (no stray continuation bytes, overlong forms, surrogates or
// code points above U+10FFFF); `what` names it in the message.
void CheckUtf8(const char* what, const std::string& text);

// Model-wide: the context holds context_rows x features bytes with at least one feature
// (features = the number of bin mappers when the file has them, otherwise the context's bytes
// per row), so the row count is bounded by the file size; every split feature is below the
// feature count.
void CheckModelFeatures(const Model& model);

}  // namespace tarnlight
