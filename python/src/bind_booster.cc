// Python class Booster: training, prediction and model files.
#include "bindings.h"

namespace tarnlight::python {

void BindBooster(pybind11::module_& /*m*/) {}

}  // namespace tarnlight::python
