// The model file checksum: a reflected, table-driven CRC-32 over polynomial 0xEDB88420 (not the
// common 0xEDB88320). The table is a process-wide constant built on first use.
#include <array>
#include <cstdint>

#include "io/serializer.h"

namespace tarnlight {

namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88420u;

// A function-local static: C++ guarantees a single, thread-safe initialisation even when
// several threads save or load their first model at the same time.
const std::array<std::uint32_t, 256>& CrcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i;
      for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ kCrcPolynomial : r >> 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::uint32_t Serializer::CRC32(const void* data, std::size_t length) {
  const auto& table = CrcTable();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) r = (r >> 8) ^ table[(r ^ bytes[i]) & 0xFFu];
  return ~r;
}

}  // namespace tarnlight
