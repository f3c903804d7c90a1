// Array conventions at the module boundary: feature matrices and labels as C-contiguous
// float32, groups as int32, converted by pybind11 (copying only when dtype, layout or alignment
// differ),
// and the shape check every entry point taking X applies.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "tarnlight/dataset.h"

namespace tarnlight::python {

namespace py = pybind11;

// Arrays are also converted when their data are not aligned for their type (a buffer unpickled
// from a byte stream can start at any byte), since the library reads them as typed values.
constexpr int kArrayFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using FloatArray = py::array_t<float, kArrayFlags>;
using DoubleArray = py::array_t<double, kArrayFlags>;
using IntArray = py::array_t<std::int32_t, kArrayFlags>;
using Int64Array = py::array_t<std::int64_t, kArrayFlags>;
using ParamMap = std::map<std::string, std::string>;

constexpr py::ssize_t kMaxCount = std::numeric_limits<std::int32_t>::max();

struct MatrixShape {
  std::int32_t rows;
  std::int32_t cols;
};

// Rows and columns of X. shape(1) raises IndexError ("invalid axis") for fewer than two
// dimensions; three or more would be read as a wrong matrix and are rejected.
inline MatrixShape ShapeOf(const FloatArray& x) {
  const py::ssize_t rows = x.shape(0);
  const py::ssize_t cols = x.shape(1);
  if (x.ndim() != 2) throw py::value_error("X must be two-dimensional");
  if (rows > kMaxCount || cols > kMaxCount) {
    throw py::value_error("X has more than 2^31 - 1 rows or columns");
  }
  return {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols)};
}

// The arrays of a column-compressed sparse matrix (scipy's CSC indptr, indices and data) and
// the library's view of them; the arrays are converted once and must outlive the view.
struct SparseColumns {
  Int64Array col_start;
  IntArray row_index;
  FloatArray values;
  CscMatrix matrix;
};

// Converts and checks the sizes of a CSC matrix of shape (rows, cols): col_start holds cols + 1
// offsets whose last one does not pass the end of row_index and values (which are as long as
// each other). The library checks the offsets and row indices themselves.
inline SparseColumns ToSparseColumns(const Int64Array& col_start, const IntArray& row_index,
                                     const FloatArray& values, py::ssize_t rows, py::ssize_t cols) {
  if (rows < 0 || cols < 0 || rows > kMaxCount || cols > kMaxCount) {
    throw py::value_error("a sparse matrix must have 0 to 2^31 - 1 rows and columns");
  }
  if (col_start.ndim() != 1 || col_start.size() != cols + 1) {
    throw py::value_error("sparse matrix: indptr must hold one offset per column plus one");
  }
  if (row_index.size() != values.size()) {
    throw py::value_error("sparse matrix: indices and data differ in length");
  }
  if (col_start.data()[cols] > row_index.size()) {
    throw py::value_error("sparse matrix: indptr points past the end of indices");
  }
  SparseColumns out{col_start, row_index, values, {}};
  out.matrix = CscMatrix{static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols),
                         out.col_start.data(), out.row_index.data(), out.values.data()};
  return out;
}

}  // namespace tarnlight::python
