// Per-feature mapping of raw 32-bit floats to 8-bit bins. Bin 0 always means missing (NaN, or a
// negative or unseen category); real values occupy bins 1 and up. Fitted once per feature on the
// training column and reused for validation and prediction data.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

enum class FeatureType : std::int32_t { kNumerical = 0, kCategorical = 1 };

struct BinMapper {
  FeatureType feature_type = FeatureType::kNumerical;
  // Numerical: strictly increasing inclusive upper bounds of bins 1, 2, ...
  std::vector<float> upper_bounds;
  // Categorical: bin of each category number, 0 for categories without a bin.
  std::vector<std::uint32_t> category_to_bin;
  // Categorical: largest category number that received a bin, 0 if none.
  std::int32_t max_category = 0;

  void Fit(const float* values, std::int64_t n, int max_bin, FeatureType type);
  int MapValue(float x) const;
  void MapArray(const float* values, std::uint8_t* out, std::int64_t n) const;
};

}  // namespace tarnlight
