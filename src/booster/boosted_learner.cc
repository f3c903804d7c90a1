// BoostedLearner: the boosting loop of tiers 0-3 (initial scores, one attentive block per
// iteration, validation scoring, progress lines, the finite check, best-iteration tracking, early
// stopping and truncation) and prediction with the lazily built per-block tables.
#include "booster/boosted_learner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "block/block_trainer.h"
#include "booster/distributed.h"
#include "core/parallel.h"
#include "core/random.h"
#include "objective/objective.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

// True when every score is finite (|s| <= largest finite double; NaN fails).
bool AllFinite(const std::vector<double>& scores) {
  // Each thread keeps its own flag and the reduction joins them, so one bad score anywhere gives
  // false. Below 65536 scores the loop stays on one thread, and an empty vector counts as finite.
  const std::int64_t n = static_cast<std::int64_t>(scores.size());
  const double limit = std::numeric_limits<double>::max();
  bool ok = true;
#pragma omp parallel for schedule(static) reduction(&& : ok) if (n >= 65536)
  for (std::int64_t j = 0; j < n; ++j) ok = ok && std::fabs(scores[j]) <= limit;
  return ok;
}

// Tier-3 context rows: a seeded permutation of the training rows, alternating positives and
// negatives for plain binary problems so the context holds both classes.
std::vector<std::int32_t> SampleContextRows(const Config& config, const Dataset& data,
                                            const Objective& objective, int rank) {
  const std::int32_t n = data.NumData();
  // A context size above the row count is cut to it: 500 requested from 300 rows selects all 300.
  const std::int32_t count = std::min(config.row_context_size, n);
  std::vector<std::int32_t> perm(n);
  for (std::int32_t i = 0; i < n; ++i) perm[i] = i;
  // Worker `rank` of a data-parallel run draws from its own stream (rank 0 from the stream of
  // one process).
  Rng rng((config.seed ^ 0xC0FFEEULL) + 0x9E3779B97F4A7C16ULL +
          0xD1B54A32D192ED03ULL * static_cast<std::uint64_t>(rank));
  rng.Shuffle(perm.data(), n);

  const bool stratify = config.num_class <= 1 && objective.NumClasses() <= 1 &&
                        data.QueryBoundaries().empty() && config.objective == "binary";
  if (!stratify) return std::vector<std::int32_t>(perm.begin(), perm.begin() + count);
  std::vector<std::int32_t> positives, negatives;
  // Walking the permutation keeps the shuffled order within each class, so taking rows from the
  // front of either list is still a random draw.
  for (std::int32_t row : perm) {
    (data.Labels()[row] > 0.5f ? positives : negatives).push_back(row);
  }
  std::vector<std::int32_t> selected;
  selected.reserve(count);
  std::size_t p = 0, q = 0;
  // Once one class runs out, the other fills the remaining places. With count 5 and a single
  // positive row, the result is one positive followed by four negatives.
  while (static_cast<std::int32_t>(selected.size()) < count &&
         (p < positives.size() || q < negatives.size())) {
    if (p < positives.size()) selected.push_back(positives[p++]);
    // The count is tested again between the two pushes, because an odd count would otherwise be
    // overshot by one: 5 gives three positives and two negatives.
    if (static_cast<std::int32_t>(selected.size()) < count && q < negatives.size()) {
      selected.push_back(negatives[q++]);
    }
  }
  return selected;
}

void LogProgress(int iter, const std::string& metric, double train_metric, double valid_metric,
                 bool has_valid) {
  if (has_valid) {
    Log(LogLevel::INFO, "[%4d] train %s=%.6g  valid %s=%.6g", iter, metric.c_str(), train_metric,
        metric.c_str(), valid_metric);
  } else {
    Log(LogLevel::INFO, "[%4d] train %s=%.6g", iter, metric.c_str(), train_metric);
  }
}

