// Forwarding of log lines to a Python callable; see log_forward.h for which thread hands a line
// to Python and which one queues it.
#include "log_forward.h"

#include <omp.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnlight/log.h"

namespace py = pybind11;

namespace tarnlight::python {

namespace {

// The Python callable handler(level: int, message: str). Never freed: a static py::object would
// be destroyed after the interpreter is gone.
py::object& Handler() {
  static py::object* handler = new py::object();
  return *handler;
}

std::mutex& QueueMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::pair<int, std::string>>& Queue() {
  static std::vector<std::pair<int, std::string>> queue;
  return queue;
}

// How many LibraryCalls this thread is inside: while positive, the thread released the lock
// itself and may take it back.
thread_local int released_depth = 0;

// Calls the handler on one line; the lock is held. A handler that raises does not stop the
// library: its exception is reported as unraisable, as logging does for its handlers' errors.
// A Python error already pending (a KeyboardInterrupt on its way out of training, say) is set
// aside for the call and restored after it.
void CallHandler(int level, const std::string& message) {
  py::object& handler = Handler();
  if (!handler) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return;
  }
  py::error_scope pending;
  try {
    handler(level, message);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("tarnlight log handler");
  }
}

// Forwards the queued lines in the order they were logged; the lock is held.
void DrainQueue() {
  std::vector<std::pair<int, std::string>> lines;
  {
    std::lock_guard<std::mutex> lock(QueueMutex());
    lines.swap(Queue());
  }
  for (const auto& [level, message] : lines) CallHandler(level, message);
}

void ForwardLine(LogLevel level, const std::string& message) {
#if PY_VERSION_HEX >= 0x030D0000
  if (Py_IsFinalizing()) return;
#else
  if (_Py_IsFinalizing()) return;
#endif
  if (PyGILState_Check()) {
    DrainQueue();
    CallHandler(static_cast<int>(level), message);
  } else if (released_depth > 0) {
    py::gil_scoped_acquire acquire;
    DrainQueue();
    CallHandler(static_cast<int>(level), message);
  } else {
    std::lock_guard<std::mutex> lock(QueueMutex());
    Queue().emplace_back(static_cast<int>(level), message);
  }
}

void SetHandler(py::object handler) {
  DrainQueue();
  if (handler.is_none()) {
    SetLogSink(nullptr);
    Handler() = py::object();
    return;
  }
  Handler() = std::move(handler);
  SetLogSink(ForwardLine);
}

// Test hook: logs `lines` INFO lines "line <i>" from an OpenMP loop over `threads` threads,
// with the lock released when release is true and held otherwise (the workers then queue
// their lines and the call forwards them at its end).
void LogFromThreads(int lines, int threads, bool release) {
  auto run = [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < lines; ++i) Log(LogLevel::INFO, "line %d", i);
  };
  if (release) {
    LibraryCall call;
    run();
  } else {
    run();
    DrainQueue();
  }
}

}  // namespace

LibraryCall::LibraryCall() {
  release_.emplace();
  ++released_depth;
}

LibraryCall::~LibraryCall() {
  --released_depth;
  release_.reset();
  if (Handler()) DrainQueue();
}

void BindLogging(py::module_& m) {
  m.def("_set_log_handler", &SetHandler, py::arg("handler"),
        "Sends every later log line to handler(level, message) (level 0 DEBUG, 1 INFO, 2 WARN, "
        "3 FATAL; the message has no prefix); None writes them to standard error again.");
  m.def("_log_from_threads", &LogFromThreads, py::arg("lines"), py::arg("threads"),
        py::arg("release"), "Test hook: logs 'line <i>' for i < lines from an OpenMP loop.");
}

}  // namespace tarnlight::python
