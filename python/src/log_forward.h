// Forwarding of the library's log lines to a Python callable (the tarnlight package hands in
// one that writes to logging.getLogger("tarnlight")), and LibraryCall, the guard every binding
// uses to release the interpreter lock around a long library call.
//
// A line is handed to Python only on a thread that holds the interpreter lock or may take it
// without risk: a thread that released it in a LibraryCall (nothing waits on that thread while
// it is in the library, so waiting for the lock cannot close a cycle). Any other thread (an
// OpenMP worker, say, whose team leader may hold the lock) queues its line; the queue is
// forwarded, in order, before the next line forwarded directly and when a LibraryCall ends.
// No line is lost and no thread waits for the lock while the holder waits for it.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tarnlight::python {

// Releases the interpreter lock for its lifetime; on the way out, with the lock held again,
// forwards the lines that other threads queued meanwhile.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

 private:
  std::optional<pybind11::gil_scoped_release> release_;
};

// Registers _set_log_handler (and the test hook _log_from_threads) on the module.
void BindLogging(pybind11::module_& m);

}  // namespace tarnlight::python
