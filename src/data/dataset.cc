// Dataset construction: fitting and applying the per-feature bin mappers, storing labels,
// weights and query boundaries, and planning the tokens.
#include "tarnlight/dataset.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "core/parallel.h"
#include "data/bin_mapper.h"
#include "data/dataset_columns.h"
#include "data/token_plan.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

// Copies column f of the row-major n x num_features matrix x into out.
void CopyColumn(const float* x, std::int32_t n, std::int32_t num_features, std::int32_t f,
                std::vector<float>* out) {
  out->resize(static_cast<std::size_t>(n));
  // The product with the row number is taken in 64 bits because a large matrix has more cells than
  // a 32-bit index can hold: 100000 rows of 30000 features make 3,000,000,000.
  const float* src = x + f;
  for (std::int32_t i = 0; i < n; ++i) {
    (*out)[i] = src[static_cast<std::int64_t>(i) * num_features];
  }
}

// CheckCategoryColumn for every categorical feature of the row-major matrix x.
void CheckCategoryValues(const float* x, std::int32_t n, std::int32_t num_features,
                         const std::vector<bool>& is_categorical) {
  for (std::int32_t f = 0; f < num_features; ++f) {
    // Starting at x + f with a stride of num_features walks the column in place, so no copy is
    // made for the check.
    if (is_categorical[f]) CheckCategoryColumn(x + f, num_features, n, f);
  }
}

}  // namespace

void CheckCategoryColumn(const float* values, std::int64_t stride, std::int32_t n,
                         std::int32_t feature) {
  for (std::int32_t i = 0; i < n; ++i) {
    const float v = values[static_cast<std::int64_t>(i) * stride];
    // Infinity fails the upper limit and 2.7 fails the floor test (floor gives 2), while -0.0
    // passes as category 0. The limit 2^31 is exact as a float, so each value below it converts to
    // a signed 32-bit integer.
    if (std::isnan(v) || (v >= 0.0f && v < 2147483648.0f && v == std::floor(v))) continue;
    throw DataError("categorical feature " + std::to_string(feature) + " holds " +
                    ShortFloatText(v) + " at row " + std::to_string(i) +
                    ": category values must be whole numbers from 0 to 2^31 - 1 (NaN for "
                    "missing); encode other values as category codes first");
  }
}

std::vector<FeatureType> FeatureTypes(std::int32_t f,
                                      const std::vector<std::int32_t>& categorical) {
  std::vector<FeatureType> types(static_cast<std::size_t>(f), FeatureType::kNumerical);
  for (const std::int32_t j : categorical) {
    // The range test must come before the write below, which indexes types directly. A repeated
    // index just sets the same entry again.
    if (j < 0 || j >= f) {
      throw DataError("categorical feature index " + std::to_string(j) + " is outside 0.." +
                      std::to_string(f - 1));
    }
    types[j] = FeatureType::kCategorical;
  }
  return types;
}

// Without groups there is nothing to check and the call returns quietly. Otherwise the sizes must
// split the n rows completely into non-empty runs.
void Dataset::ValidateGroups(std::int32_t n, const std::int32_t* group_sizes, std::int32_t q) {
  if (q <= 0 || group_sizes == nullptr) return;
  // A 64-bit total cannot wrap round to n, however large the 32-bit sizes are.
  std::int64_t total = 0;
  for (std::int32_t g = 0; g < q; ++g) {
    if (group_sizes[g] <= 0) throw DataError("Group size must be positive");
    total += group_sizes[g];
  }
  if (total != n) throw DataError("Sum of group sizes must equal num_data");
}

void Dataset::CheckWeights(const float* weights, std::int32_t n) {
  if (weights == nullptr) return;
  bool any_positive = false;
  for (std::int32_t i = 0; i < n; ++i) {
    // The negated form also rejects NaN, for which every comparison is false.
    if (!(weights[i] >= 0.0f && std::isfinite(weights[i]))) {
      throw DataError("weight " + ShortFloatText(weights[i]) + " at row " + std::to_string(i) +
                      ": sample weights must be finite and non-negative");
    }
    any_positive = any_positive || weights[i] > 0.0f;
  }
  // An empty dataset, which BuildLike allows, has no positive weight either and must still pass.
  if (n > 0 && !any_positive) {
    throw DataError(
        "every sample weight is 0, so no row would count: give the rows that should count a "
        "positive weight, or pass no weights to weigh every row equally");
  }
}

