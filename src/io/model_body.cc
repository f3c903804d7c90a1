// Writing the version-5 body of boosted models and reading versions 2, 3 and 5. Versions 3 and
// 2 lack the per-block cross_gamma / row_tau and the context; version 2 also lacks the token
// masks and uses the longer tree node record.
#include "io/model_body.h"

#include <cstdint>
#include <string>
#include <vector>

#include "io/model_check.h"
#include "io/serializer.h"
#include "tarnlight/config.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Encodes the body of a boosted model and two tagged sections, and decodes them with checks along
// the way. WriteBoostedBody and ReadBoostedBody walk the same field order, using WriteBlock and
// ReadBlock for each block, so a change on one side needs its match on the other. The reader calls
// its dimension checks before it sizes vectors from those dimensions. Fields that an older version
// lacks are skipped and keep the value they already had. The section readers consume nothing when
// their tag is not next.
constexpr std::uint8_t kBinMapperSectionTag = 0x42;    // 'B'
// Must differ from the bin mapper tag, since the section readers tell the sections apart by
// peeking at this byte.
constexpr std::uint8_t kColumnNamesSectionTag = 0x4E;  // 'N'

// Smallest encoding of one block (one token, single-leaf trees, empty arrays); bounds the
// block count before anything is reserved.
constexpr std::size_t kMinBlockBytes = 6 * 4 + 4 + 4 + 2 * 4 + 7 * 5;
// Smallest encoding of one bin mapper: type, max_category and two empty counts.
constexpr std::size_t kMinBinMapperBytes = 1 + 4 + 4 + 4;

// Runs before the block's first byte is written. The file stores no separate counts for the token
// leaves, token trees, rho or rho_a, so a mismatch with num_tokens or num_heads would shift every
// field after them.
void CheckWritable(const AttentiveBlock& block) {
  if (block.num_heads < 0 || block.num_heads > kMaxHeads) {
    throw IOError("Cannot save model: block num_heads " + std::to_string(block.num_heads) +
                  " outside [0, " + std::to_string(kMaxHeads) + "]");
  }
  // A negative num_tokens becomes a huge size here, which does no harm because the test below
  // looks at the sign first.
  const auto tokens = static_cast<std::size_t>(block.num_tokens);
  if (block.num_tokens < 0 || block.token_leaves.size() != tokens ||
      block.token_trees.size() != tokens) {
    throw IOError(
        "Cannot save model: a block's token_leaves or token_trees do not hold "
        "num_tokens entries");
  }
}

void WriteBlock(std::vector<std::uint8_t>& out, const AttentiveBlock& block) {
  CheckWritable(block);
  WriteI32(out, block.num_tokens);
  WriteI32(out, block.num_heads);
  WriteI32(out, block.num_outputs);
  WriteI32(out, block.d_attn);
  WriteI32(out, block.tier);
  WriteI32(out, block.gate_leaves);
  WriteStr(out, block.attention_mode);
  // No count precedes these; the reader takes num_tokens as the length of both the leaves and the
  // trees.
  for (const std::int32_t leaves : block.token_leaves) WriteI32(out, leaves);
  for (const Tree& tree : block.token_trees) Serializer::WriteTree(out, tree);
  Serializer::WriteTree(out, block.gate_tree);
  // The last argument is the array's tag. Reading goes by position, so these seven calls must stay
  // in the order ReadBlock uses.
  Serializer::WriteFloat32Array(out, block.leaf_value, 1);
  Serializer::WriteFloat32Array(out, block.query, 2);
  Serializer::WriteFloat32Array(out, block.key, 3);
  Serializer::WriteFloat32Array(out, block.token_bias, 4);
  Serializer::WriteFloat32Array(out, block.self_query, 5);
  Serializer::WriteFloat32Array(out, block.self_key, 6);
  Serializer::WriteFloat32Array(out, block.pair_bias, 7);
  for (int h = 0; h < block.num_heads; ++h) WriteF32(out, block.rho[h]);
  for (int h = 0; h < block.num_heads; ++h) WriteF32(out, block.rho_a[h]);
  // Unlike the token leaves, the masks carry their own count, which the reader checks against
  // num_tokens.
  WriteU32(out, static_cast<std::uint32_t>(block.token_mask.size()));
  for (const std::uint32_t mask : block.token_mask) WriteU32(out, mask);
  WriteF32(out, block.cross_gamma);
  WriteF32(out, block.row_tau);
}

