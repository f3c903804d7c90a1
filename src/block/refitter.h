// The refit of one block: damped Newton steps on the block objective Q (a second-order model
// of the training loss around the current scores plus parameter penalties) for the leaf
// values, the readout and self-attention queries and keys, the logit biases and the head
// mixtures. Each attention step rebuilds its table and reruns the forward pass so BlockWork
// describes the current parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "block/attention_engine.h"
#include "block/attention_tables.h"
#include "block/block_params.h"
#include "block/block_work.h"
#include "block/leaf_csr.h"
#include "dist/collective.h"
#include "tarnlight/config.h"

namespace tarnlight {

class Refitter {
 public:
  // Keeps references to everything (owned by the block trainer); does no work.
  Refitter(const Config& config, const std::vector<double>& grad, const std::vector<double>& hess,
           BlockWork& work, BlockParams& params, AttentionEngine& engine, ReadoutLUT& readout,
           SelfAttnLUT& self);

  // Groups the rows by leaf; once per block, after the first forward pass.
  void BuildCSR();

  // Q of the current state: the loss model of the outputs in BlockWork, the readout entropy
  // term (lambda_ent > 0) and the penalties on values, queries and keys. A 64-chunk reduction,
  // identical for any thread count. A work without readout arrays must hold a uniform block:
  // its entropy term is that of uniform attention.
  double EvaluateQ() const;
  // q plus the parameter penalties of Q, added in EvaluateQ's order: EvaluateQ() is
  // AddPenalties(the loss model summed over the rows).
  double AddPenalties(double q) const;

  // Closed-form leaf values, token by token; updates only output and residual in BlockWork.
  void RefitValues();
  // Readout queries (score_tree scores, or d x d solves) and keys, then token biases.
  void RefitReadout();
  // Self-attention queries and keys, then pair biases; nothing below tier 2.
  void RefitSelfAttn();
  // Readout and self-attention head logits, then rho and rho_a.
  void RefitHeads();

  const LeafCSR& csr() const { return csr_; }

  // Data-parallel training: row sums (Q, the leaf sums of the value refit) are summed over the
  // workers, with each parameter penalty counted once (null: this process's rows are all).
  void SetCollective(Collective* collective) { collective_ = collective; }
  // A sum over this worker's rows turned into the sum over every worker's.
  double SumOverWorkers(double local) const;
  // Per-chunk row sums (ChunkSlots) turned into those of every worker's rows, slot by slot.
  void SumOverWorkers(std::vector<double>* slots) const;
  // True when leaf l of tree u (see LeafCSR) holds no row of any worker.
  bool LeafEmpty(int tree, int leaf) const;

 private:
  // Both return, per (head, token), how much the moves of the queries (or scores) and keys
  // shifted the token bias's gradient under the quadratic model of each logit.
  std::vector<double> RefitQueriesAndKeys();
  std::vector<double> RefitScoreTree();
  // Rewrite the readout (self-attention) curvature statistics so that the separate Newton steps
  // of one softmax's logits, taken together, lower its quadratic model (refit_attention.cc).
  // CoupleSelfCurvature is the form of several outputs: with one, RefitSelfAttn couples each
  // row's statistics as it reads them.
  void CoupleReadoutCurvature();
  void CoupleSelfCurvature();
  // The readout head logits' gradient and curvature sums of rows [begin, end) with one output,
  // into slot[h] and slot[H + h] (zeros before), as RefitHeads's chunks take them.
  void ReadoutHeadSums(std::int64_t begin, std::int64_t end, double* slot) const;
  // Row i's token leaves numbered across tokens (offset[t] + leaf, -1 for a leaf id outside
  // its tree) into partner[0..T); true when every id is in range.
  inline bool RowPartners(std::int32_t i, const std::vector<int>& offset, int* partner) const;
  // Fills readout_pairs_ and self_pairs_ from the block's leaves.
  void BuildPairTables();

  const Config& config_;
  const std::vector<double>& grad_;
  const std::vector<double>& hess_;
  BlockWork& work_;
  BlockParams& params_;
  AttentionEngine& engine_;
  ReadoutLUT& readout_;
  SelfAttnLUT& self_;
  LeafCSR csr_;
  std::int32_t num_rows_;
  Collective* collective_ = nullptr;
  // With a collective: per tree, the rows of every worker in each leaf (set by BuildCSR).
  std::vector<std::vector<std::int64_t>> leaf_total_;
  // Which pairs of leaves some row of the block (of any worker) holds together: gate leaf g with
  // token leaf p at [g * P + p], token leaf p with token leaf p' at [p * P + p'] (P: the token
  // leaves of every token, numbered across tokens). The query and key sums exist for these
  // pairs only. Built on the first attention refit of a block.
  std::vector<std::uint8_t> readout_pairs_;
  std::vector<std::uint8_t> self_pairs_;
  bool pairs_ready_ = false;
};

}  // namespace tarnlight
