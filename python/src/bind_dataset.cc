// Python class Dataset: binned training and validation tables, built from numpy arrays.
//
// Lifetime: the Python object holds a std::shared_ptr<Dataset>. A dataset made by build_like
// maps with its reference's bin mappers, so its shared_ptr carries a deleter that owns a
// shared_ptr to the reference. The reference therefore lives as long as any holder of the
// derived dataset: its Python object, a Booster that received it, or a dataset built like it in
// turn. This ties the lifetimes in C++ ownership rather than between Python objects (as
// py::keep_alive would), so it holds when only library-side holders remain.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "log_forward.h"
#include "tarnlight/booster.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace py = pybind11;

namespace tarnlight::python {

namespace {

// The per-row arrays that go with X, checked against its row count so that the library never
// reads past their ends.
struct RowArrays {
  const float* labels;
  const float* weights;
  const std::int32_t* groups;
  std::int32_t num_groups;
};

RowArrays CheckRows(std::int32_t rows, const FloatArray& y,
                    const std::optional<FloatArray>& weights,
                    const std::optional<IntArray>& groups) {
  if (y.size() != rows) throw py::value_error("y must hold one value per row of X");
  if (weights && weights->size() != rows) {
    throw py::value_error("weights must hold one value per row of X");
  }
  RowArrays arrays{y.data(), weights ? weights->data() : nullptr, nullptr, 0};
  if (groups && groups->size() > 0) {
    if (groups->size() > kMaxCount) throw py::value_error("too many groups");
    std::int64_t total = 0;
    for (py::ssize_t g = 0; g < groups->size(); ++g) total += groups->data()[g];
    if (total != rows) throw py::value_error("groups must sum to the number of rows of X");
    arrays.groups = groups->data();
    arrays.num_groups = static_cast<std::int32_t>(groups->size());
  }
  return arrays;
}

std::shared_ptr<Dataset> BuildDataset(const FloatArray& x, const FloatArray& y,
                                      const std::optional<FloatArray>& weights,
                                      const std::optional<IntArray>& groups, const ParamMap& params,
                                      const std::vector<std::int32_t>& categorical_features) {
  // The Booster built on this dataset parses the same map again and warns about unknown keys
  // there, so they are reported once.
  const Config config = Config::FromMap(params, UnknownKeys::kIgnore);
  const MatrixShape shape = ShapeOf(x);
  const RowArrays rows = CheckRows(shape.rows, y, weights, groups);
  std::unique_ptr<Dataset> built;
  {
    // Binning reads only the converted buffers, which this frame keeps alive; other Python
    // threads run meanwhile.
    LibraryCall release;
    built = Dataset::Build(x.data(), shape.rows, shape.cols, rows.labels, rows.weights, rows.groups,
                           rows.num_groups, config, categorical_features);
  }
  return std::shared_ptr<Dataset>(std::move(built));
}

std::shared_ptr<Dataset> BuildNumerical(const FloatArray& x, const FloatArray& y,
                                        const std::optional<FloatArray>& weights,
                                        const std::optional<IntArray>& groups,
                                        const ParamMap& params) {
  return BuildDataset(x, y, weights, groups, params, {});
}

std::shared_ptr<Dataset> BuildLike(const std::shared_ptr<Dataset>& self, const FloatArray& x,
                                   const FloatArray& y, const std::optional<FloatArray>& weights,
                                   const std::optional<IntArray>& groups) {
  const MatrixShape shape = ShapeOf(x);
  if (shape.cols != self->NumFeatures()) {
    throw py::value_error(
        "build_like: X has a different number of features than the training dataset");
  }
  const RowArrays rows = CheckRows(shape.rows, y, weights, groups);
  std::unique_ptr<Dataset> built;
  {
    // Mapping reads only the converted buffers and the reference, both alive in this frame;
    // other Python threads run meanwhile.
    LibraryCall release;
    built = Dataset::BuildLike(*self, x.data(), shape.rows, rows.labels, rows.weights, rows.groups,
                               rows.num_groups);
  }
  // The deleter's copy of `self` keeps the reference (and its mappers) alive; see the top.
  return std::shared_ptr<Dataset>(built.release(), [reference = self](Dataset* d) { delete d; });
}

// A training dataset binned with a trained model's bins, for continued training.
std::shared_ptr<Dataset> BuildWithModel(const FloatArray& x, const FloatArray& y,
                                        const std::optional<FloatArray>& weights,
                                        const std::optional<IntArray>& groups,
                                        const ParamMap& params, const Booster& model) {
  const Config config = Config::FromMap(params, UnknownKeys::kIgnore);
  const MatrixShape shape = ShapeOf(x);
  const RowArrays rows = CheckRows(shape.rows, y, weights, groups);
  const std::vector<BinMapper>& mappers = model.ModelBinMappers();
  std::unique_ptr<Dataset> built;
  {
    // Binning reads only the converted buffers and the model, alive in this frame.
    LibraryCall release;
    built = Dataset::BuildWithMappers(mappers, x.data(), shape.rows, shape.cols, rows.labels,
                                      rows.weights, rows.groups, rows.num_groups, config);
  }
  return std::shared_ptr<Dataset>(std::move(built));
}

// Build, build_like and the model-binned build for a sparse matrix given as its CSC arrays
// (scipy's indptr, indices, data) and shape; implicit zeros are zeros, not missing values.
std::shared_ptr<Dataset> BuildSparse(const Int64Array& col_start, const IntArray& row_index,
                                     const FloatArray& values, py::ssize_t rows, py::ssize_t cols,
                                     const FloatArray& y, const std::optional<FloatArray>& weights,
                                     const std::optional<IntArray>& groups, const ParamMap& params,
                                     const std::vector<std::int32_t>& categorical_features) {
  const Config config = Config::FromMap(params, UnknownKeys::kIgnore);
  const SparseColumns x = ToSparseColumns(col_start, row_index, values, rows, cols);
  const RowArrays arrays = CheckRows(x.matrix.num_rows, y, weights, groups);
  std::unique_ptr<Dataset> built;
  {
    // Binning reads only the converted buffers, which this frame keeps alive.
    LibraryCall release;
    built = Dataset::BuildSparse(x.matrix, arrays.labels, arrays.weights, arrays.groups,
                                 arrays.num_groups, config, categorical_features);
  }
  return std::shared_ptr<Dataset>(std::move(built));
}

std::shared_ptr<Dataset> BuildLikeSparse(const std::shared_ptr<Dataset>& self,
                                         const Int64Array& col_start, const IntArray& row_index,
                                         const FloatArray& values, py::ssize_t rows,
                                         py::ssize_t cols, const FloatArray& y,
                                         const std::optional<FloatArray>& weights,
                                         const std::optional<IntArray>& groups) {
  if (cols != self->NumFeatures()) {
    throw py::value_error(
        "build_like: X has a different number of features than the training dataset");
  }
  const SparseColumns x = ToSparseColumns(col_start, row_index, values, rows, cols);
  const RowArrays arrays = CheckRows(x.matrix.num_rows, y, weights, groups);
  std::unique_ptr<Dataset> built;
  {
    // Mapping reads only the converted buffers and the reference, both alive in this frame.
    LibraryCall release;
    built = Dataset::BuildLikeSparse(*self, x.matrix, arrays.labels, arrays.weights, arrays.groups,
                                     arrays.num_groups);
  }
  // The deleter keeps the reference alive, as in BuildLike.
  return std::shared_ptr<Dataset>(built.release(), [reference = self](Dataset* d) { delete d; });
}

std::shared_ptr<Dataset> BuildWithModelSparse(const Int64Array& col_start,
                                              const IntArray& row_index, const FloatArray& values,
                                              py::ssize_t rows, py::ssize_t cols,
                                              const FloatArray& y,
                                              const std::optional<FloatArray>& weights,
                                              const std::optional<IntArray>& groups,
                                              const ParamMap& params, const Booster& model) {
  const Config config = Config::FromMap(params, UnknownKeys::kIgnore);
  const SparseColumns x = ToSparseColumns(col_start, row_index, values, rows, cols);
  const RowArrays arrays = CheckRows(x.matrix.num_rows, y, weights, groups);
  const std::vector<BinMapper>& mappers = model.ModelBinMappers();
  std::unique_ptr<Dataset> built;
  {
    // Binning reads only the converted buffers and the model, alive in this frame.
    LibraryCall release;
    built = Dataset::BuildWithMappersSparse(mappers, x.matrix, arrays.labels, arrays.weights,
                                            arrays.groups, arrays.num_groups, config);
  }
  return std::shared_ptr<Dataset>(std::move(built));
}

// A copy of feature j's bins, for inspecting the binning from Python.
py::array_t<std::uint8_t> FeatureBinsCopy(const Dataset& data, int j) {
  if (j < 0 || j >= data.NumFeatures()) throw py::index_error("feature index out of range");
  py::array_t<std::uint8_t> out(data.NumData());
  std::copy(data.FeatureBins(j), data.FeatureBins(j) + data.NumData(), out.mutable_data());
  return out;
}

// The features of each token of the dataset's plan, in token order.
py::list TokenFeatures(const Dataset& data) {
  py::list out;
  for (const auto& features : data.TokenFeatures()) out.append(py::cast(features));
  return out;
}

}  // namespace

void BindDataset(py::module_& m) {
  py::class_<Dataset, std::shared_ptr<Dataset>>(m, "Dataset", R"doc(
A binned table of features with labels, optional row weights and query groups.

Made only by Dataset.build (training data, binned with its own bins) and build_like
(validation data, binned with a training dataset's bins).
)doc")
      .def_static("build", &BuildNumerical, py::arg("X"), py::arg("y"),
                  py::arg("weights") = py::none(), py::arg("groups") = py::none(),
                  py::arg("params") = ParamMap(), R"doc(
Bins a training table; releases the interpreter lock while binning.

X: 2-D array-like (n, F), converted to float32 (NaN is missing). y: n labels. weights: None
or n row weights. groups: None or the sizes of consecutive query groups (summing to n).
params: dict of str to str, the configuration keys (max_bin, num_tokens, ...). Returns a
Dataset. Raises ValueError when y, weights or groups do not match n, and RuntimeError for
parameters or data the library rejects.
)doc")
      // build with categorical mappers for the listed feature indices (used by the tarnlight
      // package for pandas category columns).
      .def_static("_build", &BuildDataset, py::arg("X"), py::arg("y"),
                  py::arg("weights") = py::none(), py::arg("groups") = py::none(),
                  py::arg("params") = ParamMap(),
                  py::arg("categorical_features") = std::vector<std::int32_t>(),
                  "build, with the listed feature indices binned as categorical codes.")
      .def_static("_build_with_model", &BuildWithModel, py::arg("X"), py::arg("y"),
                  py::arg("weights"), py::arg("groups"), py::arg("params"), py::arg("model"),
                  "build, binned with the bins of a trained Booster's model.")
      .def_static("_build_sparse", &BuildSparse, py::arg("indptr"), py::arg("indices"),
                  py::arg("data"), py::arg("rows"), py::arg("cols"), py::arg("y"),
                  py::arg("weights") = py::none(), py::arg("groups") = py::none(),
                  py::arg("params") = ParamMap(),
                  py::arg("categorical_features") = std::vector<std::int32_t>(),
                  "_build for a CSC matrix (indptr, indices, data, rows, cols); implicit zeros "
                  "are zeros.")
      .def_static("_build_with_model_sparse", &BuildWithModelSparse, py::arg("indptr"),
                  py::arg("indices"), py::arg("data"), py::arg("rows"), py::arg("cols"),
                  py::arg("y"), py::arg("weights"), py::arg("groups"), py::arg("params"),
                  py::arg("model"), "_build_with_model for a CSC matrix.")
      .def("_build_like_sparse", &BuildLikeSparse, py::arg("indptr"), py::arg("indices"),
           py::arg("data"), py::arg("rows"), py::arg("cols"), py::arg("y"),
           py::arg("weights") = py::none(), py::arg("groups") = py::none(),
           "build_like for a CSC matrix (indptr, indices, data, rows, cols).")
      .def("build_like", &BuildLike, py::arg("X"), py::arg("y"), py::arg("weights") = py::none(),
           py::arg("groups") = py::none(), R"doc(
Bins a validation table with this dataset's bins; releases the interpreter lock.

Arguments as build, without params. Returns a Dataset that keeps this one alive. Raises
ValueError when X has a different number of features than this dataset, or when y, weights
or groups do not match its rows.
)doc")
      .def("num_data", &Dataset::NumData, "The number of rows (int).")
      .def("num_features", &Dataset::NumFeatures, "The number of features (int).")
      .def("_feature_bins", &FeatureBinsCopy, py::arg("j"),
           "A uint8 copy of feature j's bins, one per row.")
      .def("_token_features", &TokenFeatures,
           "The feature indices of each token of the dataset's plan, in token order.");
}

}  // namespace tarnlight::python
