// The _tarnlight module. Library exceptions derive from std::runtime_error and reach Python
// as RuntimeError; std::invalid_argument and std::out_of_range from parameter conversion reach
// it as ValueError and IndexError (pybind11's standard translation).
#include "bindings.h"

PYBIND11_MODULE(_tarnlight, m) {
  m.doc() = "Tarnlight: Attentive GBDT Python bindings";
  tarnlight::python::BindConfig(m);
  tarnlight::python::BindDataset(m);
  tarnlight::python::BindBooster(m);
}
