// Writes the fuzz seed corpus: valid images (without their checksum, which the fuzz harness
// appends) of models of every tier (tier 5 in each mode), of the older versions and of models
// without bin mappers.
// Usage: fuzz_seed_corpus DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

#include "io/serializer.h"
#include "model_fixtures.h"

int main(int argc, char** argv) {
  using namespace tarnlight;
  using namespace tarnlight::testing_io;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  Model bare = SmallModel();
  bare.bin_mappers.clear();
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds = {
      {"tier0", Serializer::SaveToBuffer(TierModel(0))},
      {"tier1", Serializer::SaveToBuffer(TierModel(1))},
      {"tier2", Serializer::SaveToBuffer(TierModel(2))},
      {"tier3", Serializer::SaveToBuffer(TierModel(3))},
      {"two_blocks", Serializer::SaveToBuffer(TwoBlockModel())},
      {"small_without_mappers", Serializer::SaveToBuffer(bare)},
      {"empty", Serializer::SaveToBuffer(Model())},
      {"version3", LegacyImage(TwoBlockModel(), 3)},
      {"version2", LegacyImage(TwoBlockModel(), 2)},
      {"tier5_binary", Serializer::SaveToBuffer(Tier5Fixture("binary", 1))},
      {"tier5_multiclass", Serializer::SaveToBuffer(Tier5Fixture("multiclass", 3))},
      {"tier5_regression", Serializer::SaveToBuffer(Tier5Fixture("regression", 1))},
  };
  for (const auto& [name, image] : seeds) {
    const std::string path = std::string(argv[1]) + "/seed_" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    std::fwrite(image.data(), 1, image.size() - 4, out);  // the harness appends the checksum
    std::fclose(out);
  }
  return 0;
}
