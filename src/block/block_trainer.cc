// BlockTrainer: construction, the iteration itself (sampling, trees, attention stage, refit,
// score update, diversity check) and packing. The tree targets live in block_targets.cc and
// the cross-sample step in cross_sample.cc.
#include "block/block_trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "block/attention_engine.h"
#include "block/attention_sample.h"
#include "block/head_maps.h"
#include "block/line_search.h"
#include "block/refitter.h"
#include "block/tree_walk.h"
#include "core/parallel.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

// Fractions at or above this count as 1: no sampling and no draws.
constexpr double kFullFraction = 0.999999999;

int WarmupIters(const Config& config) {
  const int w = config.num_iterations < 10 ? 1 : config.num_iterations / 5;
  return std::min(config.attn_warmup, w);
}

class PhaseClock {
 public:
  PhaseClock() : last_(std::chrono::steady_clock::now()) {}
  // Seconds since the previous call (or construction).
  double Lap() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

// True when a tree grown on these gradients could split. With every gradient zero, every
// histogram sum and leaf score is zero, so each candidate's gain is -min_gain_to_split: none is
// positive unless that is negative. This is always the case with one token (tier 0), whose gate
// gradient measures the spread of a single gain.
bool GradientCanSplit(const std::vector<double>& gradients, double min_gain_to_split) {
  if (min_gain_to_split < 0.0) return true;
  for (double g : gradients) {
    if (g != 0.0) return true;
  }
  return false;
}

// The refitter reads the row count from BlockWork when it is constructed, so the work arrays
// are sized before it. The refit's arrays of a work too large to be refitted on (its blocks
// refit on the attention sample) are added only if a block does refit on all its rows.
BlockWork SizedWork(int num_rows, int num_tokens, int num_heads, int num_outputs, int tier,
                    bool refit_arrays, bool stage_arrays = true) {
  BlockWork work;
  work.Resize(num_rows, num_tokens, num_heads, num_outputs, tier, refit_arrays, stage_arrays);
  return work;
}

// Per feature: whether the tree learner searches it as categories.
std::vector<bool> CategoricalFlags(const Dataset& data) {
  std::vector<bool> flags(static_cast<std::size_t>(data.NumFeatures()));
  for (int j = 0; j < data.NumFeatures(); ++j) flags[j] = data.IsCategorical(j);
  return flags;
}

}  // namespace

// The state of a refit on the attention sample: the sampled rows' weighted gradients and leaf
// ids, their work arrays, and an engine, refitter and line search of their own over the trainer's
// parameters and tables. The entropy penalty is a sum over rows, so it is scaled by the rows each
// sampled row stands for on average, as the weighted gradients are. Over several workers each
// holds its share of the sample (size rows, possibly none), and the sample's engine and refitter
// sum over the workers as the all-rows ones do.
struct BlockTrainer::SampleRefit {
  SampleRefit(BlockTrainer& trainer, std::int32_t size)
      : config(SampleConfig(trainer.config_, trainer.total_rows_, trainer.sample_rows_)),
        rows(size),
        grad(static_cast<std::size_t>(size) * trainer.num_outputs_, 0.0),
        hess(grad.size(), 0.0),
        work(SizedWork(size, trainer.num_tokens_, trainer.num_heads_, trainer.num_outputs_,
                       trainer.config_.tier, true)),
        engine(config, size, trainer.dataset_.GetTokenPlan()),
        refitter(config, grad, hess, work, trainer.params_, engine, trainer.readout_lut_,
                 trainer.self_lut_),
        search(config, refitter, trainer.params_, work, engine, trainer.readout_lut_,
               trainer.self_lut_, grad, hess) {
    engine.SetCollective(trainer.collective_);
    refitter.SetCollective(trainer.collective_);
  }

  static Config SampleConfig(const Config& base, std::int64_t num_rows, std::int32_t sample_rows) {
    Config c = base;
    c.lambda_ent *= static_cast<double>(num_rows) / sample_rows;
    return c;
  }

  Config config;
  std::int32_t rows;  // this worker's sampled rows
  std::vector<double> grad;
  std::vector<double> hess;
  BlockWork work;
  AttentionEngine engine;
  Refitter refitter;
  LineSearch search;
};

