// Python class Dataset: binned training and validation tables.
#include "bindings.h"

namespace tarnlight::python {

void BindDataset(pybind11::module_& /*m*/) {}

}  // namespace tarnlight::python
