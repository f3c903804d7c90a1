// libFuzzer entry point for the model-file parser. Each input is an image without its trailing
// checksum; the harness appends the correct checksum so that mutations reach the parser rather
// than stopping at the checksum test, and also parses the raw input for the frame checks.
// A model that loads must pass the prediction-side oracle, route its context rows through every
// tree (a tier-5 model: predict rows and their context neighbours), and survive a save / load /
// save cycle unchanged.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "icl/engine.h"
#include "icl/icl_saved.h"
#include "io/serializer.h"
#include "model_walk.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz_model_load: %s\n", what.c_str());
  std::abort();
}

// Routes every context row through every tree with the walking code prediction uses.
void RouteContext(const Model& model) {
  if (model.context_rows <= 0) return;
  const std::size_t features = model.context_bins.size() / model.context_rows;
  for (std::int32_t row = 0; row < model.context_rows; ++row) {
    const std::uint8_t* bins = model.context_bins.data() + row * features;
    auto bin_of = [bins](std::int32_t f) { return static_cast<int>(bins[f]); };
    for (const AttentiveBlock& block : model.blocks) {
      for (std::int32_t t = 0; t < block.num_tokens; ++t) {
        if (block.token_trees[t].LeafOf(bin_of) >= block.token_leaves[t]) Die("token leaf");
      }
      if (block.gate_tree.LeafOf(bin_of) >= block.gate_leaves) Die("gate leaf");
    }
  }
}

// Predicts a few rows (one with every value missing) and their neighbours with a loaded tier-5
// model, as a booster holding its engine would.
void PredictTier5(const Model& model) {
  if (!model.icl_saved || model.bin_mappers.empty()) return;
  const std::int32_t f = model.icl_saved->model.dims.num_features;
  std::vector<float> rows(3 * static_cast<std::size_t>(f));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = i < static_cast<std::size_t>(f) ? NAN : static_cast<float>(i % 7) - 3.0f;
  }
  const icl::IclEngine engine(model.icl_saved);
  if (engine.Predict(rows.data(), 3, f, model.bin_mappers).size() !=
      3 * static_cast<std::size_t>(model.num_outputs)) {
    Die("tier-5 prediction of the wrong size");
  }
  const std::int32_t k = model.icl_saved->context.num_rows + 2;
  std::vector<std::int32_t> indices(3 * static_cast<std::size_t>(k));
  std::vector<float> weights(indices.size());
  engine.PredictNeighbors(rows.data(), 3, f, model.bin_mappers, k, indices.data(), weights.data());
}

void Exercise(const std::vector<std::uint8_t>& image) {
  Model model;
  try {
    model = Serializer::LoadFromBuffer(image.data(), image.size());
  } catch (const IOError&) {
    return;
  }
  const std::string access = testing_io::FindOutOfRangeAccess(model);
  if (!access.empty()) Die("loaded model with an out-of-range access: " + access);
  RouteContext(model);
  PredictTier5(model);

  std::vector<std::uint8_t> saved;
  try {
    saved = Serializer::SaveToBuffer(model);
  } catch (const IOError&) {
    return;  // header strings the writer refuses (a double quote read back from the header)
  }
  Model again;
  try {
    again = Serializer::LoadFromBuffer(saved.data(), saved.size());
  } catch (const std::exception& e) {
    Die(std::string("re-saved model does not load: ") + e.what());
  }
  if (Serializer::SaveToBuffer(again) != saved) Die("save / load / save changed the image");
}

}  // namespace
}  // namespace tarnlight

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image(data, data + size);
  tarnlight::Exercise(image);
  tarnlight::WriteU32(image, tarnlight::Serializer::CRC32(data, size));
  tarnlight::Exercise(image);
  return 0;
}
