// The model file: Serializer writes a boosted Model (version 5) or a Tier5Model (version 4) to one
// checksummed binary image and reads either back, and writes the short text dump. Every operation
// is static; the only process-wide state is the checksum table, built once on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "data/bin_mapper.h"
#include "io/byte_buffer.h"
#include "model/attentive_block.h"
#include "model/model.h"
#include "tree/tree.h"

namespace tarnlight {

// Versions this reader accepts, and the one it writes for boosted models.
constexpr std::uint32_t kOldestModelVersion = 2;
constexpr std::uint32_t kTier5ModelVersion = 4;
constexpr std::uint32_t kModelVersion = 5;

// What a model file holds: its version says which.
using ModelFile = std::variant<Model, Tier5Model>;

class Serializer {
 public:
  // Assembles the whole image (checksum included), writes it to a temporary file in the
  // target's folder, flushes it to the disk and renames it over the target: the target holds
  // either its old content or the whole new model, never a part, whatever fails. Throws
  // IOError "Cannot open file for writing: <path>" when the temporary file cannot
  // be made, "Cannot write model file: <path> (<step>: <reason>)" when writing, flushing or
  // the rename fails.
  static void Save(const Model& model, const std::string& path);
  static void Save(const Tier5Model& model, const std::string& path);
  // Reads the whole file once and parses it with Read. On any error nothing outside this call
  // has changed.
  static ModelFile LoadFile(const std::string& path);
  // The in-memory image of Save: magic, version, header, body, bin-mapper section, checksum.
  static std::vector<std::uint8_t> SaveToBuffer(const Model& model);
  static std::vector<std::uint8_t> SaveToBuffer(const Tier5Model& model);
  // Parses a complete image (checksum included). Every count, size and index is checked, so
  // no input can make this or a later prediction read or write outside a buffer; problems
  // throw IOError (header numbers that do not convert included).
  static ModelFile Read(const std::uint8_t* data, std::size_t size);
  // LoadFile and Read for an image that must hold a boosted model (IOError for a tier-5 one).
  static Model Load(const std::string& path);
  static Model LoadFromBuffer(const std::uint8_t* data, std::size_t size);
  // The human-readable summary: title, block count, output count, one line per block.
  static void SaveText(const Model& model, const std::string& path);
  static void SaveText(const Tier5Model& model, const std::string& path);

  // Reflected table-driven CRC-32 with polynomial 0xEDB88420; an empty input gives 0.
  static std::uint32_t CRC32(const void* data, std::size_t length);

  // Record encodings shared by every version.
  static void WriteU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    tarnlight::WriteU32(out, v);
  }
  static void WriteI32(std::vector<std::uint8_t>& out, std::int32_t v) {
    tarnlight::WriteI32(out, v);
  }
  static void WriteF32(std::vector<std::uint8_t>& out, float v) { tarnlight::WriteF32(out, v); }
  static void WriteF64(std::vector<std::uint8_t>& out, double v) { tarnlight::WriteF64(out, v); }
  static void WriteStr(std::vector<std::uint8_t>& out, const std::string& s) {
    tarnlight::WriteStr(out, s);
  }
  // U8 tag, U32 count, count x F32.
  static void WriteFloat32Array(std::vector<std::uint8_t>& out, const std::vector<float>& v,
                                std::uint8_t tag);
  static void WriteBinMapper(std::vector<std::uint8_t>& out, const BinMapper& mapper);
  // Only num_leaves for a single-leaf tree; otherwise one 23-byte record per internal node.
  // A tree whose node arrays are shorter than num_leaves - 1 throws IOError instead of being
  // read out of range.
  static void WriteTree(std::vector<std::uint8_t>& out, const Tree& tree);

  // The tag byte is read and ignored; the count is checked against the remaining bytes.
  static std::vector<float> ReadFloat32Array(ByteReader& in);
  static BinMapper ReadBinMapper(ByteReader& in);
  // Checks the leaf count and the node links (see model_check.h). Version 2 node records
  // carry one more U32, which is skipped.
  static Tree ReadTree(ByteReader& in, std::uint32_t version);
};

}  // namespace tarnlight