// Adds every block's learning-rate-scaled output to each row's scores (N * K), the rows read
// from their bins, exactly as prediction evaluates the blocks.
void ApplyBlocks(const Model& model, const AttentiveBlock* blocks, std::size_t count,
                 const Dataset& data, std::vector<double>& scores) {
  const auto& bins = data.Bins();
  const std::int32_t K = model.num_outputs;
  const std::int32_t num_features = data.NumFeatures();
  for (std::size_t b = 0; b < count; ++b) {
    const AttentiveBlock& block = blocks[b];
    // The tables live for one pass of the loop. The self table is included here, while
    // EnsurePredictCache leaves it out of the tables it keeps.
    BlockLUT lut;
    BuildBlockLUT(block, &lut, /*include_self=*/true);
    // A single-token block's output depends on its two leaves alone: tabulated once, it is
    // looked up per row instead of computed per row (the same values, ApplyBlock reads them).
    BuildSingleTokenOutputs(block, model.config.eta_attn, &lut);
    BlockContext ctx;
    // The context rows are evaluated through lut, so the tables must be complete before this call.
    BuildBlockContext(block, lut, model.context_bins, model.context_rows, num_features,
                      model.config, &ctx);
    const int T = block.num_tokens;
    // Blocks run one after another and only rows run in parallel. Each row writes its own K
    // scores, so no lock is needed and the order of additions per row is fixed.
    ParallelFor(0, data.NumData(), 0, [&](std::int64_t i) {
      thread_local std::vector<std::int16_t> leaves;
      // The buffer outlives the call and serves blocks of different sizes, so it only grows. The
      // gate leaf is returned separately and needs no slot here.
      if (leaves.size() < static_cast<std::size_t>(T)) leaves.resize(T);
      const std::int16_t gate = RouteRow(
          block, [&](std::int32_t f) { return static_cast<int>(bins[f][i]); }, leaves.data());
      ApplyBlock(block, leaves.data(), gate, model.config, &scores[i * K], nullptr, &lut, &ctx);
    });
  }
}

// Scores of every row of `data` before the first new block: the given starting scores, else
// the model's initial scores, plus the blocks the model already holds.
std::vector<double> StartingScores(const Model& model, const Dataset& data,
                                   std::vector<double> init) {
  // Takes init by value, so a caller can hand over its vector with a move. An empty vector means
  // no scores were given, and any other size than rows times outputs throws.
  const std::int32_t K = model.num_outputs;
  const std::size_t size = static_cast<std::size_t>(data.NumData()) * K;
  if (init.empty()) {
    init.resize(size);
    for (std::size_t e = 0; e < size; ++e) {
      // Scores are laid out row by row, so the remainder is the output index: with K = 3, element
      // 7 is output 1 of row 2. Outputs beyond init_score start at 0.
      const std::size_t k = e % K;
      init[e] = k < model.init_score.size() ? model.init_score[k] : 0.0;
    }
  } else if (init.size() != size) {
    throw DataError("init_score holds " + std::to_string(init.size()) + " values where the " +
                    std::to_string(data.NumData()) + " rows need " + std::to_string(size));
  }
  // Given scores replace only the initial score. The blocks already in the model are still added
  // on top, and a new model has none to add.
  ApplyBlocks(model, model.blocks.data(), model.blocks.size(), data, init);
  return init;
}

// Bounds are compared exactly, with no tolerance. Trees route rows by bin number, so a bin must
// cover the same values in both sets for old blocks to keep their meaning.
bool SameMappers(const std::vector<BinMapper>& a, const std::vector<BinMapper>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t j = 0; j < a.size(); ++j) {
    if (a[j].feature_type != b[j].feature_type || a[j].upper_bounds != b[j].upper_bounds ||
        a[j].category_to_bin != b[j].category_to_bin) {
      return false;
    }
  }
  return true;
}

// Throws DataError unless the rows have the mappers' feature count.
void CheckFeatureCount(const char* caller, std::int32_t f, const std::vector<BinMapper>& mappers) {
  // A negative count becomes a huge unsigned number in the cast and therefore fails this test as
  // well.
  if (static_cast<std::size_t>(f) != mappers.size()) {
    throw DataError(std::string(caller) + ": num_features=" + std::to_string(f) +
                    " does not match the " + std::to_string(mappers.size()) +
                    " features the model was trained on");
  }
}

}  // namespace

BoostedLearner::BoostedLearner(Model model) : model_(std::move(model)) {}

// Reads the first block only, the same block whose token count sets the width of the contributions
// in PredictRows.
std::int32_t BoostedLearner::NumTokens() const {
  return model_.blocks.empty() ? 0 : model_.blocks[0].num_tokens;
}

std::int32_t BoostedLearner::NumIterations() const {
  return static_cast<std::int32_t>(model_.blocks.size());
}