BlockTrainer::BlockTrainer(const Config& config, const Dataset& train, const Objective& objective)
    : config_(config),
      dataset_(train),
      objective_(objective),
      num_rows_(train.NumData()),
      total_rows_(num_rows_),
      num_tokens_(config.tier == 0 ? 1 : config.num_tokens),
      num_heads_(config.tier == 0 ? 1 : config.num_heads),
      num_outputs_(std::max(config.num_class, 1)),
      d_attn_(config.d_attn),
      grad_(static_cast<std::size_t>(num_rows_) * num_outputs_, 0.0),
      hess_(grad_.size(), 0.0),
      warmup_iters_(WarmupIters(config)),
      bins_(train.Bins()),
      // Tier 0's blocks take the plain path unless the general one is needed (data-parallel
      // training, a negative min_gain_to_split); that path adds the stage arrays it reads.
      work_(SizedWork(num_rows_, num_tokens_, num_heads_, num_outputs_, config.tier,
                      num_rows_ <= kAttentionSampleRows, config.tier != 0)),
      learner_(config, train.Bins(), train.NumData(), train.NumFeatures(), CategoricalFlags(train)),
      engine_(config, train.NumData(), train.GetTokenPlan()),
      refitter_(config, grad_, hess_, work_, params_, engine_, readout_lut_, self_lut_),
      search_(config, refitter_, params_, work_, engine_, readout_lut_, self_lut_, grad_, hess_) {}

