// The _tarnlight module. This is the one place that decides how library errors reach Python:
// ConfigError (parameter values that do not parse or break a rule), DataError, TrainError and
// IOError derive from std::runtime_error and reach Python as RuntimeError with the library's
// message (pybind11's standard translation, which no binding overrides). Argument conversion
// errors of the bindings are Python's own TypeError and ValueError.
#include "bindings.h"
#include "log_forward.h"
#include "tarnlight/log.h"

PYBIND11_MODULE(_tarnlight, m) {
  m.doc() = "Tarnlight: Attentive GBDT Python bindings";
  tarnlight::python::BindConfig(m);
  tarnlight::python::BindDataset(m);
  tarnlight::python::BindBooster(m);
  tarnlight::python::BindDistributed(m);
  tarnlight::python::BindLogging(m);
  // The process-wide log threshold (0 DEBUG, 1 INFO, 2 WARN, 3 FATAL), for the tarnlight
  // package's quiet mode; the setter returns the previous threshold so it can be restored.
  m.def(
      "_get_log_level", [] { return tarnlight::GlobalLogLevel(); }, "The log threshold (int).");
  m.def(
      "_set_log_level",
      [](int level) {
        const int previous = tarnlight::GlobalLogLevel();
        tarnlight::GlobalLogLevel() = level;
        return previous;
      },
      pybind11::arg("level"), "Sets the log threshold; returns the previous one.");
}
