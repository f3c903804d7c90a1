// Python class Booster: training, raw-score and probability prediction, token contributions,
// context neighbours and model files. Long library calls run with the interpreter lock
// released; arrays are converted before and results built after, with the lock held.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "tarnlight/booster.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"
#include "tarnlight/errors.h"

namespace tarnlight::python {

namespace {

std::unique_ptr<Booster> MakeBooster(std::shared_ptr<Dataset> train, const ParamMap& params) {
  return std::make_unique<Booster>(Config::FromMap(params), std::move(train));
}

int NumOutputs(const Booster& booster) { return booster.NumOutputs(); }

// Raw scores as (n,) for one output, (n, K) otherwise.
py::array_t<double> ScoresArray(const std::vector<double>& scores, std::int32_t n, int k) {
  py::array_t<double> out =
      k == 1 ? py::array_t<double>(n)
             : py::array_t<double>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
  std::copy(scores.begin(), scores.end(), out.mutable_data());
  return out;
}

std::vector<double> RunPredict(const Booster& booster, const FloatArray& x, MatrixShape* shape) {
  *shape = ShapeOf(x);
  // Prediction reads only the converted matrix, alive in the caller's frame.
  py::gil_scoped_release release;
  return booster.Predict(x.data(), shape->rows, shape->cols);
}

py::array_t<double> Predict(const Booster& booster, const FloatArray& x) {
  MatrixShape shape{};
  std::vector<double> scores = RunPredict(booster, x, &shape);
  return ScoresArray(scores, shape.rows, NumOutputs(booster));
}

// Probabilities from raw scores: the logistic function as two columns for one output, a
// max-shifted softmax per row otherwise.
py::array_t<double> PredictProba(const Booster& booster, const FloatArray& x) {
  MatrixShape shape{};
  const std::vector<double> scores = RunPredict(booster, x, &shape);
  const int k = NumOutputs(booster);
  const py::ssize_t n = shape.rows;
  py::array_t<double> out({n, static_cast<py::ssize_t>(k == 1 ? 2 : k)});
  double* p = out.mutable_data();
  if (k == 1) {
    for (py::ssize_t i = 0; i < n; ++i) {
      const double pos = 1.0 / (1.0 + std::exp(-scores[i]));
      p[2 * i] = 1.0 - pos;
      p[2 * i + 1] = pos;
    }
    return out;
  }
  for (py::ssize_t i = 0; i < n; ++i) {
    const double* s = &scores[i * k];
    double* row = &p[i * k];
    double m = s[0];
    for (int j = 1; j < k; ++j) m = std::max(m, s[j]);
    double sum = 0.0;
    for (int j = 0; j < k; ++j) {
      row[j] = std::exp(s[j] - m);
      sum += row[j];
    }
    for (int j = 0; j < k; ++j) row[j] /= sum;
  }
  return out;
}

int NumTokens(const Booster& booster) { return booster.NumTokens(); }

// (scores, contributions); a model without blocks gives an (n, 0) contribution array.
py::tuple PredictContrib(const Booster& booster, const FloatArray& x) {
  const MatrixShape shape = ShapeOf(x);
  std::vector<double> scores;
  std::vector<float> contrib;
  {
    py::gil_scoped_release release;
    scores = booster.PredictContrib(x.data(), shape.rows, shape.cols, &contrib);
  }
  const py::ssize_t tokens = NumTokens(booster);
  py::array_t<float> contrib_array({static_cast<py::ssize_t>(shape.rows), tokens});
  std::copy(contrib.begin(), contrib.end(), contrib_array.mutable_data());
  return py::make_tuple(ScoresArray(scores, shape.rows, NumOutputs(booster)), contrib_array);
}

py::tuple PredictNeighbors(const Booster& booster, const FloatArray& x, int k) {
  const MatrixShape shape = ShapeOf(x);
  if (k < 0) throw py::value_error("k must be >= 0");
  py::array_t<std::int32_t> indices(
      {static_cast<py::ssize_t>(shape.rows), static_cast<py::ssize_t>(k)});
  py::array_t<float> weights({static_cast<py::ssize_t>(shape.rows), static_cast<py::ssize_t>(k)});
  std::int32_t* index_data = indices.mutable_data();
  float* weight_data = weights.mutable_data();
  {
    py::gil_scoped_release release;
    booster.PredictNeighbors(x.data(), shape.rows, shape.cols, k, index_data, weight_data);
  }
  return py::make_tuple(indices, weights);
}

// The model file's image as bytes, and a booster rebuilt from such an image. The rebuilt
// booster has no training dataset: it predicts, saves and dumps, but cannot train.
py::bytes SaveBytes(const Booster& booster) {
  const std::vector<std::uint8_t> image = booster.SaveToBuffer();
  return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

void LoadBytes(Booster& booster, const py::bytes& image) {
  const std::string_view view(image);
  booster.LoadModelFromBuffer(reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
}

std::unique_ptr<Booster> FromBytes(const py::bytes& image) {
  // Any configuration that validates (quietly) will do: loading replaces it with the model's.
  Config config;
  config.objective = "regression";
  config.num_iterations = 1;
  auto booster = std::make_unique<Booster>(config, nullptr);
  LoadBytes(*booster, image);
  return booster;
}

// Booster::Train without the interpreter lock, stoppable with Ctrl-C. Between iterations the
// library asks the interrupt check whether to stop; the check takes the lock back for a moment
// and runs Python's pending signal handlers. When a handler raises (KeyboardInterrupt from
// SIGINT), training stops with TrainInterrupted, the booster keeps the model it had, and the
// handler's exception is raised here. Handlers run only on the main thread, so a training run
// on another thread is not interrupted.
void Train(Booster& booster) {
  struct ClearCheck {
    Booster& booster;
    ~ClearCheck() { booster.SetInterruptCheck(nullptr); }
  } clear{booster};
  booster.SetInterruptCheck([] {
    py::gil_scoped_acquire hold;
    return PyErr_CheckSignals() != 0;
  });
  try {
    py::gil_scoped_release release;
    booster.Train();
  } catch (const TrainInterrupted&) {
    // The lock is held again here; the handler's exception is still pending.
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
}

// (train metrics, validation metrics or None) of the last training run, one per iteration.
py::tuple EvalHistory(const Booster& booster) {
  const auto& history = booster.EvalHistory();
  const auto n = static_cast<py::ssize_t>(history.size());
  py::array_t<double> train(n);
  py::array_t<double> valid(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    train.mutable_data()[i] = history[i].train;
    valid.mutable_data()[i] = history[i].valid;
  }
  if (!booster.HasValidData()) return py::make_tuple(train, py::none());
  return py::make_tuple(train, valid);
}

}  // namespace

void BindBooster(py::module_& m) {
  py::class_<Booster>(m, "Booster")
      .def(py::init(&MakeBooster), py::arg("train"), py::arg("params") = ParamMap())
      .def(
          "add_valid",
          [](Booster& booster, std::shared_ptr<Dataset> valid) {
            booster.AddValidData(std::move(valid));
          },
          py::arg("valid"))
      // Training runs without the interpreter lock (the booster holds its datasets itself) and
      // stops with KeyboardInterrupt on Ctrl-C.
      .def("train", &Train)
      .def("set_column_names", &Booster::SetColumnNames, py::arg("feature_names"),
           py::arg("label_name") = std::string())
      .def("feature_names", [](const Booster& booster) { return booster.FeatureNames(); })
      .def("label_name", [](const Booster& booster) { return booster.LabelName(); })
      .def("predict", &Predict, py::arg("X"))
      .def("predict_proba", &PredictProba, py::arg("X"))
      .def("predict_contrib", &PredictContrib, py::arg("X"))
      .def("predict_neighbors", &PredictNeighbors, py::arg("X"), py::arg("k"))
      .def("save_model", &Booster::SaveModel, py::arg("path"))
      .def("load_model", &Booster::LoadModel, py::arg("path"))
      .def("num_tokens", &NumTokens)
      .def("best_iteration", &Booster::BestIteration)
      .def("num_iterations",
           [](const Booster& booster) { return static_cast<int>(booster.NumIterations()); })
      // Additions for the tarnlight package: models as bytes (also used for pickling), the
      // per-iteration metric history and the text summary.
      .def("_save_bytes", &SaveBytes)
      .def("_load_bytes", &LoadBytes, py::arg("image"))
      .def_static("_from_bytes", &FromBytes, py::arg("image"))
      .def("_eval_history", &EvalHistory)
      .def(
          "_dump_text",
          [](const Booster& booster, const std::string& path) { booster.DumpText(path); },
          py::arg("path"))
      .def(py::pickle([](const Booster& booster) { return SaveBytes(booster); },
                      [](const py::bytes& image) { return FromBytes(image); }));
}

}  // namespace tarnlight::python