AttentiveBlock BlockTrainer::TrainOneIter(int iter, std::vector<double>& scores,
                                          const std::vector<float>& prev_weight) {
  PhaseClock clock;
  const std::int32_t n = num_rows_;
  const std::vector<float>& weights = dataset_.Weights();
  objective_.GetGradients(scores.data(), n, dataset_.Labels().data(),
                          weights.empty() ? nullptr : weights.data(), grad_.data(), hess_.data());
  times_.gradients = clock.Lap();

  const bool use_prev = warmup_iters_ < iter && !prev_weight.empty();
  const bool uniform = warmup_iters_ >= iter || config_.tier == 0;
  // Above the attention sample's size no block keeps its rows' readout attention: a block
  // refitted on the sample reads none after its pass over all rows (see below), and a uniform
  // block's is 1 / T everywhere, which the block objective takes as a constant. Held, it would
  // be 128 MB at 1M rows and the default shape; a previous block's is released before the
  // trees are grown rather than held through them.
  const bool readout_arrays = total_rows_ <= sample_rows_;
  if (!readout_arrays && work_.has_stage_arrays()) work_.AddStageArrays(false);

  // One stream per iteration, used in order by bagging, token and gate feature sampling.
  const std::uint64_t x = config_.seed * 0x9E3779B97F4A7C15ULL +
                          static_cast<std::uint64_t>(iter) * 0x85EBCA6BULL + 1ULL;
  Rng rng(x + 0x9E3779B97F4A7C16ULL);
  iter_key_ = x;
  if (collective_ == nullptr) {
    DrawBagMask(rng, iter);
  } else {
    // Each worker bags its own rows from a stream of its own: the shared stream picks the
    // features, and must stay in step on every worker whatever its row count.
    Rng bag_rng(x + 0x9E3779B97F4A7C16ULL +
                0xD1B54A32D192ED03ULL * static_cast<std::uint64_t>(collective_->rank() + 1));
    DrawBagMask(bag_rng, iter);
  }

  const TokenPlan& plan = dataset_.GetTokenPlan();
  const std::int32_t num_features = dataset_.NumFeatures();
  std::vector<std::int32_t> all_features(num_features);
  for (std::int32_t f = 0; f < num_features; ++f) all_features[f] = f;

  // The trees' row samples have a stream of their own, so bagging, feature sampling and the
  // attention sample draw as they did.
  const std::int32_t tree_rows = TreeSampleRows();
  Rng tree_rng(x + 0xE7037ED1A0B428DBULL + RankStride());

  std::vector<Tree> token_trees;
  token_trees.reserve(num_tokens_);
  for (int t = 0; t < num_tokens_; ++t) {
    // Tier 0 is a plain boosted tree over every feature, whatever plan the dataset was built
    // with: a dataset planned for tier 2 would otherwise hand its first correlation cluster to
    // the only tree and silently drop the other features.
    const bool planned = config_.tier != 0 && static_cast<int>(plan.token_features.size()) > t;
    const std::vector<std::int32_t> features =
        SampleFeatures(planned ? plan.token_features[t] : all_features, rng);
    const std::vector<bool>& rows = TreeRows(tree_rows, tree_rng);
    token_trees.push_back(GrowTokenTree(t, features, use_prev, prev_weight, rows));
    WalkRows(token_trees.back(), t, rows.empty());
  }

  const std::vector<std::int32_t> gate_features = SampleFeatures(all_features, rng);
  if (IsPlainBlock(uniform)) {
    const Tree gate_tree;
    times_.trees = clock.Lap();
    params_.Init(num_tokens_, num_heads_, num_outputs_, d_attn_, config_.attention_mode,
                 gate_tree.num_leaves, {token_trees[0].num_leaves}, config_.tier);
    FitPlainBlock(token_trees[0]);
    times_.attention = 0.0;
    times_.refit = clock.Lap();
    cross_gamma_ = 0.0f;
    AddPlainOutput(config_.learning_rate, scores);
    AttentiveBlock block = PackBlock(token_trees, gate_tree, params_, uniform);
    times_.finish = clock.Lap();
    return block;
  }
  // A block refitted on the attention sample (UseAttentionSample) reads no readout attention of
  // the other rows: after its pass over all rows only the value step runs there (effective
  // weights, residuals), so the rows' readout attention stays in the pass's scratch (128 MB at
  // 1M rows by default); a uniform block's Q takes its 1 / T as a constant. It is released
  // before the sample's arrays are first sized, so that the two are never held together.
  work_.AddStageArrays(readout_arrays);
  const bool sampled = UseAttentionSample(uniform);
  MakeGateGH(token_trees, gate_grad_);
  // A gate tree that cannot split is the single leaf Grow would return, without its root
  // histogram.
  Tree gate_tree;
  bool gate_grown = GradientCanSplit(gate_grad_, config_.min_gain_to_split);
  if (collective_ != nullptr) {
    std::int64_t any = gate_grown ? 1 : 0;
    collective_->AllReduceMax(&any, 1);
    gate_grown = any != 0;
  }
  bool gate_on_all = false;
  if (gate_grown) {
    gate_hess_.resize(n, 1.0);
    const std::vector<bool>& rows = TreeRows(tree_rows, tree_rng);
    gate_tree = GrowSingleOutput(gate_grad_, gate_hess_, gate_features, config_.gate_num_leaves,
                                 rows, num_tokens_);
    gate_on_all = rows.empty();
  }
  WalkRows(gate_tree, num_tokens_, gate_on_all);
  times_.trees = clock.Lap();

  std::vector<std::int32_t> token_leaves(num_tokens_);
  for (int t = 0; t < num_tokens_; ++t) token_leaves[t] = token_trees[t].num_leaves;
  params_.Init(num_tokens_, num_heads_, num_outputs_, d_attn_, config_.attention_mode,
               gate_tree.num_leaves, token_leaves, config_.tier);
  engine_.InitParams(params_, leaf_sums_);
  engine_.BuildReadoutLUT(params_, readout_lut_);
  if (config_.tier > 1) engine_.BuildSelfAttnLUT(params_, self_lut_);
  // The head maps stay those of the previous block's refitted self-attention: the fresh start
  // attends almost uniformly, and maps of it would give the diversity term nothing to act on.
  // Whether this block's self-attention gradients carry the diversity term (it reads the maps
  // of an earlier block).
  const bool diversity_acted = (sampled ? sample_->work : work_).head_map_valid;
  // The first pass sets the attention, outputs, residuals and effective weights the first value
  // refit reads; the gradient statistics are left out, because every attention refit recomputes
  // them for the values it has just moved before reading them.
  ForwardOpts first_pass{};
  first_pass.readout_gradients = false;
  first_pass.self_attn_gradients = false;
  first_pass.collect_head_maps = false;
  if (sampled) {
    DrawSample(x);
    sample_->engine.Forward(params_, readout_lut_, self_lut_, sample_->grad, sample_->hess,
                            sample_->work, uniform, first_pass);
  } else {
    if (!uniform) work_.AddRefitArrays();
    engine_.Forward(params_, readout_lut_, self_lut_, grad_, hess_, work_, uniform, first_pass);
  }
  times_.attention = clock.Lap();

  if (sampled) {
    RefitSteps(sample_->refitter, sample_->search, uniform, sample_->config.inner_refit_steps);
    FinishOnAllRows();
  } else {
    RefitSteps(refitter_, search_, uniform, config_.inner_refit_steps);
  }
  times_.refit = clock.Lap();

  cross_gamma_ = 0.0f;
  if (config_.tier > 2 && !uniform && num_context_ > 0) ApplyCrossSample();

  const double rate = config_.learning_rate;
  ParallelFor(0, static_cast<std::int64_t>(scores.size()), 32767,
              [&](std::int64_t e) { scores[e] = std::fma(rate, work_.output[e], scores[e]); });

  CheckHeadDiversity(iter, diversity_acted);
  AttentiveBlock block = PackBlock(token_trees, gate_tree, params_, uniform);
  times_.finish = clock.Lap();
  return block;
}

