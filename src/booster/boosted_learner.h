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

#include "booster/learner.h"
#include "model/block_inference.h"
#include "model/model.h"

namespace tarnlight {

class BoostedLearner : public Learner {
 public:
  explicit BoostedLearner(Model model);

  // The boosting loop on `train`; TrainError on a non-finite training score.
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

 private:
  // Per-block tables and contexts for prediction, built on first use.
  struct PredictCache {
    std::vector<BlockLUT> luts;
    std::vector<BlockContext> contexts;
  };

  std::shared_ptr<const PredictCache> EnsurePredictCache() const;
  std::vector<double> PredictRows(const float* x, std::int32_t n, std::int32_t f,
                                  const std::vector<BinMapper>& mappers,
                                  std::vector<float>* contrib) const;

  Model model_;
  // The cache is built under a lock and handed out as a shared snapshot, so concurrent
  // predictions on one learner (the Python layer releases the interpreter lock) are safe.
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const PredictCache> predict_cache_;
};

}  // namespace tarnlight
