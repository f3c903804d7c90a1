// One boosting iteration of tiers 0 to 3: gradients, one tree per token and a gate tree, the
// attention stage, the refit under the line search, the tier-3 cross-sample step and the score
// update. The trainer lives for one training run and owns all per-iteration working state.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "block/attention_engine.h"
#include "block/attention_sample.h"
#include "block/attention_tables.h"
#include "block/block_params.h"
#include "block/block_work.h"
#include "block/line_search.h"
#include "block/refitter.h"
#include "core/random.h"
#include "model/attentive_block.h"
#include "objective/objective.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"
#include "tree/tree.h"
#include "tree/tree_learner.h"

namespace tarnlight {

// Wall-clock seconds spent in the phases of the most recent TrainOneIter, for benchmarks.
struct IterationTimes {
  double gradients = 0.0;
  double trees = 0.0;      // token and gate tree growth, leaf walks and the gate gradient
  double attention = 0.0;  // parameter start, tables and the first forward pass
  double refit = 0.0;      // inner refit steps with their forward passes and line searches
  double finish = 0.0;     // cross-sample step, score update, diversity check, packing
};

class BlockTrainer {
 public:
  // Keeps references to config, train and objective for its lifetime.
  BlockTrainer(const Config& config, const Dataset& train, const Objective& objective);
  ~BlockTrainer();

  // One iteration (iter counts from 1): adds learning_rate times the block output to scores
  // (N * K values) and returns the packed block. prev_weight is the previous iteration's
  // work().token_weight ([i][t]) or empty; it may be work().token_weight itself, which the
  // iteration reads (token tree targets) before any of its passes writes it.
  AttentiveBlock TrainOneIter(int iter, std::vector<double>& scores,
                              const std::vector<float>& prev_weight);

  // Single-output token tree targets: token_grad[i] = w_i * grad[i] and token_hess[i] =
  // w_i^2 * hess[i] + h_min, with w_i = (1 - b) * prev[i][t] + b / T when prev is given;
  // grad[i] / T and (hess[i] + h_min) / T otherwise.
  void MakeTokenGH(int t, const std::vector<float>& prev);

  // Per row, the population standard deviation over the tokens of sum_k grad * (Newton value
  // of the row's leaf): how much the tokens disagree on the row. Written into `gate` (N). Keeps
  // the token trees' leaf sums it takes the Newton values from for the parameters' start.
  void MakeGateGH(const std::vector<Tree>& trees, std::vector<double>& gate);

  // Tier 3: mixes each row's output with those of the context rows it shares leaves with (every
  // context row, the row itself included when it is one), by the step gamma in (0, 1] that
  // minimises the quadratic loss model (0 when none helps).
  void ApplyCrossSample();

  // The block as prediction evaluates it. A uniform block (warm-up, tier 0) is packed with zero
  // readout queries, keys and biases and no self-attention, which prediction evaluates as the
  // uniform attention that training used.
  AttentiveBlock PackBlock(const std::vector<Tree>& token_trees, const Tree& gate_tree,
                           const BlockParams& params, bool uniform) const;

  // Tier-3 context rows (indices of training rows), set by the booster before the first
  // iteration. Over several workers `rows` are this worker's share, context rows
  // [first, first + rows.size()) of the `total` that the workers hold in rank order (total < 0:
  // rows.size()).
  void set_context_rows(std::vector<std::int32_t> rows, std::int64_t first = 0,
                        std::int64_t total = -1) {
    context_rows_ = std::move(rows);
    context_first_ = first;
    num_context_ = total < 0 ? static_cast<std::int64_t>(context_rows_.size()) : total;
  }

  // Data-parallel training: this trainer's dataset is one worker's rows, and every sum over
  // rows (histograms, leaf sums, Q) is summed over the workers through `collective`, so every
  // worker packs the same block. A collective call: every worker makes it before iteration 1.
  void SetCollective(Collective* collective);