BlockTrainer::~BlockTrainer() = default;

void BlockTrainer::set_attention_sample_rows(std::int32_t rows) {
  sample_rows_ = rows;
  tree_sample_rows_ = rows;
  DropRefitArraysIfSampled();
}

void BlockTrainer::DropRefitArraysIfSampled() {
  sample_.reset();
  if (config_.tier > 0 && total_rows_ > sample_rows_ && work_.has_refit_arrays()) {
    work_.Resize(num_rows_, num_tokens_, num_heads_, num_outputs_, config_.tier, false,
                 work_.has_stage_arrays());
  }
}

std::int32_t BlockTrainer::LocalShare(std::int64_t global) const {
  // Worker r takes round(global * end_r / N) - round(global * begin_r / N) for its rows
  // [begin_r, end_r) of the N: about global * n_r / N, and the shares add up to global exactly
  // because each boundary is rounded by the same expression on the two workers that meet
  // there. No share exceeds its worker's rows while global < N.
  if (collective_ == nullptr) return static_cast<std::int32_t>(global);
  if (total_rows_ <= 0) return 0;
  const double scale = static_cast<double>(global) / static_cast<double>(total_rows_);
  auto boundary = [&](std::int64_t row) {
    return static_cast<std::int64_t>(std::floor(scale * static_cast<double>(row) + 0.5));
  };
  const std::int64_t share = boundary(first_row_ + num_rows_) - boundary(first_row_);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(share, 0, num_rows_));
}

std::uint64_t BlockTrainer::RankStride() const {
  // Rank 0 keeps the single process's streams, so one worker draws what one process draws.
  const int rank = collective_ != nullptr ? collective_->rank() : 0;
  return 0xD1B54A32D192ED03ULL * static_cast<std::uint64_t>(rank);
}

bool BlockTrainer::UseAttentionSample(bool uniform) {
  // A uniform block has no attention parameters and refits on all rows. The choice is made on
  // the rows of every worker, so that all of them take the same path and make the same
  // collective calls.
  if (uniform || total_rows_ <= sample_rows_) return false;
  if (!sample_) sample_ = std::make_unique<SampleRefit>(*this, LocalShare(sample_rows_));
  return true;
}

void BlockTrainer::DrawSample(std::uint64_t iter_seed) {
  // A stream of its own, so the sample leaves bagging and feature sampling as they were; each
  // worker draws its share, stratified by its own gate leaves, from a stream of its rank.
  Rng rng(iter_seed + 0xA0761D6478BD642FULL + RankStride());
  const std::int16_t* gate = work_.leaf.data() + static_cast<std::size_t>(num_tokens_) * num_rows_;
  const std::int64_t size = sample_->rows;
  const AttentionSample sample = DrawAttentionSample(gate, num_rows_, params_.gate_leaves,
                                                     static_cast<std::int32_t>(size), rng);
  const int k_out = num_outputs_;
  BlockWork& w = sample_->work;
  ParallelFor(0, size, 8191, [&](std::int64_t j) {
    const std::int64_t i = sample.rows[j];
    for (int k = 0; k < k_out; ++k) {
      sample_->grad[j * k_out + k] = sample.weight[j] * grad_[i * k_out + k];
      sample_->hess[j * k_out + k] = sample.weight[j] * hess_[i * k_out + k];
    }
    for (int t = 0; t <= num_tokens_; ++t) {
      w.leaf[t * size + j] = work_.leaf[static_cast<std::size_t>(t) * num_rows_ + i];
    }
  });
}

