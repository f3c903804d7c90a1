// The parallel helpers: chunk bounds, thread-count independence of ChunkedSum, and exceptions
// thrown inside a parallel loop reaching the caller.
#include "core/parallel.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tarnlight {
namespace {

// Each chunk must begin where the previous one ended, from 0 to n, which rules out gaps and
// overlaps. Empty chunks are allowed, as n = 0 requires.
TEST(ParallelTest, ChunksCoverRangeInOrder) {
  for (std::int64_t n : {0, 1, 63, 64, 65, 1000}) {
    std::int64_t expected_begin = 0;
    for (int c = 0; c < kNumChunks; ++c) {
      EXPECT_EQ(ChunkBegin(n, c), expected_begin);
      EXPECT_LE(ChunkBegin(n, c), ChunkEnd(n, c));
      expected_begin = ChunkEnd(n, c);
    }
    EXPECT_EQ(expected_begin, n);
  }
}

TEST(ParallelTest, ChunkedSumIsIdenticalForAnyThreadCount) {
  // Terms of wildly different magnitude make the sum order-sensitive.
  const int n = 200000;
  std::vector<double> terms(n);
  // Doubles near 1e16 are 2 apart, so small terms are rounded differently depending on what they
  // are added to.
  for (int i = 0; i < n; ++i) terms[i] = (i % 7 == 0 ? 1e16 : 1.0) * (i % 2 ? -1.0 : 1.0) + 0.1 * i;
  double reference = 0.0;
  double partial[kNumChunks];
  for (int c = 0; c < kNumChunks; ++c) {
    // The reference follows the same grouping serially: sum each chunk in index order, then add
    // the partial sums in chunk order. One running total could round differently.
    partial[c] = 0.0;
    for (std::int64_t i = ChunkBegin(n, c); i < ChunkEnd(n, c); ++i) partial[c] += terms[i];
  }
  for (double p : partial) reference += p;

  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 3, 8}) {
    omp_set_num_threads(threads);
    const double sum = ChunkedSum(n, 1, [&](int i) { return terms[i]; });
    // Compares bits, with no tolerance.
    EXPECT_EQ(std::memcmp(&sum, &reference, sizeof(double)), 0) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

// An exception that leaves an OpenMP region ends the program, so ParallelFor has to carry it out
// to the calling thread.
TEST(ParallelTest, ExceptionInsideLoopReachesCaller) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(2);
  EXPECT_THROW(ParallelFor(0, 100000, 0,
                           [](std::int64_t i) {
                             if (i == 77777) throw std::runtime_error("row failed");
                           }),
               std::runtime_error);
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace tarnlight
