// Array conventions at the module boundary: feature matrices and labels as C-contiguous
// float32, groups as int32, converted by pybind11 (copying only when dtype or layout differ),
// and the shape check every entry point taking X applies.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace tarnlight::python {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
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

}  // namespace tarnlight::python