// Editing a block in place leaves the block count unchanged, which EnsurePredictCache could not
// notice, so the cache is dropped up front. The lock covers the reset and not the caller's later
// writes, so nobody may predict while the model is being edited.
Model& BoostedLearner::mutable_model() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  predict_cache_.reset();
  return model_;
}

// Runs a whole session: the constructor sets up scores and trainer, Step adds one block at a time,
// and Finish cuts the model back if needed. The session fills the learner and the record in place,
// so record must not be null.
std::unique_ptr<BoostedLearner> BoostedLearner::Train(const Config& config, const Dataset& train,
                                                      const Dataset* valid, TrainingRecord* record,
                                                      const Booster::InterruptCheck& interrupted) {
  auto learner = std::make_unique<BoostedLearner>(Model());
  BoostingSession::Inputs inputs;
  inputs.train = &train;
  // Without a validation set the session tracks the training metric and never stops early.
  if (valid) inputs.valid.push_back(valid);
  inputs.interrupted = interrupted;
  BoostingSession session(config, std::move(inputs), learner.get(), record);
  for (int iter = 1; iter <= config.num_iterations; ++iter) {
    // Step returns true when early stopping strikes. Finish runs after either way out of the loop,
    // since the truncation happens there.
    if (session.Step()) break;
  }
  session.Finish();
  return learner;
}

BoostingSession::BoostingSession(const Config& config, Inputs inputs, BoostedLearner* learner,
                                 TrainingRecord* record)
    : config_(config),
      train_(*inputs.train),
      valid_(std::move(inputs.valid)),
      learner_(*learner),
      record_(*record),
      interrupted_(std::move(inputs.interrupted)),
      collective_(inputs.collective) {
  const Dataset& train = train_;
  // Settings that a data-parallel run does not support are rejected here, before the model is
  // touched.
  if (collective_ != nullptr) CheckDistributedConfig(config_, inputs.init_model != nullptr);
  Model& model = learner_.mutable_model();
  // A num_class of 0 or 1 both mean a single output per row.
  const std::int32_t num_outputs = std::max(config_.num_class, 1);
  if (inputs.init_model != nullptr) {
    const Model& init = *inputs.init_model;
    // This check and the next two come before the copy of the init model, so a refused
    // continuation leaves the learner's model as it was.
    if (init.num_outputs != num_outputs) {
      throw ConfigError("init_model has " + std::to_string(init.num_outputs) +
                        " outputs where this configuration trains " + std::to_string(num_outputs));
    }
    if (!SameMappers(init.bin_mappers, train.GetBinMappers())) {
      throw DataError(
          "continued training needs the training dataset binned with the init model's bins");
    }
    if (config_.tier == 3 || init.context_rows > 0) {
      throw ConfigError(
          "continued training is not available at tier 3: the cross-sample context rows "
          "belong to the first run's training data");
    }
    // The copy brings the first run's config along, including its learning rate, which may differ
    // from config_. Step evens out that difference in the leaf values.
    model = init;
    // The blocks are evaluated with the model's attention step, so new blocks train with it.
    config_.eta_attn = model.config.eta_attn;
  }
  if (inputs.gradients) {
    if (config_.tier == 5) throw ConfigError("a custom objective is not available at tier 5");
    objective_ = MakeCustomObjective(config_, std::move(inputs.gradients));
  } else {
    objective_ = Objective::Create(config_);
  }
  // The objective must know the training data before the starting scores are taken from it and
  // before the trainer receives it.
  objective_->Init(train);

  std::vector<double>& train_scores = record_.train_scores;
  if (inputs.init_model != nullptr) {
    // The scores include the output of all existing blocks, so the new blocks learn only what
    // those leave over.
    train_scores = StartingScores(model, train, std::move(inputs.train_init));
  } else {
    // StartingScores sizes its result by num_outputs, so it has to be set before the calls below.
    model.num_outputs = num_outputs;
    if (inputs.train_init.empty()) {
      train_scores = collective_ != nullptr
                         ? DistributedInitScore(config_, *objective_, train, *collective_)
                         : objective_->InitScore(train);
      // The first row's K scores become the model's initial score. The min keeps the range inside
      // the vector when there are fewer scores than outputs.
      model.init_score.assign(
          train_scores.begin(),
          train_scores.begin() + std::min<std::size_t>(num_outputs, train_scores.size()));
    } else {
      // Rows that start from given scores: the model adds nothing of its own before its blocks.
      model.init_score.assign(num_outputs, 0.0);
      train_scores = StartingScores(model, train, std::move(inputs.train_init));
    }
    // Only a new model takes this configuration and these bins; a continued one keeps those it
    // came with.
    model.config = config_;
    model.bin_mappers = train.GetBinMappers();
  }
  record_.valid_scores.clear();
  for (std::size_t v = 0; v < valid_.size(); ++v) {
    // A validation set without its own starting scores begins from the model's init_score, so this
    // loop must follow the branches that set it.
    record_.valid_scores.push_back(StartingScores(
        model, *valid_[v],
        v < inputs.valid_init.size() ? inputs.valid_init[v] : std::vector<double>()));
  }

  trainer_ = std::make_unique<BlockTrainer>(config_, train, *objective_);
  if (collective_ != nullptr) trainer_->SetCollective(collective_);
  if (config_.tier == 3) {
    std::vector<std::int32_t> rows = SampleContextRows(
        config_, train, *objective_, collective_ != nullptr ? collective_->rank() : 0);
    // In a single process the context starts at 0 and consists of these rows alone. With several
    // workers, ShareContextRows receives all three values by pointer to fit them to the joint
    // context.
    std::int64_t first = 0;
    std::int64_t total = static_cast<std::int64_t>(rows.size());
    if (collective_ != nullptr) {
      ShareContextRows(config_.row_context_size, train.NumData(), *collective_, &rows, &first,
                       &total);
    }
    const std::int32_t f = train.NumFeatures();
    // The bins are copied into the model so that prediction can rebuild each block's context
    // without the training data. BuildBlockContext expects row order: with 10 features, feature 3
    // of context row 2 lies at 23.
    model.context_bins.resize(rows.size() * static_cast<std::size_t>(f));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::int32_t j = 0; j < f; ++j) {
        model.context_bins[k * f + j] = train.FeatureBins(j)[rows[k]];
      }
    }
    if (collective_ != nullptr) {
      // Every worker's context rows, in rank order.
      std::vector<Bytes> parts = collective_->AllGather(model.context_bins);
      // The gathered parts already contain this worker's own rows, so keeping the local copy would
      // count them twice.
      model.context_bins.clear();
      for (const Bytes& part : parts) {
        model.context_bins.insert(model.context_bins.end(), part.begin(), part.end());
      }
    }
    // The joint total and not the local row count, to agree with the gathered bins.
    model.context_rows = static_cast<std::int32_t>(total);
    trainer_->set_context_rows(std::move(rows), first, total);
  }
  metric_name_ = objective_->MetricName();
}

