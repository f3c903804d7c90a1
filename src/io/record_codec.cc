// Encodings of the records every model file version shares: tagged float arrays, bin mappers
// and trees. Readers check counts against the remaining bytes before allocating.
#include <cstdint>
#include <vector>

#include "io/model_check.h"
#include "io/serializer.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Bytes of one internal node record: I32 feature, three U8 flags, two U32 mask halves and
// two I32 children. Version 2 records carry one more U32 after the flags.
constexpr std::size_t kNodeBytes = 23;
constexpr std::size_t kNodeBytesV2 = kNodeBytes + 4;

}  // namespace

void Serializer::WriteFloat32Array(std::vector<std::uint8_t>& out, const std::vector<float>& v,
                                   std::uint8_t tag) {
  tarnlight::WriteU8(out, tag);
  tarnlight::WriteU32(out, static_cast<std::uint32_t>(v.size()));
  for (const float x : v) tarnlight::WriteF32(out, x);
}

std::vector<float> Serializer::ReadFloat32Array(ByteReader& in) {
  in.ReadU8();  // the tag; arrays are identified by their position
  std::vector<float> v(in.ReadCount(4, "float array"));
  for (float& x : v) x = in.ReadF32();
  return v;
}

void Serializer::WriteBinMapper(std::vector<std::uint8_t>& out, const BinMapper& mapper) {
  tarnlight::WriteU8(out, mapper.feature_type == FeatureType::kCategorical ? 1 : 0);
  tarnlight::WriteI32(out, mapper.max_category);
  tarnlight::WriteU32(out, static_cast<std::uint32_t>(mapper.upper_bounds.size()));
  for (const float b : mapper.upper_bounds) tarnlight::WriteF32(out, b);
  tarnlight::WriteU32(out, static_cast<std::uint32_t>(mapper.category_to_bin.size()));
  for (const std::uint32_t b : mapper.category_to_bin) tarnlight::WriteU32(out, b);
}

BinMapper Serializer::ReadBinMapper(ByteReader& in) {
  BinMapper mapper;
  mapper.feature_type = in.ReadU8() == 1 ? FeatureType::kCategorical : FeatureType::kNumerical;
  mapper.max_category = in.ReadI32();
  mapper.upper_bounds.resize(in.ReadCount(4, "bin upper bound"));
  for (float& b : mapper.upper_bounds) b = in.ReadF32();
  mapper.category_to_bin.resize(in.ReadCount(4, "category bin"));
  for (std::uint32_t& b : mapper.category_to_bin) b = in.ReadU32();
  return mapper;
}

void Serializer::WriteTree(std::vector<std::uint8_t>& out, const Tree& tree) {
  tarnlight::WriteI32(out, tree.num_leaves);
  if (tree.num_leaves < 2) return;
  const std::size_t nodes = static_cast<std::size_t>(tree.num_leaves) - 1;
  if (tree.split_feature.size() < nodes || tree.threshold_bin.size() < nodes ||
      tree.default_left.size() < nodes || tree.is_categorical.size() < nodes ||
      tree.left_child.size() < nodes || tree.right_child.size() < nodes ||
      (!tree.category_mask.empty() && tree.category_mask.size() < nodes)) {
    throw IOError("Cannot save model: a tree's node arrays hold fewer than num_leaves - 1 entries");
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    // Trees from the growers may carry no masks at all; both halves are then 0.
    const std::uint64_t mask = tree.category_mask.empty() ? 0 : tree.category_mask[i];
    tarnlight::WriteI32(out, tree.split_feature[i]);
    tarnlight::WriteU8(out, tree.threshold_bin[i]);
    tarnlight::WriteU8(out, tree.default_left[i]);
    tarnlight::WriteU8(out, tree.is_categorical[i]);
    tarnlight::WriteU32(out, static_cast<std::uint32_t>(mask));
    tarnlight::WriteU32(out, static_cast<std::uint32_t>(mask >> 32));
    tarnlight::WriteI32(out, tree.left_child[i]);
    tarnlight::WriteI32(out, tree.right_child[i]);
  }
}

Tree Serializer::ReadTree(ByteReader& in, std::uint32_t version) {
  Tree tree;
  tree.num_leaves = in.ReadI32();
  CheckLeafCount(tree.num_leaves);
  const std::size_t nodes = static_cast<std::size_t>(tree.num_leaves) - 1;
  const std::size_t node_bytes = version <= 2 ? kNodeBytesV2 : kNodeBytes;
  if (nodes > in.Remaining() / node_bytes) {
    throw IOError("Model file: tree nodes run past the end of the data");
  }
  tree.split_feature.resize(nodes);
  tree.threshold_bin.resize(nodes);
  tree.default_left.resize(nodes);
  tree.is_categorical.resize(nodes);
  tree.category_mask.resize(nodes);
  tree.left_child.resize(nodes);
  tree.right_child.resize(nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    tree.split_feature[i] = in.ReadI32();
    tree.threshold_bin[i] = in.ReadU8();
    tree.default_left[i] = in.ReadU8();
    tree.is_categorical[i] = in.ReadU8();
    if (version <= 2) in.ReadU32();  // a field older writers kept per node; unused
    const std::uint64_t low = in.ReadU32();
    const std::uint64_t high = in.ReadU32();
    tree.category_mask[i] = low | (high << 32);
    tree.left_child[i] = in.ReadI32();
    tree.right_child[i] = in.ReadI32();
  }
  CheckTreeLinks(tree);
  return tree;
}

}  // namespace tarnlight
