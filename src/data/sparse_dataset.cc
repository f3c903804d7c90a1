// Datasets from column-compressed sparse matrices. Each feature is binned from its own column:
// a column whose mapper must be fitted (or whose category values must be checked) is expanded
// into a scratch column of n floats with implicit zeros as 0.0, so fitting sees exactly the
// values of the dense matrix; the bins are the zero bin everywhere, then the explicit values'
// bins at their rows. No dense copy of the whole matrix is ever made.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/bin_mapper.h"
#include "data/dataset_columns.h"
#include "data/token_plan.h"
#include "tarnlight/dataset.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Throws DataError unless the offsets run from 0 up to their last entry without going down and
// every row index lies in 0..num_rows-1.
void CheckCsc(const CscMatrix& x) {
  if (x.col_start == nullptr || x.col_start[0] != 0) {
    throw DataError("sparse matrix: the column offsets must start at 0");
  }
  for (std::int32_t j = 0; j < x.num_cols; ++j) {
    if (x.col_start[j + 1] < x.col_start[j]) {
      throw DataError("sparse matrix: the column offsets go down at column " + std::to_string(j));
    }
  }
  const std::int64_t nnz = x.col_start[x.num_cols];
  for (std::int64_t k = 0; k < nnz; ++k) {
    if (x.row_index[k] < 0 || x.row_index[k] >= x.num_rows) {
      throw DataError("sparse matrix: row index " + std::to_string(x.row_index[k]) +
                      " is outside 0.." + std::to_string(x.num_rows - 1));
    }
  }
}

// Column j of x as n floats, implicit zeros as 0.0.
void ExpandColumn(const CscMatrix& x, std::int32_t j, std::vector<float>* column) {
  column->assign(static_cast<std::size_t>(x.num_rows), 0.0f);
  for (std::int64_t k = x.col_start[j]; k < x.col_start[j + 1]; ++k) {
    (*column)[static_cast<std::size_t>(x.row_index[k])] = x.values[k];
  }
}

}  // namespace

void Dataset::BinSparse(const CscMatrix& x, const std::vector<FeatureType>* types, int max_bin,
                        std::vector<double>* missing_rate) {
  const std::int32_t n = x.num_rows;
  // Category values are checked first, on the calling thread, so that the error names the
  // first bad value by feature and row whatever the thread count.
  std::vector<float> column;
  for (std::int32_t j = 0; j < num_features_; ++j) {
    const bool categorical =
        types != nullptr ? (*types)[j] == FeatureType::kCategorical : IsCategorical(j);
    if (!categorical) continue;
    ExpandColumn(x, j, &column);
    CheckCategoryColumn(column.data(), 1, n, j);
  }
  bins_.resize(static_cast<std::size_t>(num_features_));
  if (missing_rate != nullptr) missing_rate->assign(static_cast<std::size_t>(num_features_), 0.0);
  ForEachFeature(n, num_features_, [&](std::int32_t j) {
    if (types != nullptr) {
      std::vector<float> column;
      ExpandColumn(x, j, &column);
      own_mappers_[j].Fit(column.data(), n, max_bin, (*types)[j]);
    }
    const BinMapper& mapper = GetBinMapper(j);
    std::vector<std::uint8_t>& bins = bins_[j];
    bins.assign(static_cast<std::size_t>(n), static_cast<std::uint8_t>(mapper.MapValue(0.0f)));
    for (std::int64_t k = x.col_start[j]; k < x.col_start[j + 1]; ++k) {
      bins[static_cast<std::size_t>(x.row_index[k])] =
          static_cast<std::uint8_t>(mapper.MapValue(x.values[k]));
    }
    if (missing_rate != nullptr) (*missing_rate)[j] = MissingRate(j);
  });
}

std::unique_ptr<Dataset> Dataset::BuildSparse(
    const CscMatrix& x, const float* labels, const float* weights, const std::int32_t* group_sizes,
    std::int32_t num_groups, const Config& config,
    const std::vector<std::int32_t>& categorical_features) {
  if (x.num_rows < 1) throw DataError("num_data must be > 0");
  if (x.num_cols < 1) throw DataError("num_features must be > 0");
  const std::vector<FeatureType> types = FeatureTypes(x.num_cols, categorical_features);
  CheckCsc(x);
  std::unique_ptr<Dataset> data(new Dataset());
  data->num_features_ = x.num_cols;
  data->owns_mappers_ = true;
  data->SetRows(x.num_rows, labels, weights, group_sizes, num_groups);
  data->own_mappers_.resize(static_cast<std::size_t>(x.num_cols));
  data->mappers_ = &data->own_mappers_;
  std::vector<double> missing_rate;
  data->BinSparse(x, &types, config.max_bin, &missing_rate);
  data->PlanTokens(config, missing_rate);
  return data;
}

std::unique_ptr<Dataset> Dataset::BuildLikeSparse(const Dataset& reference, const CscMatrix& x,
                                                  const float* labels, const float* weights,
                                                  const std::int32_t* group_sizes,
                                                  std::int32_t num_groups) {
  if (x.num_rows < 0) throw DataError("num_data must be >= 0");
  if (x.num_cols != reference.num_features_) {
    throw DataError("num_features=" + std::to_string(x.num_cols) + " does not match the " +
                    std::to_string(reference.num_features_) + " features of the reference");
  }
  CheckCsc(x);
  std::unique_ptr<Dataset> data(new Dataset());
  data->num_features_ = x.num_cols;
  data->owns_mappers_ = false;
  data->mappers_ = reference.mappers_;
  data->SetRows(x.num_rows, labels, weights, group_sizes, num_groups);
  data->BinSparse(x, nullptr, 0, nullptr);
  data->token_plan_ = std::make_unique<TokenPlan>(reference.GetTokenPlan());
  return data;
}

std::unique_ptr<Dataset> Dataset::BuildWithMappersSparse(const std::vector<BinMapper>& mappers,
                                                         const CscMatrix& x, const float* labels,
                                                         const float* weights,
                                                         const std::int32_t* group_sizes,
                                                         std::int32_t num_groups,
                                                         const Config& config) {
  if (x.num_rows < 1) throw DataError("num_data must be > 0");
  if (static_cast<std::size_t>(x.num_cols) != mappers.size()) {
    throw DataError("num_features=" + std::to_string(x.num_cols) + " does not match the " +
                    std::to_string(mappers.size()) + " features of the given bin mappers");
  }
  CheckCsc(x);
  std::unique_ptr<Dataset> data(new Dataset());
  data->num_features_ = x.num_cols;
  data->owns_mappers_ = true;
  data->SetRows(x.num_rows, labels, weights, group_sizes, num_groups);
  data->own_mappers_ = mappers;
  data->mappers_ = &data->own_mappers_;
  std::vector<double> missing_rate;
  data->BinSparse(x, nullptr, 0, &missing_rate);
  data->PlanTokens(config, missing_rate);
  return data;
}

}  // namespace tarnlight