void BoostingSession::AddValid(const Dataset* valid, std::vector<double> init) {
  // StartingScores applies the blocks trained so far, so a set added midway is level with the
  // others. Scores are pushed before the set itself, so a size error leaves both lists at equal
  // length.
  record_.valid_scores.push_back(StartingScores(learner_.model(), *valid, std::move(init)));
  valid_.push_back(valid);
}

const std::vector<double>& BoostingSession::Scores(int set) const {
  // Set 0 is the training data and set 1 the first validation set. An index out of range makes
  // at() throw.
  return set == 0 ? record_.train_scores : record_.valid_scores.at(set - 1);
}

// Trains one block, scores it, records the metrics, and only then adds it to the model. Returns
// true when the caller should stop.
bool BoostingSession::Step() {
  const Dataset& train = train_;
  // Polled before iter_ moves on, so the message names the iteration about to start.
  PollInterrupt(interrupted_, "before iteration " + std::to_string(iter_ + 1));
  const int iter = ++iter_;
  std::vector<double>& train_scores = record_.train_scores;
  std::int32_t& best_iteration = record_.best_iteration;
  // The previous block's token weights are still in the trainer's work: the iteration reads
  // them (token tree targets) before its forward passes overwrite them, so they are passed in
  // place rather than copied (32 MB at 1M rows and 8 tokens).
  static const std::vector<float> kNoWeights;
  // The trainer also brings train_scores up to date with the new block, which is why the metric
  // below is read from them without a call to ApplyBlocks.
  AttentiveBlock block = trainer_->TrainOneIter(
      iter, train_scores, have_prev_weight_ ? trainer_->work().token_weight : kNoWeights);
  const Model& model = learner_.model();
  if (config_.learning_rate != model.config.learning_rate) {
    // Prediction scales every block by the model's rate: this block's values carry the ratio.
    const float ratio = static_cast<float>(config_.learning_rate / model.config.learning_rate);
    for (float& v : block.leaf_value) v *= ratio;
  }
  // A null pointer tells the metric that the rows are not grouped into queries.
  const std::vector<std::int32_t>* train_groups =
      train.QueryBoundaries().empty() ? nullptr : &train.QueryBoundaries();
  double train_metric = objective_->EvalMetric(train_scores.data(), train.NumData(),
                                               train.Labels().data(), train_groups);
  if (collective_ != nullptr) {
    // Up to here the metric covers only this worker's rows; the collective combines it with the
    // others'.
    train_metric = DistributedMetric(metric_name_, train_metric, train, *collective_);
  }
  Booster::EvalRecord eval{train_metric, 0.0, {}};
  if (!valid_.empty()) {
    for (std::size_t v = 0; v < valid_.size(); ++v) {
      const Dataset& valid = *valid_[v];
      // Only the new block is applied, because the recorded scores already hold all earlier ones.
      ApplyBlocks(model, &block, 1, valid, record_.valid_scores[v]);
      const auto& groups = valid.QueryBoundaries();
      double metric =
          objective_->EvalMetric(record_.valid_scores[v].data(), valid.NumData(),
                                 valid.Labels().data(), groups.empty() ? nullptr : &groups);
      if (collective_ != nullptr) {
        metric = DistributedMetric(metric_name_, metric, valid, *collective_);
      }
      eval.valid_sets.push_back(metric);
    }
    // The first validation set alone drives the best iteration and early stopping; the others are
    // merely recorded.
    eval.valid = eval.valid_sets[0];
  }
  record_.history.push_back(eval);
  const double valid_metric = eval.valid;
  // Runs of up to 19 iterations print every line. Longer ones print the first and every period-th:
  // 100 iterations give a period of 10 and lines at 1, 10, 20 and so on.
  const int period = config_.num_iterations / 10;
  if (!metric_name_.empty() &&
      (config_.num_iterations <= 19 || (period > 0 && iter % period == 0) || iter == 1)) {
    LogProgress(iter, metric_name_, train_metric, valid_metric, !valid_.empty());
  }
  // Tested before the block is stored, so a block that spoils the training scores never enters the
  // model. Its metrics are already in the history by then.
  if (!AllFinite(train_scores)) {
    throw TrainError("Non-finite score detected at iteration " + std::to_string(iter));
  }
  // Going through mutable_model drops any prediction cache built between two steps.
  learner_.mutable_model().blocks.push_back(std::move(block));

  const double tracked = !valid_.empty() ? valid_metric : train_metric;
  bool stop = false;
  // Lower is better, and a gain of 1e-8 or less does not count. A NaN metric fails the comparison
  // and is counted as a stall.
  if (tracked < best_ - 1e-8) {
    best_iteration = iter;
    best_ = tracked;
    stall_ = 0;
  } else {
    // The first iteration is named best even if its metric does not beat the starting value, so 0
    // keeps meaning that no iteration has run.
    if (best_iteration == 0) best_iteration = iter;
    ++stall_;
    // With a patience of 3 and the best result at iteration 5, the stall count reaches 3 at
    // iteration 8 and training stops there.
    if (!valid_.empty() && config_.early_stopping_rounds > 0 &&
        stall_ >= config_.early_stopping_rounds) {
      Log(LogLevel::INFO, "Early stopping at iteration %d (best=%d)", iter, best_iteration);
      stop = true;
    }
  }
  if (!stop) have_prev_weight_ = true;
  return stop;
}

