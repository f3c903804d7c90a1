// Booster model files: save the trained model, and replace model and configuration from a file
// or from the same image held in memory.
#include <utility>

#include "io/serializer.h"
#include "tarnlight/booster.h"

namespace tarnlight {

void Booster::SaveModel(const std::string& path) const { Serializer::Save(model_, path); }

void Booster::LoadModel(const std::string& path) {
  // Load builds a complete new model or throws, leaving this booster unchanged.
  AdoptLoadedModel(Serializer::Load(path));
}

void Booster::LoadModelFromBuffer(const std::uint8_t* data, std::size_t size) {
  AdoptLoadedModel(Serializer::LoadFromBuffer(data, size));
}

void Booster::AdoptLoadedModel(Model loaded) {
  model_ = std::move(loaded);
  // The file restores only the keys of its header; everything else is back at its default.
  config_ = model_.config;
  DropPredictCache();
}

}  // namespace tarnlight
