// Python class Config (every field of the parameter table as an attribute, and from_dict) and
// the module function parameters(), which lists the table for the Python side: the estimators
// build their parameter mapping from it and docs/parameters.md is generated from it.
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "bindings.h"
#include "tarnlight/config.h"
#include "tarnlight/parameters.h"

namespace py = pybind11;

namespace tarnlight::python {

namespace {

py::object GetField(const Config& config, const ParamSpec& spec) {
  return std::visit([&](auto member) { return py::cast(config.*member); }, spec.field);
}

[[noreturn]] void WrongType(const ParamSpec& spec, const char* expected, py::handle value) {
  throw py::type_error(spec.name + " must be " + expected + ", not " +
                       std::string(py::str(py::type::handle_of(value).attr("__name__"))));
}

// Integers take Python ints and objects with __index__ (not floats); the value goes through
// the library's parser, so a value outside the field's range raises the library's error
// ("seed: '-1' is out of range for an unsigned 64-bit integer"). Reals take ints and floats,
// strings only str, flags only bool. Setting a field never validates.
void SetField(Config& config, const ParamSpec& spec, py::handle value) {
  switch (spec.type) {
    case ParamType::kInt:
    case ParamType::kUInt64:
      if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        WrongType(spec, "an int", value);
      }
      {
        const auto integer = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!integer) throw py::error_already_set();
        SetParameter(config, spec, spec.name, py::str(integer));
      }
      return;
    case ParamType::kDouble:
      if (!PyFloat_Check(value.ptr()) && !PyIndex_Check(value.ptr())) {
        WrongType(spec, "a float", value);
      }
      config.*std::get<double Config::*>(spec.field) = value.cast<double>();
      return;
    case ParamType::kString:
      if (!py::isinstance<py::str>(value)) WrongType(spec, "a str", value);
      config.*std::get<std::string Config::*>(spec.field) = value.cast<std::string>();
      return;
    case ParamType::kBool:
      if (!py::isinstance<py::bool_>(value)) WrongType(spec, "a bool", value);
      config.*std::get<bool Config::*>(spec.field) = value.cast<bool>();
      return;
  }
}

py::list ParameterList() {
  const Config defaults;
  py::list out;
  for (const ParamSpec& spec : ParameterTable()) {
    py::dict row;
    row["name"] = spec.name;
    row["aliases"] = spec.aliases;
    row["type"] = ParamTypeName(spec.type);
    row["default"] = GetField(defaults, spec);
    row["range"] = spec.range_text;
    row["in_model_header"] = spec.header_position != 0;
    row["description"] = spec.description;
    out.append(row);
  }
  return out;
}

// A parameter's attribute docstring: its description, type, default, range and aliases.
std::string FieldDoc(const ParamSpec& spec, const Config& defaults) {
  std::string doc = spec.description + " (" + ParamTypeName(spec.type) + ", default " +
                    std::string(py::repr(GetField(defaults, spec)));
  if (!spec.range_text.empty()) doc += "; " + spec.range_text;
  for (std::size_t i = 0; i < spec.aliases.size(); ++i) {
    doc += (i == 0 ? "; aliases: " : ", ") + spec.aliases[i];
  }
  return doc + ").";
}

}  // namespace

void BindConfig(py::module_& m) {
  py::class_<Config> config(m, "Config", R"doc(
The library's configuration: every parameter key is an attribute of its type.

Setting an attribute checks its type (int attributes refuse floats) and range of values but
not the rules between keys, which the Booster checks when it is created.
)doc");
  config.def(py::init<>(), "A configuration with every key at its default.")
      .def_static(
          "from_dict",
          [](const std::map<std::string, std::string>& params) { return Config::FromMap(params); },
          py::arg("params"), R"doc(
A configuration parsed from a dict of str to str (keys or their aliases); unknown keys are
warned about, nothing is validated. Raises ValueError or IndexError for a value that does not
parse as its key's type.
)doc");
  const Config defaults;
  for (const ParamSpec& spec : ParameterTable()) {
    // The table lives for the whole process, so the accessors may keep a pointer to the row.
    const ParamSpec* row = &spec;
    config.def_property(
        spec.name.c_str(), [row](const Config& c) { return GetField(c, *row); },
        [row](Config& c, py::handle value) { SetField(c, *row, value); },
        FieldDoc(spec, defaults).c_str());
  }
  m.def("parameters", &ParameterList,
        "The parameter table: one dict per parameter with name, aliases, type, default, range, "
        "in_model_header and description, in table order.");
}

}  // namespace tarnlight::python
