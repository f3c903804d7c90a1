// The frame of model files (magic, version, header, body, bin-mapper section, checksum) and the
// file operations around it: Save assembles the whole image before opening the file, Load reads
// the file in one call and parses the image in memory.
#include "io/serializer.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/model_body.h"
#include "io/model_check.h"
#include "io/model_header.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

constexpr char kMagic[4] = {'T', 'A', 'R', 'N'};
constexpr std::size_t kFrameBytes = 8;     // magic and version
constexpr std::size_t kChecksumBytes = 4;  // the trailing U32

std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Tier-5 models (version 4) carry the in-context-learning engine's saved state in place of
// blocks. Their header and body are not written or read yet; both directions stop here with a
// clear error instead of producing or accepting a file without that state.
void WriteTier5HeaderAndBody(std::vector<std::uint8_t>& /*out*/, const Model& /*model*/) {
  throw IOError("Saving tier-5 models is not supported yet");
}

Model ReadTier5Body(ByteReader& /*in*/, const std::string& /*header*/) {
  throw IOError("Tier-5 model files (version 4) are not supported yet");
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

}  // namespace

std::vector<std::uint8_t> Serializer::SaveToBuffer(const Model& model) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  if (model.icl_saved) {
    tarnlight::WriteU32(out, kTier5ModelVersion);
    WriteTier5HeaderAndBody(out, model);
  } else {
    tarnlight::WriteU32(out, kModelVersion);
    tarnlight::WriteStr(out, BoostedHeaderText(model.config));
    WriteBoostedBody(out, model);
  }
  WriteBinMapperSection(out, model.bin_mappers);
  tarnlight::WriteU32(out, CRC32(out.data(), out.size()));
  return out;
}

void Serializer::Save(const Model& model, const std::string& path) {
  const std::vector<std::uint8_t> image = SaveToBuffer(model);
  std::FILE* raw = std::fopen(path.c_str(), "wb");
  if (raw == nullptr) throw IOError("Cannot open file for writing: " + path);
  const std::size_t written = std::fwrite(image.data(), 1, image.size(), raw);
  // A short write (a full disk) would leave a truncated file behind; report it rather than
  // the success line.
  if (std::fclose(raw) != 0 || written != image.size()) {
    throw IOError("Cannot write model file: " + path);
  }
  Log(LogLevel::INFO, "Model saved to %s (%zu bytes)", path.c_str(), image.size());
}

Model Serializer::LoadFromBuffer(const std::uint8_t* data, std::size_t size) {
  if (size < kFrameBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    throw IOError("Invalid model file (bad magic)");
  }
  const std::size_t payload = size - kChecksumBytes;
  if (LoadU32(data + payload) != CRC32(data, payload)) {
    throw IOError("Model file CRC mismatch (corrupted or truncated)");
  }
  const std::uint32_t version = LoadU32(data + 4);
  if (version < kOldestModelVersion || version > kModelVersion) {
    throw IOError("Model version mismatch: got " + std::to_string(version) + " (supported: " +
                  std::to_string(kOldestModelVersion) + ".." + std::to_string(kModelVersion) + ")");
  }

  // Everything after the version and before the checksum.
  ByteReader in(data + kFrameBytes, payload > kFrameBytes ? payload - kFrameBytes : 0);
  const std::string header = in.ReadStr();
  if (version == kTier5ModelVersion) return ReadTier5Body(in, header);

  Model model;
  model.config = ConfigFromBoostedHeader(header);
  ReadBoostedBody(in, version, model);
  ReadBinMapperSection(in, model.bin_mappers);
  CheckModelFeatures(model);
  return model;
}

Model Serializer::Load(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"), &std::fclose);
  struct stat info;
  // A directory opens for reading on Linux; treat it, like any non-regular file, as unopenable.
  if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw IOError("Cannot open model file: " + path);
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(info.st_size));
  if (std::fread(image.data(), 1, image.size(), file.get()) != image.size()) {
    throw IOError("Cannot read model file: " + path);
  }
  file.reset();
  Model model = LoadFromBuffer(image.data(), image.size());
  Log(LogLevel::INFO, "Model loaded from %s, %u blocks", path.c_str(),
      static_cast<unsigned>(model.blocks.size()));
  return model;
}

}  // namespace tarnlight
