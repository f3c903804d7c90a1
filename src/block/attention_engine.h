// The attention engine of one block: initial leaf values and random queries and keys, the two
// logit tables, and the forward pass that turns each row's leaves into attention
// probabilities, mixed token values, the block output and the refit's gradient statistics.
#pragma once

#include <cstdint>
#include <vector>

#include "block/attention_tables.h"
#include "block/block_params.h"
#include "block/block_work.h"
#include "data/token_plan.h"
#include "dist/collective.h"
#include "tarnlight/config.h"

namespace tarnlight {

// Which parts of a forward pass to recompute. The block trainer sets all six; the refit and the
// line search clear the parts their parameter change cannot affect.
struct ForwardOpts {
  bool recompute_readout = true;    // readout alpha from the readout table
  bool recompute_self_attn = true;  // self-attention and mixed values from the self table
  bool compute_effective_weight = true;
  bool readout_gradients = true;    // readout_grad / readout_curv
  bool self_attn_gradients = true;  // self_grad / self_curv (with the diversity term)
  bool collect_head_maps = true;    // head_map mean over rows
  // The stored self_attn already holds the softmax of the current self table for the current
  // leaves (the caller changed nothing it depends on since the pass that wrote it), so
  // recompute_self_attn redoes only the mixing, skipping the per-row softmax.
  bool self_attn_current = false;
};

// Per token tree, each leaf's gradient and Hessian sums over the rows in it ([l][k], the rows
// in ascending order, then summed over the workers) and its row count over every worker. The
// gate gradient and the leaf values' start both read them.
struct TokenLeafSums {
  std::vector<std::vector<double>> grad;
  std::vector<std::vector<double>> hess;
  std::vector<std::vector<std::int64_t>> count;
};

class AttentionEngine {
 public:
  // Keeps references to config and plan; holds no other state, so one engine serves every
  // block of a training run.
  AttentionEngine(const Config& config, std::int32_t num_rows, const TokenPlan& plan);

  // Leaf values from one Newton step per leaf on the rows in it (the leaf ids must already be
  // in work.leaf); random values in [-0.01, 0.01) for the readout queries and keys in "qk_leaf"
  // mode, then for the self-attention queries and keys when the parameters have them.
  void InitParams(BlockParams& params, const std::vector<double>& grad,
                  const std::vector<double>& hess, const BlockWork& work) const;
  // The same from leaf sums SumTokenLeaves made for these token trees.
  void InitParams(BlockParams& params, const TokenLeafSums& sums) const;

  // The leaf sums of the token trees with token_leaves[t] leaves, from the leaf ids in work.leaf
  // (ids outside a tree's range count nowhere). Tokens run on the team, each leaf's sums one
  // chain in row order, so the sums do not depend on the thread count.
  void SumTokenLeaves(const std::vector<std::int32_t>& token_leaves,
                      const std::vector<double>& grad, const std::vector<double>& hess,
                      const BlockWork& work, TokenLeafSums* sums) const;

  // Data-parallel training: the leaf sums of SumTokenLeaves are summed over the workers (null: this
  // process's rows are all the rows).
  void SetCollective(Collective* collective) { collective_ = collective; }

  // Every readout logit: bias plus direct score ("score_tree"), or bias plus scaled q.k.
  void BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) const;

  // Every self-attention logit: pair bias plus scaled self_query.self_key.
  void BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) const;

  // Fills the per-row fields of work from the tables and the leaf values; grad and hess are
  // the block's N * K gradients and Hessians. With uniform set every head attends uniformly,
  // there is no self-attention and no gradient statistics are written. A leaf id outside its
  // tree's range contributes a zero value and a zero logit.
  void Forward(const BlockParams& params, const ReadoutLUT& readout, const SelfAttnLUT& self,
               const std::vector<double>& grad, const std::vector<double>& hess, BlockWork& work,
               bool uniform, const ForwardOpts& opts) const;

  // The loss-model part of Q (Refitter::EvaluateQ without the penalties) for the outputs and
  // readout attention a non-uniform Forward with these tables and leaf values would leave in
  // work, the same number to the last bit, computed row by row in scratch: it reads the leaf
  // ids of work and writes nothing, which makes a line-search probe cheap.
  double ForwardLoss(const BlockParams& params, const ReadoutLUT& readout, const SelfAttnLUT& self,
                     const std::vector<double>& grad, const std::vector<double>& hess,
                     BlockWork& work) const;

 private:
  const Config& config_;
  std::int32_t num_rows_;
  Collective* collective_ = nullptr;
  const TokenPlan& plan_;
};

}  // namespace tarnlight
