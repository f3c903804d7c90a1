// Registration functions of the _tarnlight module, one per bound class, and the conversion
// helpers they share.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnlight::python {

void BindConfig(pybind11::module_& m);
void BindDataset(pybind11::module_& m);
void BindBooster(pybind11::module_& m);
void BindDistributed(pybind11::module_& m);

}  // namespace tarnlight::python
