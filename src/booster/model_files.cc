// Booster model files: save the trained model, and replace model and configuration from a file.
#include "io/serializer.h"
#include "tarnlight/booster.h"

namespace tarnlight {

void Booster::SaveModel(const std::string& path) const { Serializer::Save(model_, path); }

void Booster::LoadModel(const std::string& path) {
  // Load builds a complete new model or throws, leaving this booster unchanged.
  Model loaded = Serializer::Load(path);
  model_ = std::move(loaded);
  // The file restores only the keys of its header; everything else is back at its default.
  config_ = model_.config;
  DropPredictCache();
}

}  // namespace tarnlight
