// Radix sort of float columns through order-preserving unsigned keys: flipping the sign bit of
// non-negative values and all bits of negative ones makes unsigned order equal float order.
#include "data/float_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnlight {

namespace {

// Below this many values a comparison sort of the keys is faster than three radix passes.
constexpr std::int64_t kRadixMinimum = 2048;

std::uint32_t ToKey(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof(u));
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

float FromKey(std::uint32_t key) {
  const std::uint32_t u = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
  float x;
  std::memcpy(&x, &u, sizeof(x));
  return x;
}

// One stable counting pass on bits [shift, shift + bits) from src into dst.
void RadixPass(const std::uint32_t* src, std::uint32_t* dst, std::int64_t n, int shift, int bits) {
  std::vector<std::int64_t> offset((std::size_t{1} << bits) + 1, 0);
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  for (std::int64_t i = 0; i < n; ++i) ++offset[((src[i] >> shift) & mask) + 1];
  for (std::size_t b = 1; b < offset.size(); ++b) offset[b] += offset[b - 1];
  for (std::int64_t i = 0; i < n; ++i) dst[offset[(src[i] >> shift) & mask]++] = src[i];
}

}  // namespace

void SortNonMissing(const float* values, std::int64_t n, std::vector<float>* sorted,
                    std::vector<std::uint32_t>* scratch) {
  std::vector<std::uint32_t>& keys = *scratch;
  keys.resize(2 * static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!std::isnan(values[i])) keys[count++] = ToKey(values[i]);
  }
  std::uint32_t* a = keys.data();
  if (count < kRadixMinimum) {
    std::sort(a, a + count);
  } else {
    // Passes of 11, 11 and 10 bits, low bits first: a -> b -> a -> b.
    std::uint32_t* b = a + count;
    RadixPass(a, b, count, 0, 11);
    RadixPass(b, a, count, 11, 11);
    RadixPass(a, b, count, 22, 10);
    a = b;
  }
  sorted->resize(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) (*sorted)[i] = FromKey(a[i]);
}

}  // namespace tarnlight
