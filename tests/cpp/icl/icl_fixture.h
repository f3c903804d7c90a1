// Small networks and batches shared by the in-context network tests: a tiny network with
// randomised weights and a batch with some missing cells, built reproducibly from a seed.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "icl/icl_model.h"
#include "icl/network.h"
#include "icl/workspace.h"

namespace tarnlight {
namespace icl {
namespace testing {

enum class Mode { kBinary, kSoftmax, kRegression };

inline const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kBinary:
      return "binary";
    case Mode::kSoftmax:
      return "softmax";
    default:
      return "regression";
  }
}

inline IclDims TinyDims(Mode mode, int num_features = 3) {
  IclDims dims;
  dims.num_features = num_features;
  dims.d_model = 8;
  dims.row_dim = 8;
  dims.grid_layers = 1;
  dims.icl_layers = 1;
  dims.heads = 2;
  dims.cls_queries = 2;
  dims.ffn_mult = 2;
  dims.classification = mode != Mode::kRegression;
  dims.num_classes = mode == Mode::kBinary ? 2 : (mode == Mode::kSoftmax ? 3 : 0);
  dims.num_outputs = mode == Mode::kSoftmax ? 3 : 1;
  return dims;
}

// Init, then every weight jittered so that gains differ from 1 and biases from 0.
inline IclModel RandomModel(const IclDims& dims, std::uint64_t seed, float jitter = 0.1f) {
  IclModel model;
  model.Build(dims);
  model.Init(seed);
  std::mt19937 gen(static_cast<std::uint32_t>(seed) + 17);
  std::normal_distribution<float> noise(0.0f, jitter);
  for (float& w : model.weights) w += noise(gen);
  if (!dims.classification) {
    model.label_mean = 0.3;
    model.label_std = 1.7;
  }
  return model;
}

// Owns the arrays a Batch points at.
struct BatchData {
  std::int32_t rows = 0;
  std::int32_t context = 0;
  std::int32_t num_features = 0;
  std::vector<float> x;
  std::vector<std::uint8_t> missing;
  std::vector<float> y;
  std::vector<float> weight;

  Batch View() const {
    Batch b;
    b.num_rows = rows;
    b.num_context = context;
    b.x = x.data();
    b.missing = missing.data();
    b.y = y.data();
    b.weight = weight.empty() ? nullptr : weight.data();
    return b;
  }
};

// Values in [-1, 1], about one cell in six missing, labels valid for the mode.
inline BatchData RandomBatch(const IclDims& dims, std::int32_t rows, std::int32_t context,
                             std::uint64_t seed, bool weighted = false) {
  BatchData data;
  data.rows = rows;
  data.context = context;
  data.num_features = dims.num_features;
  std::mt19937 gen(static_cast<std::uint32_t>(seed));
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const std::size_t cells = static_cast<std::size_t>(rows) * dims.num_features;
  data.x.resize(cells);
  data.missing.resize(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    data.missing[i] = gen() % 6 == 0 ? 1 : 0;
    data.x[i] = data.missing[i] ? 0.0f : unit(gen);
  }
  data.y.resize(rows);
  for (std::int32_t b = 0; b < rows; ++b) {
    data.y[b] = dims.classification ? static_cast<float>(gen() % dims.num_classes)
                                    : 2.0f * unit(gen) + 0.5f;
  }
  if (weighted) {
    data.weight.resize(rows);
    for (float& w : data.weight) w = 0.5f + 0.5f * (unit(gen) + 1.0f);
  }
  return data;
}

inline IclNetwork MakeNetwork(const IclDims& dims) {
  IclNetwork net;
  net.dims = dims;
  return net;
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace testing
}  // namespace icl
}  // namespace tarnlight