// Expects a newly created Dataset: absent weights or groups leave their vectors as they are, so
// empty means none were given. labels must hold n values. A throw from either check abandons the
// half-built object, which the builders hold in a unique_ptr.
void Dataset::SetRows(std::int32_t n, const float* labels, const float* weights,
                      const std::int32_t* group_sizes, std::int32_t num_groups) {
  CheckWeights(weights, n);
  num_data_ = n;
  labels_.assign(labels, labels + n);
  if (weights != nullptr) weights_.assign(weights, weights + n);
  if (group_sizes != nullptr && num_groups > 0) {
    ValidateGroups(n, group_sizes, num_groups);
    query_boundaries_.resize(static_cast<std::size_t>(num_groups) + 1);
    query_boundaries_[0] = 0;
    for (std::int32_t g = 0; g < num_groups; ++g) {
      // Running sums of the sizes: 3, 2, 4 give boundaries 0, 3, 5, 9, so query g covers rows from
      // boundary g up to but not including boundary g + 1. ValidateGroups has ensured that the
      // last one equals n.
      query_boundaries_[g + 1] = query_boundaries_[g] + group_sizes[g];
    }
  }
}

std::unique_ptr<Dataset> Dataset::Build(const float* x, std::int32_t n, std::int32_t f,
                                        const float* labels, const float* weights,
                                        const std::int32_t* group_sizes, std::int32_t num_groups,
                                        const Config& config,
                                        const std::vector<std::int32_t>& categorical_features) {
  if (n < 1) throw DataError("num_data must be > 0");
  if (f < 1) throw DataError("num_features must be > 0");
  const std::vector<FeatureType> types = FeatureTypes(f, categorical_features);
  std::vector<bool> declared_categorical(static_cast<std::size_t>(f));
  for (std::int32_t j = 0; j < f; ++j) {
    declared_categorical[j] = types[j] == FeatureType::kCategorical;
  }
  CheckCategoryValues(x, n, f, declared_categorical);
  std::unique_ptr<Dataset> data(new Dataset());
  data->num_features_ = f;
  data->owns_mappers_ = true;
  data->SetRows(n, labels, weights, group_sizes, num_groups);

  // Each feature: one strided copy of its column, a fit (which sorts the non-missing values)
  // and the mapping of the same copy into the feature's bins.
  data->own_mappers_.resize(static_cast<std::size_t>(f));
  // The pointer refers to a member of the heap object, so it stays valid when the unique_ptr is
  // handed to the caller. It must be set before the loop, since later lookups of a feature's
  // mapper go through it.
  data->mappers_ = &data->own_mappers_;
  // The outer vectors get their full size before the parallel loop, so each task touches only
  // element j and none of them reallocates.
  data->bins_.resize(static_cast<std::size_t>(f));
  std::vector<double> missing_rate(static_cast<std::size_t>(f));
  ForEachFeature(n, f, [&](std::int32_t j) {
    std::vector<float> column;
    CopyColumn(x, n, f, j, &column);
    BinMapper& mapper = data->own_mappers_[j];
    mapper.Fit(column.data(), n, config.max_bin, types[j]);
    data->bins_[j].resize(static_cast<std::size_t>(n));
    mapper.MapArray(column.data(), data->bins_[j].data(), n);
    // Counts bin 0 in the column just mapped, so it has to follow MapArray. Categories that got no
    // bin in the fit count as missing too.
    missing_rate[j] = data->MissingRate(j);
  });
  data->PlanTokens(config, missing_rate);
  return data;
}

std::unique_ptr<Dataset> Dataset::BuildWithMappers(const std::vector<BinMapper>& mappers,
                                                   const float* x, std::int32_t n, std::int32_t f,
                                                   const float* labels, const float* weights,
                                                   const std::int32_t* group_sizes,
                                                   std::int32_t num_groups, const Config& config) {
  if (n < 1) throw DataError("num_data must be > 0");
  // The mappers are indexed by feature and f is also the row stride of x, so the two counts must
  // agree before any column is read.
  if (static_cast<std::size_t>(f) != mappers.size()) {
    throw DataError("num_features=" + std::to_string(f) + " does not match the " +
                    std::to_string(mappers.size()) + " features of the given bin mappers");
  }
  std::unique_ptr<Dataset> data(new Dataset());
  data->num_features_ = f;
  data->owns_mappers_ = true;
  data->SetRows(n, labels, weights, group_sizes, num_groups);
  // A copy, so the new dataset does not depend on the lifetime of the caller's mappers. They are
  // applied as given, without a new fit, but the tokens are planned afresh from this data.
  data->own_mappers_ = mappers;
  data->mappers_ = &data->own_mappers_;
  data->bins_.resize(static_cast<std::size_t>(f));
  std::vector<double> missing_rate(static_cast<std::size_t>(f));
  ForEachFeature(n, f, [&](std::int32_t j) {
    std::vector<float> column;
    CopyColumn(x, n, f, j, &column);
    data->bins_[j].resize(static_cast<std::size_t>(n));
    data->own_mappers_[j].MapArray(column.data(), data->bins_[j].data(), n);
    missing_rate[j] = data->MissingRate(j);
  });
  data->PlanTokens(config, missing_rate);
  return data;
}