void BlockTrainer::RefitSteps(Refitter& refitter, LineSearch& search, bool uniform, int steps) {
  refitter.BuildCSR();
  for (int step = 0; step < steps; ++step) {
    // A step the search kept whole leaves the state it evaluated: its Q is this step's start.
    double q0 = 0.0;
    if (step == 0 || !search.KeptFullStep(&q0)) q0 = refitter.EvaluateQ();
    refitter.RefitValues();
    search.SaveState();
    if (!uniform) {
      refitter.RefitReadout();
      if (config_.tier > 1) refitter.RefitSelfAttn();
      refitter.RefitHeads();
    }
    search.Check(q0, !uniform);
  }
  // A uniform refit ends with the value step, which moves the outputs by each leaf's step in
  // double while the values take it in single precision: one more pass computes the outputs
  // from the stored values, as prediction will. (Attentive refits end with a full pass.)
  if (uniform && steps > 0) {
    ForwardOpts outputs_only{};
    outputs_only.compute_effective_weight = false;
    outputs_only.readout_gradients = false;
    outputs_only.self_attn_gradients = false;
    outputs_only.collect_head_maps = false;
    engine_.Forward(params_, readout_lut_, self_lut_, grad_, hess_, work_, true, outputs_only);
  }
}

void BlockTrainer::FinishOnAllRows() {
  // The attention fitted on the sample, for every row: its weights and mixed values, and the
  // effective weights the value step reads.
  ForwardOpts attend{};
  attend.readout_gradients = false;
  attend.self_attn_gradients = false;
  attend.collect_head_maps = false;
  engine_.Forward(params_, readout_lut_, self_lut_, grad_, hess_, work_, false, attend);
  // One Newton step of the leaf values on every row: with the attention fixed the output is
  // linear in each token's values, so the step lowers the loss model over all rows, and the
  // values of leaves the sample covered thinly settle on all their rows. The step also moves
  // each row's output by its effective weight times its leaves' steps, in double: the training
  // scores take that output instead of a second pass that mixes the new values through the
  // self-attention again, which would cost as much as the pass above (the self-attention maps
  // are not kept for all rows). The scores then differ from a prediction of the training rows
  // in the last bits only; the packed block is the same.
  refitter_.RefitValues();
  // The head maps of the sample's refit stand for the block in the diversity check.
  work_.head_map = sample_->work.head_map;
  work_.head_map_valid = sample_->work.head_map_valid;
}

LineSearchStats BlockTrainer::line_search_stats() const {
  LineSearchStats total = search_.stats();
  if (sample_) {
    const LineSearchStats& s = sample_->search.stats();
    total.checks += s.checks;
    total.attention_checks += s.attention_checks;
    total.full_step_accepted += s.full_step_accepted;
    total.attention_full_step_accepted += s.attention_full_step_accepted;
    total.shortened_accepted += s.shortened_accepted;
    total.rollbacks += s.rollbacks;
  }
  return total;
}

void BlockTrainer::SetCollective(Collective* collective) {
  collective_ = collective;
  first_row_ = 0;
  if (collective != nullptr) {
    // Workers hold consecutive shares of the rows in rank order.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(collective->size()), 0);
    counts[collective->rank()] = num_rows_;
    collective->AllReduceSum(counts.data(), counts.size());
    for (int r = 0; r < collective->rank(); ++r) first_row_ += counts[r];
    total_rows_ = 0;
    for (std::int64_t c : counts) total_rows_ += c;
  } else {
    total_rows_ = num_rows_;
  }
  learner_.SetCollective(collective);
  engine_.SetCollective(collective);
  refitter_.SetCollective(collective);
  DropRefitArraysIfSampled();
}

void BlockTrainer::DrawBagMask(Rng& rng, int iter) {
  const double fraction = config_.bagging_fraction;
  if (!(fraction > 0.0 && fraction < kFullFraction)) {
    bag_mask_.clear();
    return;
  }
  const int freq = std::max(config_.bagging_freq, 1);
  if (!bag_mask_.empty() && (iter - 1) % freq != 0) return;
  bag_mask_.assign(num_rows_, false);
  bool any = false;
  for (std::int32_t i = 0; i < num_rows_; ++i) {
    if (fraction > rng.NextUnit()) {
      bag_mask_[i] = true;
      any = true;
    }
  }
  // A fraction so small that no row was drawn falls back to every row.
  if (!any) bag_mask_.assign(num_rows_, true);
}

