// Small tier-5 problems for the engine tests: a configuration with a tiny network and few
// epochs, and synthetic tables (binary, multiclass or regression labels) kept together with
// their raw rows so that predictions can be made on them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/small_configs.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {
namespace icl {
namespace testing {

inline Config SmallConfig(const std::string& objective, int num_class = 1) {
  Config config = testing_common::TinyNetworkConfig(objective, num_class);
  config.seed = 3;
  config.context_size = 32;
  config.icl_episode_rows = 32;
  config.icl_epochs = 2;
  return config;
}

enum class Task { kBinary, kMulticlass4, kRegression };

// Raw rows with their binned dataset. Features are uniform in [-1, 1] with about one value in
// twenty missing; labels follow the first two features.
struct Table {
  std::int32_t rows = 0;
  std::int32_t features = 0;
  std::vector<float> x;
  std::vector<float> y;
  std::unique_ptr<Dataset> data;
};

inline float Signal(const float* row) {
  const float a = std::isnan(row[0]) ? 0.0f : row[0];
  const float b = std::isnan(row[1]) ? 0.0f : row[1];
  return a + 0.5f * b;
}

inline std::vector<float> RandomRows(std::int32_t rows, std::int32_t features, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(rows) * features);
  for (float& v : x) v = gen() % 20 == 0 ? NAN : unit(gen);
  return x;
}

inline std::vector<float> LabelsFor(const std::vector<float>& x, std::int32_t features, Task task) {
  std::vector<float> y(x.size() / features);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float s = Signal(x.data() + i * features);
    switch (task) {
      case Task::kBinary:
        y[i] = s > 0.0f ? 1.0f : 0.0f;
        break;
      case Task::kMulticlass4:
        y[i] = static_cast<float>(std::min(3, std::max(0, static_cast<int>((s + 1.5f) / 0.75f))));
        break;
      case Task::kRegression:
        y[i] = 2.0f * s + 1.0f;
        break;
    }
  }
  return y;
}

// A training table (binned with its own mappers).
inline Table MakeTable(std::int32_t rows, std::int32_t features, Task task, std::uint32_t seed,
                       const Config& config) {
  Table t;
  t.rows = rows;
  t.features = features;
  t.x = RandomRows(rows, features, seed);
  t.y = LabelsFor(t.x, features, task);
  t.data = Dataset::Build(t.x.data(), rows, features, t.y.data(), nullptr, nullptr, 0, config);
  return t;
}

// A validation table binned with the training table's mappers.
inline Table MakeTableLike(const Table& reference, std::int32_t rows, Task task,
                           std::uint32_t seed) {
  Table t;
  t.rows = rows;
  t.features = reference.features;
  t.x = RandomRows(rows, t.features, seed);
  t.y = LabelsFor(t.x, t.features, task);
  t.data = Dataset::BuildLike(*reference.data, t.x.data(), rows, t.y.data(), nullptr, nullptr, 0);
  return t;
}

}  // namespace testing
}  // namespace icl
}  // namespace tarnlight
