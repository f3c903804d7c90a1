// The learner of tiers 0-3: boosted attentive blocks. Training runs the boosting loop (one block
// per iteration, validation scores, progress lines, the finite check, best-iteration tracking,
// early stopping and truncation); prediction evaluates the blocks with per-block tables built on
// first use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "block/block_trainer.h"
#include "booster/learner.h"
#include "dist/collective.h"
#include "model/block_inference.h"
#include "model/flat_forest.h"
#include "model/model.h"
#include "objective/custom.h"

namespace tarnlight {

class BoostedLearner : public Learner {
 public:
  explicit BoostedLearner(Model model);

  // The boosting loop on `train` (a BoostingSession run to its end); TrainError on a
  // non-finite training score.
  static std::unique_ptr<BoostedLearner> Train(const Config& config, const Dataset& train,
                                               const Dataset* valid, TrainingRecord* record,
                                               const Booster::InterruptCheck& interrupted);

  std::int32_t NumOutputs() const override { return model_.num_outputs; }
  std::int32_t NumTokens() const override;
  std::int32_t NumIterations() const override;
  const std::vector<BinMapper>& BinMappers() const override { return model_.bin_mappers; }
  const Config& GetConfig() const override { return model_.config; }
  const ColumnNames& Columns() const override { return model_.columns; }
  void SetColumns(ColumnNames columns) override { model_.columns = std::move(columns); }

  std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t f,
                              const std::vector<BinMapper>& mappers) const override;
  std::vector<double> PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                     const std::vector<BinMapper>& mappers,
                                     std::vector<float>* contrib) const override;
  void PredictNeighbors(const float* x, std::int32_t n, std::int32_t f,
                        const std::vector<BinMapper>& mappers, std::int32_t k,
                        std::int32_t* indices, float* weights) const override;

  void Accept(LearnerVisitor& visitor) const override { visitor.Visit(model_); }

  const Model& model() const { return model_; }
  // The model for a training run to change; drops the prediction tables.
  Model& mutable_model();

  // Raw scores of the first `num_blocks` blocks (every block when negative or larger).
  std::vector<double> PredictBlocks(const float* x, std::int32_t n, std::int32_t f,
                                    const std::vector<BinMapper>& mappers,
                                    std::int32_t num_blocks) const;
  // Per-feature contributions (see booster.h, PredictShap) of the first num_blocks blocks:
  // n * K * (f + 1) doubles, [i][k][j] with the expected value at j = f. cover_bins holds
  // feature-major bins of the rows whose counts weight the tree paths (the training rows), or
  // is null to count the explained rows themselves.
  std::vector<double> PredictShap(const float* x, std::int32_t n, std::int32_t f,
                                  const std::vector<BinMapper>& mappers, std::int32_t num_blocks,
                                  const std::vector<std::vector<std::uint8_t>>* cover_bins,
                                  std::int32_t cover_rows) const;

 private:
  // Per-block tables and contexts for prediction, built on first use.
  struct PredictCache {
    std::vector<BlockLUT> luts;
    std::vector<BlockContext> contexts;
    // The longest leading run of blocks that are one tree each (a single token and gate leaf,
    // no cross-sample term), flattened onto raw thresholds: prediction of at most
    // flat.NumTrees() blocks without contributions walks it instead of mapping rows to bins.
    FlatForest flat;
    // Per block, its token trees and gate tree on bin numbers; empty for a block with a
    // categorical split, whose rows are routed tree by tree.
    std::vector<BinForest> routes;
  };

  std::shared_ptr<const PredictCache> EnsurePredictCache() const;
  std::vector<double> PredictRows(const float* x, std::int32_t n, std::int32_t f,
                                  const std::vector<BinMapper>& mappers,
                                  std::vector<float>* contrib, std::size_t num_blocks) const;

  Model model_;
  // The cache is built under a lock and handed out as a shared snapshot, so concurrent
  // predictions on one learner (the Python layer releases the interpreter lock) are safe.
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const PredictCache> predict_cache_;
};

// One boosting run of tiers 0-3 driven an iteration at a time: the constructor begins
// (objective, initial scores, trainer, tier-3 context), Step runs one iteration (a block, the
// score updates, the metrics, the finite check and the early-stopping bookkeeping) and Finish
// truncates to the best iteration. BoostedLearner::Train is begin + Step until the iteration
// count or early stopping + Finish, so driving Step from outside gives the same model bytes.
class BoostingSession {
 public:
  struct Inputs {
    const Dataset* train = nullptr;
    std::vector<const Dataset*> valid;
    // Starting raw scores (N * K) of the training rows and of each validation set; empty for
    // the objective's initial score (or the init model's scores).
    std::vector<double> train_init;
    std::vector<std::vector<double>> valid_init;
    // Continue from this model's blocks (its bins must be the training dataset's); may be null.
    const Model* init_model = nullptr;
    // Gradients from outside instead of the objective's; may be empty.
    GradientFunction gradients;
    // Polled at the start of every Step (may be empty); when it asks to stop, Step throws
    // TrainInterrupted before growing the iteration's block.
    Booster::InterruptCheck interrupted;
    // Data-parallel training: train (and each validation set) is this worker's share of the
    // rows; initial scores, every row sum of the iteration and the metrics are taken over all
    // workers, so every worker builds the same model. Null for one process.
    Collective* collective = nullptr;
  };

  // The run writes its model into *learner and its history and scores into *record; both
  // must outlive the session. ConfigError / DataError for inputs that cannot continue.
  BoostingSession(const Config& config, Inputs inputs, BoostedLearner* learner,
                  TrainingRecord* record);

  // One iteration; true when the configured early stopping ends the run. TrainError on a
  // non-finite training score (the iteration's block is then discarded); TrainInterrupted when
  // the interrupt check asks to stop.
  bool Step();
  // Truncates the blocks to the best iteration when early stopping is configured with a
  // validation set (keep < 0), or to keep blocks when keep >= 0.
  void Finish(std::int32_t keep = -1);

  // Adds a validation set between iterations, scored from the model as it is.
  void AddValid(const Dataset* valid, std::vector<double> init);
  // Changes the learning rate of the following iterations. The model keeps its own rate for
  // prediction, so later blocks store their leaf values scaled by rate / model rate.
  void SetLearningRate(double rate) { config_.learning_rate = rate; }
  // Current raw scores: set 0 the training rows, set v >= 1 validation set v - 1.
  const std::vector<double>& Scores(int set) const;
  int iteration() const { return iter_; }

 private:
  Config config_;
  const Dataset& train_;
  std::vector<const Dataset*> valid_;
  BoostedLearner& learner_;
  TrainingRecord& record_;
  std::unique_ptr<Objective> objective_;
  std::unique_ptr<BlockTrainer> trainer_;
  Booster::InterruptCheck interrupted_;
  Collective* collective_;
  // The trainer's work holds the last block's token weights, which the next block's token
  // trees are weighted by (false before the first block of this session).
  bool have_prev_weight_ = false;
  std::string metric_name_;
  double best_ = 1e18;
  int stall_ = 0;
  int iter_ = 0;
};

}  // namespace tarnlight
