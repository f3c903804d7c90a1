// Booster model files: save the trained model, and replace model and configuration from a file
// or from the same image held in memory.
#include <utility>

#include "icl/engine.h"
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
  // A tier-5 model brings its engine back; any other model removes one held before.
  icl_engine_.reset();
  if (model_.icl_saved) icl_engine_ = std::make_unique<icl::IclEngine>(model_.icl_saved);
}

}  // namespace tarnlight
