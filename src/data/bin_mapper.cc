// Fitting of numerical (quantile bounds) and categorical (frequency-ordered category table) bin
// mappers, and the mapping of raw values to bin numbers.
#include "data/bin_mapper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "data/float_sort.h"

namespace tarnlight {

namespace {

// The largest number of numerical bounds: bin numbers run up to the bound count and must fit
// the one-byte bin storage.
constexpr std::size_t kMaxBounds = 255;

// Category number of a raw value: truncation toward zero into a signed 32-bit integer. Values
// that have no such integer (infinities, magnitudes of 2^31 and more) are reported as -1, so
// they are treated like negative categories: no bin when fitting, bin 0 when mapping.
std::int32_t ToCategory(float x) {
  if (!(x > -2147483648.0f && x < 2147483648.0f)) return -1;
  return static_cast<std::int32_t>(x);
}

// Bin of a non-NaN x: one plus the index of the first bound not below x, searched over all
// bounds but the last, so values above the last bound share the last bin. The halving step is
// an arithmetic select rather than a branch, since the bins of real data are unpredictable.
inline int NumericalBin(const std::vector<float>& bounds, float x) {
  if (bounds.size() <= 1) return 1;
  const float* first = bounds.data();
  std::size_t len = bounds.size() - 1;
  while (len > 0) {
    const std::size_t half = len / 2;
    first += (len - half) * static_cast<std::size_t>(first[half] < x);
    len = half;
  }
  return static_cast<int>(first - bounds.data()) + 1;
}

void FitNumerical(const float* values, std::int64_t n, int max_bin, BinMapper* mapper) {
  std::vector<float> sorted;
  std::vector<std::uint32_t> scratch;
  SortNonMissing(values, n, &sorted, &scratch);
  std::vector<float>& bounds = mapper->upper_bounds;
  if (sorted.empty()) {
    bounds.push_back(0.0f);
    return;
  }
  const std::int64_t c = static_cast<std::int64_t>(sorted.size());

  // At most 255 quantile bounds; only max_bin = 256 (or an unvalidated larger value) is
  // affected, every max_bin <= 255 already asks for fewer.
  const std::int64_t k =
      std::min<std::int64_t>({static_cast<std::int64_t>(max_bin) - 1, c, kMaxBounds});
  const double step = static_cast<double>(c) / static_cast<double>(k);
  for (std::int64_t i = 1; i <= k; ++i) {
    const std::int64_t t = static_cast<std::int64_t>(static_cast<double>(i) * step);
    std::int64_t index = t > c ? c - 1 : t - 1;
    if (index < 0) index = 0;
    const float value = sorted[static_cast<std::size_t>(index)];
    if (bounds.empty() || value != bounds.back()) bounds.push_back(value);
  }

  // The product i * step can land one short of c, leaving the maximum out of the loop.
  const float largest = sorted.back();
  if (bounds.empty() || largest > bounds.back()) {
    // With 255 bounds already taken the top bound is raised to the maximum instead of adding a
    // 256th bin; this merges the two top quantile bins and keeps every bin number <= 255.
    if (bounds.size() == kMaxBounds) {
      bounds.back() = largest;
    } else {
      bounds.push_back(largest);
    }
  }
}

void FitCategorical(const float* values, std::int64_t n, int max_bin, BinMapper* mapper) {
  std::map<std::int32_t, std::int64_t> counts;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!std::isnan(values[i])) ++counts[ToCategory(values[i])];
  }
  // Descending count; the stable sort keeps equal counts in ascending category number.
  std::vector<std::pair<std::int32_t, std::int64_t>> ordered(counts.begin(), counts.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  const std::int64_t k = std::min<std::int64_t>(static_cast<std::int64_t>(max_bin) - 1,
                                                static_cast<std::int64_t>(ordered.size()));
  mapper->max_category = 0;
  std::int64_t next_bin = 1;
  for (const auto& entry : ordered) {
    if (next_bin > k) break;
    const std::int32_t category = entry.first;
    if (category < 0) continue;
    auto& table = mapper->category_to_bin;
    const std::size_t needed = static_cast<std::size_t>(category) + 1;
    if (table.size() < needed) table.resize(needed, 0);
    table[static_cast<std::size_t>(category)] = static_cast<std::uint32_t>(next_bin);
    mapper->max_category = std::max(mapper->max_category, category);
    ++next_bin;
  }
}

}  // namespace

void BinMapper::Fit(const float* values, std::int64_t n, int max_bin, FeatureType type) {
  feature_type = type;
  upper_bounds.clear();
  category_to_bin.clear();
  max_category = 0;
  if (type == FeatureType::kCategorical) {
    FitCategorical(values, n, max_bin, this);
  } else {
    FitNumerical(values, n, max_bin, this);
  }
}

int BinMapper::MapValue(float x) const {
  if (std::isnan(x)) return 0;
  if (feature_type == FeatureType::kCategorical) {
    const std::int32_t category = ToCategory(x);
    if (category < 0 || static_cast<std::size_t>(category) >= category_to_bin.size()) return 0;
    return static_cast<int>(category_to_bin[static_cast<std::size_t>(category)] & 0xFFu);
  }
  return NumericalBin(upper_bounds, x);
}

void BinMapper::MapArray(const float* values, std::uint8_t* out, std::int64_t n) const {
  if (feature_type == FeatureType::kCategorical) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(MapValue(values[i]));
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const float x = values[i];
    out[i] = std::isnan(x) ? 0 : static_cast<std::uint8_t>(NumericalBin(upper_bounds, x) & 0xFF);
  }
}

}  // namespace tarnlight
