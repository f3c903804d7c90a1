// Python class Booster: training, raw-score and probability prediction, token contributions,
// context neighbours and model files. Long library calls run with the interpreter lock
// released; arrays are converted before and results built after, with the lock held.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "log_forward.h"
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
  LibraryCall release;
  return booster.Predict(x.data(), shape->rows, shape->cols);
}

py::array_t<double> Predict(const Booster& booster, const FloatArray& x) {
  MatrixShape shape{};
  std::vector<double> scores = RunPredict(booster, x, &shape);
  return ScoresArray(scores, shape.rows, NumOutputs(booster));
}

// Class probabilities from the model's objective: (n, 2) for binary, (n, K) for multiclass.
py::array_t<double> PredictProba(const Booster& booster, const FloatArray& x) {
  const MatrixShape shape = ShapeOf(x);
  // Checked first, so that a model without probabilities fails before any prediction work.
  const py::ssize_t columns = booster.NumProbaColumns();
  std::vector<double> proba;
  {
    // Prediction reads only the converted matrix, alive in the caller's frame.
    LibraryCall release;
    proba = booster.PredictProba(x.data(), shape.rows, shape.cols);
  }
  py::array_t<double> out({static_cast<py::ssize_t>(shape.rows), columns});
  std::copy(proba.begin(), proba.end(), out.mutable_data());
  return out;
}

int NumTokens(const Booster& booster) { return booster.NumTokens(); }

