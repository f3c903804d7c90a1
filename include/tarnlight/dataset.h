// The binned, immutable form of a training or validation table: one bin byte per feature and
// row (feature-major), labels, optional weights and query groups, the bin mappers that produced
// the bins and the token plan. Validation datasets reuse the training mappers and plan.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tarnlight/config.h"

namespace tarnlight {

// The library's per-feature binning and token plan; complete only inside the library, which
// alone calls the accessors that return them.
struct BinMapper;
struct TokenPlan;
enum class FeatureType : std::int32_t;

// A column-compressed sparse matrix of num_rows x num_cols 32-bit floats. The explicit values
// of column j are values[k] at rows row_index[k] for k in [col_start[j], col_start[j + 1]);
// col_start holds num_cols + 1 offsets starting at 0. Every other cell is the value 0: an
// implicit zero is a zero, not a missing value (NaN stored explicitly is missing). Row indices
// within a column may come in any order but must not repeat (a repeated row keeps its last
// value).
struct CscMatrix {
  std::int32_t num_rows = 0;
  std::int32_t num_cols = 0;
  const std::int64_t* col_start = nullptr;
  const std::int32_t* row_index = nullptr;
  const float* values = nullptr;
};

class Dataset {
 public:
  // Fits a mapper per feature, bins every column and plans the tokens.
  // x is row-major n x f, labels holds n values; weights (n values, checked by CheckWeights)
  // and group_sizes (num_groups values) may be null. Features listed in categorical_features get
  // categorical mappers (their values are category numbers, see BinMapper); every other feature is
  // numerical. An index outside 0..f-1 throws DataError, and so does a value of a categorical
  // feature that is not a whole number in [0, 2^31) or NaN (missing).
  static std::unique_ptr<Dataset> Build(const float* x, std::int32_t n, std::int32_t f,
                                        const float* labels, const float* weights,
                                        const std::int32_t* group_sizes, std::int32_t num_groups,
                                        const Config& config,
                                        const std::vector<std::int32_t>& categorical_features = {});

  // Bins x (n rows of reference.NumFeatures() values) with the reference's mappers and copies
  // its token plan. Categorical features' values are checked as in Build. The result refers to the
  // reference's mappers and must not outlive it.
  static std::unique_ptr<Dataset> BuildLike(const Dataset& reference, const float* x,
                                            std::int32_t n, const float* labels,
                                            const float* weights, const std::int32_t* group_sizes,
                                            std::int32_t num_groups);

  // Bins x (n x f, f = mappers.size(), else DataError) with copies of the given mappers (a
  // trained model's, so that training continues on new rows with the model's bins) and plans
  // the tokens as Build does.
  static std::unique_ptr<Dataset> BuildWithMappers(const std::vector<BinMapper>& mappers,
                                                   const float* x, std::int32_t n, std::int32_t f,
                                                   const float* labels, const float* weights,
                                                   const std::int32_t* group_sizes,
                                                   std::int32_t num_groups, const Config& config);

  // Build, BuildLike and BuildWithMappers for a sparse matrix. Each feature is binned from its
  // own column, so no dense copy of the matrix is made; the mappers, bins and token plan are
  // those the dense form of x (implicit zeros as 0.0) would give. Besides the checks of the
  // dense forms, col_start must run from 0 to the number of explicit values without going
  // down and every row index must lie in 0..num_rows-1, else DataError.
  static std::unique_ptr<Dataset> BuildSparse(
      const CscMatrix& x, const float* labels, const float* weights,
      const std::int32_t* group_sizes, std::int32_t num_groups, const Config& config,
      const std::vector<std::int32_t>& categorical_features = {});
  static std::unique_ptr<Dataset> BuildLikeSparse(const Dataset& reference, const CscMatrix& x,
                                                  const float* labels, const float* weights,
                                                  const std::int32_t* group_sizes,
                                                  std::int32_t num_groups);
  static std::unique_ptr<Dataset> BuildWithMappersSparse(const std::vector<BinMapper>& mappers,
                                                         const CscMatrix& x, const float* labels,
                                                         const float* weights,
                                                         const std::int32_t* group_sizes,
                                                         std::int32_t num_groups,
                                                         const Config& config);

  ~Dataset();
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  // Throws DataError unless every size is positive and the sizes sum to n (nothing when q = 0).
  static void ValidateGroups(std::int32_t n, const std::int32_t* group_sizes, std::int32_t q);
  // Throws DataError naming the row and value of the first weight that is negative or not
  // finite, or when n > 0 weights are all 0. Nothing for null weights.
  static void CheckWeights(const float* weights, std::int32_t n);

  std::int32_t NumData() const { return num_data_; }
  std::int32_t NumFeatures() const { return num_features_; }
  const std::uint8_t* FeatureBins(int j) const { return bins_[j].data(); }
  // All bins, feature-major: Bins()[f][i].
  const std::vector<std::vector<std::uint8_t>>& Bins() const { return bins_; }
  const BinMapper& GetBinMapper(int j) const;
  const std::vector<BinMapper>& GetBinMappers() const { return *mappers_; }
  int NumBins(int j) const;
  int NumBinsForFeature(int j) const { return NumBins(j); }
  bool IsCategorical(int j) const;
  double MissingRate(int j) const;
  const TokenPlan& GetTokenPlan() const;
  // The features of each token of the plan, in token order.
  const std::vector<std::vector<std::int32_t>>& TokenFeatures() const;

  const std::vector<float>& Labels() const { return labels_; }
  // Empty when every weight is 1.
  const std::vector<float>& Weights() const { return weights_; }
  // [0, s1, s1 + s2, ..., N] for query groups; empty when none were given.
  const std::vector<std::int32_t>& QueryBoundaries() const { return query_boundaries_; }

 private:
  Dataset();
  // Plans the tokens of the binned features (the last step of Build and BuildWithMappers).
  void PlanTokens(const Config& config, const std::vector<double>& missing_rate);
  // Sets the row count and copies labels, weights and (validated) query boundaries.
  void SetRows(std::int32_t n, const float* labels, const float* weights,
               const std::int32_t* group_sizes, std::int32_t num_groups);
  // Bins every column of the sparse x into bins_ with the mappers in use, first fitting
  // own_mappers_ with the given types when types is not null; fills missing_rate when given.
  void BinSparse(const CscMatrix& x, const std::vector<FeatureType>* types, int max_bin,
                 std::vector<double>* missing_rate);

  std::int32_t num_data_ = 0;
  std::int32_t num_features_ = 0;
  std::vector<std::vector<std::uint8_t>> bins_;
  std::vector<float> labels_;
  std::vector<float> weights_;
  std::vector<std::int32_t> query_boundaries_;
  std::vector<BinMapper> own_mappers_;
  bool owns_mappers_ = false;
  const std::vector<BinMapper>* mappers_ = nullptr;
  std::unique_ptr<TokenPlan> token_plan_;
};

}  // namespace tarnlight