void BoostingSession::Finish(std::int32_t keep) {
  std::int32_t& best_iteration = record_.best_iteration;
  std::vector<AttentiveBlock>& blocks = learner_.mutable_model().blocks;
  // An explicit keep takes precedence over the best iteration. Zero removes all blocks, and a
  // number above the block count changes nothing.
  if (keep >= 0) {
    if (static_cast<std::size_t>(keep) < blocks.size()) blocks.resize(keep);
  } else if (config_.early_stopping_rounds > 0 && !valid_.empty() && best_iteration > 0 &&
             static_cast<std::size_t>(best_iteration) < blocks.size()) {
    // With 20 blocks and a best iteration of 12, the last 8 are dropped. Without early stopping or
    // a validation set the model keeps them all.
    blocks.resize(best_iteration);
  }
  Log(LogLevel::INFO, "Training complete. Best iteration: %d", best_iteration);
}

std::shared_ptr<const BoostedLearner::PredictCache> BoostedLearner::EnsurePredictCache() const {
  // Held for the whole build, so threads that predict for the first time together wait and share
  // one result. The returned shared pointer keeps the tables alive even if mutable_model drops the
  // cache meanwhile.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (predict_cache_ && predict_cache_->luts.size() == model_.blocks.size()) {
    return predict_cache_;
  }
  // Built in a local object and published only at the end, so an exception halfway leaves no
  // partial cache behind.
  auto cache = std::make_shared<PredictCache>();
  const std::int64_t num_blocks = static_cast<std::int64_t>(model_.blocks.size());
  cache->luts.resize(num_blocks);
  cache->contexts.resize(num_blocks);
  cache->routes.resize(num_blocks);
  // The vectors are sized beforehand and each block writes only its own slots, so the loop needs
  // no lock.
  ParallelForDynamic(0, num_blocks, 0, [&](std::int64_t b) {
    const AttentiveBlock& block = model_.blocks[b];
    // The self table stays empty, so ComputeCarrier computes self-attention logits per row when it
    // runs with these tables.
    BuildBlockLUT(block, &cache->luts[b], /*include_self=*/false);
    BuildSingleTokenOutputs(block, model_.config.eta_attn, &cache->luts[b]);
    BinForest& route = cache->routes[b];
    bool flat = true;
    // After the first tree that cannot be appended the rest are skipped, and the forest is reset.
    // PredictRows reads an empty forest as the sign to use RouteRow. The gate tree goes last,
    // which puts its leaves at index T.
    for (const Tree& tree : block.token_trees) flat = flat && route.Append(tree);
    if (!flat || !route.Append(block.gate_tree)) route = BinForest();
  });
  cache->flat.num_outputs = model_.num_outputs;
  // The flat form must be an unbroken run from block 0, so the loop ends at the first block that
  // does not fit. If the 41st of 100 fails, requests for up to 40 blocks can use it.
  for (std::int64_t b = 0; b < num_blocks; ++b) {
    const AttentiveBlock& block = model_.blocks[b];
    const BlockLUT& lut = cache->luts[b];
    // With a one-leaf gate the gate leaf is always 0, so the output table has one entry per token
    // leaf and the block acts like a plain tree. A cross-sample term would make the output depend
    // on other rows.
    const bool one_tree = !lut.output.empty() && block.gate_tree.num_leaves == 1 &&
                          block.num_outputs == model_.num_outputs && block.cross_gamma == 0.0f;
    if (!one_tree ||
        !cache->flat.Append(block.token_trees[0], model_.bin_mappers, lut.output.data())) {
      break;
    }
  }
  if (model_.context_rows > 0) {
    const std::int32_t f = static_cast<std::int32_t>(model_.bin_mappers.size());
    // Runs block by block because BuildBlockContext already spreads the context rows over the
    // threads.
    for (std::int64_t b = 0; b < num_blocks; ++b) {
      BuildBlockContext(model_.blocks[b], cache->luts[b], model_.context_bins, model_.context_rows,
                        f, model_.config, &cache->contexts[b]);
    }
  }
  predict_cache_ = std::move(cache);
  return predict_cache_;
}