AttentiveBlock ReadBlock(ByteReader& in, std::uint32_t version, std::int32_t model_outputs) {
  AttentiveBlock block;
  block.num_tokens = in.ReadI32();
  block.num_heads = in.ReadI32();
  block.num_outputs = in.ReadI32();
  block.d_attn = in.ReadI32();
  block.tier = in.ReadI32();
  block.gate_leaves = in.ReadI32();
  // Must come before the resize below: a negative num_tokens converted to a size would ask for an
  // enormous vector. num_heads likewise bounds the loops that fill rho and rho_a.
  CheckBlockDims(block, model_outputs);
  block.attention_mode = in.ReadStr();
  CheckAttentionMode(block.attention_mode);

  block.token_leaves.resize(block.num_tokens);
  for (std::int32_t& leaves : block.token_leaves) leaves = in.ReadI32();
  CheckTokenLeaves(block);
  block.token_trees.reserve(block.num_tokens);
  for (std::int32_t t = 0; t < block.num_tokens; ++t) {
    // The version is passed on because the length of a node record depends on it; reading with the
    // wrong one would misplace everything that follows.
    block.token_trees.push_back(Serializer::ReadTree(in, version));
  }
  block.gate_tree = Serializer::ReadTree(in, version);
  CheckBlockTrees(block);

  // Read in the written order; the tag bytes are not consulted.
  block.leaf_value = Serializer::ReadFloat32Array(in);
  block.query = Serializer::ReadFloat32Array(in);
  block.key = Serializer::ReadFloat32Array(in);
  block.token_bias = Serializer::ReadFloat32Array(in);
  block.self_query = Serializer::ReadFloat32Array(in);
  block.self_key = Serializer::ReadFloat32Array(in);
  block.pair_bias = Serializer::ReadFloat32Array(in);
  CheckBlockArrays(block);

  for (int h = 0; h < block.num_heads; ++h) block.rho[h] = in.ReadF32();
  for (int h = 0; h < block.num_heads; ++h) block.rho_a[h] = in.ReadF32();
  // A version 2 block keeps the token_mask of a newly constructed AttentiveBlock.
  if (version >= 3) {
    const std::uint32_t masks = in.ReadCount(4, "token mask");
    CheckTokenMaskCount(masks, block.num_tokens);
    block.token_mask.resize(masks);
    for (std::uint32_t& mask : block.token_mask) mask = in.ReadU32();
  }
  // For versions 2 and 3 both values stay as the AttentiveBlock constructor left them.
  if (version >= 5) {
    block.cross_gamma = in.ReadF32();
    block.row_tau = in.ReadF32();
  }
  // Comes last so that the heads' values and the version-dependent fields are already in place
  // when it runs.
  CheckBlockValuesFinite(block);
  return block;
}

}  // namespace

void WriteBoostedBody(std::vector<std::uint8_t>& out, const Model& model) {
  WriteI32(out, model.num_outputs);
  WriteU32(out, static_cast<std::uint32_t>(model.init_score.size()));
  for (const double s : model.init_score) WriteF64(out, s);
  WriteU32(out, static_cast<std::uint32_t>(model.blocks.size()));
  for (const AttentiveBlock& block : model.blocks) WriteBlock(out, block);
  WriteI32(out, model.context_rows);
  WriteU32(out, static_cast<std::uint32_t>(model.context_bins.size()));
  out.insert(out.end(), model.context_bins.begin(), model.context_bins.end());
}

