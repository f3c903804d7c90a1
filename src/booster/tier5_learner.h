// The learner of tier 5: the in-context engine. Training hands the dataset to the engine and
// keeps its saved state; prediction and context neighbours go through the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "booster/learner.h"
#include "model/model.h"

namespace tarnlight {

namespace icl {
// Declares the learner that pairs a Tier5Model, which answers the questions about configuration,
// mappers and columns, with the engine that does the computing. The engine is only
// forward-declared, so code including this header does not depend on the engine's own. A learner
// starts either from a loaded model or through Train.
class IclEngine;
}  // namespace icl

class Tier5Learner : public Learner {
 public:
  explicit Tier5Learner(Tier5Model model);
  ~Tier5Learner() override;

  static std::unique_ptr<Tier5Learner> Train(const Config& config, const Dataset& train,
                                             const Dataset* valid, TrainingRecord* record,
                                             const Booster::InterruptCheck& interrupted);

  std::int32_t NumOutputs() const override { return model_.num_outputs; }
  // Zero is what the interface prescribes for a model without blocks, and likewise for iterations
  // below.
  std::int32_t NumTokens() const override { return 0; }
  std::int32_t NumIterations() const override { return 0; }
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

  // The static type of model_ selects the visitor's Tier5Model overload, which is how callers
  // reach the model without asking for the learner's kind.
  void Accept(LearnerVisitor& visitor) const override { visitor.Visit(model_); }

 private:
  Tier5Learner(Tier5Model model, std::unique_ptr<icl::IclEngine> engine);

  // Must stay declared before engine_: members are initialized in this order, and the public
  // constructor builds the engine from model_.saved.
  Tier5Model model_;
  std::unique_ptr<icl::IclEngine> engine_;
};

}  // namespace tarnlight
