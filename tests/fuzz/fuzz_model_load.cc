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
#include <variant>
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
void PredictTier5(const Tier5Model& model) {
  if (model.bin_mappers.empty()) return;
  const std::int32_t f = model.saved->model.dims.num_features;
  std::vector<float> rows(3 * static_cast<std::size_t>(f));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = i < static_cast<std::size_t>(f) ? NAN : static_cast<float>(i % 7) - 3.0f;
  }
  const icl::IclEngine engine(model.saved);
  if (engine.Predict(rows.data(), 3, f, model.bin_mappers).size() !=
      3 * static_cast<std::size_t>(model.num_outputs)) {
    Die("tier-5 prediction of the wrong size");
  }
  const std::int32_t k = model.saved->context.num_rows + 2;
  std::vector<std::int32_t> indices(3 * static_cast<std::size_t>(k));
  std::vector<float> weights(indices.size());
  engine.PredictNeighbors(rows.data(), 3, f, model.bin_mappers, k, indices.data(), weights.data());
}

// What a loaded model must survive, per kind.
void Check(const Model& model) {
  const std::string access = testing_io::FindOutOfRangeAccess(model);
  if (!access.empty()) Die("loaded model with an out-of-range access: " + access);
  RouteContext(model);
}

void Check(const Tier5Model& model) { PredictTier5(model); }

// Save, load and save again: the same kind and the same image.
template <typename Kind>
void RoundTrip(const Kind& model) {
  std::vector<std::uint8_t> saved;
  try {
    saved = Serializer::SaveToBuffer(model);
  } catch (const IOError&) {
    return;  // header strings the writer refuses (a double quote read back from the header)
  }
  ModelFile again;
  try {
    again = Serializer::Read(saved.data(), saved.size());
  } catch (const std::exception& e) {
    Die(std::string("re-saved model does not load: ") + e.what());
  }
  const Kind* same = std::get_if<Kind>(&again);
  if (same == nullptr) Die("re-saved model loads as the other kind");
  if (Serializer::SaveToBuffer(*same) != saved) Die("save / load / save changed the image");
}

void Exercise(const std::vector<std::uint8_t>& image) {
  ModelFile file;
  try {
    file = Serializer::Read(image.data(), image.size());
  } catch (const IOError&) {
    return;
  }
  std::visit(
      [](const auto& model) {
        Check(model);
        RoundTrip(model);
      },
      file);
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
