// The library generator: every pseudo-random choice in the library draws from this one
// construction (a 64-bit finaliser for seeding, xorshift128+ for draws), seeded with a value
// that each caller derives from `seed` in its own documented way.
#pragma once

#include <cstdint>
#include <utility>

namespace tarnlight {

// Mixes all bits of z; used to turn a seeding value into generator state.
inline std::uint64_t Finalize(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

class Rng {
 public:
  explicit Rng(std::uint64_t seeding_value) {
    s0_ = Finalize(seeding_value);
    s1_ = Finalize(s0_ + 0x9E3779B97F4A7C16ULL);
  }

  // One xorshift128+ step (shifts 23, 18, 5); returns the sum of the new state words.
  std::uint64_t Next() {
    std::uint64_t t = s0_ ^ (s0_ << 23);
    const std::uint64_t old_s1 = s1_;
    s0_ = old_s1;
    s1_ = t ^ old_s1 ^ (t >> 18) ^ (old_s1 >> 5);
    return s0_ + s1_;
  }

  // A draw in [0, 1) with 53 random bits.
  double NextUnit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  // The unsigned remainder of one draw by n (n > 0).
  std::uint64_t NextBelow(std::uint64_t n) { return Next() % n; }

  // Fisher-Yates from the back: for j = n down to 2, swap entries j-1 and draw mod j.
  template <typename T>
  void Shuffle(T* data, std::int64_t n) {
    for (std::int64_t j = n; j >= 2; --j) {
      const std::uint64_t k = NextBelow(static_cast<std::uint64_t>(j));
      std::swap(data[j - 1], data[k]);
    }
  }

  std::uint64_t state0() const { return s0_; }
  std::uint64_t state1() const { return s1_; }

 private:
  std::uint64_t s0_;
  std::uint64_t s1_;
};

}  // namespace tarnlight