// All prediction calls end here. Rows go either through the flattened trees or through tiles that
// are binned, routed and scored block by block. The result holds n * K scores, and contrib, if
// given, one averaged weight per row and token.
std::vector<double> BoostedLearner::PredictRows(const float* x, std::int32_t n, std::int32_t f,
                                                const std::vector<BinMapper>& mappers,
                                                std::vector<float>* contrib,
                                                std::size_t num_blocks) const {
  CheckFeatureCount(contrib ? "PredictContrib" : "Predict", f, mappers);
  std::shared_ptr<const PredictCache> cache = EnsurePredictCache();
  const std::int32_t K = model_.num_outputs;
  // Requests beyond the model's size are cut to it, so the loops below can index blocks freely.
  num_blocks = std::min(num_blocks, model_.blocks.size());
  const int t0 = num_blocks > 0 ? model_.blocks[0].num_tokens : 0;
  std::vector<double> scores(static_cast<std::size_t>(n) * K, 0.0);
  if (contrib != nullptr) contrib->assign(static_cast<std::size_t>(n) * t0, 0.0f);
  // The flattened thresholds are the model's own mappers' bounds.
  if (contrib == nullptr && &mappers == &model_.bin_mappers &&
      num_blocks <= cache->flat.NumTrees()) {
    // Taken only when the mappers are the model's own object, compared by address; an equal copy
    // goes through the tiles. The raw values are used directly here, with no binning step.
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int32_t k = 0; k < K; ++k) {
        scores[i * K + k] =
            k < static_cast<std::int32_t>(model_.init_score.size()) ? model_.init_score[k] : 0.0;
      }
    }
    cache->flat.Accumulate(x, n, f, num_blocks, model_.config.learning_rate, scores.data());
    return scores;
  }
  int max_tokens = 1;
  for (const AttentiveBlock& block : model_.blocks)
    max_tokens = std::max(max_tokens, block.num_tokens);

  // Rows go in tiles: every block is applied to all rows of a tile before the next, so its
  // trees and tables stay in cache across the tile instead of being fetched again for every
  // row. Each row still takes the blocks in order, so its score is the same number for any
  // tile size. A block's tables take tens of kilobytes, so long tiles pay; shorter ones keep
  // four tiles per thread for small inputs.
  const std::int64_t tile_rows = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(n) / (4 * std::max(1, omp_get_max_threads())), 256, 4096);
  // Rounds up so that a short last tile is counted. 1000 rows with 8 threads give a tile size of
  // 256 and 4 tiles, the last holding 232 rows; zero rows give no tiles.
  const std::int64_t num_tiles = (static_cast<std::int64_t>(n) + tile_rows - 1) / tile_rows;
  const std::int32_t carrier_width = std::max(max_tokens, t0);
  ParallelFor(0, num_tiles, 0, [&](std::int64_t tile) {
    // Per-thread buffers: the tile's bins (feature-major, each bin minus one as BinForest reads
    // them, features `stride` bytes apart), its token-weight carriers, a row's token leaves.
    thread_local std::vector<std::uint8_t> bins;
    thread_local std::vector<std::int16_t> leaves;
    thread_local std::vector<float> carriers;
    thread_local std::vector<std::int16_t> tile_leaves;  // [t][r], gate tree last
    const std::int64_t first = tile * tile_rows;
    const std::int64_t rows = std::min<std::int64_t>(tile_rows, n - first);
    // Rounded up to a multiple of 8, so 233 rows take 240 bytes per feature.
    const std::int32_t stride = static_cast<std::int32_t>((rows + 7) / 8 * 8);
    // The buffer is reused between tiles, so assign also clears the padding behind the last row.
    bins.assign(static_cast<std::size_t>(stride) * f, 0);
    if (leaves.size() < static_cast<std::size_t>(max_tokens) + 1) leaves.resize(max_tokens + 1);
    tile_leaves.resize(static_cast<std::size_t>(rows) * (max_tokens + 1));
    // Every block adds its weights to the carriers, so each tile has to start from zero.
    carriers.assign(static_cast<std::size_t>(rows) * carrier_width, 0.0f);
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* row = x + (first + r) * f;
      for (std::int32_t j = 0; j < f; ++j) {
        // Bin 0 wraps to 255 in the cast, and the row-wise path below wraps it back by adding 1 in
        // the same width.
        bins[static_cast<std::size_t>(j) * stride + r] =
            static_cast<std::uint8_t>(mappers[j].MapValue(row[j]) - 1);
      }
      double* out = &scores[(first + r) * K];
      for (std::int32_t k = 0; k < K; ++k) {
        out[k] =
            k < static_cast<std::int32_t>(model_.init_score.size()) ? model_.init_score[k] : 0.0;
      }
    }
    for (std::size_t b = 0; b < num_blocks; ++b) {
      const AttentiveBlock& block = model_.blocks[b];
      const BlockLUT& lut = cache->luts[b];
      // The table knows only the row's own leaves, so a block that also looks at context rows
      // cannot use it.
      const bool tabulated = !lut.output.empty() && cache->contexts[b].num_context == 0;
      const int T = block.num_tokens;
      // The tile's rows go through each of the block's trees together (the same leaves as
      // Tree::LeafOf, which routes the rows of blocks with categorical splits).
      const BinForest& route = cache->routes[b];
      const bool routed = route.NumTrees() > 0;
      if (routed) {
        route.Route(bins.data(), stride, static_cast<std::int32_t>(rows), tile_leaves.data());
        if (!tabulated && BlockRowsFit(block, lut)) {
          // Eight rows at a time, the rows as lanes: the same scores as ApplyBlock row by row.
          ApplyBlockRows(block, tile_leaves.data(), rows, rows, model_.config, &scores[first * K],
                         contrib ? carriers.data() : nullptr, carrier_width, lut,
                         &cache->contexts[b]);
          // The whole tile has been scored at this point; falling through to the row loop would
          // add the block twice.
          continue;
        }
      }
      for (std::int64_t r = 0; r < rows; ++r) {
        const auto bin_of = [&](std::int32_t j) {
          // Undoes the shift made when the tile was filled. The inner cast matters: 255 + 1 has to
          // come out as 0, not 256.
          return static_cast<int>(
              static_cast<std::uint8_t>(bins[static_cast<std::size_t>(j) * stride + r] + 1));
        };
        double* out = &scores[(first + r) * K];
        float* carrier = carriers.data() + r * carrier_width;
        std::int16_t gate;
        if (routed) {
          // Leaves are stored tree by tree, so a row's leaves lie rows apart: with 256 rows, tree
          // 2 of row 5 is at 517. The loop includes T to fetch the gate leaf.
          for (int t = 0; t <= T; ++t) leaves[t] = tile_leaves[t * rows + r];
          gate = leaves[T];
        } else {
          gate = RouteRow(block, bin_of, leaves.data());
        }
        if (tabulated) {
          // A single-token block without a cross-sample term adds its tabulated output,
          // exactly as ApplyBlock would.
          const std::size_t e = static_cast<std::size_t>(gate) * block.token_leaves[0] +
                                static_cast<std::size_t>(leaves[0]);
          // The table runs by gate leaf, then token leaf, then output. With 6 token leaves, gate 2
          // and leaf 3 give e = 15, and with 2 outputs the values start at 30.
          const double* y = &lut.output[e * block.num_outputs];
          for (std::int32_t k = 0; k < block.num_outputs; ++k) {
            out[k] = std::fma(y[k], model_.config.learning_rate, out[k]);
          }
          // The token's weight depends on the same two leaves, so it shares the index e.
          if (contrib != nullptr) carrier[0] += lut.weight[e];
          continue;
        }
        ApplyBlock(block, leaves.data(), gate, model_.config, out,
                   contrib ? carrier : nullptr, &cache->luts[b], &cache->contexts[b]);
      }
    }
    // Turns the summed weights into a mean over the blocks applied. The width is the first block's
    // token count, and the guards keep an empty request from dividing by zero.
    if (contrib != nullptr && num_blocks > 0 && t0 > 0) {
      for (std::int64_t r = 0; r < rows; ++r) {
        for (int t = 0; t < t0; ++t) {
          (*contrib)[(first + r) * t0 + t] =
              carriers[r * carrier_width + t] / static_cast<float>(num_blocks);
        }
      }
    }
  });
  return scores;
}

