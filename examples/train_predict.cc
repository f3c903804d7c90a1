// Trains a small attentive model on synthetic data with the public API alone, saves it, loads it
// into a second booster and checks that both predict the same scores. Exits non-zero on any
// mismatch, so it doubles as a test of the installed headers and library.
#include <tarnlight/booster.h>
#include <tarnlight/config.h>
#include <tarnlight/dataset.h>
#include <tarnlight/errors.h>
#include <tarnlight/log.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

int main() {
  constexpr std::int32_t kRows = 500;
  constexpr std::int32_t kFeatures = 6;
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<float> x(static_cast<std::size_t>(kRows) * kFeatures);
  std::vector<float> y(kRows);
  for (std::int32_t i = 0; i < kRows; ++i) {
    float* row = &x[static_cast<std::size_t>(i) * kFeatures];
    for (std::int32_t j = 0; j < kFeatures; ++j) row[j] = normal(rng);
    y[i] = row[0] - 0.5f * row[1] * row[2] > 0.0f ? 1.0f : 0.0f;
  }

  tarnlight::GlobalLogLevel() = static_cast<int>(tarnlight::LogLevel::WARN);
  tarnlight::Config config;
  config.objective = "binary";
  config.tier = 2;
  config.num_iterations = 10;
  config.num_tokens = 3;
  config.learning_rate = 0.3;
  try {
    std::shared_ptr<const tarnlight::Dataset> data(tarnlight::Dataset::Build(
        x.data(), kRows, kFeatures, y.data(), nullptr, nullptr, 0, config));
    tarnlight::Booster booster(config, data);
    booster.Train();
    const std::vector<double> scores = booster.Predict(x.data(), kRows, kFeatures);

    const std::vector<std::uint8_t> image = booster.SaveToBuffer();
    tarnlight::Booster loaded(config, nullptr);
    loaded.LoadModelFromBuffer(image.data(), image.size());
    if (loaded.Predict(x.data(), kRows, kFeatures) != scores) {
      std::fprintf(stderr, "the loaded model predicts other scores\n");
      return 1;
    }
    std::int32_t correct = 0;
    for (std::int32_t i = 0; i < kRows; ++i) correct += (scores[i] > 0.0) == (y[i] > 0.5f);
    std::printf("%d iterations, %d tokens, training accuracy %.3f\n", loaded.NumIterations(),
                loaded.NumTokens(), static_cast<double>(correct) / kRows);
    return correct > kRows * 3 / 4 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
