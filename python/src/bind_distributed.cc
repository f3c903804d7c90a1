// Module function _train_distributed: trains a Booster as one process of a data-parallel group
// (the tarnlight.dask module runs one per Dask worker).
#include <string>

#include "bindings.h"
#include "tarnlight/booster.h"
#include "tarnlight/distributed.h"

namespace tarnlight::python {

namespace py = pybind11;

void BindDistributed(py::module_& m) {
  m.def(
      "_train_distributed",
      [](Booster& booster, int rank, int size, const std::string& root_host, int root_port,
         double timeout, int listen_fd) {
        // Training and every wait on a peer run without the interpreter lock.
        py::gil_scoped_release release;
        TrainOverTcp(booster, rank, size, root_host, root_port, timeout, listen_fd);
      },
      py::arg("booster"), py::arg("rank"), py::arg("size"), py::arg("root_host"),
      py::arg("root_port"), py::arg("timeout"), py::arg("listen_fd") = -1,
      "Trains booster on its training dataset (this process's share of the rows) as rank `rank` "
      "of `size` processes meeting over TCP at rank 0's root_host:root_port; every process "
      "ends with the same model. Raises RuntimeError naming the peer when one cannot be "
      "reached, dies, or is silent for `timeout` seconds. Rank 0 may pass `listen_fd`, a socket "
      "already listening on root_port, which the call takes over and closes (detach it first).");
}

}  // namespace tarnlight::python
