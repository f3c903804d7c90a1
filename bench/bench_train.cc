// Times a whole Booster::Train and Booster::Predict on a synthetic binary problem (28 features,
// 5% missing, 31 leaves, 255 bins), the case the peer comparison uses.
// Usage: bench_train [tier] [rows] [iterations] [threads] [predict_repeats] [quantized_bits]
// (quantized_bits 0, the default, grows on the float gradients).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/random.h"
#include "synthetic_rows.h"
#include "tarnlight/booster.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace {

// Draws one seeded table, then runs dataset construction, training and repeated prediction on it
// in turn, each timed on a monotonic clock that wall-clock adjustments cannot disturb. Prediction
// reuses the training rows, so its figures measure speed and say nothing about accuracy on new
// data.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int tier = argc > 1 ? std::atoi(argv[1]) : 0;
  const std::int32_t n = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 100;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
  const int predict_repeats = argc > 5 ? std::atoi(argv[5]) : 3;
  const int quantized_bits = argc > 6 ? std::atoi(argv[6]) : 0;
  const std::int32_t f = 28;

  tarnlight::Rng rng(2024);
  // Widening before the multiplication matters for large runs: 100,000,000 rows times 28 features
  // is 2.8 billion, beyond the 32-bit range.
  std::vector<float> x(static_cast<std::size_t>(n) * f);
  std::vector<float> y(n);
  for (std::int32_t i = 0; i < n; ++i) {
    // The row's features and the label noise come from the same generator, so changing the order
    // or number of draws changes every later row.
    const float s =
        tarnlight_bench::SyntheticRow(rng, f, x.data() + static_cast<std::size_t>(i) * f) +
        static_cast<float>(rng.NextUnit() - 0.5);
    y[i] = s > 0.3f ? 1.0f : 0.0f;
  }

  tarnlight::Config config;
  config.objective = "binary";
  config.tier = tier;
  config.num_iterations = iterations;
  config.learning_rate = 0.1;
  config.num_threads = threads;
  config.attn_warmup = 0;
  // Zero or a negative value leaves both quantization settings at their config defaults.
  if (quantized_bits > 0) {
    config.quantized_gradients = true;
    config.quantized_gradient_bits = quantized_bits;
  }
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const tarnlight::Dataset> data(
      tarnlight::Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, config));
  const double build_s = SecondsSince(start);
  tarnlight::Booster booster(config, data);
  // Restarting the clock here keeps the Booster's construction out of both the dataset and the
  // training time.
  start = std::chrono::steady_clock::now();
  booster.Train();
  const double train_s = SecondsSince(start);

  std::vector<double> predict_s;
  double checksum = 0.0;
  for (int r = 0; r < predict_repeats; ++r) {
    start = std::chrono::steady_clock::now();
    const std::vector<double> scores = booster.Predict(x.data(), n, f);
    predict_s.push_back(SecondsSince(start));
    // Folding one score per pass into the printed line uses the predictions and lets two runs with
    // equal arguments be compared.
    checksum += scores[n / 2];
  }
  // After sorting, the front is the fastest pass; with zero repeats the list stays empty and the
  // report prints zeros instead of reading it.
  std::sort(predict_s.begin(), predict_s.end());
  std::printf(
      "tier %d rows=%d features=%d iterations=%d threads=%d quantized_bits=%d: dataset %.3f s, "
      "train %.3f s, "
      "predict min %.3f s (%.0f rows/s), checksum %.6f\n",
      tier, n, f, iterations, threads, quantized_bits, build_s, train_s,
      predict_s.empty() ? 0.0 : predict_s.front(), predict_s.empty() ? 0.0 : n / predict_s.front(),
      checksum);
  return 0;
}
