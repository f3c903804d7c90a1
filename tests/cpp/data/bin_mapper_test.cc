// Bin mappers: the worked numerical and categorical fits, mapping of values outside the
// training range, the 255-bin ceiling for max_bin 256 and the order of equal-count categories.
#include "data/bin_mapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarnlight {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> Range(int first, int last) {
  std::vector<float> v;
  for (int i = first; i <= last; ++i) v.push_back(static_cast<float>(i));
  return v;
}

struct FitCase {
  std::string name;
  std::vector<float> values;
  int max_bin;
  FeatureType type;
  std::vector<float> bounds;                 // numerical
  std::vector<std::uint32_t> category_bins;  // categorical
  int max_category;
  std::vector<std::pair<float, int>> mapped;  // value -> expected bin
  friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

class BinMapperFitTest : public testing::TestWithParam<FitCase> {};

TEST_P(BinMapperFitTest, FitsAndMaps) {
  const FitCase& c = GetParam();
  BinMapper mapper;
  mapper.Fit(c.values.data(), static_cast<std::int64_t>(c.values.size()), c.max_bin, c.type);
  EXPECT_EQ(mapper.feature_type, c.type);
  EXPECT_EQ(mapper.upper_bounds, c.bounds);
  EXPECT_EQ(mapper.category_to_bin, c.category_bins);
  EXPECT_EQ(mapper.max_category, c.max_category);
  for (const auto& [x, bin] : c.mapped) EXPECT_EQ(mapper.MapValue(x), bin) << "value " << x;
}

const FitCase kFitCases[] = {
    {"OneToTenMaxBin4",
     Range(1, 10),
     4,
     FeatureType::kNumerical,
     {3, 6, 10},
     {},
     0,
     {{3, 1}, {3.5f, 2}, {10, 3}, {11, 3}, {-kInf, 1}, {kInf, 3}, {kNaN, 0}}},
    // k = 11: the last quantile lands on 14, so the maximum is appended as a twelfth bound.
    {"OneToFifteenMaxBin12",
     Range(1, 15),
     12,
     FeatureType::kNumerical,
     {1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15},
     {},
     0,
     {{1, 1}, {3, 3}, {14.5f, 12}, {15, 12}}},
    {"RepeatedValues",
     {1, 1, 1, 2, 3},
     3,
     FeatureType::kNumerical,
     {1, 3},
     {},
     0,
     {{1, 1}, {2, 2}, {3, 2}}},
    {"ConstantColumn",
     {5, 5, 5, kNaN, 5, 5, 5, 5},
     255,
     FeatureType::kNumerical,
     {5},
     {},
     0,
     {{4, 1}, {5, 1}, {6, 1}, {kNaN, 0}}},
    {"AllNaN",
     {kNaN, kNaN, kNaN},
     255,
     FeatureType::kNumerical,
     {0},
     {},
     0,
     {{7, 1}, {-7, 1}, {kNaN, 0}}},
    {"Categorical",
     {3, 3, 3, 1, 1, -2, 7},
     255,
     FeatureType::kCategorical,
     {},
     {0, 2, 0, 1, 0, 0, 0, 3},
     7,
     {{7.9f, 3}, {3, 1}, {1.5f, 2}, {5, 0}, {100, 0}, {-2, 0}, {kNaN, 0}}},
    // Equal counts are ordered by ascending category number; max_bin 3 leaves 9 without a bin.
    {"EqualCountsAscending",
     {9, 5, 2, 9, 5, 2},
     3,
     FeatureType::kCategorical,
     {},
     {0, 0, 1, 0, 0, 2},
     5,
     {{2, 1}, {5, 2}, {9, 0}}},
    // -0.5 truncates to category 0; values with no 32-bit category number get no bin.
    {"CategoryTruncationAndRange",
     {-0.5f, 2.7f, 2, 3e9f, kInf, -kInf},
     255,
     FeatureType::kCategorical,
     {},
     {2, 0, 1},
     2,
     {{0.9f, 2}, {2.2f, 1}, {3e9f, 0}, {kInf, 0}, {-3e9f, 0}}},
};

INSTANTIATE_TEST_SUITE_P(WorkedExamples, BinMapperFitTest, testing::ValuesIn(kFitCases),
                         [](const auto& info) { return info.param.name; });

TEST(BinMapperTest, MapValueMatchesLinearScan) {
  // Bound counts around the powers of two of the halving search, probed at, between and
  // outside the bounds.
  std::uint32_t state = 7;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (std::size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 100, 254, 255}) {
    BinMapper mapper;
    float value = -50.0f;
    for (std::size_t i = 0; i < count; ++i) {
      value += 0.25f * static_cast<float>(1 + next() % 8);
      mapper.upper_bounds.push_back(value);
    }
    std::vector<float> probes = {-kInf, kInf, -1e30f, 1e30f};
    for (float b : mapper.upper_bounds) {
      probes.insert(probes.end(), {b, std::nextafter(b, -kInf), std::nextafter(b, kInf)});
    }
    for (float x : probes) {
      std::size_t expected = count - 1;
      for (std::size_t i = 0; i < count; ++i) {
        if (x <= mapper.upper_bounds[i]) {
          expected = i;
          break;
        }
      }
      ASSERT_EQ(mapper.MapValue(x), static_cast<int>(expected) + 1) << count << " bounds, " << x;
    }
  }
}