  // Blocks on more rows than this fit their attention on a sample of this many rows and grow
  // their trees on samples of max(this, rows / tokens) rows (kAttentionSampleRows and
  // kTreeSampleRows unless set; smaller values let tests reach the sampled paths on small data).
  // Set before the first iteration.
  void set_attention_sample_rows(std::int32_t rows);

  int warmup_iters() const { return warmup_iters_; }
  const std::vector<bool>& bag_mask() const { return bag_mask_; }
  float cross_gamma() const { return cross_gamma_; }
  bool diversity_warned() const { return diversity_warned_; }
  const BlockWork& work() const { return work_; }
  BlockWork& work() { return work_; }
  const BlockParams& params() const { return params_; }
  const std::vector<double>& grad() const { return grad_; }
  const std::vector<double>& hess() const { return hess_; }
  const IterationTimes& times() const { return times_; }
  // Line-search outcomes summed over every iteration so far.
  LineSearchStats line_search_stats() const;

 private:
  // MakeGateGH's spreads with one output, from each token leaf's Newton value ([t][l]).
  void GateSpreadsOneOutput(const std::vector<Tree>& trees,
                            const std::vector<std::vector<double>>& value,
                            std::vector<double>& gate) const;
  void DrawBagMask(Rng& rng, int iter);
  std::vector<std::int32_t> SampleFeatures(std::vector<std::int32_t> features, Rng& rng) const;
  // Grows token t's tree over the rows set in `rows` (every row when empty).
  Tree GrowTokenTree(int t, const std::vector<std::int32_t>& features, bool use_prev,
                     const std::vector<float>& prev_weight, const std::vector<bool>& rows);
  // Leaf ids of every row in work.leaf slot `slot`; grown_on_all says the learner's last Grow
  // call produced `tree` from every row.
  void WalkRows(const Tree& tree, int slot, bool grown_on_all);
  // The rows each tree of this block is grown on above kTreeSampleRows rows (-1: every
  // bagged row; over several workers, this worker's share of them, which may be 0): attentive
  // tiers grow nine or more trees per block, and a tree's split search on a uniform sample of
  // max(sample rows, N / T) rows costs that fraction of a full one, while every row is still
  // routed through the tree and the leaf values and attention are fitted as before.
  std::int32_t TreeSampleRows() const;
  // This worker's part of `global` rows drawn over all workers in proportion to their rows
  // (global itself in one process).
  std::int32_t LocalShare(std::int64_t global) const;
  // Added to the seed of a stream every worker draws its own rows from: 0 on rank 0 and in one
  // process.
  std::uint64_t RankStride() const;
  // Resets the attention sample's state and, when blocks refit on the sample, drops the refit
  // arrays of all rows.
  void DropRefitArraysIfSampled();
  // The row mask of the next tree: a fresh sample from `rng` when tree_rows >= 0, else the bag.
  const std::vector<bool>& TreeRows(std::int32_t tree_rows, Rng& rng);
  // Warns (once per run) about two near-identical heads; diversity_acted says whether the
  // block's gradients carried the diversity term.
  void CheckHeadDiversity(int iter, bool diversity_acted);
  // The plain path (plain_block.cc): a uniform block of one token and one head is one tree
  // whose leaf values are its Newton values. IsPlainBlock says whether this iteration's block
  // is one; FitPlainBlock sets the leaf values, the token weights and the gate leaves exactly
  // as the attention stage and the value refits would; AddPlainOutput adds rate times the
  // block output to the scores.
  bool IsPlainBlock(bool uniform) const;
  // The attention refit of a block on more rows than kAttentionSampleRows runs on a row sample
  // (attention_sample.h): UseAttentionSample says whether this block's does (and makes the
  // sample's state on first use), DrawSample draws it from the iteration's seed and gathers its
  // rows, FinishOnAllRows applies the fitted attention to every row and takes one value step on
  // all rows, which moves the outputs with the values.
  struct SampleRefit;
  bool UseAttentionSample(bool uniform);
  void DrawSample(std::uint64_t iter_seed);
  void FinishOnAllRows();
  // The inner refit steps under the line search, on the rows the refitter and search cover.
  void RefitSteps(Refitter& refitter, LineSearch& search, bool uniform, int steps);
  void FitPlainBlock(const Tree& tree);
  // FitPlainBlock's fit on fixed-point leaf sums (quantized_gradients): the per-leaf gradient
  // and Hessian sums do not depend on the order or split of the rows, so they sum exactly over
  // workers, and the refit steps, which move every row of a leaf alike, are taken on them.
  void FitPlainBlockFixedPoint(const Tree& tree, double gamma);
  // Grows a single-output tree on (gradients, hessians) with learner_.Grow, or on their
  // quantized form when quantized_gradients is set; `stream` tells the trees of one iteration
  // apart in the rounding draws.
  Tree GrowSingleOutput(const std::vector<double>& gradients, const std::vector<double>& hessians,
                        const std::vector<std::int32_t>& features, int budget,
                        const std::vector<bool>& rows, int stream);
  // The rounding draws' key of tree `stream` (token t, or num_tokens for the gate) this
  // iteration.
  std::uint64_t QuantizationKey(int stream) const;
  void AddPlainOutput(double rate, std::vector<double>& scores) const;

