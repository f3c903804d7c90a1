// The library's parallel-loop helpers. ParallelFor runs a loop body over an index range with a
// static block partition, serially below a work threshold, and rethrows the first exception on
// the calling thread. ChunkedSum is the one reduction whose result never depends on the thread
// count: exactly 64 fixed chunks, each summed in index order, added in chunk order.
#pragma once

#include <omp.h>

#include <cstdint>
#include <exception>
#include <mutex>

namespace tarnlight {

constexpr int kNumChunks = 64;

// Bounds of chunk c of 0..n-1 split into 64: [floor(n*c/64), floor(n*(c+1)/64)).
inline std::int64_t ChunkBegin(std::int64_t n, int c) { return n * c / kNumChunks; }
inline std::int64_t ChunkEnd(std::int64_t n, int c) { return n * (c + 1) / kNumChunks; }

// Captures the first exception thrown inside a parallel region so the caller can rethrow it.
class ExceptionCollector {
 public:
  template <typename Fn>
  void Run(Fn&& fn) noexcept {
    try {
      fn();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
  }
  void Rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Calls fn(i) for i in [begin, end) with a static block partition over the default team, or
// on the calling thread alone when end - begin <= serial_threshold. Each index must be
// independent of the others.
template <typename Fn>
void ParallelFor(std::int64_t begin, std::int64_t end, std::int64_t serial_threshold, Fn&& fn) {
  if (end - begin <= serial_threshold) {
    for (std::int64_t i = begin; i < end; ++i) fn(i);
    return;
  }
  ExceptionCollector errors;
#pragma omp parallel for schedule(static)
  for (std::int64_t i = begin; i < end; ++i) {
    errors.Run([&] { fn(i); });
  }
  errors.Rethrow();
}

// Like ParallelFor but with a dynamic schedule, for loops whose iterations vary in cost.
template <typename Fn>
void ParallelForDynamic(std::int64_t begin, std::int64_t end, std::int64_t serial_threshold,
                        Fn&& fn) {
  if (end - begin <= serial_threshold) {
    for (std::int64_t i = begin; i < end; ++i) fn(i);
    return;
  }
  ExceptionCollector errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (std::int64_t i = begin; i < end; ++i) {
    errors.Run([&] { fn(i); });
  }
  errors.Rethrow();
}

// Runs chunk_fn(c, begin, end) for the 64 chunks of 0..n-1 (a static block partition of the
// chunks over the team), on one thread when n * work_factor <= serial_limit.
template <typename ChunkFn>
void ForEachChunk(std::int64_t n, std::int64_t work_factor, ChunkFn&& chunk_fn,
                  std::int64_t serial_limit = 32767) {
  const bool serial = n * work_factor <= serial_limit;
  ExceptionCollector errors;
#pragma omp parallel for schedule(static) if (!serial)
  for (int c = 0; c < kNumChunks; ++c) {
    errors.Run([&] { chunk_fn(c, ChunkBegin(n, c), ChunkEnd(n, c)); });
  }
  errors.Rethrow();
}

// Folds step(acc, i) over i in 0..n-1: each chunk starts from 0.0 and folds its indices in
// order, then the 64 partial results are added in chunk order on the calling thread, so the
// result does not depend on the thread count. `step` lets a caller fuse its term into the
// running sum (std::fma(d, d, acc)).
template <typename StepFn>
double ChunkedAccumulate(std::int32_t n, std::int64_t work_factor, StepFn&& step) {
  double partial[kNumChunks];
  ForEachChunk(n, work_factor, [&](int c, std::int64_t begin, std::int64_t end) {
    double acc = 0.0;
    for (std::int64_t i = begin; i < end; ++i) acc = step(acc, static_cast<std::int32_t>(i));
    partial[c] = acc;
  });
  double total = 0.0;
  for (int c = 0; c < kNumChunks; ++c) total += partial[c];
  return total;
}

// Sum of term(i) for i in 0..n-1 over the 64 fixed chunks (see ChunkedAccumulate).
template <typename TermFn>
double ChunkedSum(std::int32_t n, std::int64_t work_factor, TermFn&& term) {
  return ChunkedAccumulate(n, work_factor,
                           [&](double acc, std::int32_t i) { return acc + term(i); });
}

}  // namespace tarnlight