std::vector<std::int32_t> BlockTrainer::SampleFeatures(std::vector<std::int32_t> features,
                                                       Rng& rng) const {
  const double fraction = config_.feature_fraction;
  const std::int64_t count = static_cast<std::int64_t>(features.size());
  if (!(fraction < kFullFraction) || count <= 1) return features;
  const std::int64_t keep =
      std::max<std::int64_t>(std::lround(static_cast<double>(count) * fraction), 1);
  rng.Shuffle(features.data(), count);
  features.resize(std::min(keep, count));
  std::sort(features.begin(), features.end());
  return features;
}

std::int32_t BlockTrainer::TreeSampleRows() const {
  // Tier 0 stays the plain boosted tree on every row. The choice and the sample's size are
  // taken over the rows of every worker (the histograms are summed over them); each worker
  // draws its share.
  if (config_.tier == 0 || total_rows_ <= tree_sample_rows_) return -1;
  const std::int64_t per_token = (total_rows_ + num_tokens_ - 1) / num_tokens_;
  const std::int64_t rows = std::max<std::int64_t>(tree_sample_rows_, per_token);
  if (rows >= total_rows_) return -1;
  return LocalShare(rows);
}

const std::vector<bool>& BlockTrainer::TreeRows(std::int32_t tree_rows, Rng& rng) {
  if (tree_rows < 0) return bag_mask_;
  tree_mask_ = DrawTreeRows(num_rows_, bag_mask_, tree_rows, rng);
  return tree_mask_;
}

Tree BlockTrainer::GrowTokenTree(int t, const std::vector<std::int32_t>& features, bool use_prev,
                                 const std::vector<float>& prev_weight,
                                 const std::vector<bool>& rows) {
  const std::int32_t n = num_rows_;
  const int k_out = num_outputs_;
  const double mix = config_.beta_uniform_mix;
  const double h_min = config_.h_min;
  const double inv_tokens = 1.0 / num_tokens_;
  // The row's weight in the previous block's output, mixed with the uniform weight.
  auto prev_w = [&](std::int64_t i) {
    return (1.0 - mix) * static_cast<double>(prev_weight[i * num_tokens_ + t]) + mix * inv_tokens;
  };
  if (k_out == 1) {
    MakeTokenGH(t, use_prev ? prev_weight : std::vector<float>());
    return GrowSingleOutput(token_grad_, token_hess_, features, config_.token_num_leaves, rows, t);
  }
  mo_grad_.resize(grad_.size());
  mo_hess_.resize(hess_.size());
  ParallelFor(0, n, 32767 / k_out, [&](std::int64_t i) {
    const double w = use_prev ? prev_w(i) : 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      if (use_prev) {
        mo_grad_[e] = w * grad_[e];
        mo_hess_[e] = w * w * hess_[e] + h_min;
      } else {
        mo_grad_[e] = grad_[e] / num_tokens_;
        mo_hess_[e] = hess_[e] / num_tokens_ + h_min;
      }
    }
  });
  if (config_.quantized_gradients) {
    // One quantization over every output: the values of row i are the global values
    // (first_row + i) * K .. (first_row + i) * K + K - 1 of the draw.
    const std::int64_t values = static_cast<std::int64_t>(n) * k_out;
    if (values > std::numeric_limits<std::int32_t>::max()) {
      throw DataError("quantized_gradients: rows times outputs must stay below 2^31, got " +
                      std::to_string(values));
    }
    QuantizeGradients(mo_grad_.data(), mo_hess_.data(), static_cast<std::int32_t>(values),
                      config_.quantized_gradient_bits, QuantizationKey(t), first_row_ * k_out,
                      collective_, &quantized_);
    return learner_.GrowQuantizedMultiOutput(quantized_, k_out, features,
                                             config_.token_num_leaves, rows);
  }
  return learner_.GrowMultiOutput(mo_grad_, mo_hess_, k_out, features, config_.token_num_leaves,
                                  rows);
}

std::uint64_t BlockTrainer::QuantizationKey(int stream) const {
  return Finalize(iter_key_ + 0xC2B2AE3D27D4EB4FULL * static_cast<std::uint64_t>(stream + 1));
}