TEST(BinMapperTest, RefitClearsPreviousState) {
  const std::vector<float> categories = {1, 2, 2};
  const std::vector<float> numbers = Range(1, 10);
  BinMapper mapper;
  mapper.Fit(categories.data(), 3, 255, FeatureType::kCategorical);
  mapper.Fit(numbers.data(), 10, 4, FeatureType::kNumerical);
  EXPECT_EQ(mapper.upper_bounds, (std::vector<float>{3, 6, 10}));
  EXPECT_TRUE(mapper.category_to_bin.empty());
  EXPECT_EQ(mapper.max_category, 0);
}

// Checks that a fit on 1..c keeps every bin within one byte and reaches the top bin.
void ExpectTopBin255(const BinMapper& mapper, const std::vector<float>& values) {
  ASSERT_EQ(mapper.upper_bounds.size(), 255u);
  EXPECT_EQ(mapper.upper_bounds.back(), values.back());
  for (std::size_t i = 1; i < mapper.upper_bounds.size(); ++i) {
    ASSERT_LT(mapper.upper_bounds[i - 1], mapper.upper_bounds[i]);
  }
  std::vector<std::uint8_t> bins(values.size());
  mapper.MapArray(values.data(), bins.data(), static_cast<std::int64_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(bins[i], mapper.MapValue(values[i])) << "row " << i;
    ASSERT_GE(bins[i], 1);
  }
  EXPECT_EQ(mapper.MapValue(values.back()), 255);
  EXPECT_EQ(mapper.MapValue(values.back() + 1), 255);
}

TEST(BinMapperTest, MaxBin256NeverExceedsBin255) {
  // With c = 16325 the quantile loop of k = 255 ends one value short of the maximum, which
  // would add a 256th bound; the top bound is raised to the maximum instead.
  const std::vector<float> shortfall = Range(1, 16325);
  BinMapper mapper;
  mapper.Fit(shortfall.data(), static_cast<std::int64_t>(shortfall.size()), 256,
             FeatureType::kNumerical);
  ExpectTopBin255(mapper, shortfall);
  // The 254 lower quantile bounds are the plain quantiles: the t-th value for t = i * c / 255.
  for (int i = 1; i <= 254; ++i) {
    const auto t = static_cast<std::int64_t>(i * (16325.0 / 255.0));
    ASSERT_EQ(mapper.upper_bounds[i - 1], static_cast<float>(t)) << "bound " << i;
  }

  // A column whose quantiles land exactly keeps its 255 quantile bounds.
  const std::vector<float> exact = Range(1, 1020);
  mapper.Fit(exact.data(), 1020, 256, FeatureType::kNumerical);
  ExpectTopBin255(mapper, exact);
  EXPECT_EQ(mapper.upper_bounds[0], 4.0f);

  // An unvalidated max_bin above 256 is held to the same ceiling.
  mapper.Fit(exact.data(), 1020, 1000, FeatureType::kNumerical);
  ExpectTopBin255(mapper, exact);
}

TEST(BinMapperTest, MaxBin255ReachesBin255OnlyThroughTheAppendedMaximum) {
  // c = 4069 with k = 254 ends one short as well; the appended maximum is the 255th bound.
  const std::vector<float> values = Range(1, 4069);
  BinMapper mapper;
  mapper.Fit(values.data(), 4069, 255, FeatureType::kNumerical);
  ExpectTopBin255(mapper, values);
  EXPECT_EQ(mapper.upper_bounds[253], 4068.0f);
}

TEST(BinMapperTest, DegenerateMaxBinAndEmptyInput) {
  const std::vector<float> values = Range(1, 10);
  BinMapper mapper;
  for (int max_bin : {1, 0, -5}) {
    mapper.Fit(values.data(), 10, max_bin, FeatureType::kNumerical);
    EXPECT_EQ(mapper.upper_bounds, std::vector<float>{10}) << max_bin;
  }
  mapper.Fit(values.data(), 0, 255, FeatureType::kNumerical);
  EXPECT_EQ(mapper.upper_bounds, std::vector<float>{0});

  std::uint8_t out[3] = {7, 7, 7};
  mapper.MapArray(values.data(), out, 0);
  mapper.MapArray(values.data(), out, -1);
  EXPECT_EQ(out[0], 7);
}

}  // namespace
}  // namespace tarnlight
