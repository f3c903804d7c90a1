// The column sort of dataset construction against std::sort, on both sides of the radix cut-over,
// with NaNs, infinities, signed zeros, denormals and repeated values.
#include "data/float_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarnlight {
namespace {

// Compares SortNonMissing with std::sort on generated columns of several lengths, including an
// empty one. Each round draws a column, filters the NaNs out of a copy, sorts that copy and then
// checks the output for equal length and equal values at each position. The output and scratch
// vectors are shared by all rounds, so the function has to cope with what an earlier, smaller
// round left in them.
TEST(FloatSortTest, MatchesComparisonSortWithoutNaNs) {
  const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           0.0f,
                           -0.0f,
                           std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest(),
                           1.5f};
  std::uint32_t state = 99;
  std::vector<float> sorted;
  std::vector<std::uint32_t> scratch;
  for (int n : {0, 1, 10, 2047, 2048, 50000}) {
    std::vector<float> values(static_cast<std::size_t>(n));
    for (auto& v : values) {
      state = state * 1664525u + 1013904223u;
      // The ordinary values are multiples of 1/8 from 0 to 249.875, only 2000 different ones, so
      // the longest column is bound to contain repeats.
      v = state % 5 == 0 ? special[state % 10]
                         : static_cast<float>(static_cast<std::int32_t>(state >> 12) % 2000) / 8.0f;
    }
    std::vector<float> expected;
    // NaN has no place in the ordering that std::sort requires, so it must be removed before the
    // sort below.
    for (float v : values) {
      if (!std::isnan(v)) expected.push_back(v);
    }
    std::sort(expected.begin(), expected.end());
    SortNonMissing(values.data(), n, &sorted, &scratch);
    // Stops here on a length mismatch, because the loop below indexes expected by the length of
    // sorted.
    ASSERT_EQ(sorted.size(), expected.size()) << n;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_EQ(sorted[i], expected[i]) << n << " at " << i;
      // Among equal zeros the negative ones come first.
      if (i > 0 && sorted[i] == 0.0f && sorted[i - 1] == 0.0f) {
        // 0.0f and -0.0f compare equal, so the value check above cannot see their order; only the
        // sign bit can.
        ASSERT_FALSE(!std::signbit(sorted[i - 1]) && std::signbit(sorted[i])) << n << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarnlight
