// The model-level object: trains a model on a dataset (tiers 0-3 by boosting attentive blocks,
// tier 5 with the in-context engine), tracks the best iteration and stops early on a validation
// set, predicts raw scores, token contributions and context neighbours, and saves and loads
// model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {

struct BinMapper;

class Booster {
 public:
  // The metrics of one boosting iteration: valid is the first validation set's (0 without
  // one), valid_sets holds every validation set's in the order they were added.
  struct EvalRecord {
    double train = 0.0;
    double valid = 0.0;
    std::vector<double> valid_sets;
  };

  // A custom objective: fills grad and hess (size = n * K each, [i][k]) for the raw scores.
  using GradientFunction =
      std::function<void(const double* scores, std::int64_t size, double* grad, double* hess)>;

  // Copies and validates the configuration (ConfigError); shares the training dataset, which
  // may be null for a booster that only loads and predicts.
  Booster(const Config& config, std::shared_ptr<const Dataset> train_data);
  ~Booster();
  Booster(const Booster&) = delete;
  Booster& operator=(const Booster&) = delete;

  // Sets the validation dataset (replacing every earlier one). Validation sets must be built
  // with Dataset::BuildLike from the training dataset (or from a dataset built like it), so
  // that both share one binning; training checks this.
  void AddValidData(std::shared_ptr<const Dataset> valid_data);
  // Appends a validation set, with its rows' starting raw scores (N_v * K) or empty for the
  // model's. Every set is scored each iteration; early stopping watches the first. Between
  // Update calls the set is scored from the model as it is.
  void AddValidSet(std::shared_ptr<const Dataset> valid_data, std::vector<double> init_score = {});
  std::int32_t NumValidSets() const;

  // Starting raw scores of the training rows (N * K), replacing the objective's initial score
  // (the model's own initial scores are then 0); empty restores it. For the next run.
  void SetInitScore(std::vector<double> init_score);
  // Trains the next run with gradients from `gradients` instead of the objective's (null
  // restores them). The scores then start at 0; the configured objective, unless it is
  // "custom" or "none", still names the metric and the probability transform. Tiers 0-3 only.
  void SetCustomObjective(GradientFunction gradients);
  // Continues the next run from a copy of init's model: its blocks are kept, new blocks are
  // appended, its initial scores and learning rate stay the model's (later blocks carry their
  // own rate in their values) and the training rows start from the model's scores. The
  // training dataset must be binned with init's bins (Dataset::BuildWithMappers). Not at
  // tier 3. ConfigError when init holds no boosted model.
  void SetInitModel(const Booster& init);

  // Asked between boosting iterations (tier 5: between training steps) whether to stop; true
  // ends Train with TrainInterrupted. It runs on the thread that called Train. An empty check
  // (the default) never stops.
  using InterruptCheck = std::function<bool()>;
  void SetInterruptCheck(InterruptCheck check);

  // Column names of the training table for the model to keep: one per training feature (or
  // none) and the label's (or ""). The next Train stores them in the model, and model files
  // carry them, so that callers can match the columns of new data by name. DataError when the
  // booster has a training dataset and the feature-name count is neither 0 nor its feature
  // count.
  void SetColumnNames(std::vector<std::string> feature_names, std::string label_name);
  // The names the model keeps; empty when it has none (older model files, or none were given).
  const std::vector<std::string>& FeatureNames() const;
  const std::string& LabelName() const;

  // Trains from scratch: a second call replaces the model of the first rather than appending
  // to it. Before anything is trained it checks the inputs (DataError naming the dataset, the
  // row and the value): labels the objective can learn from (finite; 0 or 1 for binary; whole
  // class numbers below num_class for multiclass; grades in [0, 31] for lambdarank), finite
  // non-negative weights not all 0, and a validation dataset binned like the training one.
  // DataError without a training dataset; TrainError on a non-finite training score;
  // TrainInterrupted when the interrupt check asks to stop. On any exception the booster keeps
  // the model it had before the call (an empty one for a fresh booster).
  void Train();

  // One boosting iteration (tiers 0-3): the first call begins a run as Train does, each call
  // adds one block. Train() equals Update() num_iterations times (or until it returns true)
  // followed by FinishTraining(): the same model bytes. Returns true when the configured early
  // stopping ends the run. The model predicts between calls.
  bool Update();
  // Ends a run driven by Update: truncates to the best iteration when early stopping is
  // configured with a validation set (keep < 0), or to keep iterations (keep >= 0).
  void FinishTraining(std::int32_t keep = -1);
  // Iterations run by the current Update-driven run (0 when none is open).
  std::int32_t CurrentIteration() const;
  // The learning rate of the following Update iterations.
  void SetLearningRate(double learning_rate);
  // The current raw scores of the open run (N * K): set 0 the training rows, set v >= 1 the
  // validation set v - 1. ConfigError without an open run.
  const std::vector<double>& CurrentScores(std::int32_t set) const;