Tree BlockTrainer::GrowSingleOutput(const std::vector<double>& gradients,
                                   const std::vector<double>& hessians,
                                   const std::vector<std::int32_t>& features, int budget,
                                   const std::vector<bool>& rows, int stream) {
  if (!config_.quantized_gradients) {
    return learner_.Grow(gradients, hessians, features, budget, rows);
  }
  QuantizeGradients(gradients.data(), hessians.data(), num_rows_,
                    config_.quantized_gradient_bits, QuantizationKey(stream), first_row_,
                    collective_, &quantized_);
  return learner_.GrowQuantized(quantized_, features, budget, rows);
}

void BlockTrainer::WalkRows(const Tree& tree, int slot, bool grown_on_all) {
  std::int16_t* leaf = work_.leaf.data() + static_cast<std::size_t>(slot) * num_rows_;
  // A tree just grown on every row: the learner's row lists already say where each row ended up.
  if (grown_on_all) {
    learner_.WriteLeafIdsOfLastTree(leaf);
    return;
  }
  WalkTreeRows(tree, bins_, num_rows_, leaf);
}

void BlockTrainer::CheckHeadDiversity(int iter, bool diversity_acted) {
  if (diversity_warned_ || !work_.head_map_valid || num_heads_ <= 1) return;
  // The advice is only worth giving where it could change something:
  // - The diversity term must have acted on the block. The first block with maps was fitted
  //   without it, and its heads start alike (zero pair biases, the same steps for every head
  //   but for small random vectors), so they come out alike whatever lambda_div says.
  // - With two tokens a head's map is one mixing share per query token, which the heads fit
  //   alike, mostly saturated on the same token, where the softmax leaves the penalty next to
  //   no gradient: a larger lambda_div hardly separates them.
  if (!diversity_acted || num_tokens_ < 3) return;
  int first = 0, second = 0;
  if (!FindNearIdenticalHeads(work_.head_map, num_heads_, num_tokens_, &first, &second)) return;
  Log(LogLevel::WARN,
      "attention heads %d/%d are near-identical (cos>0.99) at iteration %d — consider fewer "
      "heads or larger lambda_div",
      first, second, iter);
  diversity_warned_ = true;
}

AttentiveBlock BlockTrainer::PackBlock(const std::vector<Tree>& token_trees, const Tree& gate_tree,
                                       const BlockParams& params, bool uniform) const {
  AttentiveBlock block;
  block.token_trees = token_trees;
  block.gate_tree = gate_tree;
  block.num_tokens = params.num_tokens;
  block.num_heads = params.num_heads;
  block.num_outputs = params.num_outputs;
  block.d_attn = params.d_attn;
  block.attention_mode = params.attention_mode;
  block.tier = config_.tier;
  block.gate_leaves = params.gate_leaves;
  block.token_leaves = params.token_leaves;
  block.leaf_value = params.leaf_value;
  block.query = params.query;
  block.key = params.key;
  for (const std::vector<float>& row : params.token_bias) {
    block.token_bias.insert(block.token_bias.end(), row.begin(), row.end());
  }
  for (int h = 0; h < params.num_heads && h < kMaxHeads; ++h) {
    block.rho[h] = params.rho[h];
    block.rho_a[h] = params.rho_a[h];
  }
  if (config_.tier > 1 && !params.self_query.empty()) {
    block.self_query = params.self_query;
    block.self_key = params.self_key;
    for (const std::vector<float>& row : params.pair_bias) {
      block.pair_bias.insert(block.pair_bias.end(), row.begin(), row.end());
    }
    const std::vector<std::uint32_t>& masks = dataset_.GetTokenPlan().token_mask;
    const bool masked = config_.attn_mask != "full";
    if (masked && masks.size() == static_cast<std::size_t>(params.num_tokens)) {
      block.token_mask = masks;
    }
  }
  if (uniform) {
    // Every readout logit 0: softmax gives each token exactly 1 / T, as the uniform pass did.
    std::fill(block.query.begin(), block.query.end(), 0.0f);
    std::fill(block.key.begin(), block.key.end(), 0.0f);
    std::fill(block.token_bias.begin(), block.token_bias.end(), 0.0f);
    block.self_query.clear();
    block.self_key.clear();
    block.pair_bias.clear();
    block.token_mask.clear();
  }
  block.cross_gamma = cross_gamma_;
  block.row_tau = static_cast<float>(config_.row_tau);
  return block;
}

}  // namespace tarnlight
