// The library generator against values computed by an independent implementation of the
// same construction (a short Python script over arbitrary-precision integers masked to 64 bits).
#include "core/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

namespace tarnlight {
namespace {

// Pins the exact output of Rng for fixed seeds, so a change to seeding, to the state update or to
// how a shuffle consumes draws shows up as a changed number. Each test builds new generators,
// because the expected values hold only from the first draw after seeding.
struct DrawCase {
  std::uint64_t seeding_value;
  std::array<std::uint64_t, 3> draws;
};

TEST(RngTest, FirstDrawsMatchReference) {
  const DrawCase cases[] = {
      {0, {0x268caa70764caae8ULL, 0x8be356fa9ddd491eULL, 0x1c080a937e4817acULL}},
      {1, {0x5eba596a90223eccULL, 0x1416951b74e3cceaULL, 0x6f8db7dc2ffcca90ULL}},
      {42, {0xc57cd1082677cee2ULL, 0x5bc6086021c24b23ULL, 0x104e07e15ef0e8e2ULL}},
      {~0ULL, {0x765eddeade68576cULL, 0xa44349bc8a696c2eULL, 0x3ea3ec946e03f329ULL}},
  };
  for (const DrawCase& c : cases) {
    Rng rng(c.seeding_value);
    for (std::uint64_t expected : c.draws) EXPECT_EQ(rng.Next(), expected) << c.seeding_value;
  }
}

TEST(RngTest, UnitDrawAndShuffleMatchReference) {
  Rng unit(7);
  EXPECT_DOUBLE_EQ(unit.NextUnit(), 0.9032859992407257);

  Rng rng(7);
  std::array<int, 6> values;
  std::iota(values.begin(), values.end(), 0);
  rng.Shuffle(values.data(), static_cast<std::int64_t>(values.size()));
  EXPECT_EQ(values, (std::array<int, 6>{3, 5, 4, 2, 0, 1}));
}

TEST(RngTest, ShuffleOfZeroOrOneEntryDrawsNothing) {
  // Both generators start in the same state and only a is asked to shuffle, so equal next draws
  // show that the two calls left its state where it was.
  Rng a(3), b(3);
  int one = 9;
  a.Shuffle(&one, 1);
  a.Shuffle(&one, 0);
  EXPECT_EQ(a.Next(), b.Next());
}

}  // namespace
}  // namespace tarnlight
