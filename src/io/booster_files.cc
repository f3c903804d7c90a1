// Booster model files: the booster's learner written through the serializer, and a learner
// rebuilt from a file or from the same image held in memory. These members live with the file
// code so that the booster layer never includes it.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "booster/booster_access.h"
#include "io/serializer.h"
#include "tarnlight/booster.h"

namespace tarnlight {

namespace {

// Calls `write` with the model the learner holds, whichever kind it is.
template <typename Write>
void WithModel(const Learner& learner, Write&& write) {
  struct Visitor : LearnerVisitor {
    explicit Visitor(Write& w) : write(w) {}
    void Visit(const Model& model) override { write(model); }
    void Visit(const Tier5Model& model) override { write(model); }
    Write& write;
  } visitor(write);
  learner.Accept(visitor);
}

std::unique_ptr<Learner> LearnerOf(ModelFile file) {
  return std::visit([](auto&& model) { return MakeLearner(std::move(model)); }, std::move(file));
}

}  // namespace

void Booster::SaveModel(const std::string& path) const {
  WithModel(*state_->learner, [&](const auto& model) { Serializer::Save(model, path); });
}

std::vector<std::uint8_t> Booster::SaveToBuffer() const {
  std::vector<std::uint8_t> image;
  WithModel(*state_->learner, [&](const auto& model) { image = Serializer::SaveToBuffer(model); });
  return image;
}

void Booster::DumpText(const std::string& path) const {
  WithModel(*state_->learner, [&](const auto& model) { Serializer::SaveText(model, path); });
}

void Booster::LoadModel(const std::string& path) {
  // LoadFile builds a complete new model or throws, leaving this booster unchanged.
  state_->Adopt(LearnerOf(Serializer::LoadFile(path)));
}

void Booster::LoadModelFromBuffer(const std::uint8_t* data, std::size_t size) {
  state_->Adopt(LearnerOf(Serializer::Read(data, size)));
}

}  // namespace tarnlight
