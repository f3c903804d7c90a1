// The synthetic rows the C++ timing programs train on: 28-ish features uniform in [-2, 2] with
// 5 % missing, and a signal that depends on the first five features.
#pragma once

#include <cstdint>
#include <limits>

#include "core/random.h"

namespace tarnlight_bench {

// Draws the f values of one row into `row` (NaN for missing) and returns the row's signal,
// v0 - 0.7 v1 + 0.5 v2 v3 + [v4 > 0.5] with missing values read as 0. Callers add their own
// noise draw after it. Needs f >= 5.
inline float SyntheticRow(tarnlight::Rng& rng, std::int32_t f, float* row) {
  for (std::int32_t j = 0; j < f; ++j) {
    row[j] = rng.NextUnit() < 0.05 ? std::numeric_limits<float>::quiet_NaN()
                                   : static_cast<float>(4.0 * rng.NextUnit() - 2.0);
  }
  auto v = [&](int j) { return row[j] == row[j] ? row[j] : 0.0f; };
  return v(0) - 0.7f * v(1) + 0.5f * v(2) * v(3) + (v(4) > 0.5f ? 1.0f : 0.0f);
}

}  // namespace tarnlight_bench