  const Config& config_;
  const Dataset& dataset_;
  const Objective& objective_;
  std::int32_t num_rows_;
  std::int64_t total_rows_;  // the rows of every worker (num_rows_ in one process)
  std::int32_t num_tokens_;
  std::int32_t num_heads_;
  std::int32_t num_outputs_;
  std::int32_t d_attn_;
  std::vector<double> grad_;
  std::vector<double> hess_;
  std::int32_t warmup_iters_;
  const std::vector<std::vector<std::uint8_t>>& bins_;
  std::vector<bool> bag_mask_;
  std::vector<bool> tree_mask_;  // the current tree's sampled rows (TreeRows)
  BlockWork work_;
  BlockParams params_;
  ReadoutLUT readout_lut_;
  SelfAttnLUT self_lut_;
  TreeLearner learner_;
  std::vector<double> token_grad_;
  std::vector<double> token_hess_;
  std::vector<double> mo_grad_;
  std::vector<double> mo_hess_;
  std::vector<double> gate_grad_;
  std::vector<double> gate_hess_;  // all 1, filled when a gate tree first needs growing
  TokenLeafSums leaf_sums_;        // the current block's token trees' (MakeGateGH)
  // The attention engine, refitter and line search of every block: they hold references to the
  // members above and keep their row-sized buffers from block to block.
  AttentionEngine engine_;
  Refitter refitter_;
  LineSearch search_;
  bool diversity_warned_ = false;
  std::vector<std::int32_t> context_rows_;
  std::int64_t context_first_ = 0;
  std::int64_t num_context_ = 0;
  float cross_gamma_ = 0.0f;
  std::vector<double> attended_;  // [i][k], the tier-3 attended context outputs
  Collective* collective_ = nullptr;
  IterationTimes times_;
  // The plain path's per-leaf working sums ([l][k]) and row counts, and its block output.
  std::vector<double> plain_g_;
  std::vector<double> plain_h_;
  std::vector<std::int64_t> plain_count_;
  std::vector<double> plain_output_;
  std::int32_t sample_rows_ = kAttentionSampleRows;
  std::int32_t tree_sample_rows_ = kTreeSampleRows;
  // Quantized trees: the current iteration's stream key, this worker's first row among all
  // workers' rows (0 in one process) and the statistics of the tree being grown.
  std::uint64_t iter_key_ = 0;
  std::int64_t first_row_ = 0;
  QuantizedGradients quantized_;
  std::unique_ptr<SampleRefit> sample_;
};

}  // namespace tarnlight