  // Raw scores, n * K doubles row-major, for a row-major n x f float matrix. DataError when f
  // is not the model's feature count, or with neither a model nor a training dataset.
  std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t f) const;
  // Scores as Predict and, when contrib is given, n * T0 token weights averaged over blocks
  // (T0: NumTokens()). ConfigError for tier-5 models.
  std::vector<double> PredictContrib(const float* x, std::int32_t n, std::int32_t f,
                                     std::vector<float>* contrib) const;
  // Raw scores of the first num_iteration blocks (every block when num_iteration <= 0).
  std::vector<double> Predict(const float* x, std::int32_t n, std::int32_t f,
                              std::int32_t num_iteration) const;
  // Per-feature contributions that add up to the raw score: n * K * (f + 1) doubles, row i's
  // output k at [(i * K + k) * (f + 1)], feature j at + j and the expected value at + f.
  // Per block, the output is a sum over tokens of an effective attention weight times the
  // token tree's leaf value (readout weights, mixed through token self-attention; the tier-3
  // cross-sample share scales them by 1 - gamma); each token's term is split over its features
  // by exact path-dependent TreeSHAP on its tree with node weights from the training rows
  // (the explained rows themselves when the booster holds no training dataset). What the
  // features do not explain - weight times the tree's expected value, and the tier-3 attended
  // context - goes to the expected-value column, which is the same for every row in a model
  // of plain trees (tier 0) and varies with the attention otherwise. First num_iteration
  // blocks (all when <= 0). ConfigError for tier-5 models.
  std::vector<double> PredictShap(const float* x, std::int32_t n, std::int32_t f,
                                  std::int32_t num_iteration = 0) const;
  // The model as JSON: outputs, initial scores, features (bin bounds) and per block its
  // attention parameters and trees (nodes with split feature, bin and raw threshold, missing
  // direction, categories, children and row counts where known). ConfigError for tier 5.
  std::string DumpJson() const;
  // The model's bin mappers (empty before any model), for binning data to continue training.
  const std::vector<BinMapper>& ModelBinMappers() const;
  // Features of the model (its bin mappers; the training dataset's before any model).
  std::int32_t NumFeatures() const;
  // Class probabilities, n * NumProbaColumns() doubles row-major: the model objective's output
  // transform applied to Predict's scores (binary: 1 - p and p; multiclass: a softmax over the K
  // scores). ConfigError naming the objective when it has no probabilities (regression,
  // ranking); DataError as Predict.
  std::vector<double> PredictProba(const float* x, std::int32_t n, std::int32_t f) const;
  // The width of a PredictProba row: 2 for a binary model, K for a multiclass one.
  // ConfigError as PredictProba.
  std::int32_t NumProbaColumns() const;
  // The k context rows each row attends to most, best first: their training-row indices and
  // weights, n * k each. Tier-5 models only (ConfigError otherwise).
  void PredictNeighbors(const float* x, std::int32_t n, std::int32_t f, std::int32_t k,
                        std::int32_t* indices, float* weights) const;

  // Model files. Saving assembles the whole image first; loading replaces the model and the
  // configuration, or throws IOError and leaves the booster unchanged.
  void SaveModel(const std::string& path) const;
  void LoadModel(const std::string& path);
  // The image SaveModel writes, and LoadModel from such an image held in memory.
  std::vector<std::uint8_t> SaveToBuffer() const;
  void LoadModelFromBuffer(const std::uint8_t* data, std::size_t size);
  // A short text summary of the model for people (block and output counts, one line per block).
  void DumpText(const std::string& path) const;

  // The model's output count K (1 before any training or loading).
  std::int32_t NumOutputs() const;
  // Tokens of the first block (0 without blocks, and for tier-5 models).
  std::int32_t NumTokens() const;
  // Boosting iterations the model keeps (0 for tier-5 models).
  std::int32_t NumIterations() const;
  // The best iteration (tier 5: epoch) of the last training run.
  std::int32_t BestIteration() const;
  // Scores of the validation rows after the last training run (N_v * K, row-major).
  const std::vector<double>& ValidScores() const;
  const Config& GetConfig() const;
  // The name of the objective's metric, as progress lines print it and EvalHistory holds it
  // ("rmse", "binary_logloss", "ndcg_loss", ...).
  std::string MetricName() const;
  bool HasValidData() const;
  // One record per iteration of the last training run, in iteration order, including
  // iterations that early-stopping truncation later removed from the model. At tier 5 one
  // record per epoch: train holds the mean episode loss, valid the validation metric.
  const std::vector<EvalRecord>& EvalHistory() const;

  // What the booster holds (configuration, datasets, model, training record), defined inside
  // the library.
  struct State;

 private:
  friend struct BoosterAccess;  // the library's own view of the state
  std::unique_ptr<State> state_;
};

}  // namespace tarnlight
