// Trains a fixed grid of models on fixed synthetic data and prints one hash of each saved model
// file and one of its predictions (raw scores and token contributions; tier 5: raw scores and
// context neighbours). Run it before and after a performance change: every line must stay the
// same, for every thread count.
// Usage: golden_models [--quick] [scratch_dir]   (model files are written there and removed
// again). --quick trains a subset that covers every tier, objective family, sampling variant
// and both thread counts in a few seconds and prints the same lines for it as the full grid,
// without the closing all= line; the test run compares them with the recorded full grid.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/small_configs.h"
#include "tarnlight/booster.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace {

constexpr std::int32_t kRows = 2400;
constexpr std::int32_t kTier5Rows = 600;  // the in-context network trains on fewer rows
constexpr std::int32_t kTestRows = 500;
constexpr std::int32_t kFeatures = 16;
constexpr std::int32_t kGroupSize = 20;

// 64-bit FNV-1a over raw bytes.
std::uint64_t Fnv(const void* data, std::size_t size, std::uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

struct Data {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> w;
};

// Normal features with 4% missing, one coarse integer-valued column; the label form depends on
// the objective (ranking labels are relevance grades 0-3 within groups of kGroupSize rows).
Data MakeData(const std::string& objective, std::int32_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Data d{std::vector<float>(static_cast<std::size_t>(n) * kFeatures), std::vector<float>(n),
         std::vector<float>(n)};
  for (std::int32_t i = 0; i < n; ++i) {
    float* row = d.x.data() + static_cast<std::size_t>(i) * kFeatures;
    for (std::int32_t j = 0; j < kFeatures; ++j) {
      row[j] = unit(rng) < 0.04f ? std::numeric_limits<float>::quiet_NaN() : normal(rng);
    }
    row[5] = std::floor(4.0f * unit(rng));
    auto v = [&](int j) { return row[j] == row[j] ? row[j] : 0.0f; };
    const float s = v(0) - 0.7f * v(1) + 0.5f * v(2) * v(3) + (v(4) > 0.5f ? 1.0f : 0.0f) +
                    0.3f * v(5) + 0.3f * normal(rng);
    if (objective == "binary") {
      d.y[i] = s > 0.4f ? 1.0f : 0.0f;
    } else if (objective == "multiclass") {
      d.y[i] = s < -0.3f ? 0.0f : (s < 0.9f ? 1.0f : 2.0f);
    } else if (objective == "lambdarank") {
      d.y[i] = s < -0.5f ? 0.0f : (s < 0.5f ? 1.0f : (s < 1.5f ? 2.0f : 3.0f));
    } else {
      d.y[i] = s;
    }
    d.w[i] = 0.5f + unit(rng);
  }
  return d;
}

// Sampling variants: none; row bagging with feature fraction; per-row weights.
enum class Variant { kPlain, kBagged, kWeighted };
const char* Name(Variant v) {
  return v == Variant::kPlain ? "plain" : (v == Variant::kBagged ? "bagged" : "weighted");
}

tarnlight::Config MakeConfig(const std::string& objective, int tier, Variant variant, int threads) {
  tarnlight::Config c = tarnlight::testing_common::SmallBoostedConfig(objective, tier, 8);
  c.min_data_in_leaf = 10;
  c.token_num_leaves = 15;
  c.gate_num_leaves = 15;
  c.num_tokens = 8;  // with the default two heads: the shape of the default block
  c.attn_warmup = 2;
  c.row_context_size = 64;
  c.seed = 7;
  c.num_threads = threads;
  if (variant == Variant::kBagged) {
    c.bagging_fraction = 0.7;
    c.bagging_freq = 1;
    c.feature_fraction = 0.8;
  }
  return c;
}

// The tier-5 configuration: a small network trained for a few epochs on the same data.
tarnlight::Config MakeTier5Config(const std::string& objective, int threads) {
  tarnlight::Config c =
      tarnlight::testing_common::TinyNetworkConfig(objective, objective == "multiclass" ? 3 : 1);
  c.seed = 7;
  c.num_threads = threads;
  c.context_size = 64;
  c.icl_episode_rows = 64;
  c.icl_epochs = 2;
  return c;
}

// The quick subset: every tier, objective family and sampling variant appear at least once.
bool InQuickSubset(const std::string& objective, int tier, Variant variant) {
  struct Case {
    const char* objective;
    int tier;
    Variant variant;
  };
  static const Case kCases[] = {
      {"regression", 0, Variant::kWeighted}, {"binary", 1, Variant::kBagged},
      {"multiclass", 2, Variant::kPlain},    {"lambdarank", 1, Variant::kPlain},
      {"binary", 3, Variant::kWeighted},     {"regression", 5, Variant::kPlain},
      {"binary", 5, Variant::kPlain},        {"multiclass", 5, Variant::kPlain},
  };
  for (const Case& c : kCases) {
    if (objective == c.objective && tier == c.tier && variant == c.variant) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string dir = ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      dir = argv[i];
    }
  }
  const std::vector<std::string> objectives = {"regression", "binary", "multiclass", "lambdarank"};
  const std::vector<Variant> variants = {Variant::kPlain, Variant::kBagged, Variant::kWeighted};
  std::uint64_t all = Fnv(nullptr, 0);
  // Trains one model and prints its line; tiers 0-3 hash contributions, tier 5 its neighbours.
  auto run = [&](const std::string& objective, int tier, Variant variant, int threads,
                 const tarnlight::Config& config, const Data& train, std::int32_t rows,
                 const Data& test, const std::vector<std::int32_t>& groups) {
    const float* weights = variant == Variant::kWeighted ? train.w.data() : nullptr;
    std::shared_ptr<const tarnlight::Dataset> data(
        tarnlight::Dataset::Build(train.x.data(), rows, kFeatures, train.y.data(), weights,
                                  groups.empty() ? nullptr : groups.data(),
                                  static_cast<std::int32_t>(groups.size()), config));
    tarnlight::Booster booster(config, data);
    booster.Train();
    const std::string path = dir + "/golden_" + objective + "_" + std::to_string(tier) + "_" +
                             Name(variant) + "_" + std::to_string(threads) + ".bin";
    booster.SaveModel(path);
    const std::string bytes = ReadFile(path);
    std::remove(path.c_str());
    const std::vector<double> plain = booster.Predict(test.x.data(), kTestRows, kFeatures);
    std::uint64_t predict_hash;
    if (tier == 5) {
      constexpr std::int32_t kNeighbors = 4;
      std::vector<std::int32_t> indices(static_cast<std::size_t>(kTestRows) * kNeighbors);
      std::vector<float> attention(indices.size());
      booster.PredictNeighbors(test.x.data(), kTestRows, kFeatures, kNeighbors, indices.data(),
                               attention.data());
      predict_hash = Fnv(plain.data(), plain.size() * sizeof(double));
      predict_hash = Fnv(indices.data(), indices.size() * sizeof(std::int32_t), predict_hash);
      predict_hash = Fnv(attention.data(), attention.size() * sizeof(float), predict_hash);
    } else {
      std::vector<float> contrib;
      const std::vector<double> scores =
          booster.PredictContrib(test.x.data(), kTestRows, kFeatures, &contrib);
      predict_hash = Fnv(scores.data(), scores.size() * sizeof(double));
      predict_hash = Fnv(plain.data(), plain.size() * sizeof(double), predict_hash);
      predict_hash = Fnv(contrib.data(), contrib.size() * sizeof(float), predict_hash);
    }
    const std::uint64_t model_hash = Fnv(bytes.data(), bytes.size());
    std::printf("%-10s tier=%d %-8s threads=%d model=%016llx predict=%016llx bytes=%zu\n",
                objective.c_str(), tier, Name(variant), threads,
                static_cast<unsigned long long>(model_hash),
                static_cast<unsigned long long>(predict_hash), bytes.size());
    std::fflush(stdout);
    all = Fnv(&model_hash, sizeof(model_hash), all);
    all = Fnv(&predict_hash, sizeof(predict_hash), all);
  };
  for (const std::string& objective : objectives) {
    const Data train = MakeData(objective, kRows, 101);
    const Data test = MakeData(objective, kTestRows, 202);
    std::vector<std::int32_t> groups;
    if (objective == "lambdarank") groups.assign(kRows / kGroupSize, kGroupSize);
    for (int tier = 0; tier <= 3; ++tier) {
      for (Variant variant : variants) {
        // Ranking takes no row weights here and no cross-sample tier.
        if (objective == "lambdarank" && (variant == Variant::kWeighted || tier == 3)) continue;
        if (quick && !InQuickSubset(objective, tier, variant)) continue;
        for (int threads : {1, 2}) {
          run(objective, tier, variant, threads, MakeConfig(objective, tier, variant, threads),
              train, kRows, test, groups);
        }
      }
    }
  }
  // Tier 5 after the boosted grid, so that the lines above keep their order.
  for (const std::string objective : {"regression", "binary", "multiclass"}) {
    if (quick && !InQuickSubset(objective, 5, Variant::kPlain)) continue;
    const Data train = MakeData(objective, kTier5Rows, 101);
    const Data test = MakeData(objective, kTestRows, 202);
    for (int threads : {1, 2}) {
      run(objective, 5, Variant::kPlain, threads, MakeTier5Config(objective, threads), train,
          kTier5Rows, test, {});
    }
  }
  if (!quick) std::printf("all=%016llx\n", static_cast<unsigned long long>(all));
  return 0;
}
