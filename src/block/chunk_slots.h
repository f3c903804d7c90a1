// Vector-valued row reduction over the library's 64 fixed row chunks: every chunk accumulates
// into its own slot of `width` doubles, and the caller adds the slots in chunk order, so the
// result never depends on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/parallel.h"

namespace tarnlight {

// Calls chunk_fn(begin, end, slot) for the 64 chunks of 0..n-1, where slot is the chunk's own
// zeroed span of `width` doubles. Runs on one thread when n * work_factor <= serial_limit.
// Returns the 64 slots, chunk c at [c * width, (c + 1) * width).
template <typename ChunkFn>
std::vector<double> ChunkSlots(std::int32_t n, std::size_t width, std::int64_t work_factor,
                               std::int64_t serial_limit, ChunkFn&& chunk_fn) {
  std::vector<double> slots(kNumChunks * width, 0.0);
  ForEachChunk(
      n, work_factor,
      [&](int c, std::int64_t begin, std::int64_t end) {
        chunk_fn(begin, end, slots.data() + c * width);
      },
      serial_limit);
  return slots;
}

}  // namespace tarnlight
