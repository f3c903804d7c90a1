// Times the LambdaRank gradient pass on groups shaped like the harness's ranking case: query
// sizes 5 to 40, grades 0 to 4, cut-off 10, about 100,000 rows. Run it under
// `valgrind --tool=callgrind` with 1 and 3 passes for an instruction count per pass.
// Usage: bench_lambdarank [passes] [rows] [threads]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <omp.h>

#include "core/random.h"
#include "objective/lambdarank.h"

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::int32_t rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  omp_set_num_threads(threads);
  tarnlight::Rng rng(7);
  std::vector<std::int32_t> bounds = {0};
  while (bounds.back() < rows) {
    bounds.push_back(bounds.back() + 5 + static_cast<std::int32_t>(rng.NextBelow(36)));
  }
  const std::int32_t n = bounds.back();
  std::vector<double> scores(n), gradients(n), hessians(n);
  std::vector<float> labels(n);
  for (std::int32_t i = 0; i < n; ++i) {
    scores[i] = rng.NextUnit() * 4.0 - 2.0;
    labels[i] = static_cast<float>(rng.NextBelow(5));
  }
  tarnlight::LambdaRankObjective objective(1.0, 10, 0, 1e-6, 0);
  objective.SetQueryBoundaries(bounds);
  double checksum = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p) {
    objective.GetGradients(scores.data(), n, labels.data(), nullptr, gradients.data(),
                           hessians.data());
    for (std::int32_t i = 0; i < n; i += 97) checksum += gradients[i] + hessians[i];
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rows=%d groups=%zu threads=%d: %.3f ms per gradient pass, checksum %.17g\n", n,
              bounds.size() - 1, threads, 1000.0 * seconds / passes, checksum);
  return 0;
}