std::vector<double> BoostedLearner::Predict(const float* x, std::int32_t n, std::int32_t f,
                                            const std::vector<BinMapper>& mappers) const {
  return PredictRows(x, n, f, mappers, nullptr, model_.blocks.size());
}

std::vector<double> BoostedLearner::PredictBlocks(const float* x, std::int32_t n, std::int32_t f,
                                                  const std::vector<BinMapper>& mappers,
                                                  std::int32_t num_blocks) const {
  // A negative count stands for the whole model, while one that is too large is cut down in
  // PredictRows.
  return PredictRows(x, n, f, mappers, nullptr,
                     num_blocks < 0 ? model_.blocks.size() : static_cast<std::size_t>(num_blocks));
}

std::vector<double> BoostedLearner::PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                                   const std::vector<BinMapper>& mappers,
                                                   std::vector<float>* contrib) const {
  return PredictRows(x, n, f, mappers, contrib, model_.blocks.size());
}

void BoostedLearner::PredictNeighbors(const float*, std::int32_t, std::int32_t,
                                      const std::vector<BinMapper>&, std::int32_t, std::int32_t*,
                                      float*) const {
  // Throws whatever the arguments are, which is why the parameters have no names.
  throw ConfigError("PredictNeighbors is only available for tier=5 models");
}

}  // namespace tarnlight
