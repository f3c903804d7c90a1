// Times TreeLearner::Grow with 31 leaves on a 1,000,000 x 28 binned problem (and, for
// reference, GrowMultiOutput with 3 outputs, or as many as asked).
// Usage: bench_grow [rows] [features] [repeats] [outputs].
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/random.h"
#include "tarnlight/config.h"
#include "tree/tree_learner.h"

namespace {

using tarnlight::Rng;

// Wall-clock times of the timed runs, and their mean process CPU time (all threads): on a
// shared machine the CPU time is the steadier figure.
struct Timing {
  double median_ms;
  double min_ms;
  double cpu_ms_per_run;
  int leaves;
};

template <typename GrowFn>
Timing TimeRuns(int repeats, GrowFn&& grow) {
  std::vector<double> ms;
  int leaves = 0;
  grow();  // warm-up: page in the data and the allocator
  const std::clock_t cpu_start = std::clock();
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const tarnlight::Tree tree = grow();
    const auto stop = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    leaves = tree.num_leaves;
  }
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), cpu_ms / repeats, leaves};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const std::int32_t f = argc > 2 ? std::atoi(argv[2]) : 28;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const int outputs = argc > 4 ? std::atoi(argv[4]) : 3;

  // Bins 1..255 with 5% missing; the gradient depends on a few features plus noise, so the tree
  // has real structure and the leaf sizes are uneven.
  Rng rng(2024);
  std::vector<std::vector<std::uint8_t>> bins(f, std::vector<std::uint8_t>(n));
  for (std::int32_t j = 0; j < f; ++j) {
    for (std::int32_t i = 0; i < n; ++i) {
      bins[j][i] = rng.NextUnit() < 0.05 ? 0 : static_cast<std::uint8_t>(1 + rng.NextBelow(255));
    }
  }
  std::vector<double> gradients(n), hessians(n);
  std::vector<double> mo_gradients(static_cast<std::size_t>(n) * outputs);
  std::vector<double> mo_hessians(static_cast<std::size_t>(n) * outputs);
  for (std::int32_t i = 0; i < n; ++i) {
    const double signal =
        (bins[0][i] > 128 ? 1.0 : -1.0) + (bins[1][i] % 4 == 0 ? 0.5 : 0.0) + 0.002 * bins[2][i];
    gradients[i] = signal + rng.NextUnit() - 0.5;
    hessians[i] = 0.5 + rng.NextUnit();
    for (int k = 0; k < outputs; ++k) {
      mo_gradients[static_cast<std::size_t>(i) * outputs + k] = gradients[i] * (1.0 - 0.3 * k);
      mo_hessians[static_cast<std::size_t>(i) * outputs + k] = hessians[i];
    }
  }
  std::vector<std::int32_t> features(f);
  for (std::int32_t j = 0; j < f; ++j) features[j] = j;

  tarnlight::Config config;
  const tarnlight::TreeLearner learner(config, bins, n, f);
  const std::vector<bool> no_mask;

  const int threads = omp_get_max_threads();
  const Timing single =
      TimeRuns(repeats, [&] { return learner.Grow(gradients, hessians, features, 31, no_mask); });
  std::printf(
      "Grow            rows=%d features=%d leaves=%d threads=%d: median %.1f ms, min %.1f ms, "
      "CPU %.1f ms per run (%d runs)\n",
      n, f, single.leaves, threads, single.median_ms, single.min_ms, single.cpu_ms_per_run,
      repeats);
  const Timing multi = TimeRuns(repeats, [&] {
    return learner.GrowMultiOutput(mo_gradients, mo_hessians, outputs, features, 31, no_mask);
  });
  std::printf(
      "GrowMultiOutput rows=%d features=%d leaves=%d threads=%d outputs=%d: median %.1f ms, "
      "min %.1f ms, CPU %.1f ms per run (%d runs)\n",
      n, f, multi.leaves, threads, outputs, multi.median_ms, multi.min_ms, multi.cpu_ms_per_run,
      repeats);
  return 0;
}