void Dataset::PlanTokens(const Config& config, const std::vector<double>& missing_rate) {
  const std::int32_t n = num_data_, f = num_features_;
  // std::vector<bool> packs bits into shared words, so it is filled outside the parallel loop.
  std::vector<bool> is_categorical(static_cast<std::size_t>(f));
  for (std::int32_t j = 0; j < f; ++j) is_categorical[j] = IsCategorical(j);

  token_plan_ = std::make_unique<TokenPlan>(
      TokenPlanner::Build(bins_, n, f, config, is_categorical, missing_rate));
  Log(LogLevel::INFO, "Dataset built: %d samples, %d features, %d tokens", n, f,
      token_plan_->num_tokens);
}

std::unique_ptr<Dataset> Dataset::BuildLike(const Dataset& reference, const float* x,
                                            std::int32_t n, const float* labels,
                                            const float* weights, const std::int32_t* group_sizes,
                                            std::int32_t num_groups) {
  // Zero rows are accepted here, unlike in Build, because nothing is fitted to the data.
  if (n < 0) throw DataError("num_data must be >= 0");
  const std::int32_t f = reference.num_features_;
  std::vector<bool> is_categorical(static_cast<std::size_t>(f));
  for (std::int32_t j = 0; j < f; ++j) is_categorical[j] = reference.IsCategorical(j);
  CheckCategoryValues(x, n, f, is_categorical);
  std::unique_ptr<Dataset> data(new Dataset());
  data->num_features_ = f;
  data->owns_mappers_ = false;
  // The mappers are shared, not copied, so the dataset that owns them must outlive this one. If
  // the reference itself borrowed its mappers, that owner is the dataset further back.
  data->mappers_ = reference.mappers_;
  data->SetRows(n, labels, weights, group_sizes, num_groups);

  data->bins_.resize(static_cast<std::size_t>(f));
  ForEachFeature(n, f, [&](std::int32_t j) {
    std::vector<float> column;
    CopyColumn(x, n, f, j, &column);
    data->bins_[j].resize(static_cast<std::size_t>(n));
    data->GetBinMapper(j).MapArray(column.data(), data->bins_[j].data(), n);
  });
  // The plan is copied from the reference rather than computed from the new rows, so both datasets
  // have the same tokens.
  data->token_plan_ = std::make_unique<TokenPlan>(reference.GetTokenPlan());
  return data;
}

Dataset::Dataset() = default;
// Defined here, where the token plan header is included, because destroying the unique_ptr needs
// the complete TokenPlan type.
Dataset::~Dataset() = default;

const BinMapper& Dataset::GetBinMapper(int j) const { return (*mappers_)[j]; }
// Valid only once token_plan_ is set, which is the last step of each builder.
const TokenPlan& Dataset::GetTokenPlan() const { return *token_plan_; }
const std::vector<std::vector<std::int32_t>>& Dataset::TokenFeatures() const {
  return token_plan_->token_features;
}

int Dataset::NumBins(int j) const {
  // For a numerical feature this is one bin per bound plus bin 0 for missing values: 3 bounds give
  // bins 0 to 3, so 4.
  return static_cast<int>(GetBinMapper(j).upper_bounds.size()) + 1;
}

bool Dataset::IsCategorical(int j) const {
  return GetBinMapper(j).feature_type == FeatureType::kCategorical;
}

double Dataset::MissingRate(int j) const {
  // Avoids 0 / 0, which would give NaN.
  if (num_data_ == 0) return 0.0;
  std::int64_t missing = 0;
  // The comparison adds 1 for each row in bin 0: bins 0, 3, 0, 1 give 2 missing of 4, a rate of
  // 0.5.
  for (std::uint8_t b : bins_[j]) missing += b == 0;
  return static_cast<double>(missing) / static_cast<double>(num_data_);
}

}  // namespace tarnlight