// (scores, contributions); a model without blocks gives an (n, 0) contribution array.
py::tuple PredictContrib(const Booster& booster, const FloatArray& x) {
  const MatrixShape shape = ShapeOf(x);
  std::vector<double> scores;
  std::vector<float> contrib;
  {
    LibraryCall release;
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
    LibraryCall release;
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
    LibraryCall release;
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

// The raw scores of every row as (n,) or (n, K), copied.
py::array_t<double> ScoresOf(const std::vector<double>& scores, int k) {
  return ScoresArray(scores, static_cast<std::int32_t>(scores.size() / std::max(k, 1)), k);
}

// A custom objective: the library calls it once per iteration with the interpreter lock
// released, so the call takes the lock back for the Python function only.
void SetCustomObjective(Booster& booster, py::object function) {
  if (function.is_none()) {
    booster.SetCustomObjective(nullptr);
    return;
  }
  // The function object is released with the lock held, whichever thread drops the last copy.
  std::shared_ptr<py::object> held(new py::object(std::move(function)), [](py::object* f) {
    py::gil_scoped_acquire acquire;
    delete f;
  });
  const int k =
      booster.NumOutputs() > 1 ? booster.NumOutputs() : std::max(booster.GetConfig().num_class, 1);
  booster.SetCustomObjective(
      [held, k](const double* scores, std::int64_t size, double* grad, double* hess) {
        py::gil_scoped_acquire acquire;
        const std::vector<double> copy(scores, scores + size);
        py::object result = (*held)(ScoresOf(copy, k));
        const auto pair = result.cast<py::tuple>();
        if (pair.size() != 2) throw py::value_error("fobj must return (grad, hess)");
        const DoubleArray g = DoubleArray::ensure(pair[0]);
        const DoubleArray h = DoubleArray::ensure(pair[1]);
        if (!g || !h || g.size() != size || h.size() != size) {
          throw py::value_error("fobj must return grad and hess with one value per score (" +
                                std::to_string(size) + ")");
        }
        std::copy(g.data(), g.data() + size, grad);
        std::copy(h.data(), h.data() + size, hess);
      });
}

py::array_t<double> PredictIterations(const Booster& booster, const FloatArray& x,
                                      int num_iteration) {
  const MatrixShape shape = ShapeOf(x);
  std::vector<double> scores;
  {
    LibraryCall release;
    scores = booster.Predict(x.data(), shape.rows, shape.cols, num_iteration);
  }
  return ScoresArray(scores, shape.rows, NumOutputs(booster));
}

// Contributions as (n, F + 1) for one output, (n, K * (F + 1)) otherwise.
py::array_t<double> PredictShap(const Booster& booster, const FloatArray& x, int num_iteration) {
  const MatrixShape shape = ShapeOf(x);
  std::vector<double> values;
  {
    LibraryCall release;
    values = booster.PredictShap(x.data(), shape.rows, shape.cols, num_iteration);
  }
  const py::ssize_t width = static_cast<py::ssize_t>(NumOutputs(booster)) * (shape.cols + 1);
  py::array_t<double> out({static_cast<py::ssize_t>(shape.rows), width});
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// (train metrics, [metrics of every validation set]) of the last training run.
py::tuple EvalHistorySets(const Booster& booster) {
  const auto& history = booster.EvalHistory();
  const auto n = static_cast<py::ssize_t>(history.size());
  py::array_t<double> train(n);
  py::list valid;
  for (py::ssize_t i = 0; i < n; ++i) train.mutable_data()[i] = history[i].train;
  const std::size_t sets = history.empty() ? 0 : history[0].valid_sets.size();
  for (std::size_t v = 0; v < sets; ++v) {
    py::array_t<double> values(n);
    for (py::ssize_t i = 0; i < n; ++i) {
      values.mutable_data()[i] =
          v < history[i].valid_sets.size() ? history[i].valid_sets[v] : std::nan("");
    }
    valid.append(values);
  }
  return py::make_tuple(train, valid);
}

std::vector<double> ToVector(const std::optional<DoubleArray>& values) {
  if (!values) return {};
  return std::vector<double>(values->data(), values->data() + values->size());
}

}  // namespace

void BindBooster(py::module_& m) {
  py::class_<Booster>(m, "Booster", R"doc(
Trains a model on a Dataset and predicts with it.

Tiers 0-3 boost attentive blocks of trees; tier 5 trains the in-context network. A Booster made
from bytes or a model file predicts and saves but cannot train. Library errors (bad parameters,
bad data, training failures, unreadable files) raise RuntimeError with the library's message.
)doc")
      .def(py::init(&MakeBooster), py::arg("train"), py::arg("params") = ParamMap(), R"doc(
Creates a booster for the training dataset; does not train.

train: a Dataset from Dataset.build. params: dict of str to str, the configuration keys
(unknown keys are warned about). Raises RuntimeError when the configuration is invalid.
)doc")
      .def(
          "add_valid",
          [](Booster& booster, std::shared_ptr<Dataset> valid) {
            booster.AddValidData(std::move(valid));
          },
          py::arg("valid"), R"doc(
Sets the validation dataset (replacing an earlier one), scored every iteration for early
stopping and the metric history.

valid: a Dataset from the training dataset's build_like.
)doc")
      // Training runs without the interpreter lock (the booster holds its datasets itself) and
      // stops with KeyboardInterrupt on Ctrl-C.
      .def("train", &Train, R"doc(
Trains from scratch, replacing any earlier model; releases the interpreter lock.

Raises RuntimeError without a training dataset, for labels, weights or validation sets the
objective cannot train on (naming the dataset, row and value) and on a non-finite training
score; KeyboardInterrupt on Ctrl-C between iterations. On any error the booster keeps the
model it had.
)doc")
      .def("set_column_names", &Booster::SetColumnNames, py::arg("feature_names"),
           py::arg("label_name") = std::string(), R"doc(
Column names for the next training run's model to keep and its model file to carry.

feature_names: list of str, one per training feature (or empty); label_name: str.
)doc")
      .def(
          "feature_names", [](const Booster& booster) { return booster.FeatureNames(); },
          R"doc(
Feature names the model keeps (list of str); empty when it has none.
)doc")
      .def(
          "label_name", [](const Booster& booster) { return booster.LabelName(); }, R"doc(
The label column's name the model keeps (str); empty when it has none.
)doc")
      .def("predict", &Predict, py::arg("X"), R"doc(
Raw scores of the rows of X.

X: 2-D array-like (n, F), converted to float32; NaN is a missing value. Returns float64 of
shape (n,) for one output, (n, K) for K classes. Raises RuntimeError when F is not the
model's feature count.
)doc")
      .def("predict_proba", &PredictProba, py::arg("X"), R"doc(
Class probabilities of the rows of X, from the objective's output transform.

Returns float64 of shape (n, 2) for a binary model (1 - p, p) and (n, K) for a multiclass
one (a softmax of the K scores); rows sum to 1. Raises RuntimeError for a model whose
objective has no probabilities (regression, ranking) and when F is not the feature count.
)doc")
      .def("predict_contrib", &PredictContrib, py::arg("X"), R"doc(
Raw scores and per-token attention weights of the rows of X.

Returns (scores, contributions): scores as predict; contributions float32 (n, T), each
token's readout weight averaged over the blocks (T = num_tokens(); (n, 0) without blocks).
Raises RuntimeError for tier-5 models.
)doc")
      .def("predict_neighbors", &PredictNeighbors, py::arg("X"), py::arg("k"), R"doc(
The k context rows each row of X attends to most, best first (tier-5 models).

Returns (indices int32 (n, k), weights float32 (n, k)): training-row indices and attention
weights; columns past the context size hold -1 and 0. Raises ValueError for k < 0 and
RuntimeError for models of tiers 0-3.
)doc")
      .def("save_model", &Booster::SaveModel, py::arg("path"), R"doc(
Writes the model file at path (str). Raises RuntimeError when it cannot be written.
)doc")
      .def("load_model", &Booster::LoadModel, py::arg("path"), R"doc(
Replaces the model and configuration with those of the model file at path (str). Raises
RuntimeError for a missing, damaged or unsupported file and leaves the booster unchanged.
)doc")
      .def("num_tokens", &NumTokens, R"doc(
Tokens of the model's first block (int); 0 without blocks and for tier-5 models.
)doc")
      .def("best_iteration", &Booster::BestIteration, R"doc(
The best iteration of the last training run (int; tier 5: the best epoch); 0 before training.
)doc")
      .def(
          "num_iterations",
          [](const Booster& booster) { return static_cast<int>(booster.NumIterations()); },
          R"doc(
Boosting iterations the model keeps (int); 0 for untrained and tier-5 models.
)doc")
      .def("metric_name", &Booster::MetricName, R"doc(
The name (str) of the objective's metric, as progress lines print it: "rmse", "mae",
"quantile", "binary_logloss", "multi_logloss" or "ndcg_loss".
)doc")
      // Additions for the tarnlight package: models as bytes (also used for pickling), the
      // per-iteration metric history and the text summary.
      .def("_save_bytes", &SaveBytes, "The model file's image as bytes.")
      .def("_load_bytes", &LoadBytes, py::arg("image"),
           "Replaces the model with the one of a model-file image (bytes).")
      .def_static("_from_bytes", &FromBytes, py::arg("image"),
                  "A new Booster holding the model of a model-file image (bytes); it cannot "
                  "train.")
      .def("_eval_history", &EvalHistory,
           "(train, valid) float64 arrays of the last training run's metric per iteration; "
           "valid is None without a validation dataset.")
      .def(
          "_dump_text",
          [](const Booster& booster, const std::string& path) { booster.DumpText(path); },
          py::arg("path"), "Writes the text summary of the model to path.")
      // The iteration-at-a-time training API of the tarnlight package.
      .def(
          "add_valid_set",
          [](Booster& booster, std::shared_ptr<Dataset> valid,
             const std::optional<DoubleArray>& init_score) {
            booster.AddValidSet(std::move(valid), ToVector(init_score));
          },
          py::arg("valid"), py::arg("init_score") = py::none(),
          "Appends a validation set (a Dataset from build_like) with optional starting raw "
          "scores (n * K float64); every set is scored each iteration.")
      .def(
          "set_init_score",
          [](Booster& booster, const std::optional<DoubleArray>& init_score) {
            booster.SetInitScore(ToVector(init_score));
          },
          py::arg("init_score"),
          "Starting raw scores of the training rows (n * K float64) for the next run; None "
          "restores the objective's initial score.")
      .def("set_custom_objective", &SetCustomObjective, py::arg("fobj"),
           "Trains the next run with gradients from fobj(scores) -> (grad, hess), called once "
           "per iteration with the raw scores ((n,) or (n, K)); None restores the objective.")
      .def("set_init_model", &Booster::SetInitModel, py::arg("init"),
           "Continues the next run from a copy of init's model (tiers 0-3).")
      .def("update", &Booster::Update, py::call_guard<LibraryCall>(),
           "Runs one boosting iteration (the first call begins a run); returns True when the "
           "configured early stopping ends the run. Releases the interpreter lock.")
      .def("finish_training", &Booster::FinishTraining, py::arg("keep") = -1,
           "Ends a run driven by update: truncates to the best iteration when early stopping "
           "is configured (keep < 0), or to keep iterations.")
      .def("current_iteration", &Booster::CurrentIteration,
           "Iterations of the open update-driven run (int; 0 when none is open).")
      .def("set_learning_rate", &Booster::SetLearningRate, py::arg("learning_rate"),
           "The learning rate of the following iterations.")
      .def(
          "_current_scores",
          [](const Booster& booster, int set) {
            return ScoresOf(booster.CurrentScores(set), NumOutputs(booster));
          },
          py::arg("set"), "Raw scores of the open run: set 0 training, v >= 1 validation v - 1.")
      .def("_predict_iterations", &PredictIterations, py::arg("X"), py::arg("num_iteration"),
           "Raw scores of the first num_iteration blocks (all when <= 0).")
      .def("_predict_shap", &PredictShap, py::arg("X"), py::arg("num_iteration") = 0,
           "Per-feature contributions and the expected value, (n, K * (F + 1)) float64.")
      .def("_dump_json", &Booster::DumpJson, "The model as a JSON document (str).")
      .def("num_features", &Booster::NumFeatures, "The model's number of features (int).")
      .def("_eval_history_sets", &EvalHistorySets,
           "(train, [valid per set]) float64 arrays of the metric per iteration.")
      .def(py::pickle([](const Booster& booster) { return SaveBytes(booster); },
                      [](const py::bytes& image) { return FromBytes(image); }));
}

}  // namespace tarnlight::python
