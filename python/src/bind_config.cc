// Python class Config: the parameter record with its attributes and from_dict.
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <string>

#include "bindings.h"
#include "tarnlight/config.h"

namespace py = pybind11;

namespace tarnlight::python {

void BindConfig(py::module_& m) {
  // pybind11's integer casters reject floats and accept objects with __index__; the unsigned
  // 64-bit caster also rejects negative values, which is the range check `seed` needs.
  py::class_<Config>(m, "Config")
      .def(py::init<>())
      .def_static("from_dict", &Config::FromMap, py::arg("params"))
      .def_readwrite("objective", &Config::objective)
      .def_readwrite("num_class", &Config::num_class)
      .def_readwrite("num_iterations", &Config::num_iterations)
      .def_readwrite("learning_rate", &Config::learning_rate)
      .def_readwrite("tier", &Config::tier)
      .def_readwrite("num_tokens", &Config::num_tokens)
      .def_readwrite("num_heads", &Config::num_heads)
      .def_readwrite("attention_mode", &Config::attention_mode)
      .def_readwrite("d_attn", &Config::d_attn)
      .def_readwrite("eta_attn", &Config::eta_attn)
      .def_readwrite("attn_mask", &Config::attn_mask)
      .def_readwrite("token_num_leaves", &Config::token_num_leaves)
      .def_readwrite("gate_num_leaves", &Config::gate_num_leaves)
      .def_readwrite("inner_refit_steps", &Config::inner_refit_steps)
      .def_readwrite("min_data_in_leaf", &Config::min_data_in_leaf)
      .def_readwrite("lambda_v", &Config::lambda_v)
      .def_readwrite("lambda_q", &Config::lambda_q)
      .def_readwrite("lambda_k", &Config::lambda_k)
      .def_readwrite("lambda_z", &Config::lambda_z)
      .def_readwrite("lambda_ent", &Config::lambda_ent)
      .def_readwrite("lambda_div", &Config::lambda_div)
      .def_readwrite("max_bin", &Config::max_bin)
      .def_readwrite("early_stopping_rounds", &Config::early_stopping_rounds)
      .def_readwrite("num_threads", &Config::num_threads)
      .def_readwrite("seed", &Config::seed);
}

}  // namespace tarnlight::python