void ReadBoostedBody(ByteReader& in, std::uint32_t version, Model& model) {
  model.num_outputs = in.ReadI32();
  CheckOutputCount(model.num_outputs);
  // A score takes 8 bytes, so with 40 bytes left a count of 6 is rejected (40 / 8 = 5) before the
  // vector grows.
  model.init_score.resize(in.ReadCount(8, "initial score"));
  for (double& s : model.init_score) s = in.ReadF64();
  CheckFinite("initial score", model.init_score.data(), model.init_score.size());

  // The minimum adds up to 24 + 4 + 4 + 8 + 35 = 75 bytes, so 750 remaining bytes allow at most 10
  // blocks and the reserve stays in proportion to the input.
  const std::uint32_t blocks = in.ReadCount(kMinBlockBytes, "block");
  model.blocks.reserve(blocks);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    model.blocks.push_back(ReadBlock(in, version, model.num_outputs));
  }

  // For older versions the context fields of the caller's model are not touched.
  if (version >= 5) {
    model.context_rows = in.ReadI32();
    const std::uint32_t bytes = in.ReadU32();
    // ReadBytes would reject this length too; testing here gives an error that names the section.
    if (bytes > in.Remaining()) throw IOError("Model context section out of bounds");
    in.ReadBytes(bytes, model.context_bins);
  }
}

// An empty list still writes the tag and a zero count, unlike the column names section, which can
// be left out entirely.
void WriteBinMapperSection(std::vector<std::uint8_t>& out, const std::vector<BinMapper>& mappers) {
  WriteU8(out, kBinMapperSectionTag);
  WriteU32(out, static_cast<std::uint32_t>(mappers.size()));
  for (const BinMapper& mapper : mappers) Serializer::WriteBinMapper(out, mapper);
}

void ReadBinMapperSection(ByteReader& in, std::vector<BinMapper>& mappers) {
  mappers.clear();
  // The length test must come first because PeekU8 does no bounds check. A different tag is left
  // unread, so the reader of another section can still find it.
  if (in.Remaining() == 0 || in.PeekU8() != kBinMapperSectionTag) return;
  in.ReadU8();
  // The smallest mapper takes 1 + 4 + 4 + 4 = 13 bytes, which limits the reserve below.
  const std::uint32_t count = in.ReadCount(kMinBinMapperBytes, "bin mapper");
  mappers.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) mappers.push_back(Serializer::ReadBinMapper(in));
}

void WriteColumnNamesSection(std::vector<std::uint8_t>& out, const ColumnNames& columns) {
  // Writing nothing is enough here, because the reader resets its result to empty names when the
  // tag is absent.
  if (columns.features.empty() && columns.label.empty()) return;
  WriteU8(out, kColumnNamesSectionTag);
  WriteStr(out, columns.label);
  WriteU32(out, static_cast<std::uint32_t>(columns.features.size()));
  for (const std::string& name : columns.features) WriteStr(out, name);
}

// num_features is the width the names must match, so the caller has to know it before this section
// is read.
void ReadColumnNamesSection(ByteReader& in, std::size_t num_features, ColumnNames& columns) {
  columns = ColumnNames();
  if (in.Remaining() == 0 || in.PeekU8() != kColumnNamesSectionTag) return;
  in.ReadU8();
  columns.label = in.ReadStr();
  CheckUtf8("label column name", columns.label);
  // Even an empty name takes 4 bytes for its length, so 20 remaining bytes allow at most 5 names.
  const std::uint32_t count = in.ReadCount(4, "feature name");
  // Zero names are accepted at any width, because a section may carry only a label. Otherwise 3
  // names for a 4-feature model are refused, as names could not be paired with features.
  if (count != 0 && count != num_features) {
    throw IOError("Model file: " + std::to_string(count) + " feature names for a model of " +
                  std::to_string(num_features) + " features");
  }
  columns.features.reserve(count);
  for (std::uint32_t j = 0; j < count; ++j) {
    columns.features.push_back(in.ReadStr());
    CheckUtf8("feature name", columns.features.back());
  }
}

}  // namespace tarnlight
